// Files of 4 GiB and more through the host on ext2: a sparse local file of 5 GiB with data
// on both sides of 4 GiB goes into a large volume and comes out again byte for byte (its
// zero runs stay holes on both sides, so the test writes megabytes, not gigabytes), the
// volume gets the large-file feature and stays e2fsck-clean; one that the free space or
// the block map cannot hold is refused before anything on the volume changes.
#include "ext2/Ext2Fixture.h"
#include "plugin/FsHostRunner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

using namespace plugintest;

namespace {

constexpr long long gib = 1LL << 30;

/// A sparse local file of `size` bytes holding `pieces` at their offsets.
void makeSparse(const std::string& path, long long size, const std::vector<std::pair<long long, std::string>>& pieces) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (const auto& [offset, bytes] : pieces)
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), ssize_t(bytes.size()));
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

/// Empty when both files hold the same bytes, else where they first differ.
std::string firstDifference(const std::string& a, const std::string& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 20), q(1 << 20);
    for (long long at = 0;; at += std::streamsize(p.size())) {
        x.read(p.data(), std::streamsize(p.size()));
        y.read(q.data(), std::streamsize(q.size()));
        if (x.gcount() != y.gcount())
            return "lengths differ after " + std::to_string(at);
        if (std::memcmp(p.data(), q.data(), std::size_t(x.gcount())) != 0)
            return "bytes differ in the MiB at " + std::to_string(at);
        if (x.gcount() == 0)
            return "";
    }
}

long long allocatedBytes(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (long long)st.st_blocks * 512 : -1;
}

TEST(LargeFiles, FiveGiBSparseFileGoesInAndOutWhole) {
    TempDir dir;
    // Without large_file at first: the copy must turn it on.
    DiskImage disk = ext2test::makeDisk(dir, 6 * 1024 * 1024, "-b 4096 -N 128 -O ^large_file");
    const std::string source = dir.file("five"), back = dir.file("back");
    ASSERT_NO_FATAL_FAILURE(makeSparse(source, 5 * gib,
                                       {{0, "first bytes"},
                                        {4 * gib - 3, "across 4 GiB"},
                                        {4 * gib + 123456, std::string(300000, 'p')},
                                        {5 * gib - 7, "the end"}}));

    HostResult put = runHost(disk.path(), {"put", source, "\\hda1\\five"});
    ASSERT_EQ(put.exitCode, 0) << put.err;
    EXPECT_NE(put.err.find(" 99\n"), std::string::npos) << "progress stopped before the end";
    CommandResult fsck = disk.fsck(1);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    CommandResult stat = disk.debugfs(1, "stat /five");
    EXPECT_NE(stat.output.find("Size: 5368709120"), std::string::npos) << stat.output;
    CommandResult features = run("dumpe2fs -h " + quote(disk.device(1)) + " 2>/dev/null");
    EXPECT_NE(features.output.find("large_file"), std::string::npos);
    // The zero runs stayed holes: a few data blocks and their map blocks.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(stat.output, m, std::regex(R"(Blockcount: (\d+))"))) << stat.output;
    EXPECT_LT(std::stoll(m[1]), 20000) << "zero runs were written as blocks";
    CommandResult dump = disk.debugfs(1, "dump /five " + back);
    ASSERT_EQ(dump.exitCode, 0) << dump.output;
    EXPECT_EQ(firstDifference(source, back), "") << "debugfs reads other bytes than were copied in";
    ::unlink(back.c_str());

    HostResult get = runHost(disk.path(), {"get", "\\hda1\\five", back});
    ASSERT_EQ(get.exitCode, 0) << get.err;
    EXPECT_EQ(firstDifference(source, back), "");
    EXPECT_LT(allocatedBytes(back), 64LL << 20) << "the copy out wrote its zero runs";
    EXPECT_EQ(disk.fsck(1).exitCode, 0);
}

TEST(LargeFiles, FileTheVolumeCannotHoldIsRefusedBeforeAnythingChanges) {
    TempDir dir;
    const std::string source = dir.file("five");
    ASSERT_NO_FATAL_FAILURE(makeSparse(source, 5 * gib, {{0, "a"}, {5 * gib - 1, "z"}}));
    // Too little free space, and (1 KiB blocks) a file beyond what the indirect map addresses.
    const std::string huge = dir.file("seventeen");
    ASSERT_NO_FATAL_FAILURE(makeSparse(huge, 17 * gib, {{17 * gib - 1, "z"}}));
    struct {
        const char* options;
        std::string local;
    } cases[] = {{"-b 4096", source}, {"-b 1024", huge}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        DiskImage disk = ext2test::makeDisk(dir, 65536, c.options);
        const std::string before = disk.checksum();
        HostResult put = runHost(disk.path(), {"put", c.local, "\\hda1\\big"});
        EXPECT_EQ(put.exitCode, 4) << put.err;
        EXPECT_EQ(disk.checksum(), before) << "the refused copy changed the volume";
    }
}

TEST(LargeFiles, RoomForAFileCountsItsDataAndMapBlocks) {
    TempDir dir;
    DiskImage disk = ext2test::makeDisk(dir, 65536, "-b 1024");
    auto fs = ext2test::mounted(disk);
    EXPECT_EQ(fs->roomForFile(std::uint64_t(17) << 30), -7); // past the triple-indirect tree
    EXPECT_EQ(fs->roomForFile(std::uint64_t(1) << 30), -28);
    // With 1 KiB blocks (256 entries per indirect block): 12 direct blocks need no map
    // block; 12 + 256 + 100 data blocks need the single-indirect block, the double-indirect
    // block and one block below it.
    struct {
        std::uint64_t freeBlocks;
        std::uint64_t bytes;
        std::int32_t result;
    } cases[] = {
        {12, 12 * 1024, 0},
        {12, 12 * 1024 + 1, -28},
        {12 + 256, (12 + 256) * 1024, -28},
        {12 + 256 + 1, (12 + 256) * 1024, 0},
        {12 + 256 + 100 + 3, (12 + 256 + 100) * 1024, 0},
        {12 + 256 + 100 + 2, (12 + 256 + 100) * 1024, -28},
        {12 + 256 + 100 + 3, (12 + 256 + 100) * 1024 + 1, -28},
    };
    for (const auto& c : cases) {
        fs->superblock.s_free_blocks_count.set(std::uint32_t(c.freeBlocks));
        EXPECT_EQ(fs->roomForFile(c.bytes), c.result) << c.freeBlocks << " free, " << c.bytes << " bytes";
    }
    fs->writable = false;
    EXPECT_EQ(fs->roomForFile(1), -30);
}

} // namespace
