// The browsing and copy-out acceptance checks through the real Windows DLL: fshost.exe
// under wine opens the image as \\.\PhysicalDrive0 with CreateFileA, lists it with
// FsFindFirst/FsFindNext and copies out with FsGetFile into Z:\ paths, so the Win32 file,
// time and text paths are the ones exercised, with the code page of a German locale (1252)
// converting the names. Skipped when the i686 tree or wine is missing. One ext2 geometry
// (1 KiB blocks: all four map levels) and one ext4 volume are enough here; the geometries
// themselves are the native suite's business.
#include "acceptance/BrowseChecks.h"
#include "windows/WindowsBuild.h"

#include <gtest/gtest.h>

#include <string>

using namespace wintest;

TEST(WineBrowseCopyOutAcceptance, FindListsTheSourceTreeAndGetReturnsItsBytes) {
    std::string why;
    std::optional<WindowsBuild> build = findWindowsBuild("i686", &why);
    if (!build)
        GTEST_SKIP() << why;
    if (std::string missing = wineMissing(); !missing.empty())
        GTEST_SKIP() << missing;

    TempDir dir;
    std::string tree = dir.file("tree"), out = dir.file("out");
    std::vector<acceptance::SourceEntry> source;
    DiskImage disk;
    ASSERT_NO_FATAL_FAILURE(acceptance::makeTreeImage(tree, dir.file("disk.img"),
                                                      acceptance::Geometry{1024, 128, true}, source, disk));
    ASSERT_EQ(run("mkdir -p " + quote(out)).exitCode, 0);
    const std::string before = disk.checksum();

    acceptance::Host host;
    std::string image = disk.path();
    host.run = [&](const std::vector<std::string> &words) {
        std::vector<std::string> line = {"--codepage", "1252"};
        line.insert(line.end(), words.begin(), words.end());
        HostRun r = runWineHost(*build, {{0, image}}, hexArguments(line), "LC_ALL=de_DE.UTF-8");
        return acceptance::HostOutcome{r.exitCode, r.out, r.err};
    };
    host.localPath = windowsPath;

    acceptance::expectFindMatchesSource(host, source);

    // Names outside ASCII reach fshost.exe as hex arguments, byte for byte. A tenth of the
    // 100-entry folder is enough here.
    int many = 0;
    acceptance::expectGetReturnsSource(host, source, tree, out, [&](const acceptance::SourceEntry &e) {
        return e.relative.rfind("many/", 0) != 0 || many++ % 10 == 0;
    });

    EXPECT_EQ(disk.checksum(), before) << "browsing or copying out changed the image";
}

// The same through the DLL for an ext4 volume with Debian's defaults: extents (a tree two
// levels deep, an unwritten extent), 64-bit descriptors, a hashed folder of thousands of
// entries and a sparse 5 GiB file copied out whole.
TEST(WineBrowseCopyOutAcceptance, Ext4FindListsTheTreeAndGetReturnsItsBytes) {
    std::string why;
    std::optional<WindowsBuild> build = findWindowsBuild("i686", &why);
    if (!build)
        GTEST_SKIP() << why;
    if (std::string missing = wineMissing(); !missing.empty())
        GTEST_SKIP() << missing;

    TempDir dir;
    std::string tree = dir.file("tree"), out = dir.file("out");
    std::vector<acceptance::SourceEntry> source;
    DiskImage disk;
    ASSERT_NO_FATAL_FAILURE(acceptance::makeExt4TreeImage(tree, dir.file("disk.img"),
                                                          acceptance::Ext4Volume{"Defaults", "-b 4096", 4096}, 3000,
                                                          source, disk));
    ASSERT_EQ(run("mkdir -p " + quote(out)).exitCode, 0);
    const std::string before = disk.checksum();

    acceptance::Host host;
    std::string image = disk.path();
    host.run = [&](const std::vector<std::string> &words) {
        std::vector<std::string> line = {"--codepage", "1252"};
        line.insert(line.end(), words.begin(), words.end());
        HostRun r = runWineHost(*build, {{0, image}}, hexArguments(line), "LC_ALL=de_DE.UTF-8");
        return acceptance::HostOutcome{r.exitCode, r.out, r.err};
    };
    host.localPath = windowsPath;

    acceptance::expectFindMatchesSource(host, source);
    int many = 0, large = 0;
    acceptance::expectGetReturnsSource(host, source, tree, out, [&](const acceptance::SourceEntry &e) {
        if (e.relative.rfind("many/", 0) == 0)
            return many++ % 10 == 0;
        return e.relative.rfind("large/", 0) != 0 || large++ % 100 == 0;
    });

    EXPECT_EQ(disk.checksum(), before) << "browsing or copying out changed the image";
}
