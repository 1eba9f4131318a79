// Acceptance of browsing and copying out of ext4 volumes made by mke2fs -t ext4: Debian's
// defaults (journal, extents, 64bit, flex_bg, metadata_csum, huge_file, dir_nlink,
// extra_isize) with 4 KiB blocks, and the same with inline data, without a journal and
// with 1 KiB blocks. The source tree is the ext2 acceptance tree plus what ext4 adds: a
// folder of thousands of entries indexed by e2fsck -fD, a fragmented file whose extent tree
// is two levels deep, an unwritten extent made by debugfs fallocate, and a sparse 5 GiB
// file with data past 4 GiB. `fshost find` must list the tree as lstat sees it, `fshost get`
// must return every file's bytes, every change must fail as on a read-only volume, and the
// image must not change by a byte.
#include "acceptance/BrowseChecks.h"
#include "plugin/FsHostRunner.h"

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>

using namespace plugintest;

namespace acceptance {

struct Ext4Volume {
    const char* name;
    const char* options; ///< mke2fs options after -t ext4
    int blockSize;
};

void PrintTo(const Ext4Volume& v, std::ostream* os) { *os << v.name << " (" << v.options << ")"; }

/// Builds the tree and its ext4 image: mke2fs -d, e2fsck -fD to index the large folder, an
/// unwritten extent over the preallocated file's hole. Checks that the image has what the
/// tests rely on (a two-level extent tree, the unwritten extent, the index) and is clean.
inline void makeExt4TreeImage(const std::string &tree, const std::string &imagePath, const Ext4Volume &v,
                              int largeFolderEntries, std::vector<SourceEntry> &source,
                              testsupport::DiskImage &disk) {
    using namespace testsupport;
    ASSERT_EQ(run("mkdir -p " + quote(tree)).exitCode, 0);
    TreeOptions options;
    options.blockSize = v.blockSize;
    options.largeFolderEntries = largeFolderEntries;
    options.fragmentedFile = true;
    options.preallocatedFile = true;
    options.hugeSparseFile = true;
    ASSERT_EQ(buildSourceTree(tree, options), "");
    source = listSourceTree(tree);
    PartitionSpec slot;
    slot.sizeKiB = 49152;
    slot.fsType = "ext4";
    slot.mkfsOptions = v.options;
    slot.populateFrom = tree;
    disk = DiskImage::create(imagePath, {slot});
    ASSERT_FALSE(::testing::Test::HasFailure()) << "the image could not be made";

    // mke2fs -d with inline data stores a file that ends in a hole with the size of its last
    // data block: the sizes of the files with holes are set from the tree.
    std::vector<std::string> sizes;
    for (const SourceEntry &e : source)
        if (e.isRegular && e.relative.rfind("sparse/", 0) == 0)
            sizes.push_back("sif /" + e.relative + " size " + e.line.substr(2, e.line.find('\t', 2) - 2));
    CommandResult sized = disk.debugfsWrite(1, sizes);
    ASSERT_EQ(sized.exitCode, 0) << sized.output;

    CommandResult indexed = run("e2fsck -fyD " + quote(disk.device(1)));
    ASSERT_LE(indexed.exitCode, 1) << indexed.output;
    const PreallocatedRange hole = preallocatedBlocks(v.blockSize);
    CommandResult r = disk.debugfsWrite(1, {"fallocate /sparse/preallocated " + std::to_string(hole.first) + " " +
                                            std::to_string(hole.last)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    r = disk.fsck(1);
    ASSERT_EQ(r.exitCode, 0) << r.output;

    std::smatch m;
    r = disk.debugfs(1, "ex /sparse/fragmented");
    ASSERT_TRUE(std::regex_search(r.output, m, std::regex(R"(\n\s*0/\s*(\d+))"))) << r.output;
    EXPECT_GE(std::stoi(m[1]), 2) << "the fragmented file's extent tree is not two levels deep";
    EXPECT_NE(disk.debugfs(1, "ex /sparse/preallocated").output.find("Uninit"), std::string::npos);
    r = disk.debugfs(1, "htree /large");
    EXPECT_NE(r.output.find("Root node dump"), std::string::npos) << "the large folder has no index";
}

class Ext4BrowseAcceptance : public ::testing::TestWithParam<Ext4Volume> {
  protected:
    Host nativeHost() const {
        std::string image = disk.path();
        return {[image](const std::vector<std::string> &words) {
            HostResult r = runHost(image, words);
            return HostOutcome{r.exitCode, r.out, r.err};
        }};
    }

    TempDir dir;
    std::string tree = dir.file("tree");
    std::string out = dir.file("out");
    std::vector<SourceEntry> source;
    DiskImage disk;
};

TEST_P(Ext4BrowseAcceptance, FindListsTheTreeGetReturnsItsBytesAndChangesAreRefused) {
    ASSERT_NO_FATAL_FAILURE(makeExt4TreeImage(tree, dir.file("disk.img"), GetParam(), 3000, source, disk));
    ASSERT_EQ(run("mkdir -p " + quote(out)).exitCode, 0);
    const std::string before = disk.checksum();

    expectFindMatchesSource(nativeHost(), source);
    // Every file but a sample of the large folder (find has listed all of it).
    int large = 0;
    expectGetReturnsSource(nativeHost(), source, tree, out, [&](const SourceEntry &e) {
        return e.relative.rfind("large/", 0) != 0 || large++ % 100 == 0;
    });

    // Each kind of change fails as on a read-only volume: the host's write error for a
    // copy in or a move, a refused folder or delete operation, a failed chmod.
    const std::string local = out + "/local";
    testsupport::writeFile(local, "some bytes for a copy in\n");
    struct {
        std::vector<std::string> words;
        int code;
    } changes[] = {
        {{"put", local, "\\hda1\\new-file"}, 4},
        {{"put", local, "\\hda1\\sizes\\s1", "--overwrite"}, 4},
        {{"mkdir", "\\hda1\\new-folder"}, 1},
        {{"rm", "\\hda1\\sizes\\s1"}, 1},
        {{"rmdir", "\\hda1\\emptydir"}, 1},
        {{"mv", "\\hda1\\sizes\\s1", "\\hda1\\moved"}, 4},
        {{"mv", "\\hda1\\sizes\\s1", "\\hda1\\copied", "--copy"}, 4},
        {{"get", "\\hda1\\sizes\\s1", out + "/moved-out", "--move"}, 0}, // the copy out is whole; the source stays
    };
    for (const auto &c : changes) {
        HostResult r = runHost(disk.path(), c.words);
        EXPECT_EQ(r.exitCode, c.code) << c.words[0] << " " << c.words[1] << "\n" << r.err;
    }
    // chmod reports success whatever became of it (the host has no failure for it); the
    // mode stays.
    HostResult chmod = runHost(disk.path(), {"exec", "\\hda1\\sizes\\s1", "chmod 600"});
    EXPECT_EQ(chmod.out, "0\n") << chmod.err;
    HostResult listed = runHost(disk.path(), {"ls", "\\hda1\\sizes"});
    EXPECT_NE(listed.out.find("s1\t-\t1\t100644"), std::string::npos) << listed.out;

    EXPECT_EQ(disk.checksum(), before) << "browsing, copying out or a refused change wrote to the image";
}

INSTANTIATE_TEST_SUITE_P(Volumes, Ext4BrowseAcceptance,
                         ::testing::Values(Ext4Volume{"Defaults", "-b 4096", 4096},
                                           Ext4Volume{"InlineData", "-b 4096 -O inline_data", 4096},
                                           Ext4Volume{"NoJournal", "-b 4096 -O ^has_journal", 4096},
                                           Ext4Volume{"Blocks1k", "-b 1024", 1024}),
                         [](const ::testing::TestParamInfo<Ext4Volume> &p) { return std::string(p.param.name); });

} // namespace acceptance
