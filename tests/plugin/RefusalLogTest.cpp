// Every refusal the user can act on says why, in one line of the host's log: a volume that
// is not clean or marked with errors (check it with e2fsck), a journal that needs
// recovery, a feature this version cannot change (named), a drive that is write-protected
// or opened read-only, access denied. One line per volume and reason in a host operation:
// a call outside brackets is an operation of its own, and the calls between FsStatusInfo's
// start and end are one.
#include "plugin/FsHostRunner.h"
#include "plugin/HostApi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace plugintest;

namespace {

struct RefusalCase {
    const char* name;
    const char* fsType;                 ///< mke2fs -t
    std::vector<std::string> debugfs;   ///< debugfs -w requests that make the volume so
    std::vector<std::string> options;   ///< fshost options before batch
    const char* line;                   ///< the log line every refused call writes
    const char* mountNotice = nullptr;  ///< a line the mount logs once before them, if any
};

class RefusalLog : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalLog, EveryRefusedCallSaysWhyOnce) {
    const RefusalCase& c = GetParam();
    TempDir dir;
    std::string tree = dir.file("tree");
    run("mkdir -p " + quote(tree));
    writeFile(tree + "/kept", "kept bytes");
    PartitionSpec slot;
    slot.sizeKiB = 8192;
    slot.fsType = c.fsType;
    slot.mkfsOptions = "-b 1024";
    slot.populateFrom = tree;
    DiskImage disk = DiskImage::create(dir.file("disk.img"), {slot});
    if (!c.debugfs.empty()) {
        CommandResult w = disk.debugfsWrite(1, c.debugfs);
        ASSERT_EQ(w.exitCode, 0) << w.output;
    }
    writeFile(dir.file("local"), std::string(100, 'l')); // too long to be offered as a link
    const std::string before = disk.checksum();

    // Three calls, each touching the volume more than once on its way to the refusal.
    std::string command = quote(EXT2B_FSHOST) + " --module " + quote(EXT2B_MODULE) + " --drive " +
                          quote("0=" + disk.path());
    for (const std::string& option : c.options)
        command += " " + quote(option);
    writeFile(dir.file("script"), "put " + quote(dir.file("local")) + " /hda1/new\n"
                                  "put " + quote(dir.file("local")) + " /hda1/kept --overwrite\n"
                                  "mkdir /hda1/folder\n");
    CommandResult r =
        run("( " + command + " batch <" + quote(dir.file("script")) + " 2>" + quote(dir.file("err")) + " )");
    const std::string err = readFile(dir.file("err"));
    EXPECT_EQ(r.output, "exit 4\nexit 4\nexit 1\n") << err;
    const std::string expected = std::string("log 6 ") + c.line;
    std::vector<std::string> lines(3, expected);
    if (c.mountNotice)
        lines.insert(lines.begin(), std::string("log 6 ") + c.mountNotice);
    EXPECT_EQ(linesStartingWith(err, "log "), lines) << err;
    EXPECT_EQ(disk.checksum(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, RefusalLog,
    ::testing::Values(
        RefusalCase{"NotClean", "ext2", {"ssv state 0"}, {},
                    "\\hda1 is read-only: the volume is not clean (it was not unmounted cleanly, or a change was cut "
                    "short); check it with e2fsck."},
        RefusalCase{"MarkedWithErrors", "ext2", {"ssv state 3"}, {},
                    "\\hda1 is read-only: the volume is marked as having errors; check it with e2fsck."},
        RefusalCase{"NotCleanAndWithErrors", "ext2", {"ssv state 2"}, {},
                    "\\hda1 is read-only: the volume is marked as having errors; check it with e2fsck."},
        RefusalCase{"JournalNeedsRecovery", "ext3", {"feature needs_recovery"}, {},
                    "\\hda1 is read-only: its journal needs recovery (mount it once in Linux); check it with e2fsck.",
                    "\\hda1: volume needs journal recovery; shown as replayed"},
        RefusalCase{"FeatureItCannotChange", "ext2", {"feature verity"}, {},
                    "\\hda1 is read-only: this version cannot change a volume with the feature verity."},
        RefusalCase{"IncompatibleFeatureItCannotChange", "ext2", {"feature casefold"}, {},
                    "\\hda1 is read-only: this version cannot change a volume with the feature casefold."},
        RefusalCase{"SeveralFeaturesItCannotChange", "ext2", {"feature huge_file", "feature extent", "feature verity"},
                    {},
                    "\\hda1 is read-only: this version cannot change a volume with the features extent, huge_file, "
                    "verity."},
        RefusalCase{"WriteProtectedDrive", "ext2", {}, {"--drive-access", "0=write-protected"},
                    "\\hda1 is read-only: its drive is write-protected."},
        RefusalCase{"DriveOpenedReadOnly", "ext2", {}, {"--drive-access", "0=read-only"},
                    "\\hda1 is read-only: its drive was opened read-only, as writing to it was denied (run the file "
                    "manager as administrator to change it)."},
        RefusalCase{"AccessDenied", "ext2", {}, {"--drive-access", "0=denied"},
                    "\\hda1: access to its drive was denied (run the file manager as administrator)."}),
    [](const ::testing::TestParamInfo<RefusalCase>& p) { return std::string(p.param.name); });

// --- one line per operation, in process ----------------------------------------------

std::vector<std::string> logged;

void HOST_CALL keepLine(int, int type, char* text) {
    logged.push_back(std::to_string(type) + " " + (text ? text : ""));
}
int HOST_CALL noProgress(int, char*, char*, int) { return 0; }
int HOST_CALL answerNo(int, int, char*, char*, char*, int) { return 0; }

TEST(RefusalLogOperation, AnOperationsCallsSayWhyOnceAndCallsOutsideOneSayItEach) {
    TempDir dir;
    PartitionSpec slot;
    slot.sizeKiB = 4096;
    slot.mkfsOptions = "-b 1024";
    DiskImage disk = DiskImage::create(dir.file("disk.img"), {slot});
    writeFile(dir.file("local"), "local bytes");
    DriveMapping mapping(0, disk.path());
    ASSERT_TRUE(platform::setDriveAccess(0, platform::DriveAccess::writeProtected));
    logged.clear();
    FsInit(9, &noProgress, &keepLine, &answerNo);
    const std::string line = "6 \\hda1 is read-only: its drive is write-protected.";
    auto text = [](std::string s) { return std::vector<char>(s.begin(), s.end() + 1); };
    auto local = text(dir.file("local"));

    // A copy of a hundred files onto the volume is one operation: one line.
    auto folder = text("\\hda1\\");
    FsStatusInfo(folder.data(), 0, 0);
    for (int i = 0; i < 100; ++i) {
        auto target = text("\\hda1\\f" + std::to_string(i));
        EXPECT_EQ(FsPutFile(local.data(), target.data(), 0), ext2bridge::host::fileWriteError);
    }
    auto made = text("\\hda1\\folder");
    EXPECT_EQ(FsMkDir(made.data()), 0);
    FsStatusInfo(folder.data(), 1, 0);
    EXPECT_EQ(logged, std::vector<std::string>{line});

    // Outside brackets every call is an operation of its own.
    EXPECT_EQ(FsMkDir(made.data()), 0);
    EXPECT_EQ(FsMkDir(made.data()), 0);
    EXPECT_EQ(logged, std::vector<std::string>(3, line));
    // The next operation says it again.
    FsStatusInfo(folder.data(), 0, 0);
    EXPECT_EQ(FsMkDir(made.data()), 0);
    FsStatusInfo(folder.data(), 1, 0);
    EXPECT_EQ(logged, std::vector<std::string>(4, line));
    FsInit(9, &noProgress, nullptr, &answerNo);
    platform::setDriveAccess(0, platform::DriveAccess::normal);
    EXPECT_EQ(disk.debugfs(1, "ls /").output.find("folder"), std::string::npos);
}

} // namespace
