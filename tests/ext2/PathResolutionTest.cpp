// Path resolution over a tree made by mke2fs -d: slashes, trailing slashes, long names,
// chains of symbolic links, fast and slow links, and damaged links made with debugfs.
#include "ext2/EngineHelpers.h"

#include <gtest/gtest.h>

#include <functional>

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
    Volume fs;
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

namespace {

// Costs as device reads: a lookup reads its folder block by block and stops at the match,
// and a namespace operation resolves its path once (a deeper path costs it what it costs
// one resolution, not a multiple of that).
TEST(ResolutionCost, LookupStopsAtTheMatchAndChangesResolveOnce) {
    TempDir dir;
    std::string make = "mkdir -p tree/big tree/a/b/c/d/e/f && touch tree/big/aaa";
    for (int i = 0; i < 2000; ++i)
        make += " tree/big/a_rather_long_name_to_fill_blocks_quickly_" + std::to_string(i);
    shell(dir, make);
    DiskImage image = makeDisk(dir, 8192, "-b 1024", dir.file("tree"));
    // The first record after "." and ".." of /big, and how many blocks /big has.
    const long long firstBlock = debugfsNumber(image, "bmap /big 0");
    const std::string bytes = readPartition(image, std::uint64_t(firstBlock) * 1024, 1024);
    const std::size_t third = 24;
    const std::string first = bytes.substr(third + 8, std::uint8_t(bytes[third + 6]));
    ASSERT_FALSE(first.empty());

    FileBlockDevice* device = nullptr;
    auto fs = mounted(image, &device);
    ASSERT_GT(std::stoll(debugfsStat(image, "/big")["size"]), 10 * 1024);
    // Each step on a freshly mounted volume, as the plug-in makes each call: nothing read
    // for an earlier step is still at hand.
    auto reads = [&](auto&& step) {
        fs.reset();
        fs = mounted(image, &device);
        device->failReadAt = 1 << 30; // counts every read, fails none
        device->reads = 0;
        step();
        return device->reads;
    };
    // In bytes: a folder's blocks come in runs of several, so a hit and a miss may take
    // as many transfers, but a miss reads the whole folder.
    auto bytesRead = [&](auto&& step) {
        reads([] {});
        const std::size_t from = device->readLog.size();
        step();
        std::uint64_t total = 0;
        for (std::size_t i = from; i < device->readLog.size(); ++i)
            total += device->readLog[i].length;
        return total;
    };
    const std::uint64_t hit = bytesRead([&] { EXPECT_GT(fs->resolvePath(("/big/" + first).c_str(), false), 0); });
    const std::uint64_t miss = bytesRead([&] { EXPECT_EQ(fs->resolvePath("/big/absent", false), -err::noEntry); });
    EXPECT_LE(hit * 4, miss) << "a hit in the first block reads " << hit << " bytes, a miss " << miss;

    const int shallow = reads([&] { EXPECT_GT(fs->resolvePath("/a/b", false), 0); });
    const int deep = reads([&] { EXPECT_GT(fs->resolvePath("/a/b/c/d/e/f", false), 0); });
    const int perResolution = deep - shallow;
    ASSERT_GT(perResolution, 0);
    struct Change {
        const char* what;
        int paths; ///< paths the operation takes, each resolved once
        std::function<void(const std::string&)> run;
    };
    const Change changes[] = {
        {"mkdir", 1, [&](const std::string& at) { EXPECT_EQ(fs->mkdir((at + "/xm").c_str()), 0); }},
        {"create", 1, [&](const std::string& at) { EXPECT_GT(fs->createInode((at + "/xc").c_str(), typeRegular, 0644), 0); }},
        {"rename", 2, [&](const std::string& at) { EXPECT_EQ(fs->rename((at + "/xc").c_str(), (at + "/xr").c_str()), 0); }},
        {"unlink", 1, [&](const std::string& at) { EXPECT_EQ(fs->unlink((at + "/xr").c_str()), 0); }},
        {"rmdir", 1, [&](const std::string& at) { EXPECT_EQ(fs->rmdir((at + "/xm").c_str()), 0); }},
    };
    for (const Change& c : changes) {
        const int near = reads([&] { c.run("/a/b"); });
        const int far = reads([&] { c.run("/a/b/c/d/e/f"); });
        EXPECT_LE(far - near, c.paths * perResolution + 2)
            << c.what << ": " << near << " reads near the root, " << far << " deeper; one resolution costs "
            << perResolution;
    }
    fs.reset();
    expectClean(image);
}

} // namespace
