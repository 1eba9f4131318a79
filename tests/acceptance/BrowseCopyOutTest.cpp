// Acceptance of browsing and copying out on every volume geometry the module meets: a tree
// with deep paths, long and non-ASCII names, every kind of symbolic link, hard links, holes
// and files on the block-map boundaries goes into an image with mke2fs -d; `fshost find`
// must list each entry as lstat sees it in the source, `fshost get` must return each file's
// bytes (each link's target text) with its modification time, and neither may change a
// byte of the image.
#include "acceptance/BrowseChecks.h"
#include "plugin/FsHostRunner.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using namespace plugintest;
using acceptance::Geometry;

namespace {

std::string geometryName(const ::testing::TestParamInfo<Geometry> &param) {
    return "Block" + std::to_string(param.param.blockSize) + "Inode" + std::to_string(param.param.inodeSize);
}

} // namespace

namespace acceptance {
// Found by argument-dependent lookup when GoogleTest prints a parameter.
void PrintTo(const Geometry &g, std::ostream *os) {
    *os << g.blockSize << "-byte blocks, " << g.inodeSize << "-byte inodes";
}
} // namespace acceptance

class BrowseCopyOutAcceptance : public ::testing::TestWithParam<Geometry> {
  protected:
    /// The source tree and its image; `withTriple` keeps the triple-indirect file where
    /// the geometry has it.
    void makeImage(bool withTriple) {
        Geometry g = GetParam();
        g.tripleIndirect = g.tripleIndirect && withTriple;
        acceptance::makeTreeImage(tree, dir.file("disk.img"), g, source, disk);
        ASSERT_EQ(run("mkdir -p " + quote(out)).exitCode, 0);
    }

    acceptance::Host nativeHost() const {
        std::string image = disk.path();
        return {[image](const std::vector<std::string> &words) {
            HostResult r = runHost(image, words);
            return acceptance::HostOutcome{r.exitCode, r.out, r.err};
        }};
    }

    TempDir dir;
    std::string tree = dir.file("tree");
    std::string out = dir.file("out");
    std::vector<acceptance::SourceEntry> source;
    DiskImage disk;
};

TEST_P(BrowseCopyOutAcceptance, FindListsTheSourceTreeAndGetReturnsItsBytes) {
    ASSERT_NO_FATAL_FAILURE(makeImage(true));
    const std::string before = disk.checksum();
    acceptance::expectFindMatchesSource(nativeHost(), source);
    acceptance::expectGetReturnsSource(nativeHost(), source, tree, out);
    EXPECT_EQ(disk.checksum(), before) << "browsing or copying out changed the image";
}

// Links in the middle of a path are followed (relative ones from their folder, absolute
// ones from the volume's root, up to 14 per path), a final one is not: listing through a
// link shows its target folder, copying out through one reaches the file behind it.
TEST_P(BrowseCopyOutAcceptance, PathsThroughLinksListAndCopyTheirTargets) {
    ASSERT_NO_FATAL_FAILURE(makeImage(false));
    const std::string before = disk.checksum();
    const std::string bottom =
        "level01\\level02\\level03\\level04\\level05\\level06\\level07\\level08\\level09"
        "\\level10\\level11\\level12";
    std::string bottomSlash = bottom;
    for (char &c : bottomSlash)
        if (c == '\\')
            c = '/';
    std::string up;
    for (int level = 0; level < 13; ++level)
        up += "../";

    struct {
        std::string via, real; // real empty: no listing at all
    } listings[] = {
        {"\\hda1\\folder-link", "\\hda1\\links"},
        {"\\hda1\\links\\to-folder", "\\hda1\\deep"},
        {"\\hda1\\links\\to-folder-absolute", "\\hda1\\deep\\level01\\level02"},
        {"\\hda1\\folder-link\\to-folder\\level01", "\\hda1\\deep\\level01"},
        {"\\hda1\\links\\dot", "\\hda1\\links"},
        {"\\hda1\\links\\dotdot", "\\hda1"},
        {"\\hda1\\links\\beyond-root", "\\hda1\\sizes"},
        {"\\hda1\\deep\\level01\\..", "\\hda1\\deep"},
        {"\\hda1\\chaindir14\\c01", "\\hda1\\deep"},
        {"\\hda1\\chaindir15\\c01", ""},
        {"\\hda1\\links\\self", ""},
        {"\\hda1\\links\\dangling", ""},
        {"\\hda1\\links\\relative", ""},
        {"\\hda1\\chain14\\c01", ""},
        {"\\hda1\\sizes\\s1", ""},
    };
    for (const auto &c : listings) {
        HostResult via = runHost(disk.path(), {"ls", c.via});
        if (c.real.empty()) {
            EXPECT_EQ(via.exitCode, 1) << c.via;
            EXPECT_EQ(via.out, "") << c.via;
            continue;
        }
        HostResult real = runHost(disk.path(), {"ls", c.real});
        ASSERT_EQ(real.exitCode, 0) << c.real;
        EXPECT_EQ(via.exitCode, 0) << c.via;
        EXPECT_EQ(via.out, real.out) << c.via;
    }

    struct {
        std::string remote;
        int code;
        std::string sourceFile; // the bytes expected, or
        std::string text;       // the link text expected
    } gets[] = {
        {"\\hda1\\links\\to-folder\\" + bottom + "\\leaf.txt", 0, "deep/" + bottomSlash + "/leaf.txt", ""},
        {"\\hda1\\chaindir14\\c01\\" + bottom + "\\leaf.txt", 0, "deep/" + bottomSlash + "/leaf.txt", ""},
        {"\\hda1\\links\\beyond-root\\s600000", 0, "sizes/s600000", ""},
        {"\\hda1\\folder-link\\relative", 0, "", "../sizes/s600000"},
        {"\\hda1\\chaindir14\\c01\\" + bottom + "\\up", 0, "", up + "sizes/s1"},
        {"\\hda1\\chaindir15\\c01\\" + bottom + "\\leaf.txt", 3, "", ""},
        {"\\hda1\\links\\self\\x", 3, "", ""},
        {"\\hda1\\links\\dangling\\x", 2, "", ""},
        {"\\hda1\\sizes\\s1\\x", 3, "", ""},
    };
    int index = 0;
    for (const auto &c : gets) {
        std::string local = out + "/via" + std::to_string(index++);
        HostResult r = runHost(disk.path(), {"get", c.remote, local});
        EXPECT_EQ(r.exitCode, c.code) << c.remote << "\n" << r.err;
        if (c.code != 0 || r.exitCode != 0)
            continue;
        if (!c.sourceFile.empty())
            EXPECT_EQ(acceptance::compareFiles(tree + "/" + c.sourceFile, local), "") << c.remote;
        else
            EXPECT_EQ(readFile(local), c.text) << c.remote;
    }

    EXPECT_EQ(disk.checksum(), before) << "browsing or copying out changed the image";
}

INSTANTIATE_TEST_SUITE_P(Geometries, BrowseCopyOutAcceptance,
                         ::testing::Values(Geometry{1024, 128, true}, Geometry{1024, 256, true},
                                           Geometry{2048, 128, false}, Geometry{2048, 256, false},
                                           Geometry{4096, 128, false}, Geometry{4096, 256, false}),
                         geometryName);
