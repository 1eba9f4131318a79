// The change lock of a drive across processes: two hosts changing one partition at once
// take turns and leave it whole; a change waits for another process's hold a bounded
// time, then is refused with the call's failure and a log line saying why; reads never
// wait; one process holds a drive once however many holders it has, and a process that
// dies holding it leaves the drive free.
#include "disk/DriveLock.h"
#include "plugin/FsHostRunner.h"
#include "support/TwoWriters.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

using namespace plugintest;

namespace {

class DriveLockAcrossProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tree = dir.file("tree");
        run("mkdir -p " + quote(tree));
        writeFile(tree + "/kept", "kept bytes");
        PartitionSpec slot;
        slot.sizeKiB = 8192;
        slot.mkfsOptions = "-b 1024";
        slot.populateFrom = tree;
        disk = DiskImage::create(dir.file("disk.img"), {slot});
    }

    /// Another process's hold of the drive's lock, as the stand-in takes it: flock on the image.
    struct HeldElsewhere {
        explicit HeldElsewhere(const std::string& image) : fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC)) {
            EXPECT_GE(fd, 0);
            EXPECT_EQ(::flock(fd, LOCK_EX), 0);
        }
        ~HeldElsewhere() { ::close(fd); }
        int fd;
    };

    /// Whether another process could take the drive's lock now.
    bool freeForOthers() { return run("flock -n " + quote(disk.path()) + " true").exitCode == 0; }

    TempDir dir;
    DiskImage disk;
};

TEST_F(DriveLockAcrossProcesses, TwoHostsChangingOnePartitionLeaveItWhole) {
    constexpr int rounds = 30;
    const std::string contentA = std::string(5000, 'A') + "end of A", contentB = std::string(3000, 'B') + "end of B";
    writeFile(dir.file("a.txt"), contentA);
    writeFile(dir.file("b.txt"), contentB);
    const WriterRounds a = writerRounds("a", dir.file("a.txt"), rounds);
    const WriterRounds b = writerRounds("b", dir.file("b.txt"), rounds);
    const std::string host = quote(EXT2B_FSHOST) + " --module " + quote(EXT2B_MODULE) + " --drive " +
                             quote("0=" + disk.path()) + " batch";
    auto [outA, outB] = runSideBySide(host, host, a, b, dir);
    expectWriterOutcome(disk, a, outA.out, outA.err, contentA);
    expectWriterOutcome(disk, b, outB.out, outB.err, contentB);
    EXPECT_NE(disk.debugfs(1, "cat /kept").output.find("kept bytes"), std::string::npos);
    CommandResult fsck = disk.fsck(1);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    EXPECT_TRUE(freeForOthers());
}

TEST_F(DriveLockAcrossProcesses, AChangeWaitsBoundedThenFailsAndSaysWhyWhileReadsGoOn) {
    writeFile(dir.file("new.txt"), "new bytes");
    {
        HeldElsewhere other(disk.path());
        HostResult put = runHost(disk.path(), {"put", dir.file("new.txt"), "\\hda1\\new"});
        EXPECT_EQ(put.exitCode, 4) << put.err;
        std::vector<std::string> log = linesStartingWith(put.err, "log ");
        ASSERT_EQ(log.size(), 1u) << put.err;
        EXPECT_EQ(log[0], "log 6 \\hda1 was not changed: another process is changing the drive (try again when it "
                          "is done).");
        // Reads take no lock: listing and copying out go on.
        HostResult list = runHost(disk.path(), {"ls", "\\hda1"});
        EXPECT_EQ(list.exitCode, 0) << list.err;
        EXPECT_NE(list.out.find("kept"), std::string::npos) << list.out;
        EXPECT_EQ(runHost(disk.path(), {"get", "\\hda1\\kept", dir.file("kept.out")}).exitCode, 0);
        EXPECT_EQ(readFile(dir.file("kept.out")), "kept bytes");
    }
    EXPECT_EQ(disk.debugfs(1, "stat /new").output.find("Type: regular"), std::string::npos);
    // Once the other process is done, the same change goes through.
    HostResult put = runHost(disk.path(), {"put", dir.file("new.txt"), "\\hda1\\new"});
    EXPECT_EQ(put.exitCode, 0) << put.err;
    EXPECT_TRUE(linesStartingWith(put.err, "log ").empty()) << put.err;
    EXPECT_NE(disk.debugfs(1, "cat /new").output.find("new bytes"), std::string::npos);
    CommandResult fsck = disk.fsck(1);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
}

TEST_F(DriveLockAcrossProcesses, OneProcessHoldsADriveOnceWhateverItsHolders) {
    DriveMapping mapping(0, disk.path());
    ext2bridge::DriveLock first(0);
    ASSERT_TRUE(first.held());
    // A second holder in the same process does not wait for the first.
    ext2bridge::DriveLock second(0, 0);
    ASSERT_TRUE(second.held());
    EXPECT_FALSE(freeForOthers());
    first.release();
    EXPECT_FALSE(first.held());
    EXPECT_FALSE(freeForOthers()) << "the second holder still holds it";
    ext2bridge::DriveLock moved(std::move(second));
    EXPECT_FALSE(second.held());
    EXPECT_TRUE(ext2bridge::DriveLock::heldByThisProcess(0));
    moved = ext2bridge::DriveLock();
    EXPECT_FALSE(ext2bridge::DriveLock::heldByThisProcess(0));
    EXPECT_TRUE(freeForOthers());

    // Held by another process: the wait runs out and says so.
    {
        HeldElsewhere other(disk.path());
        ext2bridge::DriveLock refused(0, 50);
        EXPECT_FALSE(refused.held());
        EXPECT_EQ(refused.failure(), platform::errorLockViolation);
    }
    // A drive without a disk, or out of range, has no lock to take.
    EXPECT_EQ(ext2bridge::DriveLock(3, 0).failure(), platform::errorFileNotFound);
    EXPECT_EQ(ext2bridge::DriveLock(26, 0).failure(), platform::errorInvalidParameter);
}

TEST_F(DriveLockAcrossProcesses, AHolderThatIsKilledLeavesTheDriveFree) {
    DriveMapping mapping(0, disk.path());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ext2bridge::DriveLock held(0);
        const char mark = held.held() ? 'y' : 'n';
        (void)!::write(ready[1], &mark, 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char mark = 0;
    ASSERT_EQ(::read(ready[0], &mark, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(mark, 'y');
    EXPECT_FALSE(ext2bridge::DriveLock(0, 50).held());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(ext2bridge::DriveLock(0, 0).held());
}

} // namespace
