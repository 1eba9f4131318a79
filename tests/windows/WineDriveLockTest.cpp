// Two Windows hosts changing one partition at the same time, through the real DLL under
// wine: two fshost.exe batches on one wineserver, so that the drive's change lock (a
// named kernel object) is shared between them as on one Windows machine. They take turns:
// the volume stays e2fsck-clean and every put that reported success is there whole.
#include "support/TwoWriters.h"
#include "windows/WindowsBuild.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace wintest;

namespace {

class WineDriveLock : public ::testing::TestWithParam<const char*> {};

TEST_P(WineDriveLock, TwoHostsChangingOnePartitionLeaveItWhole) {
    std::string why;
    std::optional<WindowsBuild> build = findWindowsBuild(GetParam(), &why);
    if (!build)
        GTEST_SKIP() << why;
    if (!wineMissing().empty())
        GTEST_SKIP() << wineMissing();
    TempDir dir;
    PartitionSpec slot;
    slot.sizeKiB = 8192;
    slot.mkfsOptions = "-b 1024";
    DiskImage disk = DiskImage::create(dir.file("disk.img"), {slot});

    constexpr int rounds = 30;
    const std::string contentA = std::string(5000, 'A') + "end of A", contentB = std::string(3000, 'B') + "end of B";
    writeFile(dir.file("a.txt"), contentA);
    writeFile(dir.file("b.txt"), contentB);
    const WriterRounds a = writerRounds("a", windowsPath(dir.file("a.txt")), rounds);
    const WriterRounds b = writerRounds("b", windowsPath(dir.file("b.txt")), rounds);
    // Both calls map the same drive: the wrapper lets them run side by side on one prefix.
    const std::string host = "EXT2B_WIN_DIR=" + quote(build->dir) + " " +
                             quote(std::string(EXT2B_SOURCE_DIR) + "/tools/wine-fshost.sh") + " --drive " +
                             quote("0=" + disk.path()) + " batch";
    auto [outA, outB] = runSideBySide(host, host, a, b, dir);
    expectWriterOutcome(disk, a, outA.out, outA.err, contentA);
    expectWriterOutcome(disk, b, outB.out, outB.err, contentB);
    CommandResult fsck = disk.fsck(1);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
}

INSTANTIATE_TEST_SUITE_P(Arch, WineDriveLock, ::testing::Values("i686", "x86_64"));

} // namespace
