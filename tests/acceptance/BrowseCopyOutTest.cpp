// Acceptance of browsing and copying out on every volume geometry the module meets: a tree
// with deep paths, long and non-ASCII names, every kind of symbolic link, hard links, holes
// and files on the block-map boundaries goes into an image with mke2fs -d; `fshost find`
// must list each entry as lstat sees it in the source, `fshost get` must return each file's
// bytes (each link's target text) with its modification time, and neither may change a
// byte of the image.
#include "acceptance/SourceTree.h"
#include "plugin/FsHostRunner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

using namespace plugintest;

namespace {

struct Geometry {
    int blockSize;
    int inodeSize;
    bool tripleIndirect; ///< only with 1 KiB blocks is the triple-indirect range cheap to reach
};

std::string geometryName(const ::testing::TestParamInfo<Geometry>& param) {
    return "Block" + std::to_string(param.param.blockSize) + "Inode" + std::to_string(param.param.inodeSize);
}

} // namespace

class BrowseCopyOutAcceptance : public ::testing::TestWithParam<Geometry> {};

TEST_P(BrowseCopyOutAcceptance, FindListsTheSourceTreeAndGetReturnsItsBytes) {
    const Geometry g = GetParam();
    TempDir dir;
    std::string tree = dir.file("tree");
    std::string out = dir.file("out");
    ASSERT_EQ(run("mkdir -p " + quote(tree) + " " + quote(out)).exitCode, 0);
    acceptance::TreeOptions options;
    options.blockSize = g.blockSize;
    options.tripleIndirect = g.tripleIndirect;
    std::string failure = acceptance::buildSourceTree(tree, options);
    ASSERT_EQ(failure, "");
    std::vector<acceptance::SourceEntry> source = acceptance::listSourceTree(tree);

    PartitionSpec spec;
    spec.sizeKiB = 32768;
    spec.mkfsOptions = "-b " + std::to_string(g.blockSize) + " -I " + std::to_string(g.inodeSize);
    spec.populateFrom = tree;
    DiskImage disk = DiskImage::create(dir.file("disk.img"), {spec});
    ASSERT_FALSE(HasFailure()) << "the image could not be made";
    const std::string before = disk.checksum();

    // Every entry as the source has it, nothing more, nothing twice.
    HostResult found = runHost(disk.path(), {"find", "\\hda1"});
    ASSERT_EQ(found.exitCode, 0) << found.err;
    std::vector<std::string> duplicates;
    std::map<std::string, std::string> listed = acceptance::parseFind(found.out, &duplicates);
    EXPECT_TRUE(duplicates.empty()) << "listed twice: " << duplicates.front();
    for (const acceptance::SourceEntry& e : source) {
        std::string path = acceptance::pluginPath("\\hda1", e.relative);
        auto it = listed.find(path);
        if (it == listed.end()) {
            ADD_FAILURE() << "not listed: " << path;
            continue;
        }
        EXPECT_EQ(it->second, e.line) << path;
        listed.erase(it);
    }
    for (const auto& [path, line] : listed)
        ADD_FAILURE() << "listed but not in the source: " << path << "\t" << line;

    // Every file and link copied out: bytes or target text, and the entry's own time.
    int index = 0;
    for (const acceptance::SourceEntry& e : source) {
        if (e.isFolder)
            continue;
        std::string remote = acceptance::pluginPath("\\hda1", e.relative);
        std::string local = out + "/" + std::to_string(index++);
        HostResult r = runHost(disk.path(), {"get", remote, local});
        if (!e.isRegular && !e.isLink) {
            EXPECT_EQ(r.exitCode, 3) << remote << " is neither a file nor a link";
            ::unlink(local.c_str());
            continue;
        }
        if (r.exitCode != 0) {
            ADD_FAILURE() << "get " << remote << " gave " << r.exitCode << "\n" << r.err;
            continue;
        }
        if (e.isLink)
            EXPECT_EQ(readFile(local), e.linkTarget) << remote;
        else
            EXPECT_EQ(acceptance::compareFiles(tree + "/" + e.relative, local), "") << remote;
        struct stat st {};
        ASSERT_EQ(::stat(local.c_str(), &st), 0) << local;
        EXPECT_EQ(acceptance::utcText(st.st_mtime), acceptance::utcText(e.modifyTime)) << remote;
        ::unlink(local.c_str());
    }

    EXPECT_EQ(disk.checksum(), before) << "browsing or copying out changed the image";
}

INSTANTIATE_TEST_SUITE_P(Geometries, BrowseCopyOutAcceptance,
                         ::testing::Values(Geometry{1024, 128, true}, Geometry{1024, 256, true},
                                           Geometry{2048, 128, false}, Geometry{2048, 256, false},
                                           Geometry{4096, 128, false}, Geometry{4096, 256, false}),
                         geometryName);
