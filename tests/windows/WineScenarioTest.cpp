// One fixed scenario of host requests played twice on copies of the same disk image: by
// the native test host on the native module and by fshost.exe on the real Windows DLL
// under wine, where the module opens \\.\PhysicalDrive0 through a dosdevices link. The
// two transcripts (exit codes, listings, callbacks), the files copied out and the bytes
// of both drives must be the same; only clock readings may differ, and only where each
// lies inside its own run. The wine run then passes e2fsck and a debugfs read-back.
#include "windows/WindowsBuild.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <regex>
#include <sys/stat.h>

using namespace wintest;

namespace {

// Local paths are written "@in/NAME" (an input file) and "@out/NAME" (a copy target).
const std::vector<std::vector<std::string>> scenario = {
    {"root"},
    {"ls", "\\"},
    {"ls", "\\hda1"},
    {"find", "\\hda1"},
    {"find", "\\hda2"},
    {"get", "\\hda1\\etc\\fstab", "@out/fstab"},
    {"get", "\\hda1\\lib\\link", "@out/link.txt"},
    {"get", "\\hda1\\lib\\longlink", "@out/longlink.txt"},
    {"get", "\\hda1\\data\\big", "@out/big"},
    {"get", "\\hda1\\etc\\fstab", "@out/fstab"},
    {"get", "\\hda1\\etc\\fstab", "@out/fstab", "--overwrite"},
    {"get", "\\hda1\\nothing", "@out/nothing"},
    {"get", "\\hda1\\docs\\readme.txt", "@out/read+me"},
    {"get", "\\hda1\\docs", "@out/docs"},
    {"get", "\\hda1\\docs\\notes", "@out/notes", "--move"},
    {"put", "@in/new.txt", "\\hda1\\docs\\new.txt"},
    {"put", "@in/linktext", "\\hda1\\docs\\sym", "--answer", "yes"},
    {"put", "@in/readmeref", "\\hda1\\docs\\notsym", "--answer", "no"},
    {"put", "@in/hello", "\\hda1\\docs\\hello"},
    {"put", "@in/big2", "\\hda2\\incoming\\big2"},
    {"put", "@in/moved.txt", "\\hda2\\moved.txt", "--move"},
    {"put", "@in/new.txt", "\\hda1\\docs\\new.txt"},
    {"put", "@in/missing", "\\hda1\\docs\\missing"},
    {"mv", "\\hda1\\docs\\new.txt", "\\hda1\\docs\\renamed.txt"},
    {"mv", "\\hda1\\etc\\fstab", "\\hda2\\incoming\\fstab"},
    {"mv", "\\hda1\\lib\\link", "\\hda2\\link"},
    {"mv", "\\hda1\\bin\\tool", "\\hda1\\bin\\tool.copy", "--copy"},
    {"mv", "\\hda1\\usr", "\\hda2\\usr"},
    {"mkdir", "\\hda1\\newdir"},
    {"mkdir", "\\hda1\\newdir"},
    {"rm", "\\hda1\\docs\\readme.txt"},
    {"rmdir", "\\hda1\\empty"},
    {"rmdir", "\\hda1\\usr"},
    {"exec", "\\hda1\\bin\\tool", "chmod 750"},
    {"exec", "\\hda1\\usr\\lib", "open"},
    {"exec", "\\hda1\\docs", "open"},
    {"exec", "\\hda1\\docs\\hello", "CHMOD 700"},
    {"find", "\\hda1"},
    {"find", "\\hda2"},
};

constexpr long long treeTime = 1600000000;  // 2020-09-13, the image's files
constexpr long long inputTime = 1650000000; // 2022-04-15, the local files copied in
const std::string fstabText = "proc /proc proc defaults 0 0\n/dev/hda1 / ext2 defaults 1 1\n";

std::string pattern(std::size_t size, unsigned salt) {
    std::string bytes(size, '\0');
    std::uint32_t x = salt;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    return bytes;
}

void makeFile(const std::string& path, const std::string& bytes) {
    run("mkdir -p " + quote(path.substr(0, path.rfind('/'))));
    writeFile(path, bytes);
}

/// The source trees of both partitions, every time fixed.
void makeTrees(const std::string& one, const std::string& two) {
    makeFile(one + "/etc/fstab", fstabText);
    makeFile(one + "/docs/readme.txt", "read me\n");
    makeFile(one + "/docs/notes", "some notes\n");
    makeFile(one + "/bin/tool", pattern(300000, 1));
    makeFile(one + "/data/big", pattern(600000, 2));
    makeFile(one + "/lib/libc.so.6", pattern(1000, 3));
    makeFile(one + "/usr/share/doc.txt", "shared\n");
    run("mkdir -p " + quote(one + "/empty") + " && ln -s libc.so.6 " + quote(one + "/lib/link") + " && ln -s " +
        std::string(90, 'x') + "/target " + quote(one + "/lib/longlink") + " && ln -s ../share " +
        quote(one + "/usr/lib"));
    makeFile(two + "/incoming/old.txt", "old\n");
    for (const std::string& top : {one, two}) {
        CommandResult r = run("find " + quote(top) + " -exec touch -h -d @" + std::to_string(treeTime) + " {} +");
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }
}

void makeInputs(const std::string& dir) {
    makeFile(dir + "/new.txt", pattern(2000, 4));
    makeFile(dir + "/linktext", "../etc/fstab");
    makeFile(dir + "/readmeref", "docs/readme.txt");
    makeFile(dir + "/hello", "hello world\n");
    makeFile(dir + "/big2", pattern(300000, 5));
    makeFile(dir + "/moved.txt", "moved in\n");
    CommandResult r = run("touch -d @" + std::to_string(inputTime) + " " + quote(dir) + "/*");
    ASSERT_EQ(r.exitCode, 0) << r.output;
}

/// What one variant of the host (native or wine) needs to play the scenario.
struct Variant {
    std::string inDir, outDir;
    std::function<std::string(const std::string&)> localPath; ///< host form of a Unix path
    std::function<HostRun(const std::vector<std::string>&)> host;
};

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty())
        return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

/// Clock readings inside the run become "<now>"; other times stay as printed.
std::string maskNow(const std::string& text, const RunWindow& window) {
    static const std::regex stamp(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)Z)");
    std::string out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), stamp);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        std::tm tm{};
        tm.tm_year = std::stoi(m[1]) - 1900;
        tm.tm_mon = std::stoi(m[2]) - 1;
        tm.tm_mday = std::stoi(m[3]);
        tm.tm_hour = std::stoi(m[4]);
        tm.tm_min = std::stoi(m[5]);
        tm.tm_sec = std::stoi(m[6]);
        std::int64_t t = ::timegm(&tm);
        out += text.substr(last, std::size_t(m.position(0)) - last);
        out += window.holds(t) ? std::string("<now>") : m.str(0);
        last = std::size_t(m.position(0) + m.length(0));
    }
    return out + text.substr(last);
}

/// Plays the scenario; one transcript entry per step, local paths written back as "@in/..".
std::vector<std::string> play(const Variant& v, RunWindow& window) {
    std::vector<std::string> transcript;
    window.from = unixNow();
    for (const std::vector<std::string>& step : scenario) {
        std::vector<std::string> words;
        std::vector<std::pair<std::string, std::string>> placeholders;
        for (const std::string& word : step) {
            if (word.rfind("@in/", 0) == 0 || word.rfind("@out/", 0) == 0) {
                bool input = word[1] == 'i';
                std::string path = (input ? v.inDir : v.outDir) + "/" + word.substr(input ? 4 : 5);
                words.push_back(v.localPath(path));
                placeholders.emplace_back(words.back(), word);
            } else {
                words.push_back(word);
            }
        }
        HostRun r = v.host(words);
        std::string entry = "exit " + std::to_string(r.exitCode) + "\n" + r.out + "--- stderr\n" + r.err;
        for (const auto& [actual, placeholder] : placeholders)
            replaceAll(entry, actual, placeholder);
        transcript.push_back(entry);
    }
    window.to = unixNow();
    for (std::string& entry : transcript)
        entry = maskNow(entry, window);
    return transcript;
}

std::string joinWords(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words)
        text += (text.empty() ? "" : " ") + w;
    return text;
}

std::int64_t modificationTime(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? std::int64_t(st.st_mtime) : -1;
}

class WineScenario : public ::testing::TestWithParam<const char*> {};

TEST_P(WineScenario, SameTranscriptFilesAndDriveBytesAsNative) {
    std::string why;
    std::optional<WindowsBuild> build = findWindowsBuild(GetParam(), &why);
    if (!build)
        GTEST_SKIP() << why;
    if (!wineMissing().empty())
        GTEST_SKIP() << wineMissing();

    TempDir dir;
    std::string one = dir.file("tree1"), two = dir.file("tree2");
    makeTrees(one, two);
    DiskImage image = DiskImage::create(dir.file("native.img"),
                                        {{8192, "83", "-b 1024", one}, {4096, "83", "-b 1024", two}});
    // mke2fs stamps the root and lost+found with the time it ran, before either run's
    // window; fixed, they are no clock reading of a run.
    for (int p = 1; p <= 2; ++p) {
        std::vector<std::string> requests;
        for (const char* path : {"/", "/lost+found"})
            for (const char* field : {"atime", "ctime", "mtime"})
                requests.push_back(std::string("sif ") + path + " " + field + " @" + std::to_string(treeTime));
        CommandResult r = image.debugfsWrite(p, requests);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        for (const char* path : {"/", "/lost+found"})
            ASSERT_NE(image.debugfs(p, std::string("stat ") + path).output.find("mtime: 0x5f5e1000"), std::string::npos)
                << path;
    }
    std::string wineImage = dir.file("wine.img");
    ASSERT_EQ(run("cp --sparse=always " + quote(image.path()) + " " + quote(wineImage)).exitCode, 0);

    Variant native{dir.file("native-in"), dir.file("native-out"), [](const std::string& p) { return p; },
                   [&](const std::vector<std::string>& words) { return runNativeHost({{0, image.path()}}, words); }};
    Variant wine{dir.file("wine-in"), dir.file("wine-out"), [](const std::string& p) { return windowsPath(p); },
                 [&](const std::vector<std::string>& words) { return runWineHost(*build, {{0, wineImage}}, words); }};
    for (const Variant* v : {&native, &wine}) {
        makeInputs(v->inDir);
        run("mkdir -p " + quote(v->outDir));
    }

    RunWindow nativeRun, wineRun;
    std::vector<std::string> expected = play(native, nativeRun);
    std::vector<std::string> actual = play(wine, wineRun);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < scenario.size(); ++i)
        EXPECT_EQ(actual[i], expected[i]) << "step " << i << ": " << joinWords(scenario[i]);
    std::printf("native run %llds, wine run %llds for %zu host calls\n",
                static_cast<long long>(nativeRun.to - nativeRun.from),
                static_cast<long long>(wineRun.to - wineRun.from), scenario.size());

    // The files copied out, byte for byte and with the same times; the moved input is gone.
    for (const char* name : {"fstab", "link.txt", "longlink.txt", "big", "notes", "read+me"}) {
        std::string a = native.outDir + "/" + name, b = wine.outDir + "/" + name;
        EXPECT_EQ(readFile(b), readFile(a)) << name;
        EXPECT_NE(modificationTime(a), -1) << name;
        EXPECT_EQ(modificationTime(b), modificationTime(a)) << name;
    }
    EXPECT_EQ(readFile(wine.outDir + "/link.txt"), "libc.so.6");
    EXPECT_EQ(modificationTime(wine.outDir + "/fstab"), treeTime);
    for (const Variant* v : {&native, &wine})
        EXPECT_EQ(modificationTime(v->inDir + "/moved.txt"), -1) << v->inDir;

    EXPECT_EQ(compareImages(readFile(image.path()), readFile(wineImage), image, 2, nativeRun, wineRun), "");

    // The wine run's drive on its own: clean, and reading back what the scenario wrote
    // (the native image, already compared, makes way for it under the layout's name).
    const DiskImage& wineView = image;
    ASSERT_EQ(run("cp --sparse=always " + quote(wineImage) + " " + quote(image.path())).exitCode, 0);
    for (int p = 1; p <= 2; ++p) {
        CommandResult fsck = wineView.fsck(p);
        EXPECT_EQ(fsck.exitCode, 0) << "partition " << p << "\n" << fsck.output;
    }
    EXPECT_NE(wineView.debugfs(1, "stat /docs/sym").output.find("Fast link dest: \"../etc/fstab\""),
              std::string::npos);
    EXPECT_NE(wineView.debugfs(1, "cat /docs/notsym").output.find("docs/readme.txt"), std::string::npos);
    EXPECT_NE(wineView.debugfs(2, "cat /incoming/fstab").output.find(fstabText), std::string::npos);
    EXPECT_NE(wineView.debugfs(1, "stat /bin/tool").output.find("Mode:  0750"), std::string::npos);
    EXPECT_NE(wineView.debugfs(1, "stat /docs/renamed.txt").output.find("Size: 2000"), std::string::npos);
    EXPECT_NE(wineView.debugfs(2, "stat /incoming/big2").output.find("Size: 300000"), std::string::npos);
    EXPECT_NE(wineView.debugfs(2, "stat /link").output.find("Fast link dest: \"libc.so.6\""), std::string::npos);
    EXPECT_NE(wineView.debugfs(1, "stat /etc/fstab").output.find("not found"), std::string::npos);
    EXPECT_NE(wineView.debugfs(1, "stat /empty").output.find("not found"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Arch, WineScenario, ::testing::Values("i686", "x86_64"));

} // namespace

namespace {

// Several drive links at once: drive 0 and drive 3 mapped, the others absent (wine's own
// \\.\PhysicalDrive0 never shows through, and a link left by an earlier call is gone).
TEST_P(WineScenario, RootListsExactlyTheMappedDrives) {
    std::string why;
    std::optional<WindowsBuild> build = findWindowsBuild(GetParam(), &why);
    if (!build)
        GTEST_SKIP() << why;
    if (!wineMissing().empty())
        GTEST_SKIP() << wineMissing();

    TempDir dir;
    DiskImage first = DiskImage::create(dir.file("first.img"), {{2048, "83", "-b 1024", ""}, {1024, "", "", ""},
                                                                {1024, "83", "-b 1024", ""}});
    DiskImage fourth = DiskImage::create(dir.file("fourth.img"), {{1024, "0c", "", "", false}, {2048, "83", "", ""}});
    std::string before = first.checksum() + fourth.checksum();
    std::vector<std::pair<int, std::string>> drives = {{0, first.path()}, {3, fourth.path()}};
    std::vector<std::string> words = {"ls", "\\"};

    HostRun expected = runNativeHost(drives, words);
    HostRun actual = runWineHost(*build, drives, words);
    EXPECT_EQ(actual.exitCode, expected.exitCode);
    EXPECT_EQ(actual.out, expected.out);
    EXPECT_EQ(actual.out, "hda1\td\t2097152\t040000\t-\nhda3\td\t1048576\t040000\t-\nhdd2\td\t2097152\t040000\t-\n");
    // A later call with drive 3 alone no longer sees drive 0's image.
    HostRun alone = runWineHost(*build, {{3, fourth.path()}}, words);
    EXPECT_EQ(alone.out, "hdd2\td\t2097152\t040000\t-\n");
    EXPECT_EQ(first.checksum() + fourth.checksum(), before);
}

} // namespace
