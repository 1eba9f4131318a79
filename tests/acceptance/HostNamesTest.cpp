// Names in the host's code page through the native test host, for a Western (1252), a
// Japanese (932), a Chinese (936, 950), a Korean (949), a Cyrillic (1251), a Greek (1253),
// a Turkish (1254) and a UTF-8 (65001) host: every shown name leads back to
// its stored name, copying in under shown names stores the original UTF-8 bytes, new names are stored as
// UTF-8, names the code page cannot hold fail and store nothing.
#include "acceptance/NameChecks.h"
#include "plugin/FsHostRunner.h"

#include <gtest/gtest.h>

#include <string>

using namespace plugintest;

class HostNames : public ::testing::TestWithParam<unsigned> {};

TEST_P(HostNames, ShownNamesLeadBackAndNewNamesAreStoredAsUtf8) {
    const unsigned codePage = GetParam();
    TempDir dir;
    std::string out = dir.file("out");
    ASSERT_EQ(run("mkdir -p " + quote(out)).exitCode, 0);
    DiskImage disk;
    ASSERT_NO_FATAL_FAILURE(acceptance::makeNameImage(dir.file("tree"), dir.file("disk.img"), disk));

    acceptance::Host host;
    std::string image = disk.path();
    host.run = [image, codePage](const std::vector<std::string> &words) {
        std::vector<std::string> line = {"--codepage", std::to_string(codePage)};
        line.insert(line.end(), words.begin(), words.end());
        HostResult r = runHost(image, line);
        return acceptance::HostOutcome{r.exitCode, r.out, r.err};
    };

    acceptance::expectShownNamesLeadBack(host, codePage, out);
    acceptance::expectFolderLinksOpenShownPaths(host, codePage);
    acceptance::expectCopyInStoresShownNames(host, codePage, disk, out);
    // The stand-in's local files take the host's bytes as they are.
    const std::string localName = codePage == 932     ? "\x95\x5c.out"
                                  : codePage == 65001 ? "\xe8\xa1\xa8.out"
                                                      : "M\xfc.out";
    acceptance::expectLocalNamesStayInTheCodePage(host, localName, localName, out);
    acceptance::expectNewNamesStoredAsUtf8(host, codePage, disk, out);
}

INSTANTIATE_TEST_SUITE_P(CodePages, HostNames, ::testing::Values(1252u, 932u, 936u, 949u, 950u, 1251u, 1253u, 1254u, 65001u),
                         [](const ::testing::TestParamInfo<unsigned> &param) {
                             return "CodePage" + std::to_string(param.param);
                         });
