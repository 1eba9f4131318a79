// Transfers that must lose nothing on Windows, run through fshost.exe and the real DLL
// under wine, where names such as nul or a:b and the share modes are Windows' own: a move
// out to a name Windows turns into a device, a stream or another name keeps its source and
// reports 4 with nothing created; an overwrite whose source cannot be read keeps the old
// target, on the local side and on the ext2 side; a failed or cancelled transfer leaves
// source and target as they were; a local target up to the host's path limit (MAX_PATH)
// can be written and overwritten, its temporary beside it within the same limit.
#include "windows/WindowsBuild.h"

#include <gtest/gtest.h>

#include <algorithm>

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
        writeFile(tree + "/big", std::string(1 << 20, 'b')); // four chunks: 25 % steps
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

TEST_P(WineSafety, FailedAndCancelledTransfersLeaveSourceAndTarget) {
    const std::string big = dir.file("big.txt");
    writeFile(big, std::string(5 << 20, 'n')); // more than the partition holds
    const std::string local = dir.file("out/big");
    struct Case {
        std::vector<std::string> words;
        int code;
    } cases[] = {
        {{"mv", "\\hda1\\missing", "\\hda1\\file", "--overwrite"}, 4},
        {{"put", windowsPath(big), "\\hda1\\file", "--overwrite"}, 4},
        {{"put", windowsPath(big), "\\hda1\\new", "--move"}, 4},
        {{"put", windowsPath(dir.file("tree/file")), "\\hda1\\file", "--overwrite", "--move", "--abort-at", "50"},
         5},
        {{"get", "\\hda1\\big", windowsPath(local), "--move", "--abort-at", "50"}, 5},
        {{"mv", "\\hda1\\big", "\\hda1\\dir\\big", "--copy", "--abort-at", "50"}, 5},
        {{"mv", "\\hda1\\big", "\\hda1\\dir\\big", "--abort-at", "50"}, 5},
    };
    writeFile(dir.file("tree/file"), "new local bytes");
    for (const auto& c : cases) {
        HostRun r = host(c.words);
        EXPECT_EQ(r.exitCode, c.code) << c.words[0] << " " << c.words[1] << "\n" << r.err;
    }
    EXPECT_NE(disk.debugfs(1, "cat /file").output.find("ext2 data"), std::string::npos);
    EXPECT_EQ(disk.debugfs(1, "stat /big").output.find("Size: 1048576") != std::string::npos, true);
    std::string listing = disk.debugfs(1, "ls /").output + disk.debugfs(1, "ls /dir").output;
    EXPECT_EQ(listing.find("ext2b-"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("new"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("big", listing.find("big") + 1), std::string::npos) << listing;
    EXPECT_EQ(readFile(big).size(), std::size_t(5 << 20));
    EXPECT_EQ(readFile(dir.file("tree/file")), "new local bytes");
    EXPECT_EQ(run("ls -A " + quote(dir.file("out"))).output, "");
    CommandResult fsck = disk.fsck(1);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
}

TEST_P(WineSafety, LocalTargetsUpToThePathLimitCanBeWrittenAndOverwritten) {
    // Windows paths (Z:\...) of 250 and 259 characters, with a one- and a five-character leaf.
    for (const std::size_t length : {250u, 259u}) {
        for (const std::size_t leaf : {1u, 5u}) {
            std::string path = dir.file("deep");
            const std::size_t folderLength = length - 2 - leaf - 1; // "Z:" and the separator
            while (path.size() < folderLength) {
                std::size_t part = std::min<std::size_t>(folderLength - path.size() - 1, 100);
                if (folderLength - path.size() - 1 - part == 1)
                    --part;
                path += "/" + std::string(part, 'd');
            }
            ASSERT_EQ(run("mkdir -p " + quote(path)).exitCode, 0);
            path += "/" + std::string(leaf, 'f');
            ASSERT_EQ(windowsPath(path).size(), length);
            const std::string label = std::to_string(length) + "/" + std::to_string(leaf);
            HostRun r = host({"get", "\\hda1\\file", windowsPath(path)});
            EXPECT_EQ(r.exitCode, 0) << label << "\n" << r.err;
            writeFile(path, "old local");
            r = host({"get", "\\hda1\\file", windowsPath(path), "--overwrite"});
            EXPECT_EQ(r.exitCode, 0) << label << "\n" << r.err;
            EXPECT_EQ(readFile(path), "ext2 data") << label;
            EXPECT_EQ(run("ls -A " + quote(path.substr(0, path.rfind('/')))).output, std::string(leaf, 'f') + "\n")
                << label;
            run("rm -rf " + quote(dir.file("deep")));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Arch, WineSafety, ::testing::Values("i686", "x86_64"));

} // namespace
