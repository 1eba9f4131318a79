// Times as the host sees them: listings and copied-out files carry the whole range an
// inode holds (before 1970, after 2038 and after 2106) to 100 ns, and a copied-in file's
// time reaches the inode with its epoch and nanoseconds.
#include "plugin/FsHostRunner.h"
#include "plugin/HostApi.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <regex>
#include <string>

using namespace plugintest;
using ext2bridge::host::FindData;

namespace {

// FsFindFirst reports failure with this all-ones pointer, not with null, so a null check would
// miss it.
void* const failedFind = reinterpret_cast<void*>(std::intptr_t(-1));
// The 100 ns steps from 1601-01-01, where file times start, to 1970-01-01: 11644473600 seconds
// times 10000000.
constexpr std::int64_t unitsAt1970 = 116444736000000000LL;

// Collects a folder's entries by name through the module's own find calls. A failed find is
// recorded and gives an empty map, so callers must check that a name is present before using it.
std::map<std::string, FindData> listing(const std::string& path) {
    std::map<std::string, FindData> out;
    std::string buffer = path;
    FindData data{};
    void* handle = FsFindFirst(buffer.data(), &data);
    EXPECT_NE(handle, failedFind) << path;
    if (handle == failedFind)
        return out;
    // FsFindFirst has already filled in the first entry, so it is stored before FsFindNext
    // overwrites the same structure.
    do
        out[data.fileName] = data;
    while (FsFindNext(handle, &data));
    FsFindClose(handle);
    return out;
}

// The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
std::int64_t unitsOf(const platform::FileTime& t) { return std::int64_t((std::uint64_t(t.high) << 32) | t.low); }

// One inode time as raw words, with the value it must decode to. The low two bits of the extra
// word are the epoch and the rest are nanoseconds: 0x1d6f32f1 is 123456700 * 4 + 1. The base is
// signed and each epoch adds 2^32 seconds, so 0x80000000 in epoch 1 is -2^31 + 2^32 = 0x80000000.
struct TimeCase {
    const char* name;
    const char* mtime;       ///< debugfs's words: base, extra
    const char* mtimeExtra;
    std::int64_t seconds;    ///< what Linux reads
    std::uint32_t nanoseconds;
};

const TimeCase timeCases[] = {
    {"after2038", "0x80000000", "0x1d6f32f1", 0x80000000LL, 123456700},   // epoch 1
    {"before1970", "0xffffffff", "0x77359400", -1, 500000000},           // 1969-12-31 23:59:59.5
    {"after2106", "0x00000010", "0x00000001", 0x100000010LL, 0},         // epoch 1, small seconds
    {"before1901", "0x80000000", "0x00000000", -0x80000000LL, 0},        // epoch 0: 1901
};

class HostTimes : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tree = dir.file("tree");
        std::string script = "mkdir -p " + quote(tree);
        for (const TimeCase& c : timeCases)
            script += " && echo " + std::string(c.name) + " > " + quote(tree + "/" + c.name);
        ASSERT_EQ(run(script).exitCode, 0);
        PartitionSpec slot;
        slot.sizeKiB = 4096;
        // Inodes of 256 bytes are needed: the classic 128-byte inode has no room for the extra
        // time word.
        slot.mkfsOptions = "-b 1024 -I 256";
        slot.populateFrom = tree;
        disk = DiskImage::create(dir.file("disk.img"), {slot});
        std::vector<std::string> requests;
        for (const TimeCase& c : timeCases) {
            requests.push_back("sif /" + std::string(c.name) + " mtime " + c.mtime);
            requests.push_back("sif /" + std::string(c.name) + " mtime_extra " + c.mtimeExtra);
        }
        ASSERT_EQ(disk.debugfsWrite(1, requests).exitCode, 0);
    }

    TempDir dir;
    DiskImage disk;
};

TEST_F(HostTimes, ListingsAndCopiedOutFilesCarryTheWholeRangeTo100Nanoseconds) {
    // The calls below run inside the test process, so the drive is mapped here and must stay
    // mapped until the last copy is done.
    DriveMapping a(0, disk.path());
    auto named = listing("\\hda1");
    for (const TimeCase& c : timeCases) {
        SCOPED_TRACE(c.name);
        // Checked first, because operator[] would quietly insert an empty entry for a missing
        // name.
        ASSERT_EQ(named.count(c.name), 1u);
        // For before1970 this is 116444736000000000 - 10000000 + 5000000: nanoseconds count
        // forward from the second, even when it is negative.
        const std::int64_t expected = unitsAt1970 + c.seconds * 10000000 + c.nanoseconds / 100;
        EXPECT_EQ(unitsOf(named[c.name].lastWriteTime), expected);

        std::string remote = std::string("\\hda1\\") + c.name;
        std::string local = dir.file(std::string("out-") + c.name);
        ASSERT_EQ(FsGetFile(remote.data(), local.data(), 0, nullptr), 0);
        struct stat st {};
        ASSERT_EQ(::stat(local.c_str(), &st), 0);
        EXPECT_EQ(std::int64_t(st.st_mtim.tv_sec), c.seconds);
        EXPECT_EQ(std::uint32_t(st.st_mtim.tv_nsec), c.nanoseconds / 100 * 100);
    }
}

TEST_F(HostTimes, CopyInStoresEpochAndNanoseconds) {
    const struct {
        const char* touched; ///< the local file's time (UTC)
        const char* shown;   ///< debugfs's mtime words afterwards
    } cases[] = {
        {"2100-01-01 00:00:00.123456789", "0xf4865700:1d6f32f1"}, // epoch 1, to 100 ns
        {"1950-06-01 00:00:00.5", "0xdb287500:77359400"},
        {"2038-01-19 03:14:08", "0x80000000:00000001"},
    };
    // Numbers the remote names, so each put creates a new file and needs no --overwrite.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.touched);
        const std::string name = "copied" + std::to_string(n++);
        std::string local = dir.file("in");
        writeFile(local, "copied in\n");
        // The touch comes after the write, which would otherwise reset the time, and TZ fixes how
        // the text is read.
        ASSERT_EQ(run("TZ=UTC touch -d " + quote(c.touched) + " " + quote(local)).exitCode, 0);
        HostResult r = runHost(disk.path(), {"put", local, "\\hda1\\" + name});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(disk.fsck(1).exitCode, 0) << disk.fsck(1).output;
        const std::string stat = disk.debugfs(1, "stat /" + name).output;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(stat, m, std::regex(" mtime: (0x[0-9a-f]+:[0-9a-f]+)"))) << stat;
        // The ninth decimals of the first case are cut, not kept: .123456789 is stored as
        // .123456700, the same extra word as in the listing case.
        EXPECT_EQ(m[1].str(), c.shown);
    }
}

} // namespace
