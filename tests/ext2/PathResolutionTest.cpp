// Path resolution over a tree made by mke2fs -d: slashes, trailing slashes, long names,
// chains of symbolic links, fast and slow links, and damaged links made with debugfs.
#include "ext2/Ext2Fixture.h"

#include <gtest/gtest.h>

using namespace ext2test;
using namespace ext2bridge;

namespace {

class Resolution : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        const std::string longTarget(100, 'x');
        shell(*dir, "mkdir -p tree/dir/sub && echo data > tree/dir/file && echo top > tree/file && "
                    "ln -s dir tree/toDir && ln -s /dir/file tree/absolute && ln -s ../file tree/dir/up && "
                    "ln -s nowhere tree/dangling && ln -s self tree/self && "
                    "mkdir tree/dir/" + std::string(255, 'n') + " && "
                    "mkdir -p tree/" + longTarget.substr(0, 50) + "/" + longTarget.substr(0, 50) + " && "
                    "ln -s " + longTarget.substr(0, 50) + "/" + longTarget.substr(0, 50) + " tree/slowDir");
        // Chains: c1 -> c2 -> ... -> c14 -> file (14 links), d1 -> ... -> d15 -> file (15 links).
        std::string chains;
        for (int i = 1; i <= 14; ++i)
            chains += "ln -s " + (i == 14 ? std::string("file") : "c" + std::to_string(i + 1)) + " tree/c" +
                      std::to_string(i) + " && ";
        for (int i = 1; i <= 15; ++i)
            chains += "ln -s " + (i == 15 ? std::string("file") : "d" + std::to_string(i + 1)) + " tree/d" +
                      std::to_string(i) + " && ";
        shell(*dir, chains + "true");
        image = new DiskImage(makeDisk(*dir, 4096, "-b 1024 -I 128", dir->file("tree")));
        // An empty fast link, a fast link claiming 200 bytes, and a fast link that carries
        // an extended-attribute block (i_blocks counts only that block).
        ASSERT_EQ(image->debugfsWrite(1, {"symlink /empty x", "sif /empty size 0", "symlink /big dir",
                                          "sif /big size 200", "symlink /attr dir", "sif /attr file_acl 100",
                                          "sif /attr blocks 2"})
                      .exitCode,
                  0);
    }
    static void TearDownTestSuite() {
        delete image;
        delete dir;
    }
    void SetUp() override { fs = mounted(*image); }
    std::int32_t inode(const char* path) { return fs->resolvePath(path, false); }

    static TempDir* dir;
    static DiskImage* image;
    std::unique_ptr<Ext2FileSystem> fs;
};
TempDir* Resolution::dir = nullptr;
DiskImage* Resolution::image = nullptr;

TEST_F(Resolution, SlashesAndTrailingSlashes) {
    const std::int32_t file = fs->resolvePath("/dir/file", false);
    ASSERT_GT(file, 2);
    struct Case {
        const char* path;
        bool follow;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"/", false, 2},           {"", false, 2},          {"///", true, 2},
        {"//dir///file", false, file}, {"dir/file", false, file}, {"/dir/file/", false, -20},
        {"/dir/file/x", false, -20},   {"/dir/missing", false, -2}, {"/missing/file", false, -2},
        {"/dir/./file", false, file},  {"/dir/sub/../file", false, file},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fs->resolvePath(c.path, c.follow), c.expected) << c.path;
        EXPECT_EQ(lookupDepth, 0);
    }
    EXPECT_EQ(fs->resolvePath(nullptr, false), 2);
    EXPECT_EQ(fs->resolvePath("/dir/", false), fs->resolvePath("/dir", false));
}

TEST_F(Resolution, ComponentLengthLimitComesBeforeAnyRead) {
    const std::string name255 = "/dir/" + std::string(255, 'n');
    EXPECT_GT(fs->resolvePath(name255.c_str(), false), 0);
    const std::string name256 = "/dir/" + std::string(256, 'n');
    EXPECT_EQ(fs->resolvePath(name256.c_str(), false), -38);
    // Even below a missing directory: the length is checked before the lookup.
    const std::string deep = "/" + std::string(256, 'q') + "/x";
    EXPECT_EQ(fs->resolvePath(deep.c_str(), false), -38);
}

TEST_F(Resolution, SymbolicLinks) {
    const std::int32_t dirFile = inode("/dir/file");
    const std::int32_t topFile = inode("/file");
    const std::int32_t dirInode = inode("/dir");
    const std::int32_t slowTarget = inode(("/" + std::string(50, 'x') + "/" + std::string(50, 'x')).c_str());
    ASSERT_GT(slowTarget, 0);
    struct Case {
        const char* path;
        bool follow;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"/toDir/file", false, dirFile},   // a link in the middle is always followed
        {"/toDir/", false, dirInode},      // a trailing slash follows a final link
        {"/toDir", true, dirInode},
        {"/absolute", true, dirFile},      // absolute target from the root
        {"/dir/up", true, topFile},        // relative target from the link's directory
        {"/dangling", true, -2},
        {"/dangling/x", false, -2},
        {"/c1", true, topFile},            // 14 links
        {"/d1", true, -44},                // 15 links
        {"/self", true, -44},
        {"/self/x", false, -44},
        {"/empty", true, 2},               // empty target: the directory holding the link
        {"/empty/dir/file", false, dirFile}, // ... and the rest from the root
        {"/slowDir/", false, slowTarget},  // a 101-byte target in a data block
        {"/big/file", false, dirFile},     // i_size 200 on a fast link: cut at the i_block area
        {"/attr/file", false, dirFile},    // an attribute block does not make a link slow
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fs->resolvePath(c.path, c.follow), c.expected) << c.path;
        EXPECT_EQ(lookupDepth, 0) << c.path;
    }
    // Without following, a final link is the link itself.
    const std::int32_t dangling = inode("/dangling");
    ASSERT_GT(dangling, 0);
    EXPECT_EQ(fs->readInode(std::uint32_t(dangling))->type(), modeSymlink);
    EXPECT_TRUE(fs->isFastSymlink(*fs->readInode(std::uint32_t(inode("/attr")))));
    EXPECT_FALSE(fs->isFastSymlink(*fs->readInode(std::uint32_t(inode("/slowDir")))));
    EXPECT_FALSE(fs->holdsBlockNumbers(*fs->readInode(std::uint32_t(inode("/attr")))));
}

TEST(PathSplit, ParentAndName) {
    char parent[16];
    const char* name = nullptr;
    ASSERT_TRUE(splitPath("/a/b/c", parent, sizeof parent, &name));
    EXPECT_STREQ(parent, "/a/b/");
    EXPECT_STREQ(name, "c");
    ASSERT_TRUE(splitPath("plain", parent, sizeof parent, &name));
    EXPECT_STREQ(parent, "/");
    EXPECT_STREQ(name, "plain");
    ASSERT_TRUE(splitPath("/x", parent, sizeof parent, &name));
    EXPECT_STREQ(parent, "/");
    EXPECT_STREQ(name, "x");
    EXPECT_FALSE(splitPath("/0123456789abcdef/x", parent, sizeof parent, &name));
    EXPECT_FALSE(splitPath("x", parent, 1, &name));
}

} // namespace

namespace {

TEST(ResolutionBounds, SizesBeyondThePartitionAreErrors) {
    TempDir dir;
    shell(dir, "mkdir -p tree/d && touch tree/d/x && ln -s " + std::string(80, 's') + " tree/slow && ln -s d tree/fast");
    DiskImage image = makeDisk(dir, 4096, "-b 1024 -I 128", dir.file("tree"));
    ASSERT_EQ(image.debugfsWrite(1, {"sif /d size 0xFFFFF000", "sif /slow size 0x7FFFFFFF"}).exitCode, 0);
    auto fs = mounted(image);
    EXPECT_EQ(fs->resolvePath("/d/x", false), -5);
    EXPECT_EQ(fs->resolvePath("/slow", true), -5);
    EXPECT_GT(fs->resolvePath("/slow", false), 0); // the link itself is fine
    EXPECT_EQ(fs->resolvePath("/slow/", false), -5);
    char buffer[100];
    EXPECT_EQ(fs->readlink("/slow", buffer, sizeof buffer), -5);
    // Listing refuses the huge directory as resolution does, instead of showing a part.
    auto it = fs->openDir("/d");
    EXPECT_EQ(it->error(), 5);
    EXPECT_EQ(lookupDepth, 0);
}

} // namespace
