// Block allocation and freeing: the bit search on byte arrays, files grown through every
// level of the map and cut back to nothing (free counts return to where they started),
// running out of space without leaking, the large-file feature, and freeing over a
// damaged map. Every volume that was written ends e2fsck-clean and is read back with debugfs.
#include "ext2/EngineHelpers.h"

#include <gtest/gtest.h>

#include <regex>

using namespace ext2test;
using namespace ext2bridge;

namespace {

TEST(AllocationBits, ClaimFirstZeroBitTable) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::uint32_t count;
        std::int32_t expected;
        std::vector<std::uint8_t> after;
    };
    const Case cases[] = {
        {{0xFF, 0xFF, 0x0B}, 24, 18, {0xFF, 0xFF, 0x0F}},
        {{0x00}, 8, 0, {0x01}},                       // bit 0 is taken like any other
        {{0xFF, 0xFF}, 16, -1, {0xFF, 0xFF}},         // all counting bits set
        {{0xFF, 0x0F}, 12, -1, {0xFF, 0x0F}},         // the free bits lie beyond the count
        {{0xFF, 0x0F}, 13, 12, {0xFF, 0x1F}},
        {{0x7F}, 7, -1, {0x7F}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bitmap = c.bytes;
        EXPECT_EQ(claimFirstZeroBit(bitmap.data(), c.count), c.expected);
        EXPECT_EQ(bitmap, c.after);
    }
}

class AllocationOnVolume : public ::testing::TestWithParam<VolumeKind> {};

// A file grown block by block through direct, single- and double-indirect blocks reads
// back exactly; truncation returns every block, so the free counts are as at the start.
TEST_P(AllocationOnVolume, GrowThroughIndirectLevelsThenTruncate) {
    TempDir dir;
    DiskImage image = makeDisk(dir, 16384, GetParam().options);
    const FreeCounts start = freeCounts(image);
    auto fs = mounted(image);
    const std::uint32_t bs = std::uint32_t(fs->blockSize);
    const std::uint32_t n = bs / 4;
    // Into the double-indirect range by a few blocks (second double-level block for 1 KiB).
    const std::uint32_t blocks = 12 + n + (bs == 1024 ? n + 10 : 40);
    const std::string data = pattern(std::size_t(blocks) * bs - 100, 7);
    ASSERT_EQ(engineWrite(*fs, "/big", data), 0);
    fs.reset();
    expectClean(image);
    EXPECT_EQ(debugfsContents(image, dir, "/big"), data);
    auto st = debugfsStat(image, "/big");
    EXPECT_EQ(st["size"], std::to_string(data.size()));
    // data blocks + single + double + its second-level blocks
    const std::uint32_t second = (blocks - 12 - n + n - 1) / n;
    EXPECT_EQ(st["blockcount"], std::to_string((blocks + 1 + 1 + second) * (bs / 512)));
    const FreeCounts grown = freeCounts(image);
    EXPECT_EQ(grown.blocks, start.blocks - (blocks + 2 + second));
    EXPECT_EQ(grown.inodes, start.inodes - 1);

    fs = mounted(image);
    {
        auto s = fs->open("/big", 1);
        ASSERT_EQ(s->error(), 0);
        EXPECT_EQ(s->truncate(), 0);
        (void)s->close();
    }
    fs.reset();
    expectClean(image);
    st = debugfsStat(image, "/big");
    EXPECT_EQ(st["size"], "0");
    EXPECT_EQ(st["blockcount"], "0");
    EXPECT_EQ(freeCounts(image).blocks, start.blocks);

    // The truncated file takes new blocks again, indirect ones included.
    fs = mounted(image);
    const std::string again = pattern(std::size_t(14) * bs, 9);
    {
        auto s = fs->open("/big", 1);
        ASSERT_EQ(s->error(), 0);
        ASSERT_EQ(s->write(again.data(), std::int32_t(again.size())), std::int32_t(again.size()));
        (void)s->close();
    }
    fs.reset();
    expectClean(image);
    EXPECT_EQ(debugfsContents(image, dir, "/big"), again);
    EXPECT_EQ(freeCounts(image).blocks, start.blocks - 15);
}

// The first block past the direct ones takes the data block first, then the indirect block.
TEST_P(AllocationOnVolume, DataBlockComesBeforeItsIndirectBlock) {
    TempDir dir;
    DiskImage image = makeDisk(dir, 8192, GetParam().options);
    auto fs = mounted(image);
    const std::int32_t bs = fs->blockSize;
    const std::int32_t number = fs->createInode("/f", typeRegular, 0644);
    ASSERT_GT(number, 0);
    std::string block(std::size_t(bs), 'x');
    {
        InodeStream s(*fs, std::uint32_t(number), true);
        ASSERT_EQ(s.writeBlock(block.data(), 12), 0);
        EXPECT_EQ(s.inode->rec.i_blocks.get(), std::uint32_t(2 * bs / 512));
        const std::uint32_t indirect = s.inode->rec.i_block[12].get();
        const std::int64_t data = s.lookupBlock(12);
        ASSERT_GT(data, 0);
        EXPECT_EQ(indirect, data + 1);
        s.size = std::uint64_t(13) * std::uint64_t(bs);
        (void)s.close();
    }
    fs.reset();
    expectClean(image);
    EXPECT_EQ(debugfsContents(image, dir, "/f"), std::string(std::size_t(12 * bs), '\0') + block);
}

// Beyond the triple-indirect range: -7 and nothing allocated.
TEST_P(AllocationOnVolume, IndexBeyondTheMapIsRefused) {
    TempDir dir;
    DiskImage image = makeDisk(dir, 4096, GetParam().options);
    auto fs = mounted(image);
    const std::int32_t number = fs->createInode("/f", typeRegular, 0644);
    ASSERT_GT(number, 0);
    const std::uint64_t n = std::uint64_t(fs->blockSize / 4);
    const std::uint64_t limit = 12 + n + n * n + n * n * n;
    const FreeCounts before{fs->superblock.s_free_blocks_count.get(), fs->superblock.s_free_inodes_count.get()};
    std::string block(std::size_t(fs->blockSize), 'x');
    {
        InodeStream s(*fs, std::uint32_t(number), true);
        if (limit <= 0xFFFFFFFFu) {
            EXPECT_EQ(s.writeBlock(block.data(), std::uint32_t(limit)), -err::tooBig);
            EXPECT_EQ(s.writeBlock(block.data(), 0xFFFFFFFFu), -err::tooBig);
        }
        EXPECT_EQ(s.inode->rec.i_blocks.get(), 0u);
        (void)s.close();
    }
    EXPECT_EQ(fs->superblock.s_free_blocks_count.get(), before.blocks);
    fs.reset();
    expectClean(image);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AllocationOnVolume, ::testing::ValuesIn(volumeKinds),
                         [](const auto& p) { return std::string(p.param.name); });

// On a tiny volume a write runs out of blocks: -28 from the stream, every block the
// failing call had taken is given back, and what was written before stays readable.
TEST(AllocationOutOfSpace, FailedWriteLeaksNothing) {
    for (const char* options : {"-b 1024 -N 32", "-b 1024 -O none -I 128 -N 32"}) {
        SCOPED_TRACE(options);
        TempDir dir;
        DiskImage image = makeDisk(dir, 200, options);
        auto fs = mounted(image);
        const std::uint32_t freeBlocks = fs->superblock.s_free_blocks_count.get();
        ASSERT_LT(freeBlocks, 190u);
        const std::int32_t number = fs->createInode("/fill", typeRegular, 0644);
        ASSERT_GT(number, 0);
        std::string block(1024, 'z');
        std::uint32_t written = 0;
        std::int32_t last = 0;
        {
            InodeStream s(*fs, std::uint32_t(number), true);
            for (std::uint32_t k = 0; k < 400; ++k) {
                last = s.writeBlock(block.data(), k);
                if (last < 0)
                    break;
                ++written;
                s.size = std::uint64_t(k + 1) * 1024;
            }
            EXPECT_EQ(last, -err::noSpace);
            EXPECT_EQ(fs->superblock.s_free_blocks_count.get(), 0u);
            // Holes past the end that need new indirect blocks fail the same way.
            EXPECT_EQ(s.writeBlock(block.data(), 300), -err::noSpace);
            EXPECT_EQ(s.writeBlock(block.data(), 70000), -err::noSpace);
            (void)s.close();
        }
        fs.reset();
        expectClean(image);
        EXPECT_EQ(debugfsContents(image, dir, "/fill"), [&] {
            std::string all;
            for (std::uint32_t i = 0; i < written; ++i)
                all += block;
            return all;
        }());
        EXPECT_EQ(freeCounts(image).blocks, 0u);

        // A block freed again is taken by the next write.
        fs = mounted(image);
        ASSERT_EQ(fs->unlink("/fill"), 0);
        EXPECT_EQ(fs->superblock.s_free_blocks_count.get(), freeBlocks);
        fs.reset();
        expectClean(image);
    }
}

// The double-indirect case when only the data block fits: the data block is given back.
TEST(AllocationOutOfSpace, PartlyAllocatedPathIsGivenBack) {
    TempDir dir;
    DiskImage image = makeDisk(dir, 200, "-b 1024 -N 32");
    auto fs = mounted(image);
    const std::int32_t number = fs->createInode("/f", typeRegular, 0644);
    ASSERT_GT(number, 0);
    const std::int32_t filler = fs->createInode("/filler", typeRegular, 0644);
    ASSERT_GT(filler, 0);
    std::string block(1024, 'q');
    {
        // Leave one or two free blocks: a double-indirect write into a new file needs three.
        InodeStream s(*fs, std::uint32_t(filler), true);
        std::uint32_t k = 0;
        while (fs->superblock.s_free_blocks_count.get() > 2) {
            ASSERT_EQ(s.writeBlock(block.data(), k), 0);
            s.size = std::uint64_t(++k) * 1024;
        }
        (void)s.close();
    }
    const std::uint32_t before = fs->superblock.s_free_blocks_count.get();
    ASSERT_GE(before, 1u);
    ASSERT_LE(before, 2u);
    {
        InodeStream s(*fs, std::uint32_t(number), true);
        EXPECT_EQ(s.writeBlock(block.data(), 12 + 256 + 5), -err::noSpace);
        EXPECT_EQ(s.inode->rec.i_blocks.get(), 0u);
        EXPECT_EQ(s.inode->rec.i_block[13].get(), 0u);
        EXPECT_EQ(s.lookupBlock(12 + 256 + 5), 0);
        (void)s.close();
    }
    EXPECT_EQ(fs->superblock.s_free_blocks_count.get(), before);
    fs.reset();
    expectClean(image);
}

// A write past 2 GiB on a volume without the large-file feature turns it on.
TEST(AllocationLargeFile, WritingPastTwoGiBSetsTheFeature) {
    TempDir dir;
    DiskImage image = makeDisk(dir, 8192, "-b 4096 -O none");
    auto fs = mounted(image);
    ASSERT_EQ(fs->superblock.s_feature_ro_compat.get() & roCompatLargeFile, 0u);
    {
        auto s = fs->open("/huge", 0x101);
        ASSERT_EQ(s->error(), 0);
        ASSERT_EQ(s->seek(std::int64_t(1) << 31, 0), std::int64_t(1) << 31);
        ASSERT_EQ(s->write("tail", 4), 4);
        (void)s->close();
    }
    fs.reset();
    expectClean(image);
    auto st = debugfsStat(image, "/huge");
    EXPECT_EQ(st["size"], std::to_string((std::uint64_t(1) << 31) + 4));
    EXPECT_NE(image.debugfs(1, "features").output.find("large_file"), std::string::npos);
}

// Freeing a map that names blocks outside the volume, or one block twice, frees the
// file's own blocks once each and nothing else.
TEST(AllocationDamagedMap, OutOfRangeAndRepeatedNumbersAreIgnored) {
    TempDir dir;
    shell(dir, "mkdir tree && head -c 2048 /dev/urandom > tree/f");
    DiskImage image = makeDisk(dir, 4096, "-b 1024", dir.file("tree"));
    const FreeCounts start = freeCounts(image);
    const long long second = debugfsNumber(image, "bmap /f 1");
    ASSERT_GT(second, 0);
    image.debugfsWrite(1, {"sif /f block[2] " + std::to_string(second), "sif /f block[3] 4000000000",
                           "sif /f block[IND] 4000000001"});
    {
        auto fs = mounted(image);
        ASSERT_EQ(fs->unlink("/f"), 0);
    }
    expectClean(image);
    const FreeCounts after = freeCounts(image);
    EXPECT_EQ(after.blocks, start.blocks + 2);
    EXPECT_EQ(after.inodes, start.inodes + 1);
}

// A block on the bad-block list that its bitmap counts free (damage) is never handed out;
// a bad block among the volume's own structures (an inode-table block, as in e2fsprogs'
// f_badtable) leaves the volume read-only.
TEST(AllocationBadBlocks, ListedBlocksAreNeverHandedOut) {
    TempDir dir;
    DiskImage image = makeDisk(dir, 4096, "-b 1024");
    std::smatch m;
    const std::string found = image.debugfs(1, "ffb").output;
    ASSERT_TRUE(std::regex_search(found, m, std::regex(R"(Free blocks found: (\d+))"))) << found;
    const std::uint64_t bad = std::stoull(m[1]);
    ASSERT_EQ(image.debugfsWrite(1, {"sif <1> block[0] " + std::to_string(bad), "sif <1> size 1024", "sif <1> blocks 2"})
                  .exitCode,
              0);
    std::uint64_t tableBlock = 0;
    {
        auto fs = mounted(image);
        ASSERT_TRUE(fs->writable);
        EXPECT_TRUE(fs->isBadBlock(bad));
        tableBlock = fs->inodeTableOf(0) + 5;
        std::uint32_t got = 0;
        const std::int64_t first = fs->allocateBlocks(bad, 0, 4, got);
        ASSERT_GT(first, 0);
        EXPECT_FALSE(std::uint64_t(first) <= bad && bad < std::uint64_t(first) + got) << first << " +" << got;
    }
    ASSERT_EQ(image.debugfsWrite(1, {"sif <1> block[0] " + std::to_string(tableBlock)}).exitCode, 0);
    EXPECT_FALSE(mounted(image)->writable);
}

} // namespace
