// The namespace on volumes that lie: a folder is never moved into its own subtree whatever
// its ".." entries say, a folder at ext2's 32,000 links takes no subfolder, and removing
// one name of a hard-linked folder keeps the folder for its other name.
#include "ext2/EngineHelpers.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace ext2test;
using namespace ext2bridge;

namespace {

/// A volume with /a/b/c, /x, /other and a link /l -> a/b; `damage` debugfs requests and
/// ".." patches ("folder=inode-of-folder" puts that folder's inode into the ".." of folder).
DiskImage damagedTree(const TempDir& dir, const std::vector<std::string>& requests,
                      const std::vector<std::pair<std::string, std::string>>& dotDots) {
    shell(dir, "mkdir -p tree/a/b/c tree/x tree/other && echo kept > tree/a/b/c/f && echo x > tree/x/g && "
               "ln -s a/b tree/l");
    DiskImage image = makeDisk(dir, 4096, "-b 1024 -I 128", dir.file("tree"));
    if (!requests.empty()) {
        EXPECT_EQ(image.debugfsWrite(1, requests).exitCode, 0);
    }
    for (const auto& [folder, points] : dotDots) {
        const long long block = debugfsNumber(image, "bmap " + folder + " 0");
        const long long inode = debugfsInode(image, points);
        EXPECT_GT(block, 0);
        EXPECT_GT(inode, 0);
        // The ".." record follows the 12-byte "." record; its first field is the inode.
        patchPartition(image, std::uint64_t(block) * 1024 + 12, le(std::uint64_t(inode), 4));
    }
    return image;
}

struct MoveCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> dotDots;
    const char* from;
    const char* to;
    std::int32_t result;
    const char* fileF = "/a/b/c/f"; ///< where the two files are afterwards
    const char* fileG = "/x/g";
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class NamespaceMoveCheck : public ::testing::TestWithParam<MoveCase> {};

TEST_P(NamespaceMoveCheck, FollowsThePathNotTheDotDotEntries) {
    const MoveCase& c = GetParam();
    TempDir dir;
    DiskImage image = damagedTree(dir, {}, c.dotDots);
    const auto started = std::chrono::steady_clock::now();
    {
        auto fs = mounted(image);
        EXPECT_EQ(fs->rename(c.from, c.to), c.result);
    }
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 5.0);
    // Nothing was lost: the files are where they were, or where the move put them.
    EXPECT_EQ(debugfsContents(image, dir, c.fileF), "kept\n");
    EXPECT_EQ(debugfsContents(image, dir, c.fileG), "x\n");
    EXPECT_NE(image.fsck(1).output.find("Pass 5"), std::string::npos) << "e2fsck cannot open the volume";
    if (c.dotDots.empty()) {
        expectClean(image);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NamespaceMoveCheck,
    ::testing::Values(
        MoveCase{"intoOwnChild", {}, "/a", "/a/b/a2", -22},
        MoveCase{"intoItself", {}, "/a", "/a/a2", -22},
        MoveCase{"throughALinkIntoOwnSubtree", {}, "/a", "/l/c/a2", -22},
        MoveCase{"besideItself", {}, "/a/b", "/x/b2", 0, "/x/b2/c/f"},
        MoveCase{"lyingDotDotHidesTheAncestor", {{"/a/b", "/"}, {"/a/b/c", "/"}}, "/a", "/a/b/c/a2", -22},
        MoveCase{"dotDotCycle", {{"/a/b", "/a/b/c"}, {"/a/b/c", "/a/b"}}, "/x", "/a/b/c/x2", 0, "/a/b/c/f",
                 "/a/b/c/x2/g"},
        MoveCase{"dotDotCycleIntoOwnSubtree", {{"/a/b", "/a/b/c"}, {"/a/b/c", "/a/b"}}, "/a", "/a/b/c/a2", -22}),
    [](const ::testing::TestParamInfo<MoveCase>& param) { return std::string(param.param.name); });

// ext2 stops a folder at 32,000 links; the count is 16 bits and would wrap at 65,535.
TEST(NamespaceLinkLimit, FolderAtTheLimitTakesNoSubfolder) {
    struct Case {
        std::uint32_t links;
        std::int32_t result;
    };
    for (const Case& c : {Case{31998, 0}, Case{32000, -err::tooManyHardLinks}, Case{65535, -err::tooManyHardLinks}}) {
        SCOPED_TRACE(c.links);
        TempDir dir;
        DiskImage image = damagedTree(dir, {"sif /other links_count " + std::to_string(c.links)}, {});
        {
            auto fs = mounted(image);
            EXPECT_EQ(fs->mkdir("/other/new"), c.result);
            EXPECT_EQ(fs->rename("/x", "/other/x"), c.result);
        }
        const std::string expected = std::to_string(c.result == 0 ? c.links + 2 : c.links);
        EXPECT_EQ(debugfsStat(image, "/other")["links"], expected);
        EXPECT_EQ(debugfsContents(image, dir, c.result == 0 ? "/other/x/g" : "/x/g"), "x\n");
        EXPECT_EQ(debugfsStat(image, "/other/new").count("missing"), c.result == 0 ? 0u : 1u);
    }
}

// A folder with a second name (made by debugfs, counted 3): removing one name keeps the
// folder, its block and its inode for the other; removing the last name releases them.
TEST(NamespaceHardLinkedFolder, RmdirOfOneNameKeepsTheFolder) {
    TempDir dir;
    DiskImage image = damagedTree(dir, {"mkdir /twice", "ln /twice /other/alias", "sif /twice links_count 3"}, {});
    const long long inode = debugfsInode(image, "/twice");
    const long long block = debugfsNumber(image, "bmap /twice 0");
    ASSERT_GT(block, 0);
    const std::string rootLinks = debugfsStat(image, "/")["links"];
    {
        auto fs = mounted(image);
        EXPECT_EQ(fs->rmdir("/other/alias"), 0);
    }
    EXPECT_EQ(debugfsStat(image, "/twice")["links"], "1");
    EXPECT_EQ(debugfsStat(image, "/")["links"], rootLinks) << "the removed name's folder was not the parent";
    EXPECT_NE(image.debugfs(1, "testi <" + std::to_string(inode) + ">").output.find("marked in use"),
              std::string::npos);
    EXPECT_NE(image.debugfs(1, "testb " + std::to_string(block)).output.find("marked in use"), std::string::npos);
    EXPECT_EQ(debugfsNames(image, "/other"), std::vector<std::string>{});
    {
        auto fs = mounted(image);
        EXPECT_EQ(fs->rmdir("/twice"), 0);
    }
    expectClean(image);
    EXPECT_NE(image.debugfs(1, "testi <" + std::to_string(inode) + ">").output.find("not in use"), std::string::npos);
    EXPECT_EQ(debugfsContents(image, dir, "/a/b/c/f"), "kept\n");
}

} // namespace
