// Mounting and the volume's transfers by number, against images made by mke2fs and
// patched byte by byte in the superblock and the descriptor table.
#include "ext2/Ext2Fixture.h"

#include "ext2/Ext2FileSystem.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

using namespace ext2test;
using namespace ext2bridge;

namespace {

// Superblock field offsets (the superblock starts at byte 1024 of the partition).
constexpr std::uint64_t sbBase = 1024;
// Offsets count from the start of the superblock, so a test adds sbBase: sInodeSize lies at byte
// 1024 + 88 = 1112 of the partition. The enum is unscoped so that its values convert to the
// integer offsets without a cast.
enum SbField : std::uint64_t {
    sInodesCount = 0,
    sBlocksCount = 4,
    sFirstDataBlock = 20,
    sLogBlockSize = 24,
    sBlocksPerGroup = 32,
    sInodesPerGroup = 40,
    sMagic = 56,
    sErrors = 60,
    sInodeSize = 88,
    sIncompat = 96,
    sRoCompat = 100,
};

// One patched superblock field and what mounting must make of it. The value goes in little-endian
// and everything else stays as mke2fs wrote it, so the result can be put down to that one field.
struct SbPatch {
    const char* name;
    std::uint64_t offset;
    // Bytes to overwrite; it must match the field's size on disk, since a 4-byte patch of the
    // 2-byte s_inode_size would also change the field after it.
    int width;
    std::uint64_t value;
    std::int32_t mountResult;
    bool writable; ///< expected when the mount succeeds
};

// gtest finds this by argument-dependent lookup when it prints a parameter; without it a failing
// case would show up as raw bytes.
void PrintTo(const SbPatch& p, std::ostream* os) { *os << p.name; }

class MountPatch : public ::testing::TestWithParam<SbPatch> {};

// Both the Features and the Geometry cases run through this body. Each starts from a fresh image,
// so no patch carries over to the next case.
TEST_P(MountPatch, ResultAndWritability) {
    const SbPatch& p = GetParam();
    TempDir dir;
    DiskImage image = makeDisk(dir, 4096, "-b 1024 -I 128");
    patchPartition(image, sbBase + p.offset, le(p.value, p.width));
    // The volume is taken unmounted and mount() is called here, because a refusal is one of the
    // results to compare.
    auto fs = volumeOf(image);
    EXPECT_EQ(fs->mount(), p.mountResult);
    if (p.mountResult == 0) {
        EXPECT_EQ(fs->writable, p.writable);
        // A volume mounted read-only must still serve its files, so the root is looked up whether
        // or not it is writable.
        StatInfo info;
        EXPECT_EQ(fs->lstat("/", info), 0);
        // The top four mode bits hold the file type and 0x4000 is a directory: a root with mode
        // 0x41ED gives 0x41ED & 0xF000 = 0x4000.
        EXPECT_EQ(info.mode & 0xF000, 0x4000u);
    }
}

// 4 MiB, 1024-byte blocks: 4096 blocks, one group of 8192, 1024 inodes.
INSTANTIATE_TEST_SUITE_P(Features, MountPatch, ::testing::Values(
    SbPatch{"roCompat3Writable", sRoCompat, 4, 3, 0, true},
    SbPatch{"roCompat4ReadOnly", sRoCompat, 4, 4, 0, false},
    SbPatch{"roCompat400ReadOnly", sRoCompat, 4, 0x400, 0, false},
    SbPatch{"incompat2Writable", sIncompat, 4, 2, 0, true},
    SbPatch{"incompat6RecoveryReadOnly", sIncompat, 4, 6, 0, false},
    SbPatch{"incompat1Refused", sIncompat, 4, 1, -22, false},
    SbPatch{"incompat8Refused", sIncompat, 4, 8, -22, false},
    // ext3 and ext4 features are read, and every one makes the volume read-only.
    SbPatch{"incompat40ExtentsReadOnly", sIncompat, 4, 0x42, 0, false},
    SbPatch{"incompat10MetaBgReadOnly", sIncompat, 4, 0x12, 0, false},
    SbPatch{"incompat100MmpReadOnly", sIncompat, 4, 0x102, 0, false},
    SbPatch{"incompat200FlexBgReadOnly", sIncompat, 4, 0x202, 0, false},
    SbPatch{"incompat2000CsumSeedReadOnly", sIncompat, 4, 0x2002, 0, false},
    SbPatch{"incompat4000LargeDirReadOnly", sIncompat, 4, 0x4002, 0, false},
    SbPatch{"incompat8000InlineDataReadOnly", sIncompat, 4, 0x8002, 0, false},
    SbPatch{"incompat10000EncryptReadOnly", sIncompat, 4, 0x10002, 0, false},
    SbPatch{"incompat20000CasefoldReadOnly", sIncompat, 4, 0x20002, 0, false},
    // 64bit needs a descriptor size of 32 to 1024 bytes, a power of two (this one has 0).
    SbPatch{"incompat80WithoutDescSizeRefused", sIncompat, 4, 0x82, -22, false},
    SbPatch{"incompat400EaInodeRefused", sIncompat, 4, 0x402, -22, false},
    SbPatch{"incompat1000DirDataRefused", sIncompat, 4, 0x1002, -22, false},
    SbPatch{"incompatUnknownRefused", sIncompat, 4, 0x40002, -22, false}));

// The limits follow from the image's shape. A 1024-byte bitmap block has 8192 bits, so 8193 blocks
// or inodes per group cannot be tracked; a log block size of 7 would mean 1024 << 7 = 128 KiB
// blocks. A block count of 0xFFFFFFFF implies 524288 groups, whose 32-byte descriptors need 16 MiB
// in a 4 MiB partition. With 8000 blocks there is still one group and its descriptor is in place,
// so that volume mounts, but read-only.
INSTANTIATE_TEST_SUITE_P(Geometry, MountPatch, ::testing::Values(
    SbPatch{"badMagic", sMagic, 2, 0xEF54, -22, false},
    SbPatch{"logBlockSize7", sLogBlockSize, 4, 7, -22, false},
    SbPatch{"logBlockSizeHuge", sLogBlockSize, 4, 0xFFFFFFFF, -22, false},
    SbPatch{"inodeSize64", sInodeSize, 2, 64, -22, false},
    SbPatch{"inodeSize200", sInodeSize, 2, 200, -22, false},
    SbPatch{"inodeSizeAboveBlock", sInodeSize, 2, 2048, -22, false},
    SbPatch{"inodeSize0Means128", sInodeSize, 2, 0, 0, true},
    SbPatch{"blocksPerGroup0", sBlocksPerGroup, 4, 0, -22, false},
    SbPatch{"inodesPerGroup0", sInodesPerGroup, 4, 0, -22, false},
    SbPatch{"blocksPerGroupAboveBitmap", sBlocksPerGroup, 4, 8193, -22, false},
    SbPatch{"inodesPerGroupAboveBitmap", sInodesPerGroup, 4, 8193, -22, false},
    SbPatch{"firstDataBlockAtEnd", sFirstDataBlock, 4, 4096, -22, false},
    SbPatch{"moreInodesThanGroupsHold", sInodesCount, 4, 1025, -22, false},
    SbPatch{"descriptorTablePastPartition", sBlocksCount, 4, 0xFFFFFFFF, -22, false},
    SbPatch{"volumePastPartitionReadOnly", sBlocksCount, 4, 8000, 0, false}));

TEST(Volume, RealImagesOfManyShapesMountWritable) {
    struct Shape {
        const char* options;
        std::uint64_t sizeKiB;
    };
    // The third shape has 32 MiB / 4 KiB = 8192 blocks, which -g 1024 splits into eight groups.
    // The 64 KiB blocks correspond to a log block size of 6, one below the value that the Geometry
    // cases see refused.
    const Shape shapes[] = {
        {"-b 1024 -I 128", 64 * 1024},         // eight groups
        {"-b 2048 -I 256", 16 * 1024},
        {"-b 4096 -I 256 -g 1024", 32 * 1024}, // small groups
        {"-b 65536 -I 256", 64 * 1024},        // the largest block size
        {"-b 1024 -I 1024 -N 8000", 8 * 1024}, // records of 1 KiB, full inode bitmaps
        {"-b 1024 -O ^sparse_super,^large_file,^filetype -r 0", 4096},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.options);
        TempDir dir;
        shell(dir, "mkdir -p tree/d && echo x > tree/d/f");
        DiskImage image = makeDisk(dir, s.sizeKiB, s.options, dir.file("tree"));
        auto fs = mounted(image);
        EXPECT_TRUE(fs->writable);
        // Every group is asked, because the path lookup below need not touch them all.
        for (std::uint32_t g = 0; g < std::uint32_t(fs->groupCount); ++g)
            EXPECT_TRUE(fs->groupUsable(g)) << g;
        // A positive result is an inode number; errors come back negative.
        EXPECT_GT(fs->resolvePath("/d/f", false), 0);
    }
}

// A stored inode size of 0 is taken as 128 in memory, while the disk keeps the 0 until the
// superblock is next written.
TEST(Volume, InodeSizeZeroIsWrittenBackAs128) {
    TempDir dir;
    DiskImage image = makeDisk(dir, 4096, "-b 1024 -I 128");
    patchPartition(image, sbBase + sInodeSize, le(0, 2));
    auto fs = mounted(image);
    EXPECT_EQ(fs->inodeSize(), 128u);
    ASSERT_NE(fs->readInode(2), nullptr);
    // Neither mounting nor reading an inode may store the substituted size.
    EXPECT_EQ(readPartition(image, sbBase + sInodeSize, 2), le(0, 2));
    EXPECT_EQ(fs->writeSuperblock(), 0);
    // The bytes on disk are compared only after the flush, once the superblock write has been
    // pushed out.
    EXPECT_EQ(fs->flush(), 0);
    EXPECT_EQ(readPartition(image, sbBase + sInodeSize, 2), le(128, 2));
    expectClean(image);
}

struct GroupCase {
    const char* options;
    std::uint64_t sizeKiB;
    std::uint32_t blocksCount; ///< patched in (0: as made)
    std::int32_t groups;
};

// The group count is (blocks - first data block) / blocks per group, rounded up. A 1 KiB volume
// starts at block 1, so 16385 blocks leave 16384 = 2 * 8192 and make two groups, while one block
// more makes a third. Leaving out the subtraction would give three groups in both cases.
TEST(Volume, GroupCountFromBlocksAndFirstDataBlock) {
    const GroupCase cases[] = {
        {"-b 1024 -g 8192 -I 128", 24 * 1024, 16385, 2},
        {"-b 1024 -g 8192 -I 128", 24 * 1024, 16386, 3},
        {"-b 4096 -I 256", 128 * 1024, 0, 1},
    };
    for (const GroupCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.blocksCount));
        TempDir dir;
        DiskImage image = makeDisk(dir, c.sizeKiB, c.options);
        if (c.blocksCount != 0) {
            // Mounted before the patches only to learn inodesPerGroup; the volume under test is
            // mounted afresh below and so sees the patched counts.
            auto probe = mounted(image);
            // Keep the inode count within what the remaining groups hold.
            patchPartition(image, sbBase + sBlocksCount, le(c.blocksCount, 4));
            // The 24 MiB image is made with three groups. Cut down to two, it would claim more
            // inodes than its groups hold and the mount would be refused; two groups' worth fits
            // both patched cases.
            patchPartition(image, sbBase + sInodesCount, le(std::uint64_t(probe->inodesPerGroup) * 2, 4));
        }
        auto fs = mounted(image);
        EXPECT_EQ(fs->groupCount, c.groups);
        // Only the unpatched case has 4 KiB blocks. There block 0 is the first data block, and a
        // 4096-byte bitmap covers 4096 * 8 = 32768 blocks.
        if (c.blocksCount == 0) {
            EXPECT_EQ(fs->blockSize, 4096);
            EXPECT_EQ(fs->firstDataBlock(), 0u);
            EXPECT_EQ(fs->blocksPerGroup, 32768u);
        }
    }
}

// The records are 256 bytes, but the inode fields proper fill just the first 128. The rest travels
// in `extra` and must come back to disk byte for byte when the inode is written.
TEST(Volume, InodeWriteBackKeepsTheRecordTail) {
    for (const char* options : {"-b 1024 -I 256", "-b 4096 -I 256"}) {
        SCOPED_TRACE(options);
        TempDir dir;
        shell(dir, "mkdir tree && echo hello > tree/file");
        DiskImage image = makeDisk(dir, 8192, options, dir.file("tree"));
        auto fs = mounted(image);
        const std::int32_t number = fs->resolvePath("/file", false);
        ASSERT_GT(number, 0);
        // Inode numbers start at 1, hence the subtraction: inode 12 in group 0 has index 11 and
        // its record begins 11 * 256 = 2816 bytes into the table.
        const std::uint32_t index = std::uint32_t(number - 1) % fs->inodesPerGroup;
        // The record's place is worked out here, so that the comparison reads the partition
        // directly and does not rely on the volume's own inode reads. The factors are widened
        // first to multiply in 64 bits.
        const std::uint64_t at = std::uint64_t(fs->groupDescriptors[fs->groupOfInode(std::uint32_t(number))]
                                                   .bg_inode_table.get()) * std::uint64_t(fs->blockSize) +
                                 std::uint64_t(index) * 256;
        const std::string before = readPartition(image, at, 256);
        auto record = fs->readInode(std::uint32_t(number));
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(record->extra.size(), 128u);
        // 0x81ED is a regular file (0x8000) with permissions 0755, which debugfs is asked to
        // confirm at the end. i_mode is the first field of the record, so the change shows in
        // bytes 0 and 1.
        record->rec.i_mode.set(0x81ED);
        // The record is moved into the call, so the test must not use it afterwards.
        EXPECT_EQ(fs->writeInode(std::uint32_t(number), std::move(record)), 0);
        EXPECT_EQ(fs->flush(), 0);
        const std::string after = readPartition(image, at, 256);
        EXPECT_EQ(after.substr(128), before.substr(128));
        EXPECT_EQ(after.substr(0, 2), le(0x81ED, 2));
        expectClean(image);
        EXPECT_NE(image.debugfs(1, "stat /file").output.find("Mode:  0755"), std::string::npos);
    }
}

// Valid inode numbers run from 1 to inodesCount, both included. Numbers just outside are turned
// down before any device read.
TEST(Volume, InodeNumbersOutsideTheVolumeTouchNothing) {
    TempDir dir;
    DiskImage image = makeDisk(dir, 4096, "-b 1024 -I 128");
    FileBlockDevice* device = nullptr;
    auto fs = mounted(image, &device);
    // Mounting reads the device too, so the count is taken after it.
    const int reads = device->reads;
    EXPECT_EQ(fs->readInode(0), nullptr);
    EXPECT_EQ(fs->readInode(fs->inodesCount + 1), nullptr);
    EXPECT_EQ(device->reads, reads);
    // The last inode must still be readable, which catches a bound that is one too strict.
    EXPECT_NE(fs->readInode(fs->inodesCount), nullptr);
}

TEST(Volume, BlocksOutsideTheVolumeAreRefused) {
    TempDir dir;
    DiskImage image = makeDisk(dir, 4096, "-b 1024 -I 128");
    patchPartition(image, sbBase + sBlocksCount, le(8000, 4)); // past the 4096-block partition
    FileBlockDevice* device = nullptr;
    auto fs = mounted(image, &device);
    std::vector<std::uint8_t> block(1024);
    // Block 4095 is the last one the partition holds.
    EXPECT_EQ(fs->readBlocks(block.data(), 4095, 1024), 1024);
    // The superblock claims 8000 blocks, yet the limit applied is the partition's end.
    EXPECT_EQ(fs->readBlocks(block.data(), 4096, 1024), -5);
    // A range that begins inside and ends outside fails as a whole; it is not cut down to the part
    // that exists.
    EXPECT_EQ(fs->readBlocks(block.data(), 4095, 2048), -5);
    // Block 100 is within range, so the -30 comes from the mount being read-only.
    EXPECT_EQ(fs->writeBlocks(block.data(), 100, 1024), -30);
    EXPECT_EQ(device->writes, 0);
}

TEST(Volume, FailedWriteWithErrorsRemountReadOnlyStopsWriting) {
    TempDir dir;
    DiskImage image = makeDisk(dir, 4096, "-b 1024 -I 128");
    patchPartition(image, sbBase + sErrors, le(2, 2));
    FileBlockDevice* device = nullptr;
    auto fs = mounted(image, &device);
    std::vector<std::uint8_t> block(1024, 0);
    ASSERT_EQ(fs->readBlocks(block.data(), 3000, 1024), 1024);
    // Writes are numbered from 0, so the current count is the number of the next write, and that
    // is the one made to fail.
    device->failWriteAt = device->writes;
    EXPECT_EQ(fs->writeBlocks(block.data(), 3000, 1024), -5);
    EXPECT_FALSE(fs->writable);
    // Counted after the failure, so that the two refusals below are shown to happen before the
    // device is reached.
    const int writes = device->writes;
    EXPECT_EQ(fs->writeBlocks(block.data(), 3000, 1024), -30);
    EXPECT_EQ(fs->writeSuperblock(), -30);
    EXPECT_EQ(device->writes, writes);
}

// A 4 MiB volume has a single group, so its bad inode table takes the root inode with it. The
// mount itself still succeeds and the error appears at each access.
TEST(Volume, DamagedDescriptorFailsOnlyThatGroupsAccess) {
    TempDir dir;
    DiskImage image = makeDisk(dir, 4096, "-b 1024 -I 128");
    // Group 0's bg_inode_table: block 2 holds the descriptor table of a 1 KiB volume.
    patchPartition(image, 2 * 1024 + 8, le(0xFFFFFF00u, 4));
    auto fs = mounted(image);
    EXPECT_FALSE(fs->groupUsable(0));
    EXPECT_EQ(fs->readInode(2), nullptr);
    // The same I/O error has two signs: path resolution returns it negative because positive
    // values are inode numbers, while openDir's error() and stat give a plain 5.
    EXPECT_EQ(fs->resolvePath("/x", false), -5);
    EXPECT_EQ(fs->openDir("/")->error(), 5);
    StatInfo info;
    EXPECT_EQ(fs->stat("/", info), 5);
}

TEST(Volume, BlockAbove4GiBIsAddressedAtItsTruePlace) {
    TempDir dir;
    DiskImage image = makeDisk(dir, 5 * 1024 * 1024, "-b 4096 -N 1024 -I 128");
    auto fs = mounted(image);
    // The byte address is 4303355904, beyond 32 bits. A product computed in 32 bits would wrap to
    // 8388608 and hit block 2048 instead.
    const std::uint32_t block = (std::uint32_t(1) << 20) + 2048; // byte 4 GiB + 8 MiB
    // The letters repeat every 23 bytes, which divides no power of two, so data displaced by a
    // sector or a smaller block would not match.
    std::string pattern(4096, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = char('a' + i % 23);
    EXPECT_EQ(fs->writeBlocks(pattern.data(), block, 4096), 4096);
    // Read from the image rather than through the volume: if writes and reads both wrapped to the
    // same wrong place, the volume would still return its own data.
    EXPECT_EQ(readPartition(image, std::uint64_t(block) * 4096, 4096), pattern);
    std::string back(4096, '\0');
    EXPECT_EQ(fs->readBlocks(back.data(), block, 4096), 4096);
    EXPECT_EQ(back, pattern);
    expectClean(image); // a free block's contents do not matter to the checker
}

// ext4 volumes as mke2fs makes them: read-only, and every group's bitmaps and inode table
// where dumpe2fs says they are (64-byte descriptors with their high halves, 32-byte ones,
// 128-byte ones, and meta groups whose descriptor blocks lie apart in the volume).
TEST(Volume, Ext4DescriptorTablesMatchDumpe2fs) {
    struct Shape {
        const char* options;
        std::uint64_t sizeKiB;
        std::uint32_t descriptorSize;
    };
    const Shape shapes[] = {
        {"-b 4096", 64 * 1024, 64},
        {"-b 1024 -g 1024", 32 * 1024, 64},                    // 32 groups in flex groups of 16
        {"-b 4096 -O ^64bit", 64 * 1024, 32},
        {"-b 1024 -g 1024 -O meta_bg,^resize_inode", 48 * 1024, 64},
        {"-b 1024 -g 1024 -O meta_bg,^resize_inode,^flex_bg -E desc_size=128", 48 * 1024, 128},
        {"-b 2048 -g 512 -O meta_bg,^resize_inode,^sparse_super", 16 * 1024, 64},
    };
    // dumpe2fs prints a header line for each group and then that group's locations, so the loop
    // remembers the last header in `g` and applies the lines that follow to it.
    const std::regex group(R"(^Group (\d+):)"), descriptor(R"(Group descriptor at (\d+))"),
        blockBitmap(R"(Block bitmap at (\d+))"), inodeBitmap(R"(Inode bitmap at (\d+))"),
        inodeTable(R"(Inode table at (\d+))");
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.options);
        TempDir dir;
        shell(dir, "mkdir -p tree/d && echo x > tree/d/f");
        DiskImage image = makeDisk(dir, shape.sizeKiB, shape.options, dir.file("tree"), "ext4");
        auto fs = mounted(image);
        ASSERT_TRUE(fs->mounted);
        EXPECT_FALSE(fs->writable);
        EXPECT_EQ(fs->descriptorSize, shape.descriptorSize);
        // Descriptor writes are refused with the read-only error on these volumes.
        EXPECT_EQ(fs->writeDescriptors(), -30);

        CommandResult dump = run("dumpe2fs " + quote(image.device(1)) + " 2>/dev/null");
        ASSERT_EQ(dump.exitCode, 0) << dump.output;
        std::istringstream lines(dump.output);
        std::string line;
        // Stays -1 through the superblock summary that comes before the first group, and those
        // lines are skipped.
        std::int64_t g = -1;
        int groupsSeen = 0;
        std::smatch m;
        // Descriptors per block, which is also the number of groups in a meta group: 1024 / 64 =
        // 16, or 1024 / 128 = 8 with the larger descriptors.
        const std::uint64_t perBlock = std::uint64_t(fs->blockSize) / fs->descriptorSize;
        while (std::getline(lines, line)) {
            if (std::regex_search(line, m, group)) {
                g = std::stoll(m[1]);
                ++groupsSeen;
                // An assertion that ends the test, so a group number out of range never reaches
                // the lookups below.
                ASSERT_LT(g, fs->groupCount);
            }
            if (g < 0)
                continue;
            const auto group32 = std::uint32_t(g);
            if (std::regex_search(line, m, blockBitmap)) {
                EXPECT_EQ(fs->blockBitmapOf(group32), std::stoull(m[1])) << "group " << g;
            }
            if (std::regex_search(line, m, inodeBitmap)) {
                EXPECT_EQ(fs->inodeBitmapOf(group32), std::stoull(m[1])) << "group " << g;
            }
            if (std::regex_search(line, m, inodeTable)) {
                EXPECT_EQ(fs->inodeTableOf(group32), std::stoull(m[1])) << "group " << g;
            }
            // The primary copy of a meta group's descriptor block is in the group it starts with.
            if (std::regex_search(line, m, descriptor) && fs->hasIncompat(incompatMetaBg) &&
                std::uint64_t(g) % perBlock == 0 && std::uint64_t(g) / perBlock >= fs->superblock.s_first_meta_bg.get()) {
                // Dividing by perBlock turns the group into the index of its descriptor block:
                // with 16 per block, group 32 starts meta group 2. Blocks below s_first_meta_bg
                // are left out because they belong to the ordinary contiguous table.
                EXPECT_EQ(fs->descriptorBlock(std::uint64_t(g) / perBlock), std::stoull(m[1])) << "group " << g;
            }
        }
        // Without this count, a dump in which no line matched would pass with nothing compared.
        EXPECT_EQ(groupsSeen, fs->groupCount);
    }
}

// A descriptor size that is no power of two, or beyond 1024 bytes, is refused; one that
// puts the table past the volume too.
TEST(Volume, Ext4DescriptorSizeAndPlacementAreChecked) {
    constexpr std::uint64_t sDescSize = 0xFE, sFirstMetaBg = 0x104;
    // Of the refused sizes, 48 is no power of two, 16 is below the 32-byte minimum and 2048 is
    // above 1024. The last case claims 49152 blocks on a partition of 32768: that makes 48 groups,
    // and the descriptor block for groups 32 to 47 would lie in group 32, which starts at block
    // 32769, past the end.
    struct Case {
        const char* options;
        std::uint64_t offset;
        int width;
        std::uint64_t value;
        std::int32_t result;
    } cases[] = {
        {"-b 4096", sDescSize, 2, 48, -22},
        {"-b 4096", sDescSize, 2, 2048, -22},
        {"-b 4096", sDescSize, 2, 16, -22},
        {"-b 4096", sDescSize, 2, 32, 0}, // then groups read 32-byte entries: still mountable
        {"-b 1024 -g 1024 -O meta_bg,^resize_inode", sFirstMetaBg, 4, 0, 0},
        {"-b 1024 -g 1024 -O meta_bg,^resize_inode", sBlocksCount, 4, 32768 + 1024 * 16, -22},
    };
    for (const Case& c : cases) {
        // Several cases share their options, so the trace needs the offset and value as well to
        // tell them apart.
        SCOPED_TRACE(std::string(c.options) + " @" + std::to_string(c.offset) + "=" + std::to_string(c.value));
        TempDir dir;
        DiskImage image = makeDisk(dir, 32 * 1024, c.options, "", "ext4");
        patchPartition(image, sbBase + c.offset, le(c.value, c.width));
        auto fs = volumeOf(image);
        EXPECT_EQ(fs->mount(), c.result);
    }
}

} // namespace
