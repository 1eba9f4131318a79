// Acceptance of browsing and copying out of ext4 volumes made by mke2fs -t ext4: Debian's
// defaults (journal, extents, 64bit, flex_bg, metadata_csum, huge_file, dir_nlink,
// extra_isize) with 4 KiB blocks, and the same with inline data, without a journal, with
// 1 KiB blocks and allocated in clusters (bigalloc). The source tree is the ext2
// acceptance tree plus what ext4 adds: a folder of thousands of entries indexed by e2fsck
// -fD, a fragmented file whose extent tree is two levels deep, an unwritten extent made by
// debugfs fallocate, and a sparse 5 GiB file with data past 4 GiB. `fshost find` must list the tree as lstat sees it, `fshost get`
// must return every file's bytes, every change must fail as on a read-only volume, and the
// image must not change by a byte.
#include "acceptance/BrowseChecks.h"
#include "plugin/FsHostRunner.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using namespace plugintest;

namespace acceptance {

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
    // copy in or a move (a move out included: its source could not be removed, so nothing
    // is copied), a refused folder or delete operation, a failed chmod.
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
        {{"get", "\\hda1\\sizes\\s1", out + "/moved-out", "--move"}, 4}, // refused before it copies
    };
    for (const auto &c : changes) {
        HostResult r = runHost(disk.path(), c.words);
        EXPECT_EQ(r.exitCode, c.code) << c.words[0] << " " << c.words[1] << "\n" << r.err;
    }
    EXPECT_NE(run("test -e " + quote(out + "/moved-out")).exitCode, 0);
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
                                           Ext4Volume{"Blocks1k", "-b 1024", 1024},
                                           Ext4Volume{"Bigalloc16kClusters", "-b 4096 -O bigalloc -C 16384 -N 6000", 4096},
                                           Ext4Volume{"Bigalloc1kBlocks", "-b 1024 -O bigalloc -C 16384 -N 6000", 1024}),
                         [](const ::testing::TestParamInfo<Ext4Volume> &p) { return std::string(p.param.name); });

} // namespace acceptance
