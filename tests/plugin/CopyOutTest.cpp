// Copying out with FsGetFile: through the test host (progress calls, local file names,
// times, result codes) and in process for the flags the host cannot set and for read
// failures part-way. Browsing and copying out never change the image.
#include "plugin/FsHostRunner.h"
#include "plugin/HostApi.h"
#include "plugin/PluginPath.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

using namespace plugintest;

namespace {

constexpr long long fileTime = 1500000000;
constexpr long long linkTime = 1111111111;

std::string pattern(std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = char((i * 131 + i / 977) & 0xFF);
    return bytes;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

long long mtimeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mtime;
}

} // namespace

class CopyOut : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tree = dir.file("tree");
        run("mkdir -p " + quote(tree + "/dir"));
        writeFile(tree + "/data600k", pattern(600000));
        writeFile(tree + "/exact256k", pattern(262144));
        writeFile(tree + "/empty", "");
        writeFile(tree + "/big", "b");
        writeFile(tree + "/small", "hello");
        run("ln -s ../lib/libc.so.6 " + quote(tree + "/lnk"));
        run("ln -s " + std::string(600, 'L') + " " + quote(tree + "/longlink"));
        for (const char* name : {"data600k", "exact256k", "empty", "big", "small", "dir"})
            touchAt(tree + "/" + name, fileTime);
        touchAt(tree + "/lnk", linkTime);
        touchAt(tree + "/longlink", linkTime);
        PartitionSpec slot;
        slot.sizeKiB = 8192;
        slot.mkfsOptions = "-b 1024";
        slot.populateFrom = tree;
        disk = DiskImage::create(dir.file("disk.img"), {slot});
        CommandResult r = disk.debugfsWrite(1, {"sif /big size 4294967296"});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        run("mkdir -p " + quote(out()));
    }

    std::string out(const std::string& name = "") const { return dir.file("out") + (name.empty() ? "" : "/" + name); }

    HostResult get(const std::string& remote, const std::string& local, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"get", remote, local};
        args.insert(args.end(), extra.begin(), extra.end());
        return runHost(disk.path(), args);
    }

    std::vector<std::string> progress(const HostResult& r, const std::string& remote, const std::string& local) {
        std::vector<std::string> percents;
        std::string prefix = "progress " + remote + " -> " + local + " ";
        for (const std::string& line : linesStartingWith(r.err, "progress ")) {
            EXPECT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
            percents.push_back(line.substr(line.rfind(' ') + 1));
        }
        return percents;
    }

    TempDir dir;
    DiskImage disk;
};

TEST_F(CopyOut, ChunksReportProgressAndKeepBytesAndTime) {
    struct {
        const char* name;
        std::size_t size;
        std::vector<std::string> percents;
    } cases[] = {
        {"data600k", 600000, {"0", "43", "87", "100", "100"}},
        {"exact256k", 262144, {"0", "100", "100"}},
        {"empty", 0, {"0", "100"}},
    };
    for (const auto& c : cases) {
        std::string local = out(c.name);
        HostResult r = get(std::string("/hda1/") + c.name, local);
        ASSERT_EQ(r.exitCode, 0) << c.name << "\n" << r.err;
        EXPECT_EQ(progress(r, std::string("\\hda1\\") + c.name, local), c.percents) << c.name;
        EXPECT_EQ(readFile(local), pattern(c.size)) << c.name;
        EXPECT_EQ(mtimeOf(local), fileTime) << c.name;
    }
}

TEST_F(CopyOut, LinkBecomesTextFileOfItsWholeTarget) {
    HostResult r = get("/hda1/lnk", out("lnk"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile(out("lnk")), "../lib/libc.so.6");
    EXPECT_EQ(mtimeOf(out("lnk")), linkTime);
    EXPECT_EQ(progress(r, "\\hda1\\lnk", out("lnk")), (std::vector<std::string>{"0", "100"}));

    // Longer than any link buffer of the plug-in layer: still written whole, never cut.
    r = get("/hda1/longlink", out("longlink"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile(out("longlink")), std::string(600, 'L'));
}

TEST_F(CopyOut, PlusInTheLocalPathIsKept) {
    ASSERT_EQ(get("/hda1/small", out("a+b.txt")).exitCode, 0);
    EXPECT_EQ(readFile(out("a+b.txt")), "hello");
    EXPECT_FALSE(exists(out("a_b.txt")));

    // In a folder part too: a folder such as C++ takes copies.
    run("mkdir -p " + quote(out("C++")));
    ASSERT_EQ(get("/hda1/small", out("C++/f")).exitCode, 0);
    EXPECT_EQ(readFile(out("C++/f")), "hello");

    // Overwrite replaces the file under the very name the host gave.
    writeFile(out("c+d"), "old");
    ASSERT_EQ(get("/hda1/small", out("c+d"), {"--overwrite"}).exitCode, 0);
    EXPECT_EQ(readFile(out("c+d")), "hello");
    EXPECT_FALSE(exists(out("c_d")));
}

TEST_F(CopyOut, NamesWindowsWouldChangeAreRefusedAndTheMoveKeepsItsSource) {
    // A device (with or without an extension, in any case), a stream, a name that loses its
    // trailing dot or blank, a character Windows refuses: 4 before anything is created, and
    // the source of the move stays.
    const char* names[] = {"nul",  "con.txt", "NUL.tar.gz", "aux .txt", "com1",  "LPT9.log",
                           "a:b",  "trail.",  "blank ",     "dots..",   "q?.txt", "conout$"};
    for (const char* name : names) {
        HostResult r = get("/hda1/small", out(name), {"--move"});
        EXPECT_EQ(r.exitCode, 4) << name << "\n" << r.err;
        EXPECT_NE(disk.debugfs(1, "cat /small").output.find("\nhello"), std::string::npos) << name;
    }
    EXPECT_EQ(run("ls -A " + quote(out())).output, "");
    // Names that only look alike are files like any other.
    for (const char* name : {"nul1", "console", "com10", "x.nul", ".hidden"}) {
        ASSERT_EQ(get("/hda1/small", out(name)).exitCode, 0) << name;
        EXPECT_EQ(readFile(out(name)), "hello") << name;
    }
    CommandResult fsck = disk.fsck(1);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
}

TEST_F(CopyOut, OverwriteKeepsTheOldFileUntilTheNewOneIsWhole) {
    // Sources that cannot be read: a folder, a missing entry, a partition that is not there.
    for (const char* remote : {"/hda1/dir", "/hda1/missing", "/hda2/small"}) {
        writeFile(out("keep"), "old");
        HostResult r = get(remote, out("keep"), {"--overwrite"});
        EXPECT_NE(r.exitCode, 0) << remote;
        EXPECT_EQ(readFile(out("keep")), "old") << remote;
    }
    // A read that fails part-way: the old file stays whole and no temporary is left.
    DriveMapping a(0, disk.path());
    char remote[] = "\\hda1\\data600k";
    std::string local = out("keep");
    platform::setDriveFaults(platform::FaultKind::off, 0);
    ASSERT_EQ(FsGetFile(remote, local.data(), 1, nullptr), 0);
    const std::int64_t reads = platform::driveAccessCount(1);
    writeFile(local, "old");
    // From half-way on every read fails: one read that fails alone may be made again.
    platform::setDriveFaults(platform::FaultKind::fromNth, reads / 2);
    EXPECT_EQ(FsGetFile(remote, local.data(), 1, nullptr), 3);
    platform::setDriveFaults(platform::FaultKind::off, 0);
    EXPECT_TRUE(readFile(local) == "old");
    EXPECT_EQ(run("ls -A " + quote(out())).output, "keep\n");
    // Whole: the new bytes under the old name, nothing else beside them.
    ASSERT_EQ(FsGetFile(remote, local.data(), 1, nullptr), 0);
    EXPECT_TRUE(readFile(local) == pattern(600000));
    EXPECT_EQ(run("ls -A " + quote(out())).output, "keep\n");
}

TEST_F(CopyOut, ResultCodes) {
    writeFile(out("taken"), "keep");
    std::string longLocal = out(std::string(600, 'n'));
    struct {
        const char* remote;
        std::string local;
        std::vector<std::string> extra;
        int code;
    } cases[] = {
        {"/hda1/missing", out("m1"), {}, 2},
        {"/hda1/dir", out("m2"), {}, 3},
        {"/hda2/small", out("m3"), {}, 3},  // no such partition
        {"/hdb1/small", out("m4"), {}, 3},  // no such drive
        {"/hda", out("m5"), {}, 2},         // shorter than 5 characters
        {"/hda1/small", out("taken"), {}, 1},
        {"/hda1/small", out("nothing-there"), {"--overwrite"}, 4},
        {"/hda1/small", out("aborted"), {"--abort-at", "0"}, 5},
        {"/hda1/small", longLocal, {}, 4},  // does not fit the target-name field
    };
    for (const auto& c : cases) {
        HostResult r = get(c.remote, c.local, c.extra);
        EXPECT_EQ(r.exitCode, c.code) << c.remote << " -> " << c.local << "\n" << r.err;
        if (c.code != 1) {
            EXPECT_FALSE(exists(c.local)) << c.local;
        }
    }
    EXPECT_EQ(readFile(out("taken")), "keep");
}

// A file of 4 GiB ("b" and then a hole) is copied whole: its zero chunks before the last
// one are passed over with the file pointer, so the local file is sparse where the host's
// file system allows it, and it ends where the source does.
TEST_F(CopyOut, FileOf4GiBIsCopiedWhole) {
    HostResult r = get("/hda1/big", out("big"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(out("big").c_str(), &st), 0);
    EXPECT_EQ(std::uint64_t(st.st_size), std::uint64_t(1) << 32);
    EXPECT_LT(std::uint64_t(st.st_blocks) * 512, std::uint64_t(16) << 20) << "zeros were written, not passed over";
    std::ifstream in(out("big"), std::ios::binary);
    char first = 0;
    in.read(&first, 1);
    EXPECT_EQ(first, 'b');
    for (std::uint64_t at : {std::uint64_t(1), std::uint64_t(3) << 30, (std::uint64_t(1) << 32) - 1}) {
        char c = 'x';
        in.seekg(std::streamoff(at));
        in.read(&c, 1);
        EXPECT_EQ(c, '\0') << at;
    }
    // Progress runs on past 2 and 4 GiB: the last report of the loop is 100.
    EXPECT_NE(r.err.find(" 50\n"), std::string::npos);
    EXPECT_NE(r.err.find(" 99\n"), std::string::npos);
}

TEST_F(CopyOut, MoveRemovesTheSourceAfterTheCopy) {
    HostResult r = get("/hda1/data600k", out("moved"), {"--move"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile(out("moved")), pattern(600000));
    EXPECT_NE(disk.debugfs(1, "stat /data600k").output.find("File not found"), std::string::npos);
    CommandResult fsck = disk.fsck(1);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
}

TEST_F(CopyOut, BrowsingAndCopyingOutWriteNothing) {
    std::string before = disk.checksum();
    EXPECT_EQ(runHost(disk.path(), {"ls", "/"}).exitCode, 0);
    EXPECT_EQ(runHost(disk.path(), {"ls", "/hda1"}).exitCode, 0);
    EXPECT_EQ(runHost(disk.path(), {"find", "/hda1"}).exitCode, 0);
    EXPECT_EQ(runHost(disk.path(), {"root"}).exitCode, 0);
    for (const char* name : {"data600k", "exact256k", "empty", "lnk", "longlink", "dir", "big", "missing"})
        get(std::string("/hda1/") + name, out(std::string("copy-") + name));
    EXPECT_EQ(disk.checksum(), before);
}

TEST_F(CopyOut, FlagsTheHostCannotSetHere) {
    DriveMapping a(0, disk.path());
    char remote[] = "\\hda1\\small";
    std::string local = out("resume");
    EXPECT_EQ(FsGetFile(remote, local.data(), 2, nullptr), 6);
    EXPECT_FALSE(exists(local));
    char shortPath[] = "\\hd";
    EXPECT_EQ(FsGetFile(shortPath, local.data(), 0, nullptr), 2);
}

TEST_F(CopyOut, ReadFailureLeavesNoTarget) {
    DriveMapping a(0, disk.path());
    char remote[] = "\\hda1\\data600k";
    // Count the drive reads of a whole copy, then fail each of them in turn.
    platform::setDriveFaults(platform::FaultKind::off, 0);
    std::string probe = out("probe");
    ASSERT_EQ(FsGetFile(remote, probe.data(), 0, nullptr), 0);
    std::int64_t reads = platform::driveAccessCount(1);
    ASSERT_GT(reads, 0);
    // A failed read before or during the data gives 2 or 3 and leaves no local file at all,
    // not even one of the chunks written before it; one while the time is read at the end
    // only leaves the complete file without its time.
    int failed = 0;
    std::int64_t stride = reads / 150 + 1;
    for (std::int64_t n = 1; n <= reads; n += stride) {
        std::string local = out("fail-" + std::to_string(n));
        platform::setDriveFaults(platform::FaultKind::nthRead, n);
        int result = FsGetFile(remote, local.data(), 0, nullptr);
        EXPECT_TRUE(result == 0 || result == 2 || result == 3) << "read " << n << " gave " << result;
        if (result == 0) {
            EXPECT_TRUE(readFile(local) == pattern(600000)) << "read " << n;
            continue;
        }
        ++failed;
        EXPECT_FALSE(exists(local)) << "read " << n;
    }
    platform::setDriveFaults(platform::FaultKind::off, 0);
    EXPECT_GT(failed, 0);
    // Nothing but the whole copies: no temporary is left beside them.
    for (const std::string& name : lines(run("ls -A " + quote(out())).output))
        EXPECT_TRUE(name == "probe" || name.rfind("fail-", 0) == 0) << name;
}
