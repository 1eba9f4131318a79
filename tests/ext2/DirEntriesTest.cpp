// Directory entries: the first block of a new directory, where added names land, growth
// by whole blocks, removal (merging into the previous record, or marking a block's first
// record empty), hashed-index directories, and a directory that cannot grow.
#include "ext2/EngineHelpers.h"

#include "ext2/Ext2Directory.h"

#include <gtest/gtest.h>

using namespace ext2test;
using namespace ext2bridge;

namespace {

/// The raw bytes of directory block `index` of `path`.
std::string dirBlock(Ext2FileSystem& fs, const char* path, std::uint32_t index) {
    const std::int32_t number = fs.resolvePath(path, false);
    EXPECT_GT(number, 0);
    InodeStream s(fs, std::uint32_t(number), false);
    std::string bytes(std::size_t(fs.blockSize), '\0');
    EXPECT_EQ(s.readBlock(bytes.data(), index), 0);
    return bytes;
}

std::uint32_t u16at(const std::string& b, std::size_t at) { return std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8; }
std::uint32_t u32at(const std::string& b, std::size_t at) { return u16at(b, at) | u16at(b, at + 2) << 16; }

TEST(DirTemplate, NewDirectoryBlockBytes) {
    std::vector<std::uint8_t> block(1024, 0);
    mkdirTemplate(block.data(), 12, 2, 1024);
    const std::uint8_t expected[36] = {12, 0, 0, 0, 12, 0, 1, 2, '.', 0, 0, 0, 2, 0, 0, 0, 12, 0,
                                       2,  2, '.', '.', 0, 0, 0, 0, 0, 0, 0xE8, 3, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(block.begin(), block.begin() + 36),
              std::vector<std::uint8_t>(expected, expected + 36));
    EXPECT_TRUE(std::all_of(block.begin() + 36, block.end(), [](std::uint8_t b) { return b == 0; }));
}

class DirEntriesOnVolume : public ::testing::TestWithParam<VolumeKind> {};

// Placement in a fresh directory, growth by one block, and both kinds of removal.
TEST_P(DirEntriesOnVolume, AddSplitGrowRemove) {
    TempDir dir;
    DiskImage image = makeDisk(dir, 8192, GetParam().options);
    auto fs = mounted(image);
    const std::uint32_t bs = std::uint32_t(fs->blockSize);
    ASSERT_EQ(fs->mkdir("/d"), 0);
    ASSERT_GT(fs->createInode("/d/a", typeRegular, 0644), 0);
    std::string b0 = dirBlock(*fs, "/d", 0);
    EXPECT_EQ(u16at(b0, 24 + 4), bs - 24);
    EXPECT_EQ(b0.substr(24 + 8, 1), "a");
    ASSERT_GT(fs->createInode("/d/bb", typeRegular, 0644), 0);
    b0 = dirBlock(*fs, "/d", 0);
    EXPECT_EQ(u16at(b0, 24 + 4), 12u);
    EXPECT_EQ(u16at(b0, 36 + 4), bs - 36);
    EXPECT_EQ(b0.substr(36 + 8, 2), "bb");

    // Names of 200 bytes until the directory needs a second block.
    std::vector<std::string> names = {"a", "bb"};
    for (int i = 0; i < 100; ++i) {
        std::string name = std::string(200, char('c' + i % 20)) + std::to_string(i);
        ASSERT_GT(fs->createInode(("/d/" + name).c_str(), typeRegular, 0644), 0);
        names.push_back(name);
        InodeStream s(*fs, std::uint32_t(fs->resolvePath("/d", false)), false);
        if (s.size > bs) {
            EXPECT_EQ(s.size, 2 * std::uint64_t(bs));
            break;
        }
    }
    const std::string b1 = dirBlock(*fs, "/d", 1);
    EXPECT_EQ(u16at(b1, 4), bs);
    EXPECT_EQ(b1.substr(8, names.back().size()), names.back());
    const std::string longName(255, 'L');
    ASSERT_GT(fs->createInode(("/d/" + longName).c_str(), typeRegular, 0644), 0);
    names.push_back(longName);
    fs.reset();
    expectClean(image);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(debugfsNames(image, "/d"), names);

    fs = mounted(image);
    // The first record of block 1 becomes empty; "a" merges into "..".
    const std::string b1before = dirBlock(*fs, "/d", 1);
    const std::string atBlock1 = b1before.substr(8, std::uint8_t(b1before[6]));
    ASSERT_EQ(fs->unlink(("/d/" + atBlock1).c_str()), 0);
    ASSERT_EQ(fs->unlink("/d/a"), 0);
    b0 = dirBlock(*fs, "/d", 0);
    EXPECT_EQ(u16at(b0, 12 + 4), 24u);
    const std::string b1after = dirBlock(*fs, "/d", 1);
    EXPECT_EQ(u32at(b1after, 0), 0u);
    EXPECT_EQ(u16at(b1after, 4), u16at(b1before, 4));
    EXPECT_EQ(fs->removeDirEntry(std::uint32_t(fs->resolvePath("/d", false)), "."), -err::io);
    EXPECT_EQ(fs->removeDirEntry(std::uint32_t(fs->resolvePath("/d", false)), "nothing"), -err::noEntry);
    // The emptied record is taken again by the next name that fits it.
    ASSERT_GT(fs->createInode("/d/z", typeRegular, 0644), 0);
    fs.reset();
    expectClean(image);
    names.erase(std::find(names.begin(), names.end(), atBlock1));
    names.erase(std::find(names.begin(), names.end(), "a"));
    names.push_back("z");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(debugfsNames(image, "/d"), names);
    EXPECT_EQ(debugfsStat(image, "/d")["size"], std::to_string(2 * bs));
}

// A name of 256 bytes is refused before anything is allocated.
TEST_P(DirEntriesOnVolume, OverlongNameChangesNothing) {
    TempDir dir;
    DiskImage image = makeDisk(dir, 4096, GetParam().options);
    const std::string before = image.checksum();
    auto fs = mounted(image);
    EXPECT_EQ(fs->createInode(("/" + std::string(256, 'n')).c_str(), typeRegular, 0644), -err::nameTooLong);
    EXPECT_EQ(fs->addDirEntry(rootInode, 11, std::string(256, 'n').c_str(), typeRegular), -err::nameTooLong);
    fs.reset();
    EXPECT_EQ(image.checksum(), before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DirEntriesOnVolume, ::testing::ValuesIn(volumeKinds),
                         [](const auto& p) { return std::string(p.param.name); });

// A directory with a hashed index (made by e2fsck -D) that we change loses the index flag;
// every name, old and new, is found by debugfs, and e2fsck stays clean.
TEST(DirEntriesIndexed, ChangedDirectoryDropsTheIndexFlag) {
    TempDir dir;
    shell(dir, "mkdir -p tree/big && for i in $(seq 1 400); do echo $i > tree/big/file_with_a_long_name_$i; done");
    DiskImage image = makeDisk(dir, 8192, "-b 1024", dir.file("tree"));
    run("e2fsck -fyD " + quote(image.device(1)));
    expectClean(image);
    ASSERT_EQ(debugfsStat(image, "/big")["flags"], "1000");
    auto fs = mounted(image);
    ASSERT_GT(fs->createInode("/big/new_entry", typeRegular, 0644), 0);
    ASSERT_EQ(fs->unlink("/big/file_with_a_long_name_7"), 0);
    fs.reset();
    expectClean(image);
    EXPECT_EQ(debugfsStat(image, "/big")["flags"], "0");
    std::vector<std::string> names = debugfsNames(image, "/big");
    EXPECT_EQ(names.size(), 400u);
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "new_entry"));
    EXPECT_FALSE(std::binary_search(names.begin(), names.end(), "file_with_a_long_name_7"));
    EXPECT_GT(debugfsInode(image, "/big/file_with_a_long_name_399"), 0);
}

// When the parent cannot grow, the new name is not stored, the inode goes back, and the
// volume reads as before.
TEST(DirEntriesOutOfSpace, ParentThatCannotGrow) {
    for (const char* options : {"-b 1024 -N 64", "-b 1024 -O none -I 128 -N 64"}) {
        SCOPED_TRACE(options);
        TempDir dir;
        DiskImage image = makeDisk(dir, 300, options);
        auto fs = mounted(image);
        ASSERT_EQ(fs->mkdir("/d"), 0);
        std::int32_t r = engineWrite(*fs, "/fill", std::string(400 * 1024, 'f'), 0x101, 1024);
        ASSERT_EQ(r, -err::noSpace);
        ASSERT_EQ(fs->superblock.s_free_blocks_count.get(), 0u);
        int made = 0;
        for (;; ++made) {
            const std::uint32_t freeInodes = fs->superblock.s_free_inodes_count.get();
            r = fs->createInode(("/d/name_number_" + std::to_string(made)).c_str(), typeRegular, 0644);
            if (r < 0) {
                EXPECT_EQ(r, -err::noSpace);
                EXPECT_EQ(fs->superblock.s_free_inodes_count.get(), freeInodes);
                break;
            }
        }
        EXPECT_GT(made, 5);
        fs.reset();
        expectClean(image);
        EXPECT_EQ(debugfsNames(image, "/d").size(), std::size_t(made));
    }
}

} // namespace

// 65,536-byte blocks: a record spanning a whole block has a length its 16-bit field stores
// as 65535 (0 reads the same). A folder grows to three blocks, empties its last block by
// removals and fills it again; mke2fs's own two-block lost+found lists whole.
TEST(DirEntriesLargeBlocks, FolderGrowsToThreeBlocksAndEmptiesOne) {
    TempDir dir;
    DiskImage image = makeDisk(dir, 16384, "-b 65536");
    auto fs = mounted(image);
    ASSERT_EQ(fs->blockSize, 65536);
    std::vector<std::string> listed;
    {
        auto it = fs->openDir("/lost+found");
        DirEntryInfo e;
        std::int32_t r;
        while ((r = it->next(e)) > 0)
            listed.emplace_back(e.name);
        EXPECT_EQ(r, 0);
    }
    EXPECT_EQ(listed, (std::vector<std::string>{".", ".."}));

    ASSERT_EQ(fs->mkdir("/d"), 0);
    ASSERT_EQ(engineWrite(*fs, "/d/target", "t"), 0);
    const std::int32_t target = fs->resolvePath("/d/target", false);
    // Names of 255 bytes take 264-byte records: 248 to a block.
    auto nameOf = [](int i) {
        std::string n = std::to_string(i) + "_";
        return n + std::string(255 - n.size(), char('a' + i % 26));
    };
    ASSERT_EQ(fs->mkdir(("/d/" + std::string(200, 'D')).c_str()), 0);
    std::vector<std::string> names = {"target", std::string(200, 'D')};
    const std::string folder = "/d/";
    for (int i = 0; i < 620; ++i) {
        names.push_back(nameOf(i));
        ASSERT_EQ(fs->link("/d/target", (folder + names.back()).c_str()), 0) << i;
    }
    auto size = [&]() {
        InodeStream s(*fs, std::uint32_t(fs->resolvePath("/d", false)), false);
        return s.size;
    };
    ASSERT_EQ(size(), 3u * 65536);
    auto expectWhole = [&](const std::vector<std::string>& want) {
        std::vector<std::string> got;
        auto it = fs->openDir("/d");
        DirEntryInfo e;
        std::int32_t r;
        while ((r = it->next(e)) > 0)
            if (std::string(e.name) != "." && std::string(e.name) != "..")
                got.emplace_back(e.name);
        EXPECT_EQ(r, 0);
        std::sort(got.begin(), got.end());
        std::vector<std::string> sorted = want;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(got, sorted);
        for (const std::string& n : want)
            EXPECT_GT(fs->resolvePath((folder + n).c_str(), false), 0) << n;
    };
    expectWhole(names);
    fs.reset();
    expectClean(image);
    {
        std::vector<std::string> sorted = names;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(debugfsNames(image, "/d"), sorted);
    }

    // Remove every name of the third block: its first record becomes one empty record
    // spanning the block, stored as 65535.
    fs = mounted(image);
    std::string third = dirBlock(*fs, "/d", 2);
    std::vector<std::string> inThird;
    for (std::size_t at = 0; at < third.size();) {
        const std::uint32_t stored = u16at(third, at + 4);
        inThird.push_back(third.substr(at + 8, std::uint8_t(third[at + 6])));
        at += stored == 0xFFFF || stored == 0 ? 65536 : stored;
    }
    ASSERT_GT(inThird.size(), 10u);
    for (const std::string& n : inThird) {
        ASSERT_EQ(fs->unlink((folder + n).c_str()), 0) << n;
        names.erase(std::find(names.begin(), names.end(), n));
    }
    third = dirBlock(*fs, "/d", 2);
    EXPECT_EQ(u32at(third, 0), 0u);
    EXPECT_EQ(u16at(third, 4), 0xFFFFu);
    expectWhole(names);
    fs.reset();
    expectClean(image);

    // New names fill the emptied block again; the folder does not grow.
    fs = mounted(image);
    for (int i = 1000; i < 1000 + int(inThird.size()); ++i) {
        names.push_back(nameOf(i));
        ASSERT_EQ(fs->link("/d/target", (folder + names.back()).c_str()), 0) << i;
    }
    EXPECT_EQ(size(), 3u * 65536);
    expectWhole(names);
    EXPECT_EQ(fs->resolvePath("/d/target", false), target);
    fs.reset();
    expectClean(image);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(debugfsNames(image, "/d"), names);
    EXPECT_EQ(debugfsStat(image, "/d/target")["links"], std::to_string(names.size() - 1));
    EXPECT_EQ(debugfsStat(image, "/d")["links"], "3");
}

// A block that ends in a checksum tail (12 bytes: inode 0, rec_len 12, name_len 0, type
// 0xDE): listings and lookups never see it, insertion never takes it for room, removal
// of the name before it leaves it as it was.
TEST(DirEntriesChecksumTail, TailIsNeverAnEntryOrRoom) {
    TempDir dir;
    shell(dir, "mkdir -p tree/d && touch tree/d/alpha tree/d/bravo");
    DiskImage image = makeDisk(dir, 4096, "-b 1024", dir.file("tree"));
    const long long block = debugfsNumber(image, "bmap /d 0");
    ASSERT_GT(block, 0);
    const std::uint64_t at = std::uint64_t(block) * 1024;
    std::string bytes = readPartition(image, at, 1024);
    std::size_t last = 0;
    for (std::size_t offset = 0; offset < 1024; offset += u16at(bytes, offset + 4))
        last = offset;
    patchPartition(image, at + last + 4, le(u16at(bytes, last + 4) - 12, 2));
    const std::string tail = le(0, 4) + le(12, 2) + le(0, 1) + le(0xDE, 1) + le(0x12345678, 4);
    patchPartition(image, at + 1012, tail);
    expectClean(image);

    auto fs = mounted(image);
    // Names that leave exactly 4 free bytes before the tail: the next one needs a new block.
    const std::vector<std::string> fill = {std::string(255, 'x'), std::string(255, 'y'), std::string(255, 'z'),
                                           std::string(150, 'w')};
    for (const std::string& n : fill)
        ASSERT_GT(fs->createInode(("/d/" + n).c_str(), typeRegular, 0644), 0);
    EXPECT_EQ(readPartition(image, at + 1012, 12), tail);
    ASSERT_GT(fs->createInode("/d/q", typeRegular, 0644), 0);
    {
        InodeStream s(*fs, std::uint32_t(fs->resolvePath("/d", false)), false);
        EXPECT_EQ(s.size, 2048u);
    }
    EXPECT_EQ(fs->resolvePath("/d/", false), fs->resolvePath("/d", false));
    ASSERT_EQ(fs->unlink(("/d/" + fill.back()).c_str()), 0);
    ASSERT_GT(fs->createInode("/d/r", typeRegular, 0644), 0); // into the room just freed
    EXPECT_EQ(readPartition(image, at + 1012, 12), tail);
    std::vector<std::string> listed;
    {
        auto it = fs->openDir("/d");
        DirEntryInfo e;
        std::int32_t r;
        while ((r = it->next(e)) > 0) {
            EXPECT_NE(e.inodeNumber, 0u);
            listed.emplace_back(e.name);
        }
        EXPECT_EQ(r, 0);
    }
    fs.reset();
    expectClean(image);
    std::vector<std::string> names = {"alpha", "bravo", fill[0], fill[1], fill[2], "q", "r"};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(debugfsNames(image, "/d"), names);
    names.push_back(".");
    names.push_back("..");
    std::sort(names.begin(), names.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, names);
}
