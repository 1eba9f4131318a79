// What operations cost in device transfers, counted on the engine's device: a copy out
// of a contiguous file moves its data in long runs, a listing reads every inode-table and
// folder block once, and a change writes each metadata block once. The volumes are made
// by mke2fs -d; every one that is written is e2fsck-clean afterwards.
#include "ext2/EngineHelpers.h"

#include <gtest/gtest.h>

#include <map>

using namespace ext2test;
using namespace ext2bridge;

namespace {

/// How often each byte offset of the region was the start of a transfer in `log`, from
/// entry `from` on.
std::map<std::uint64_t, int> startsFrom(const std::vector<FileBlockDevice::Transfer>& log, std::size_t from) {
    std::map<std::uint64_t, int> starts;
    for (std::size_t i = from; i < log.size(); ++i)
        ++starts[log[i].offset];
    return starts;
}

class TransferCounts : public ::testing::TestWithParam<int> {};

// A 4 MiB file that mke2fs laid out in one piece is read through a stream in the
// host's 256 KiB chunks with at most one read per 64 KiB, its indirect blocks included.
TEST_P(TransferCounts, ContiguousCopyOutReadsInLongRuns) {
    const int bs = GetParam();
    TempDir dir;
    const std::string data = pattern(std::size_t(4) << 20, 3);
    shell(dir, "mkdir tree");
    writeFile(dir.file("tree/big"), data);
    DiskImage image = makeDisk(dir, 16384, "-b " + std::to_string(bs), dir.file("tree"));
    FileBlockDevice* device = nullptr;
    auto fs = mounted(image, &device);
    auto stream = fs->open("/big", 0);
    ASSERT_EQ(stream->error(), 0);
    const int before = device->reads;
    std::string back(data.size(), '\0');
    for (std::size_t at = 0; at < back.size(); at += 262144)
        ASSERT_EQ(stream->read(back.data() + at, 262144), 262144);
    const int reads = device->reads - before;
    EXPECT_TRUE(back == data);
    EXPECT_LE(reads, int(data.size() / 65536)) << bs << "-byte blocks";
    EXPECT_EQ(stream->close(), 0);
}

// A listing of 400 entries (each stat-ed, as the plug-in's listing does) reads every
// inode-table block and every folder block once.
TEST_P(TransferCounts, ListingReadsEachTableBlockOnce) {
    const int bs = GetParam();
    TempDir dir;
    shell(dir, "mkdir -p tree/many && for i in $(seq 1 400); do echo $i > tree/many/entry-$i; done");
    DiskImage image = makeDisk(dir, 8192, "-b " + std::to_string(bs) + " -I 128 -N 512", dir.file("tree"));
    FileBlockDevice* device = nullptr;
    auto fs = mounted(image, &device);
    const std::size_t from = device->readLog.size();
    auto iterator = fs->openDir("/many");
    ASSERT_EQ(iterator->error(), 0);
    DirEntryInfo entry;
    int entries = 0;
    while (iterator->next(entry) > 0) {
        InodeStream stream(*fs, entry.inodeNumber, false);
        StatInfo info;
        ASSERT_EQ(stream.stat(info), 0);
        ++entries;
    }
    EXPECT_EQ(entries, 402); // with "." and ".."
    for (const auto& [offset, count] : startsFrom(device->readLog, from))
        EXPECT_EQ(count, 1) << "byte " << offset << " read " << count << " times";
    // 400 records of 128 bytes: the table blocks that hold them, the folder, the root.
    const int tableBlocks = 400 * 128 / bs + 2;
    const int folderBlocks = int(std::stoll(debugfsStat(image, "/many")["blockcount"]) * 512 / bs);
    EXPECT_LE(int(device->readLog.size() - from), tableBlocks + folderBlocks + 4);
}

// One mkdir writes each block it changes once: the new folder's block, the parent's
// block, the inode-table block(s), the two bitmaps, the descriptor table and the superblock;
// the superblock also goes first, with the clean bit off while the change runs.
TEST_P(TransferCounts, MkdirWritesEachMetadataBlockOnce) {
    const int bs = GetParam();
    TempDir dir;
    shell(dir, "mkdir -p tree/d && echo x > tree/d/x");
    DiskImage image = makeDisk(dir, 8192, "-b " + std::to_string(bs), dir.file("tree"));
    FileBlockDevice* device = nullptr;
    {
        auto fs = mounted(image, &device);
        const std::size_t from = device->writeLog.size();
        ASSERT_EQ(fs->mkdir("/d/new"), 0);
        for (const auto& [offset, count] : startsFrom(device->writeLog, from))
            EXPECT_EQ(count, offset == 1024 ? 2 : 1) << "byte " << offset << " written " << count << " times";
        EXPECT_LE(int(device->writeLog.size() - from), 9);
    }
    expectClean(image);
    EXPECT_NE(image.debugfs(1, "ls -l /d").output.find("new"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, TransferCounts, ::testing::Values(1024, 4096),
                         [](const auto& p) { return std::to_string(p.param); });

} // namespace
