// Names in the host's code page through the real Windows DLL: fshost.exe under wine, whose
// code page follows the locale (de_DE: 1252, ja_JP: 932, ko_KR: 949, el_GR: 1253, ...), so
// the module converts with
// MultiByteToWideChar and WideCharToMultiByte. The same checks as the native suite, and
// the listing byte for byte as the native module gives it for the same code page. Names
// reach fshost.exe as hex arguments, past wine's conversion of the command line.
// Skipped when the i686 tree or wine is missing.
#include "acceptance/NameChecks.h"
#include "windows/WindowsBuild.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>

using namespace wintest;

namespace {

struct WineLocale {
    unsigned codePage;
    const char *locale;
    const char *localName; ///< a local file name in the code page
    const char *unixName;  ///< the same name as wine stores it
    bool everyCheck;       ///< false: the listing and the names of the table for the code page only
};

/// Found by argument-dependent lookup when GoogleTest prints a parameter.
void PrintTo(const WineLocale &l, std::ostream *os) { *os << l.locale << " (code page " << l.codePage << ")"; }

} // namespace

class WineHostNames : public ::testing::TestWithParam<WineLocale> {};

TEST_P(WineHostNames, ShownNamesLeadBackAndMatchTheNativeListing) {
    std::string why;
    std::optional<WindowsBuild> build = findWindowsBuild("i686", &why);
    if (!build)
        GTEST_SKIP() << why;
    if (std::string missing = wineMissing(); !missing.empty())
        GTEST_SKIP() << missing;
    const WineLocale param = GetParam();
    // wine takes local names through the Unix locale: without it they cannot be made.
    const std::string language = std::string(param.locale).substr(0, std::string(param.locale).find('.'));
    if (run("locale -a | grep -qix " + quote(language + ".utf-\\?8")).exitCode != 0)
        GTEST_SKIP() << "the locale " << param.locale << " is not installed (scripts/setup.sh makes it)";

    TempDir dir;
    std::string out = dir.file("out");
    ASSERT_EQ(run("mkdir -p " + quote(out)).exitCode, 0);
    DiskImage disk;
    ASSERT_NO_FATAL_FAILURE(acceptance::makeNameImage(dir.file("tree"), dir.file("disk.img"), disk));
    std::string nativeImage = dir.file("native.img");
    ASSERT_EQ(run("cp --sparse=always " + quote(disk.path()) + " " + quote(nativeImage)).exitCode, 0);

    const std::vector<std::string> codePage = {"--codepage", std::to_string(param.codePage)};
    auto withCodePage = [&](const std::vector<std::string> &words) {
        std::vector<std::string> line = codePage;
        line.insert(line.end(), words.begin(), words.end());
        return line;
    };
    acceptance::Host host;
    std::string image = disk.path();
    std::string environment = std::string("LC_ALL=") + param.locale;
    host.run = [&](const std::vector<std::string> &words) {
        HostRun r = runWineHost(*build, {{0, image}}, hexArguments(withCodePage(words)), environment);
        return acceptance::HostOutcome{r.exitCode, r.out, r.err};
    };
    host.localPath = windowsPath;

    HostRun native = runNativeHost({{0, nativeImage}}, withCodePage({"find", "\\hda1"}));
    ASSERT_EQ(native.exitCode, 0) << native.err;
    if (!param.everyCheck) {
        // Each wine call starts a process, and the calls of all these tests take turns on one
        // prefix: here the listing, byte for byte as the native module gives it, and the
        // table's names of this code page, copied out by their shown names and back in under
        // them. The native suite runs every check in this code page.
        acceptance::HostOutcome found = host.run({"find", "\\hda1"});
        ASSERT_EQ(found.exitCode, 0) << found.err;
        EXPECT_EQ(found.out, native.out) << "the DLL lists other names than the native module";
        ASSERT_EQ(host.run({"mkdir", "\\hda1\\in"}).exitCode, 0);
        std::set<std::string> expected;
        int index = 0;
        for (const acceptance::ShownForm &form : acceptance::shownForms()) {
            if (form.codePage != param.codePage)
                continue;
            const std::string local = out + "/table" + std::to_string(index++);
            acceptance::HostOutcome got = host.run({"get", form.shown, host.localPath(local)});
            ASSERT_EQ(got.exitCode, 0) << form.shown << "\n" << got.err;
            EXPECT_EQ(readFile(local), acceptance::nameTreeContent(form.stored)) << form.shown;
            const std::string shownName = form.shown.substr(form.shown.rfind('\\') + 1);
            acceptance::HostOutcome put = host.run({"put", host.localPath(local), "\\hda1\\in\\" + shownName});
            EXPECT_EQ(put.exitCode, 0) << form.shown << "\n" << put.err;
            expected.insert(form.stored.substr(form.stored.rfind('/') + 1));
        }
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(acceptance::storedNames(disk, "/in", out + "/rdump-in"), expected);
        CommandResult fsck = disk.fsck(1);
        EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
        return;
    }
    std::string listed = acceptance::expectShownNamesLeadBack(host, param.codePage, out);
    EXPECT_EQ(listed, native.out) << "the DLL lists other names than the native module";

    acceptance::expectFolderLinksOpenShownPaths(host, param.codePage);
    acceptance::expectCopyInStoresShownNames(host, param.codePage, disk, out);
    // Windows takes a local name in its code page; wine stores it as UTF-8 on the Unix side.
    acceptance::expectLocalNamesStayInTheCodePage(host, param.localName, param.unixName, out);
    acceptance::expectNewNamesStoredAsUtf8(host, param.codePage, disk, out);
}

INSTANTIATE_TEST_SUITE_P(Locales, WineHostNames,
                         ::testing::Values(WineLocale{1252, "de_DE.UTF-8", "M\xfc.out", "M\xc3\xbc.out", true},
                                           WineLocale{932, "ja_JP.UTF-8", "\x95\x5c.out", "\xe8\xa1\xa8.out", true},
                                           WineLocale{936, "zh_CN.UTF-8", "\xd6\xd0.out", "\xe4\xb8\xad.out", false},
                                           WineLocale{949, "ko_KR.UTF-8", "\xb0\xa1.out", "\xea\xb0\x80.out", false},
                                           WineLocale{950, "zh_TW.UTF-8", "\xa4\xa4.out", "\xe4\xb8\xad.out", false},
                                           WineLocale{1251, "ru_RU.UTF-8", "\xcc.out", "\xd0\x9c.out", false},
                                           WineLocale{1253, "el_GR.UTF-8", "\xd9.out", "\xce\xa9.out", false},
                                           WineLocale{1254, "tr_TR.UTF-8", "\xfe.out", "\xc5\x9f.out", false}),
                         [](const ::testing::TestParamInfo<WineLocale> &param) {
                             return "CodePage" + std::to_string(param.param.codePage);
                         });
