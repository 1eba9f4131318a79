// Changes are transactions: an operation that fails part-way, by a failed read or by an
// exception (memory running out) anywhere below it, writes nothing of itself, and the
// volume goes on with the images it had before. Each change is run once clean to count its
// reads, then once per read n with that read failing (returned as an error, or thrown as
// std::bad_alloc): afterwards e2fsck -fn finds the volume clean and its tree is the one
// before the change or the one after it, nothing in between.
#include "ext2/Ext2Fixture.h"

#include "ext2/Ext2FileSystem.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace ext2test;
using namespace ext2bridge;

namespace {

struct Change {
    const char* name;
    std::function<std::int32_t(Ext2FileSystem&)> run;
};
void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class TransactionSweep : public ::testing::TestWithParam<Change> {
protected:
    void SetUp() override {
        shell(dir, "mkdir -p tree/d/sub/deeper tree/e tree/d/empty && printf 'x%.0s' $(seq 1 3000) > tree/d/file && "
                   "for i in $(seq 1 40); do printf 'n' > tree/d/entry-with-a-long-name-$i; done && "
                   "printf 'inner' > tree/d/sub/inner");
        image = makeDisk(dir, 2048, "-b 1024 -I 128", dir.file("tree"));
        saved = dir.file("saved.img");
        shell(dir, "cp --sparse=always " + quote(image.path()) + " " + quote(saved));
        before = image.treeManifest(1, dir.file("scratch"));
        // The clean run: it succeeds, and counts the reads after the mount.
        FileBlockDevice* device = nullptr;
        auto fs = mounted(image, &device);
        const int atMount = device->reads;
        ASSERT_EQ(GetParam().run(*fs), 0);
        reads = device->reads - atMount;
        fs.reset();
        expectClean(image);
        after = image.treeManifest(1, dir.file("scratch"));
        ASSERT_NE(before, after) << "the change changed nothing";
        ASSERT_GT(reads, 0);
    }

    void restore() { shell(dir, "cp --sparse=always " + quote(saved) + " " + quote(image.path())); }

    /// Runs the change with read `n` after the mount failing; the tree is checked after.
    void failAt(int n, bool throwing) {
        restore();
        const std::string where = std::string(throwing ? "thrown" : "failed") + " read " + std::to_string(n);
        {
            FileBlockDevice* device = nullptr;
            auto fs = mounted(image, &device);
            device->failReadAt = device->reads + n - 1;
            device->throwAtFailedRead = throwing;
            std::int32_t result = 0;
            try {
                result = GetParam().run(*fs);
            } catch (const std::bad_alloc&) {
                ADD_FAILURE() << where << ": the exception came through the operation";
            }
            device->failReadAt = -1;
            if (result == 0)
                ++succeeded;
            // The volume goes on: what it holds in memory is what the disk holds.
            StatInfo info;
            EXPECT_EQ(fs->lstat("/d", info), 0) << where;
        }
        const auto fsck = image.fsck(1);
        EXPECT_EQ(fsck.exitCode, 0) << where << "\n" << fsck.output;
        const std::string tree = image.treeManifest(1, dir.file("scratch"));
        EXPECT_TRUE(tree == before || tree == after) << where << ": the change happened in part\n" << tree;
    }

    TempDir dir;
    DiskImage image;
    std::string saved, before, after;
    int reads = 0;
    int succeeded = 0;
};

TEST_P(TransactionSweep, FailedReadLeavesTheChangeWholeOrUndone) {
    for (int n = 1; n <= reads; ++n)
        failAt(n, false);
}

TEST_P(TransactionSweep, ThrownReadLeavesTheChangeWholeOrUndone) {
    for (int n = 1; n <= reads; ++n)
        failAt(n, true);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, TransactionSweep,
    ::testing::Values(Change{"mkdir", [](Ext2FileSystem& fs) { return fs.mkdir("/d/sub/made"); }},
                      Change{"moveFolder", [](Ext2FileSystem& fs) { return fs.rename("/d/sub", "/e/sub"); }},
                      Change{"moveFile", [](Ext2FileSystem& fs) { return fs.rename("/d/file", "/e/file"); }},
                      Change{"renameInFolder", [](Ext2FileSystem& fs) { return fs.rename("/d/file", "/d/renamed"); }},
                      Change{"unlink", [](Ext2FileSystem& fs) { return fs.unlink("/d/file"); }},
                      Change{"rmdir", [](Ext2FileSystem& fs) { return fs.rmdir("/d/empty"); }},
                      Change{"chmod", [](Ext2FileSystem& fs) { return fs.chmod("/d/file", 0600); }},
                      Change{"slowLink", [](Ext2FileSystem& fs) {
                                 return fs.symlink(std::string(200, 'l').c_str(), "/e/link");
                             }}),
    [](const ::testing::TestParamInfo<Change>& param) { return std::string(param.param.name); });

} // namespace
