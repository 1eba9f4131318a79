// What every exported function does at its boundary, in process: one call at a time
// (two threads changing one partition leave it e2fsck-clean), a failed flush of a written
// drive fails the call, an exception (out of memory below) never reaches the host, and a
// properties dialog that cannot be created is reported to the host.
#include "plugin/FsHostRunner.h"
#include "plugin/HostApi.h"
#include "platform/posix/DialogStandIn.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace plugintest;

namespace {

class CallBoundary : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tree = dir.file("tree");
        run("mkdir -p " + quote(tree + "/sub"));
        writeFile(tree + "/file", "content");
        PartitionSpec slot;
        slot.sizeKiB = 8192;
        slot.mkfsOptions = "-b 1024";
        slot.populateFrom = tree;
        disk = DiskImage::create(dir.file("disk.img"), {slot});
        writeFile(dir.file("local"), std::string(3000, 'l'));
    }

    static std::vector<char> text(const std::string& s) { return std::vector<char>(s.begin(), s.end() + 1); }

    TempDir dir;
    DiskImage disk;
};

TEST_F(CallBoundary, TwoThreadsChangingOnePartitionTakeTurns) {
    DriveMapping a(0, disk.path());
    constexpr int rounds = 25;
    auto worker = [&](int id, std::vector<int>* results) {
        std::string local = dir.file("local");
        for (int i = 0; i < rounds; ++i) {
            auto folder = text("\\hda1\\d" + std::to_string(id) + "_" + std::to_string(i));
            auto file = text("\\hda1\\sub\\f" + std::to_string(id) + "_" + std::to_string(i));
            results->push_back(FsMkDir(folder.data()));
            results->push_back(FsPutFile(local.data(), file.data(), 0) == 0 ? 1 : 0);
        }
    };
    std::vector<int> first, second;
    std::thread one(worker, 1, &first), two(worker, 2, &second);
    one.join();
    two.join();
    EXPECT_EQ(first, std::vector<int>(2 * rounds, 1));
    EXPECT_EQ(second, std::vector<int>(2 * rounds, 1));
    CommandResult fsck = disk.fsck(1);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    std::string listing = disk.debugfs(1, "ls /sub").output;
    for (int id : {1, 2})
        for (int i = 0; i < rounds; ++i)
            EXPECT_NE(listing.find("f" + std::to_string(id) + "_" + std::to_string(i) + " "), std::string::npos);
}

TEST_F(CallBoundary, AFailedFlushFailsTheChange) {
    DriveMapping a(0, disk.path());
    std::string local = dir.file("local");
    auto folder = text("\\hda1\\made");
    auto remote = text("\\hda1\\put");
    auto source = text("\\hda1\\file");
    std::string out = dir.file("out");
    // Reads flush nothing; a change flushes the drive it wrote.
    platform::setDriveFaults(platform::FaultKind::nthFlush, 1);
    EXPECT_EQ(FsGetFile(source.data(), out.data(), 0, nullptr), 0);
    EXPECT_EQ(platform::driveAccessCount(3), 0);
    EXPECT_EQ(FsMkDir(folder.data()), 0);
    EXPECT_EQ(platform::driveAccessCount(3), 1);
    platform::setDriveFaults(platform::FaultKind::nthFlush, 1);
    EXPECT_EQ(FsPutFile(local.data(), remote.data(), 0), 4);
    platform::setDriveFaults(platform::FaultKind::nthFlush, 1);
    EXPECT_EQ(FsDeleteFile(remote.data()), 0);
    platform::setDriveFaults(platform::FaultKind::off, 0);
    EXPECT_EQ(FsDeleteFile(folder.data()), 1);
    EXPECT_GE(platform::driveAccessCount(3), 1);
    CommandResult fsck = disk.fsck(1);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
}

// A small file copied in costs its blocks once each: the superblock as the change begins,
// the data, the inode-table and folder blocks, the two bitmaps, the descriptors, and the
// superblock once more at the end with the counts and the clean state together; its time
// rides with its record. The file is written under a temporary name and renamed when
// whole: the folder block and the inode-table block (the folder's times) go once more
// with that rename. Then one flush.
TEST_F(CallBoundary, APutWritesEachBlockOnceAndFlushesOnce) {
    DriveMapping a(0, disk.path());
    std::string local = dir.file("local");
    auto remote = text("\\hda1\\sub\\put");
    platform::setDriveFaults(platform::FaultKind::off, 0);
    EXPECT_EQ(FsPutFile(local.data(), remote.data(), 0), 0);
    EXPECT_LE(platform::driveAccessCount(2), 10);
    EXPECT_EQ(platform::driveAccessCount(3), 1);
    CommandResult fsck = disk.fsck(1);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    EXPECT_NE(disk.debugfs(1, "cat /sub/put").output.find(std::string(3000, 'l')), std::string::npos);
    EXPECT_EQ(disk.superblockState(1), 1);
}

TEST_F(CallBoundary, AnExceptionBelowBecomesTheFailureCode) {
    DriveMapping a(0, disk.path());
    std::string local = dir.file("local");
    std::string out = dir.file("out");
    auto root = text("\\");
    auto folder = text("\\hda1");
    auto file = text("\\hda1\\file");
    auto other = text("\\hda1\\other");
    auto verb = text("chmod 600");
    auto properties = text("properties");
    // Out of memory at the first drive read of each call: the call fails as it would for
    // a read error, and the next call runs (the lock was left).
    struct Case {
        const char* name;
        std::function<long long()> call;
        long long failure;
    };
    ext2bridge::host::FindData data{};
    const Case cases[] = {
        {"FsFindFirst root", [&] { return (long long)(std::intptr_t)FsFindFirst(root.data(), &data); }, -1},
        {"FsFindFirst", [&] { return (long long)(std::intptr_t)FsFindFirst(folder.data(), &data); }, -1},
        {"FsGetFile", [&] { return (long long)FsGetFile(file.data(), out.data(), 0, nullptr); }, 4},
        {"FsPutFile", [&] { return (long long)FsPutFile(local.data(), other.data(), 0); }, 4},
        {"FsRenMovFile", [&] { return (long long)FsRenMovFile(file.data(), other.data(), 1, 0, nullptr); }, 4},
        {"FsMkDir", [&] { return (long long)FsMkDir(other.data()); }, 0},
        {"FsDeleteFile", [&] { return (long long)FsDeleteFile(file.data()); }, 0},
        {"FsExecuteFile", [&] { return (long long)FsExecuteFile(nullptr, file.data(), verb.data()); }, -1},
        {"FsExecuteFile properties",
         [&] { return (long long)FsExecuteFile(nullptr, file.data(), properties.data()); }, -1},
    };
    for (const Case& c : cases) {
        platform::setDriveFaults(platform::FaultKind::throwAtNthRead, 1);
        EXPECT_EQ(c.call(), c.failure) << c.name;
        platform::setDriveFaults(platform::FaultKind::off, 0);
    }
    EXPECT_EQ(FsMkDir(other.data()), 1);
    CommandResult fsck = disk.fsck(1);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    EXPECT_NE(disk.debugfs(1, "cat /file").output.find("content"), std::string::npos);
}

TEST_F(CallBoundary, ADialogThatCannotBeCreatedIsReported) {
    DriveMapping a(0, disk.path());
    auto file = text("\\hda1\\file");
    auto properties = text("properties");
    std::string before = disk.checksum();
    platform::standin::setDialogsUncreatable(true);
    ASSERT_TRUE(platform::standin::setDialogScript("mode=777,ok"));
    EXPECT_EQ(FsExecuteFile(nullptr, file.data(), properties.data()), -1);
    platform::standin::setDialogsUncreatable(false);
    EXPECT_EQ(disk.checksum(), before);
    // The module registers the picker's class itself: a host that registered nothing
    // gets the dialog.
    platform::standin::forgetWindowClasses();
    ASSERT_TRUE(platform::standin::setDialogScript("mode=750,ok"));
    EXPECT_EQ(FsExecuteFile(nullptr, file.data(), properties.data()), 0);
    EXPECT_NE(disk.debugfs(1, "stat /file").output.find("Mode:  0750"), std::string::npos);
}

} // namespace
