// Volumes the Linux kernel itself filled: mke2fs makes an empty ext4, the kernel (user-mode
// Linux) mounts it and copies the acceptance source tree in with cp -a (its own allocator,
// extent trees, hashed index of the large folder, checksums), and unmounts. e2fsck -fn is
// clean, the kernel's log shows no trouble, and the module lists and copies out the tree
// exactly as lstat sees the source.
#include "acceptance/BrowseChecks.h"
#include "plugin/FsHostRunner.h"
#include "support/LinuxKernel.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using namespace plugintest;

namespace acceptance {

class KernelFilledExt4 : public ::testing::TestWithParam<Ext4Volume> {
  protected:
    TempDir dir;
    std::string tree = dir.file("tree");
    std::string out = dir.file("out");
};

TEST_P(KernelFilledExt4, WhatTheKernelCopiedInIsListedAndReadBackExactly) {
    if (!kernelAvailable())
        GTEST_SKIP() << "linux.uml is not installed";
    ASSERT_EQ(run("mkdir -p " + quote(tree) + " " + quote(out)).exitCode, 0);
    TreeOptions options;
    options.blockSize = GetParam().blockSize;
    options.largeFolderEntries = 1500;
    options.fragmentedFile = true;
    ASSERT_EQ(buildSourceTree(tree, options), "");
    const std::vector<SourceEntry> source = listSourceTree(tree);

    PartitionSpec slot;
    slot.sizeKiB = 49152;
    slot.fsType = "ext4";
    slot.mkfsOptions = GetParam().options;
    DiskImage disk = DiskImage::create(dir.file("disk.img"), {slot});
    ASSERT_FALSE(HasFailure());

    KernelRun k = runUnderKernel(dir, disk.path(), "cp -a --sparse=always " + quote(tree) + "/. . && sync");
    ASSERT_TRUE(k.finished) << k.console;
    ASSERT_TRUE(k.mounted) << k.output << k.log;
    EXPECT_EQ(k.status, 0) << k.output;
    EXPECT_TRUE(k.unmounted) << k.output;
    EXPECT_EQ(k.volumeTrouble(), "") << k.log;
    CommandResult fsck = disk.fsck(1);
    ASSERT_EQ(fsck.exitCode, 0) << fsck.output;
    // The kernel indexed the large folder itself.
    EXPECT_NE(disk.debugfs(1, "htree large").output.find("Root node dump"), std::string::npos);

    Host host{[image = disk.path()](const std::vector<std::string>& words) {
        HostResult r = runHost(image, words);
        return HostOutcome{r.exitCode, r.out, r.err};
    }};
    expectFindMatchesSource(host, source);
    int large = 0;
    expectGetReturnsSource(host, source, tree, out, [&](const SourceEntry& e) {
        return e.relative.rfind("large/", 0) != 0 || large++ % 50 == 0;
    });
}

INSTANTIATE_TEST_SUITE_P(Volumes, KernelFilledExt4,
                         ::testing::Values(Ext4Volume{"Defaults", "-b 4096", 4096},
                                           Ext4Volume{"Blocks1k", "-b 1024", 1024},
                                           Ext4Volume{"NoChecksumsNo64bit", "-b 4096 -O ^metadata_csum,^64bit", 4096}),
                         [](const ::testing::TestParamInfo<Ext4Volume>& p) { return std::string(p.param.name); });

} // namespace acceptance

namespace {

using namespace testsupport;

// The oracle itself: a partition the kernel cannot mount is reported so, and a record
// whose checksum is wrong shows in the log the test reads.
TEST(KernelOracle, ReportsAFailedMountAndACorruptRecord) {
    if (!kernelAvailable())
        GTEST_SKIP() << "linux.uml is not installed";
    TempDir dir;
    PartitionSpec blank;
    blank.sizeKiB = 8192;
    blank.format = false;
    blank.mkfsOptions = "";
    PartitionSpec volume;
    volume.sizeKiB = 8192;
    volume.fsType = "ext4";
    volume.mkfsOptions = "-b 1024";
    DiskImage disk = DiskImage::create(dir.file("disk.img"), {blank, volume});
    ASSERT_FALSE(HasFailure());
    KernelRun unformatted = runUnderKernel(dir, disk.path(), "true", 1);
    EXPECT_TRUE(unformatted.finished) << unformatted.console;
    EXPECT_FALSE(unformatted.mounted);

    ASSERT_EQ(disk.debugfsWrite(2, {"write /dev/null f", "sif f checksum 0x1234"}).exitCode, 0);
    KernelRun corrupt = runUnderKernel(dir, disk.path(), "cat f; echo done", 2);
    EXPECT_TRUE(corrupt.finished) << corrupt.console;
    EXPECT_TRUE(corrupt.mounted) << corrupt.output;
    EXPECT_NE(corrupt.output.find("done"), std::string::npos);
    EXPECT_NE(corrupt.volumeTrouble().find("checksum"), std::string::npos) << corrupt.log;
}

} // namespace
