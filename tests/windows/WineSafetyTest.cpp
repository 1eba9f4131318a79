// Transfers that must lose nothing on Windows, run through fshost.exe and the real DLL
// under wine, where names such as nul or a:b and the share modes are Windows' own: a move
// out to a name Windows turns into a device, a stream or another name keeps its source and
// reports 4 with nothing created; an overwrite whose source cannot be read keeps the old
// target, on the local side and on the ext2 side.
#include "windows/WindowsBuild.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace wintest;

namespace {

class WineSafety : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        std::string why;
        build_ = findWindowsBuild(GetParam(), &why);
        if (!build_)
            GTEST_SKIP() << why;
        if (!wineMissing().empty())
            GTEST_SKIP() << wineMissing();
        std::string tree = dir.file("tree");
        run("mkdir -p " + quote(tree + "/dir"));
        writeFile(tree + "/file", "ext2 data");
        disk = DiskImage::create(dir.file("disk.img"), {{4096, "83", "-b 1024", tree}});
        run("mkdir -p " + quote(dir.file("out")));
    }

    HostRun host(const std::vector<std::string>& words) { return runWineHost(*build_, {{0, disk.path()}}, words); }

    std::optional<WindowsBuild> build_;
    TempDir dir;
    DiskImage disk;
};

TEST_P(WineSafety, MoveOutToANameWindowsWouldChangeKeepsTheSource) {
    for (const char* name : {"nul", "con.txt", "a:b", "trail."}) {
        HostRun r = host({"get", "\\hda1\\file", windowsPath(dir.file("out")) + "\\" + name, "--move"});
        EXPECT_EQ(r.exitCode, 4) << name << "\n" << r.err;
        EXPECT_NE(disk.debugfs(1, "cat /file").output.find("ext2 data"), std::string::npos) << name;
    }
    EXPECT_EQ(run("ls -A " + quote(dir.file("out"))).output, "");
    CommandResult fsck = disk.fsck(1);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
}

TEST_P(WineSafety, OverwriteWithAnUnreadableSourceKeepsTheOldTarget) {
    // Local side: the source is a folder; the old local file stays.
    const std::string kept = dir.file("out/kept.txt");
    writeFile(kept, "old local");
    HostRun r = host({"get", "\\hda1\\dir", windowsPath(kept), "--overwrite"});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_EQ(readFile(kept), "old local");
    EXPECT_EQ(run("ls -A " + quote(dir.file("out"))).output, "kept.txt\n");
    // ext2 side: the local source is a folder, or missing; the old entry stays.
    run("mkdir -p " + quote(dir.file("folder")));
    struct {
        std::string local;
        int code;
    } sources[] = {{dir.file("folder"), 3}, {dir.file("missing.txt"), 2}};
    for (const auto& s : sources) {
        r = host({"put", windowsPath(s.local), "\\hda1\\file", "--overwrite"});
        EXPECT_EQ(r.exitCode, s.code) << s.local << "\n" << r.err;
        EXPECT_NE(disk.debugfs(1, "cat /file").output.find("ext2 data"), std::string::npos) << s.local;
    }
    // A readable source replaces both targets whole.
    writeFile(dir.file("new.txt"), "new bytes");
    EXPECT_EQ(host({"put", windowsPath(dir.file("new.txt")), "\\hda1\\file", "--overwrite"}).exitCode, 0);
    EXPECT_EQ(host({"get", "\\hda1\\file", windowsPath(kept), "--overwrite"}).exitCode, 0);
    EXPECT_EQ(readFile(kept), "new bytes");
    EXPECT_EQ(run("ls -A " + quote(dir.file("out"))).output, "kept.txt\n");
    std::string listing = disk.debugfs(1, "ls /").output;
    EXPECT_EQ(listing.find("ext2b-"), std::string::npos) << listing;
    CommandResult fsck = disk.fsck(1);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
}

INSTANTIATE_TEST_SUITE_P(Arch, WineSafety, ::testing::Values("i686", "x86_64"));

} // namespace
