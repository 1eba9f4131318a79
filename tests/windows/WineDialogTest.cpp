// The properties dialog as a real window: fshost.exe under wine on a private Xvfb display
// opens dialog resource 102 of the DLL and a scripted user types, picks and clicks in it
// through window messages. Each case runs the same steps natively (the stand-in dialog
// manager) and under wine; what the dialog showed, the command's output and the drive's
// bytes must agree, and the wine drive passes e2fsck. The first case keeps a picture of
// the open dialog in the build folder's artifacts.
#include "windows/WindowsBuild.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <signal.h>
#include <thread>

using namespace wintest;

namespace {

/// An Xvfb server on a free display for the length of a test, stopped by its process id.
/// It does not reset when its last client leaves (a wine call connecting at that moment
/// would be dropped), and a test that dies before stopping it leaves it for 15 minutes at
/// most (`timeout` passes the stop on to it).
class VirtualDisplay {
public:
    explicit VirtualDisplay(const std::string& scratch) {
        std::string numberFile = scratch + "/display";
        CommandResult r = run("timeout 900 Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>" +
                              quote(numberFile) + " >/dev/null 2>&1 & echo $!");
        pid_ = std::atoi(r.output.c_str());
        // Xvfb writes the number once it takes clients; on a loaded machine that can take
        // a while, so the wait ends when it does, when Xvfb is gone, or after two minutes.
        for (int i = 0; i < 1200 && pid_ > 0; ++i) {
            std::string number = readFile(numberFile);
            if (!number.empty() && number.back() == '\n') {
                name_ = ":" + number.substr(0, number.size() - 1);
                return;
            }
            if (::kill(pid_, 0) != 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~VirtualDisplay() {
        if (pid_ > 0)
            run("p=" + std::to_string(pid_) +
                "; kill $p 2>/dev/null; for i in $(seq 50); do kill -0 $p 2>/dev/null || break; sleep 0.1; done");
    }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    /// ":N", or empty when Xvfb did not come up.
    const std::string& name() const { return name_; }

private:
    int pid_ = 0;
    std::string name_;
};

struct DialogCase {
    const char* what;
    const char* steps;
    bool writes; ///< false: the drive must stay byte for byte as it was
};

constexpr DialogCase dialogCases[] = {
    {"typed values, a picked time and a box", "mode=0640,uid=1000,gid=100,time=2024-05-01T12:00:00,click=1003,ok",
     true},
    {"cancel after edits", "mode=7777,uid=70000,gid=5,time=2001-01-01T00:00:00,cancel", false},
    {"steps that run out", "click=1001,click=1009", false},
    {"invalid and oversized numbers", "uid=abc,gid=70000,mode=7777,ok", true},
    {"boxes keep the special bits", "mode=4755,click=1002,click=1008,ok", true},
    {"accept unchanged", "ok", true},
};

class WineDialog : public ::testing::TestWithParam<const char*> {};

TEST_P(WineDialog, RealDialogAgreesWithTheStandIn) {
    std::string why;
    std::optional<WindowsBuild> build = findWindowsBuild(GetParam(), &why);
    if (!build)
        GTEST_SKIP() << why;
    if (!wineMissing().empty())
        GTEST_SKIP() << wineMissing();
    if (run("command -v Xvfb").exitCode != 0)
        GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";

    TempDir dir;
    VirtualDisplay display(dir.path());
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";

    std::string tree = dir.file("tree");
    run("mkdir -p " + quote(tree + "/bin"));
    writeFile(tree + "/bin/tool", "#!/bin/sh\necho tool\n");
    run("chmod 0755 " + quote(tree + "/bin/tool") + " && touch -d @1600000000 " + quote(tree + "/bin/tool"));
    DiskImage original = DiskImage::create(dir.file("original.img"), {{4096, "83", "-b 1024", tree}});
    std::string before = original.checksum();
    std::string picture = artifactsDir() + "/properties-dialog-" + build->arch + ".png";
    std::remove(picture.c_str());

    for (std::size_t i = 0; i < std::size(dialogCases); ++i) {
        const DialogCase& c = dialogCases[i];
        SCOPED_TRACE(c.what);
        std::string nativeImage = dir.file("native.img"), wineImage = dir.file("wine.img");
        for (const std::string& copy : {nativeImage, wineImage})
            ASSERT_EQ(run("cp --sparse=always " + quote(original.path()) + " " + quote(copy)).exitCode, 0);
        std::vector<std::string> words = {"exec", "\\hda1\\bin\\tool", "properties", "--dialog", c.steps};

        RunWindow nativeRun{unixNow(), 0};
        HostRun expected = runNativeHost({{0, nativeImage}}, words, "TZ=UTC");
        nativeRun.to = unixNow();
        std::vector<std::string> wineWords = words;
        if (i == 0)
            wineWords.insert(wineWords.end(), {"--shot", picture});
        RunWindow wineRun{unixNow(), 0};
        HostRun actual =
            runWineHost(*build, {{0, wineImage}}, wineWords, "TZ=UTC EXT2B_WINE_DISPLAY=" + display.name());
        wineRun.to = unixNow();

        EXPECT_EQ(actual.exitCode, expected.exitCode);
        EXPECT_EQ(actual.out, expected.out);
        EXPECT_EQ(actual.err, expected.err);
        EXPECT_NE(actual.out.find("dialog boxes=rwxr-xr-x mode=0755 uid=0 gid=0 time=2020-09-13T12:26:40"),
                  std::string::npos)
            << actual.out;
        EXPECT_EQ(compareImages(readFile(nativeImage), readFile(wineImage), original, 1, nativeRun, wineRun), "");
        if (!c.writes) {
            EXPECT_EQ(fileChecksum(wineImage), before);
            continue;
        }
        std::string device = wineImage + "?offset=" + std::to_string(original.startSector(1) * 512);
        CommandResult fsck = run("e2fsck -fn " + quote(device));
        EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
        if (i == 0) {
            std::string stat = run("debugfs -R 'stat /bin/tool' " + quote(device)).output;
            EXPECT_NE(stat.find("Mode:  0740"), std::string::npos) << stat;
            EXPECT_NE(stat.find("User:  1000   Group:   100"), std::string::npos) << stat;
            EXPECT_NE(stat.find("mtime: 0x66322ec0"), std::string::npos) << stat; // 2024-05-01T12:00:00Z
        }
    }

    // The picture of the open dialog: a window of about 233 x 132 dialog units plus its
    // caption, drawn in more than a couple of colours.
    CommandResult size = run("identify -format '%w %h %k' " + quote(picture));
    ASSERT_EQ(size.exitCode, 0) << size.output;
    int width = 0, height = 0, colours = 0;
    ASSERT_EQ(std::sscanf(size.output.c_str(), "%d %d %d", &width, &height, &colours), 3) << size.output;
    EXPECT_GT(width, 300);
    EXPECT_LT(width, 600);
    EXPECT_GT(height, 180);
    EXPECT_LT(height, 400);
    EXPECT_GT(colours, 4);
    if (build->arch == "i686")
        run("cp " + quote(picture) + " " + quote(artifactsDir() + "/properties-dialog.png"));
}

INSTANTIATE_TEST_SUITE_P(Arch, WineDialog, ::testing::Values("i686", "x86_64"));

} // namespace
