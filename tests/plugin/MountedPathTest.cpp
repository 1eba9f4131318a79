// MountedPath operations on a real partition: what each reports for each kind of entry,
// the emptiness check of removeEntry, and link targets that never arrive cut.
#include "plugin/FsHostRunner.h"
#include "plugin/MountedPath.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace plugintest;
using ext2bridge::MountedPath;

// Runs MountedPath operations in process against a small ext2 partition and then checks the result
// from outside with e2fsck and debugfs. SetUp builds a folder tree, has the image populated from
// it, adds a device node and maps the image as drive 0, so a test reaches its entries under \hda1.
// Each test gets its own image, so removals and renames in one cannot disturb another. A test that
// writes calls expectClean before it looks at the image with debugfs, since that call ends the
// mapping.
class MountedPathOps : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tree = dir.file("tree");
        run("mkdir -p " + quote(tree + "/empty") + " " + quote(tree + "/full"));
        writeFile(tree + "/full/one", "1");
        writeFile(tree + "/file", "content");
        // The two long targets sit on either side of the limit of readLinkTarget: 518 characters
        // still fit, 519 do not. They also cover both ways ext2 stores a target, since one of less
        // than 60 bytes, like that of "short", lies in the inode and a longer one in a data block.
        run("ln -s " + std::string(518, 'a') + " " + quote(tree + "/fits"));
        run("ln -s " + std::string(519, 'b') + " " + quote(tree + "/toolong"));
        run("ln -s file " + quote(tree + "/short"));
        PartitionSpec slot;
        slot.sizeKiB = 4096;
        slot.mkfsOptions = "-b 1024";
        slot.populateFrom = tree;
        disk = DiskImage::create(dir.file("disk.img"), {slot});
        // Making a device node in the host tree would need root rights, so debugfs writes it
        // straight into the finished image.
        CommandResult r = disk.debugfsWrite(1, {"mknod cdev c 1 3"});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        mapping = std::make_unique<DriveMapping>(0, disk.path());
    }

    void expectClean() {
        // The mapping ends before e2fsck reads the image, so no test may use the drive after this
        // call.
        mapping.reset();
        CommandResult r = disk.fsck(1);
        EXPECT_EQ(r.exitCode, 0) << r.output;
    }

    // Members are destroyed in reverse order, so the mapping goes before the image object and the
    // directory that holds the image file goes last.
    TempDir dir;
    DiskImage disk;
    std::unique_ptr<DriveMapping> mapping;
};

TEST_F(MountedPathOps, RemoveEntryRemovesOnlyWhatItMay) {
    // The order matters: "file" is removed before "short", so the link dangles by then and its 0
    // shows that the link itself is removed, without a look at its target.
    struct {
        const char* path;
        int result;
    } cases[] = {
        {"\\hda1\\full", -41}, {"\\hda1\\cdev", -1}, {"\\hda1\\missing", -1}, {"\\hda2\\file", -1},
        {"\\hda1\\empty", 0},  {"\\hda1\\file", 0},  {"\\hda1\\short", 0},
    };
    for (const auto& c : cases) {
        MountedPath entry(c.path);
        EXPECT_EQ(entry.removeEntry(), c.result) << c.path;
    }
    expectClean();
    std::string listing = disk.debugfs(1, "ls -l /").output;
    for (const char* kept : {"full", "cdev"})
        EXPECT_NE(listing.find(kept), std::string::npos) << kept;
    // The leading blank ties the match to the start of a name in the listing.
    for (const char* gone : {" empty", " file", " short"})
        EXPECT_EQ(listing.find(gone), std::string::npos) << gone << "\n" << listing;
    EXPECT_NE(disk.debugfs(1, "cat /full/one").output.find("1"), std::string::npos);
}

TEST_F(MountedPathOps, OpenForReadTellsTheKindOfEntry) {
    // A missing entry gives 2 here, while removeEntry gives -1 for it. Only drive 0 is mapped, so
    // \hdb1 stands for a drive that is not there.
    struct {
        const char* path;
        int result;
    } cases[] = {
        {"\\hda1\\file", 0}, {"\\hda1\\short", -31}, {"\\hda1\\empty", -1},
        {"\\hda1\\cdev", -1}, {"\\hda1\\missing", 2}, {"\\hdb1\\file", -1},
    };
    for (const auto& c : cases) {
        MountedPath entry(c.path);
        std::uint64_t size = 0;
        EXPECT_EQ(entry.openForRead(&size), c.result) << c.path;
        if (c.result == 0) {
            EXPECT_EQ(size, 7u);
            char buffer[16] = {};
            std::int32_t count = -1;
            // The buffer is larger than the file, so one read delivers all 7 bytes, and the count,
            // not the return value, tells how many they are.
            EXPECT_EQ(entry.readChunk(buffer, sizeof buffer, &count), 1);
            EXPECT_EQ(std::string(buffer, std::size_t(count)), "content");
        }
        // Closing must do no harm when repeated, nor after an open that failed.
        entry.closeStream();
        entry.closeStream();
    }
}

TEST_F(MountedPathOps, LinkTargetsArriveWholeOrNotAtAll) {
    char buffer[ext2bridge::textFieldSize];
    MountedPath fits("\\hda1\\fits");
    ASSERT_EQ(fits.readLinkTarget(buffer), 1);
    EXPECT_EQ(std::string(buffer), std::string(518, 'a'));
    MountedPath tooLong("\\hda1\\toolong");
    EXPECT_EQ(tooLong.readLinkTarget(buffer), 0);
    std::string whole;
    // The refusal above is a matter of the fixed buffer only: the same object still delivers all
    // 519 characters into a string.
    ASSERT_EQ(tooLong.readLinkText(whole), 1);
    EXPECT_EQ(whole, std::string(519, 'b'));
    MountedPath plain("\\hda1\\file");
    EXPECT_EQ(plain.readLinkTarget(buffer), 0);
    EXPECT_EQ(plain.readLinkText(whole), 0);
}

TEST_F(MountedPathOps, CreateRenameAndAttributes) {
    {
        // The inner scopes destroy the MountedPath objects before expectClean ends the mapping
        // beneath them.
        MountedPath existing("\\hda1\\file");
        EXPECT_EQ(existing.createForWrite(), 17);
        // A new name that does not fit the field is refused before anything changes.
        EXPECT_LT(existing.renameTo(("\\" + std::string(520, 'r')).c_str()), 0);
        platform::FileTime time{};
        std::uint16_t mode = 0;
        std::uint16_t uid = 1;
        std::uint16_t gid = 1;
        ASSERT_EQ(existing.queryAttributes(&time, &mode, &uid, &gid), 1);
        // The top four bits of the mode hold the file type, and 0x8000 is a regular file.
        EXPECT_EQ(mode & 0xF000, 0x8000);
        // A FILETIME of 0 leaves the times; mode 0600, owner 12, group 34 are set.
        EXPECT_EQ(existing.applyAttributes(platform::FileTime{0, 0}, 0600, 12, 34), 1);
        // The new name is given without the partition: "\renamed" becomes /renamed on the
        // partition the object already belongs to.
        EXPECT_EQ(existing.renameTo("\\renamed"), 0);
    }
    {
        MountedPath link("\\hda1\\short");
        std::uint16_t mode = 0;
        // Null is accepted for each value the caller does not want. The expected 0xA1FF is the
        // link type 0xA000 plus the permissions 0777, which are 0x1FF.
        ASSERT_EQ(link.queryAttributes(nullptr, &mode, nullptr, nullptr), 1);
        EXPECT_EQ(mode, 0xA1FF); // the link itself, not its target
        MountedPath fresh("\\hda1\\empty\\new");
        ASSERT_EQ(fresh.createForWrite(), 0);
        std::int32_t count = 0;
        EXPECT_EQ(fresh.writeChunk("abc", 3, &count), 1);
        EXPECT_EQ(count, 3);
        EXPECT_EQ(fresh.closeStream(), 0);
    }
    expectClean();
    std::string stat = disk.debugfs(1, "stat /renamed").output;
    // debugfs pads the numbers to a fixed width, so the blanks in these strings are part of the
    // match.
    EXPECT_NE(stat.find("User:    12"), std::string::npos) << stat;
    EXPECT_NE(stat.find("Group:    34"), std::string::npos) << stat;
    EXPECT_NE(stat.find("Mode:  0600"), std::string::npos) << stat;
    EXPECT_NE(disk.debugfs(1, "cat /empty/new").output.find("abc"), std::string::npos);
}
