// Directory iteration and openDir: listings under every block and inode size, the
// 255-byte name, the error codes of openDir, and directories damaged byte by byte (their
// listings fail, and no change goes into or out of them).
#include "ext2/Ext2Fixture.h"

#include "ext2/Ext2Directory.h"

#include <gtest/gtest.h>

#include <set>

using namespace ext2test;
using namespace ext2bridge;

namespace {

/// Every name `it` delivers; the walk must end with `end` (0, or -5 for a damaged record).
std::vector<std::string> listAll(DirIterator& it, std::int32_t end = 0) {
    std::vector<std::string> names;
    DirEntryInfo entry;
    std::int32_t r;
    while ((r = it.next(entry)) > 0)
        names.emplace_back(entry.name);
    EXPECT_EQ(r, end);
    return names;
}

const std::string longName(255, 'L');

class DirectoryGeometry : public ::testing::TestWithParam<const char*> {};

TEST_P(DirectoryGeometry, ListsEveryNameOnce) {
    TempDir dir;
    std::string make = "mkdir -p tree/d/sub && touch tree/d/" + longName;
    for (int i = 0; i < 60; ++i)
        make += " tree/d/file" + std::to_string(i);
    shell(dir, make);
    DiskImage image = makeDisk(dir, 8192, GetParam(), dir.file("tree"));
    auto fs = mounted(image);
    auto it = fs->openDir("/d");
    ASSERT_EQ(it->error(), 0);
    std::vector<std::string> names = listAll(*it);
    std::set<std::string> expected = {".", "..", "sub", longName};
    for (int i = 0; i < 60; ++i)
        expected.insert("file" + std::to_string(i));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    EXPECT_EQ(names.size(), expected.size());
    EXPECT_EQ(it->close(), 0);
    DirEntryInfo entry;
    EXPECT_LE(it->next(entry), 0); // closed: the end or -9, never an entry

    // The 255-byte name arrives whole, its NUL in the field's last byte.
    auto again = fs->openDir("/d/");
    DirEntryInfo e;
    bool seen = false;
    while (again->next(e) > 0)
        if (std::string(e.name) == longName) {
            seen = true;
            EXPECT_EQ(e.name[255], '\0');
            EXPECT_EQ(std::int32_t(e.inodeNumber), fs->resolvePath(("/d/" + longName).c_str(), false));
        }
    EXPECT_TRUE(seen);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DirectoryGeometry,
                         ::testing::Values("-b 1024 -I 128", "-b 1024 -I 256", "-b 4096 -I 128", "-b 4096 -I 256"));

TEST(Directory, OpenDirResultCodes) {
    TempDir dir;
    shell(dir, "mkdir -p tree/d && touch tree/d/x tree/f && ln -s d tree/toD && ln -s nowhere tree/dangling");
    DiskImage image = makeDisk(dir, 4096, "-b 1024 -I 128", dir.file("tree"));
    auto fs = mounted(image);
    const std::string tooLong = "/" + std::string(256, 'a');
    struct Case {
        const char* path;
        std::int32_t code;
    };
    const Case cases[] = {{"/f", 20}, {"/missing", 2}, {"/dangling", 2}, {tooLong.c_str(), 2}, {"/f/x", 2},
                          {"/d", 0},  {"/toD", 0},     {"/", 0}};
    for (const Case& c : cases) {
        auto it = fs->openDir(c.path);
        EXPECT_EQ(it->error(), c.code) << c.path;
        DirEntryInfo entry;
        if (c.code != 0) {
            EXPECT_EQ(it->next(entry), -9);
            EXPECT_EQ(it->close(), 0);
        }
    }
    auto viaLink = fs->openDir("/toD");
    std::vector<std::string> names = listAll(*viaLink);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{".", "..", "x"}));
}

/// One damaged field of a directory entry: offset inside the entry, width and value.
struct Damage {
    const char* name;
    int offset;
    int width;
    std::uint32_t value;
};
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class DamagedDirectory : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedDirectory, WalksStopAtTheBadRecord) {
    const Damage& damage = GetParam();
    TempDir dir;
    shell(dir, "mkdir -p tree/d && touch tree/d/alpha tree/d/bravo tree/d/charlie tree/d/delta tree/other");
    DiskImage image = makeDisk(dir, 4096, "-b 1024 -I 128", dir.file("tree"));
    const long long block = debugfsNumber(image, "bmap /d 0");
    ASSERT_GT(block, 0);
    // The on-disk order of the entries, from our own walk of the block.
    const std::string bytes = readPartition(image, std::uint64_t(block) * 1024, 1024);
    std::vector<std::pair<std::string, std::size_t>> order;
    for (std::size_t at = 0; at + 8 <= bytes.size();) {
        const std::size_t recLen = std::uint8_t(bytes[at + 4]) | std::uint8_t(bytes[at + 5]) << 8;
        const std::size_t nameLen = std::uint8_t(bytes[at + 6]);
        if (bytes[at] || bytes[at + 1] || bytes[at + 2] || bytes[at + 3])
            order.emplace_back(bytes.substr(at + 8, nameLen), at);
        if (recLen == 0)
            break;
        at += recLen;
    }
    ASSERT_EQ(order.size(), 6u);
    // Damage the fourth entry (a real name after ".", ".." and one more).
    const std::size_t victim = order[3].second;
    patchPartition(image, std::uint64_t(block) * 1024 + victim + std::uint64_t(damage.offset),
                   le(damage.value, damage.width));

    auto fs = mounted(image);
    auto it = fs->openDir("/d");
    ASSERT_EQ(it->error(), 0);
    // The listing delivers what lies before the break and then fails: it never looks whole.
    std::vector<std::string> names = listAll(*it, -5);
    EXPECT_EQ(names, (std::vector<std::string>{order[0].first, order[1].first, order[2].first}));
    EXPECT_GT(fs->resolvePath(("/d/" + order[2].first).c_str(), false), 0);
    // A name at or past the break, or one the folder may hide there, is not "missing".
    EXPECT_EQ(fs->resolvePath(("/d/" + order[3].first).c_str(), false), -5);
    EXPECT_EQ(fs->resolvePath(("/d/" + order[5].first).c_str(), false), -5);
    EXPECT_EQ(fs->resolvePath("/d/absent", false), -5);
    EXPECT_EQ(lookupDepth, 0);

    // No change goes into or out of the folder: every one fails with -5 and writes nothing
    // but the mark on the superblock that the volume has errors.
    fs.reset();
    const std::string before = image.bytesOutsideSuperblock(1);
    EXPECT_EQ(image.superblockState(1) & 2, 0);
    fs = mounted(image);
    const std::string first = "/d/" + order[2].first;
    EXPECT_EQ(fs->mkdir("/d/new"), -5);
    EXPECT_EQ(fs->createInode("/d/new", typeRegular, 0644), -5);
    EXPECT_EQ(fs->open("/d/new", 0x101)->error(), 5);
    EXPECT_EQ(fs->symlink("x", "/d/new"), -5);
    EXPECT_EQ(fs->link("/other", "/d/new"), -5);
    EXPECT_EQ(fs->rename("/other", "/d/new"), -5);
    EXPECT_EQ(fs->rename(first.c_str(), "/moved"), -5);
    EXPECT_EQ(fs->unlink(first.c_str()), -5);
    EXPECT_EQ(fs->rmdir("/d"), -err::notEmpty); // it holds names before the break
    fs.reset();
    EXPECT_EQ(image.bytesOutsideSuperblock(1), before);
    EXPECT_EQ(image.superblockState(1) & 2, 2);
}

INSTANTIATE_TEST_SUITE_P(Records, DamagedDirectory, ::testing::Values(
    Damage{"recLenZero", 4, 2, 0},
    Damage{"recLenBelowHeader", 4, 2, 4},
    Damage{"recLenBelowShortestRecord", 4, 2, 8},
    Damage{"recLenNotMultipleOf4", 4, 2, 14},
    Damage{"nameLongerThanRecord", 6, 1, 200},
    Damage{"recordCrossesBlock", 4, 2, 2048},
    Damage{"usedWithoutName", 6, 1, 0}));

TEST(Directory, EmptyEntriesAreSkippedAndNeverMatched) {
    TempDir dir;
    shell(dir, "mkdir -p tree/d && touch tree/d/one tree/d/two");
    DiskImage image = makeDisk(dir, 4096, "-b 1024 -I 128", dir.file("tree"));
    const long long block = debugfsNumber(image, "bmap /d 0");
    const std::string bytes = readPartition(image, std::uint64_t(block) * 1024, 1024);
    const std::size_t at = bytes.find("two");
    ASSERT_NE(at, std::string::npos);
    patchPartition(image, std::uint64_t(block) * 1024 + at - 8, le(0, 4)); // inode 0
    auto fs = mounted(image);
    std::vector<std::string> names = listAll(*fs->openDir("/d"));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{".", "..", "one"}));
    EXPECT_EQ(fs->resolvePath("/d/two", false), -2);
}

} // namespace
