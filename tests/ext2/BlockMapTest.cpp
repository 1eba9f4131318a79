// The block map against sparse files written with dd at chosen block indices before
// mke2fs -d copies them (holes stay holes): every level of the map is compared with
// debugfs's own mapping, and the bytes read through it with what dd wrote.
#include "ext2/EngineHelpers.h"

#include "ext2/BlockMap.h"
#include "ext2/InodeStream.h"

#include <gtest/gtest.h>

using namespace ext2test;
using namespace ext2bridge;

namespace {

/// The 1024 bytes dd writes at file block k of the sparse file.
std::string blockPattern(std::uint32_t k, int size) {
    std::string text;
    while (int(text.size()) < size)
        text += "block" + std::to_string(k) + ";";
    return text.substr(0, std::size_t(size));
}

struct MapCase {
    int blockSize;
    std::vector<std::uint32_t> written; ///< file blocks that hold data
    std::vector<std::uint32_t> holes;   ///< file blocks that read as zeros
};

class BlockMapLevels : public ::testing::TestWithParam<MapCase> {};

TEST_P(BlockMapLevels, MatchDebugfsAndTheBytesWritten) {
    const MapCase& c = GetParam();
    TempDir dir;
    shell(dir, "mkdir tree");
    for (std::uint32_t k : c.written) {
        writeFile(dir.file("piece"), blockPattern(k, c.blockSize));
        shell(dir, "dd if=piece of=tree/sparse bs=" + std::to_string(c.blockSize) + " seek=" + std::to_string(k) +
                       " conv=notrunc status=none");
    }
    DiskImage image = makeDisk(dir, 8192, "-b " + std::to_string(c.blockSize) + " -I 128", dir.file("tree"));
    auto fs = mounted(image);
    const std::int32_t number = fs->resolvePath("/sparse", false);
    ASSERT_GT(number, 0);
    InodeStream stream(*fs, std::uint32_t(number), false);
    ASSERT_TRUE(stream.valid());

    std::string block(std::size_t(c.blockSize), '\0');
    for (std::uint32_t k : c.written) {
        SCOPED_TRACE(k);
        const std::int64_t mapped = stream.lookupBlock(k);
        EXPECT_GT(mapped, 0);
        EXPECT_EQ(mapped, debugfsNumber(image, "bmap /sparse " + std::to_string(k)));
        EXPECT_EQ(stream.seek(std::int64_t(k) * c.blockSize, 0), std::int64_t(k) * c.blockSize);
        EXPECT_EQ(stream.read(block.data(), c.blockSize), c.blockSize);
        EXPECT_TRUE(block == blockPattern(k, c.blockSize));
    }
    for (std::uint32_t k : c.holes) {
        SCOPED_TRACE(k);
        EXPECT_EQ(stream.lookupBlock(k), 0);
        EXPECT_EQ(stream.readBlock(block.data(), k), 0);
        EXPECT_TRUE(block == std::string(std::size_t(c.blockSize), '\0'));
    }

    // Runs agree with single lookups: each run is one stretch of contiguous blocks or of
    // holes, and ends where the next block breaks it.
    BlockMap* map = stream.blockMap();
    ASSERT_NE(map, nullptr);
    const std::uint64_t end = c.written.back() + 3;
    for (std::uint64_t k = 0; k < end;) {
        BlockRun run;
        ASSERT_EQ(map->lookup(k, 300, run), 0);
        ASSERT_GE(run.count, 1u);
        ASSERT_LE(run.count, 300u);
        for (std::uint64_t i = 0; i < run.count && k + i < end; ++i)
            ASSERT_EQ(stream.lookupBlock(k + i), run.block == 0 ? 0 : std::int64_t(run.block + i)) << k << "+" << i;
        if (k + run.count < end && run.count < 300) {
            const std::int64_t next = stream.lookupBlock(k + run.count);
            EXPECT_TRUE(run.block == 0 ? next != 0 : next != std::int64_t(run.block + run.count)) << k;
        }
        k += run.count;
    }

    // The whole-file read walks the same map.
    auto record = fs->readInode(std::uint32_t(number));
    const std::uint64_t size = fs->fileSize(*record);
    std::vector<std::uint8_t> all(size);
    ASSERT_EQ(fs->readInodeData(all.data(), std::uint32_t(size), *record), 0);
    for (std::uint32_t k : c.written)
        EXPECT_TRUE(std::string(reinterpret_cast<char*>(&all[std::size_t(k) * std::size_t(c.blockSize)]),
                                std::size_t(c.blockSize)) == blockPattern(k, c.blockSize))
            << k;
    EXPECT_EQ(all[std::size_t(c.written[0] + 1) * std::size_t(c.blockSize)], 0);
}

// 1 KiB blocks: direct 0-11, single 12-267, double 268-65803, triple from 65804.
// 4 KiB blocks: single 12-1035, double from 1036.
INSTANTIATE_TEST_SUITE_P(Sizes, BlockMapLevels, ::testing::Values(
    MapCase{1024, {0, 11, 12, 267, 268, 65803, 65804}, {1, 13, 266, 269, 524, 65805, 16843019, 16843020, 0xFFFFFFFFu}},
    MapCase{4096, {0, 11, 12, 1035, 1036, 2060}, {1, 1034, 1037, 2061, 1036 + 2048, 1049612, 0xFFFFFFFFu}}));

class BlockMapFiles : public ::testing::Test {
protected:
    void SetUp() override {
        shell(dir, "mkdir tree && head -c 3000 /dev/urandom > tree/small && "
                   "head -c 1024 /dev/urandom > tree/holes && "
                   "head -c 1024 /dev/urandom | dd of=tree/holes bs=1024 seek=2 status=none && : > tree/empty");
        image = makeDisk(dir, 4096, "-b 1024 -I 128", dir.file("tree"));
    }
    std::int32_t inodeOf(Ext2FileSystem& fs, const char* path) { return fs.resolvePath(path, false); }

    TempDir dir;
    DiskImage image;
};

TEST_F(BlockMapFiles, WholeReadsOfSmallHoledAndEmptyFiles) {
    auto fs = mounted(image);
    auto small = fs->readInode(std::uint32_t(inodeOf(*fs, "/small")));
    std::string data(3000, '\0');
    ASSERT_EQ(fs->readInodeData(reinterpret_cast<std::uint8_t*>(data.data()), 3000, *small), 0);
    EXPECT_EQ(data, readFile(dir.file("tree/small")));

    auto holes = fs->readInode(std::uint32_t(inodeOf(*fs, "/holes")));
    EXPECT_EQ(holes->rec.i_block[1].get(), 0u);
    std::string holed(3072, 'x');
    ASSERT_EQ(fs->readInodeData(reinterpret_cast<std::uint8_t*>(holed.data()), 3072, *holes), 0);
    EXPECT_EQ(holed, readFile(dir.file("tree/holes")));
    EXPECT_EQ(holed.substr(1024, 1024), std::string(1024, '\0'));

    auto empty = fs->readInode(std::uint32_t(inodeOf(*fs, "/empty")));
    EXPECT_EQ(fs->readInodeData(nullptr, 0, *empty), 0);
}

TEST_F(BlockMapFiles, BlockNumbersPastTheVolumeAreErrors) {
    ASSERT_EQ(image.debugfsWrite(1, {"sif /small block[1] 99999999"}).exitCode, 0);
    auto fs = mounted(image);
    const auto number = std::uint32_t(inodeOf(*fs, "/small"));
    InodeStream stream(*fs, number, false);
    EXPECT_GT(stream.lookupBlock(0), 0);
    EXPECT_EQ(stream.lookupBlock(1), -5);
    std::string buffer(3000, '\0');
    EXPECT_EQ(stream.read(buffer.data(), 3000), -5);
    EXPECT_EQ(stream.position, 0u);
    auto record = fs->readInode(number);
    EXPECT_EQ(fs->readInodeData(reinterpret_cast<std::uint8_t*>(buffer.data()), 3000, *record), -5);
}

TEST_F(BlockMapFiles, UnreadableTopIndirectBlockIsAnErrorNotAHole) {
    ASSERT_EQ(image.debugfsWrite(1, {"sif /small block[IND] 99999999", "mkdir /d", "sif /d block[0] 99999999"})
                  .exitCode,
              0);
    auto fs = mounted(image);
    InodeStream stream(*fs, std::uint32_t(inodeOf(*fs, "/small")), true);
    EXPECT_EQ(stream.lookupBlock(12), -5);
    EXPECT_EQ(stream.lookupBlock(268), 0); // the double-indirect tree is simply absent
    // A pointer outside the volume names nothing of this file: truncation drops it and
    // frees the file's real blocks.
    EXPECT_EQ(stream.truncate(), 0);
    EXPECT_EQ(stream.lookupBlock(12), 0);
    EXPECT_EQ(fs->resolvePath("/d/x", false), -5);
}

// A map block that cannot be read stops truncation before anything is freed: clearing
// the pointer to it would lose the blocks it lists for good.
TEST(BlockMapTruncate, UnreadableMapBlockFreesNothing) {
    TempDir dir;
    shell(dir, "mkdir tree && head -c 40000 /dev/urandom > tree/big");
    DiskImage image = makeDisk(dir, 4096, "-b 1024 -I 128", dir.file("tree"));
    {
        FileBlockDevice* device = nullptr;
        auto fs = mounted(image, &device);
        const std::uint32_t freeBefore = fs->superblock.s_free_blocks_count.get();
        InodeStream stream(*fs, std::uint32_t(fs->resolvePath("/big", false)), true);
        ASSERT_TRUE(stream.valid());
        device->failReadAt = device->reads; // the next read: the indirect block
        EXPECT_EQ(stream.truncate(), -5);
        EXPECT_EQ(fs->superblock.s_free_blocks_count.get(), freeBefore);
        EXPECT_EQ(stream.size, 40000u);
        EXPECT_EQ(stream.close(), 0);
    }
    expectClean(image);
    EXPECT_EQ(debugfsStat(image, "/big")["size"], "40000");
}

TEST_F(BlockMapFiles, ClosedStreamRefusesBlockReads) {
    auto fs = mounted(image);
    InodeStream stream(*fs, std::uint32_t(inodeOf(*fs, "/small")), false);
    std::vector<std::uint8_t> block(1024);
    EXPECT_EQ(stream.readBlock(block.data(), 0), 0);
    EXPECT_EQ(stream.close(), 0);
    EXPECT_EQ(stream.readBlock(block.data(), 0), -9);
    EXPECT_EQ(stream.read(block.data(), 10), -9);
}

} // namespace
