// What a mount trusts and how a change marks the volume: the state flags, a journal that
// still holds transactions and descriptors that put a bitmap or an inode table where no
// writer may touch it make the volume read-only; a change clears the clean bit on disk
// while it runs and sets it back when the volume is done with, unless a write failed.
#include "ext2/Ext2Fixture.h"

#include "ext2/Ext2FileSystem.h"
#include "ext2/InodeStream.h"

#include <gtest/gtest.h>

using namespace ext2test;
using namespace ext2bridge;

namespace {

constexpr std::uint64_t stateAt = 1024 + 58; // s_state in the partition

std::uint16_t stateOnDisk(const DiskImage& image) {
    const std::string bytes = readPartition(image, stateAt, 2);
    return std::uint16_t(std::uint8_t(bytes[0]) | std::uint8_t(bytes[1]) << 8);
}

struct MountCase {
    const char* name;
    const char* mkfsOptions;
    std::vector<std::string> requests; ///< debugfs -w requests
    bool journalStartSet;              ///< the journal superblock's s_start becomes 1
    ReadOnlyReason reason;             ///< none: writable
    bool writable() const { return reason == ReadOnlyReason::none; }
};

void PrintTo(const MountCase& c, std::ostream* os) { *os << c.name; }

using R = ReadOnlyReason;

class VolumeMountState : public ::testing::TestWithParam<MountCase> {};

TEST_P(VolumeMountState, WritableOnlyWhenNothingNeedsACheck) {
    const MountCase& c = GetParam();
    TempDir dir;
    shell(dir, "mkdir tree && echo kept > tree/kept");
    // 16 MiB of 1 KiB blocks: two groups, group 1 with a superblock copy at block 8193.
    DiskImage image = makeDisk(dir, 16 * 1024, c.mkfsOptions, dir.file("tree"));
    if (!c.requests.empty()) {
        ASSERT_EQ(image.debugfsWrite(1, c.requests).exitCode, 0);
    }
    if (c.journalStartSet) {
        const long long journalBlock = debugfsNumber(image, "bmap <8> 0");
        ASSERT_GT(journalBlock, 0);
        patchPartition(image, std::uint64_t(journalBlock) * 1024 + 28, std::string("\0\0\0\1", 4));
    }
    const std::string before = image.checksum();
    {
        auto fs = mounted(image);
        EXPECT_EQ(fs->writable, c.writable());
        EXPECT_EQ(fs->readOnlyReason(), c.reason);
        // Refused: -30, or a resolution error first where the damage hides the root.
        if (c.writable()) {
            EXPECT_EQ(fs->mkdir("/new"), 0);
        } else {
            EXPECT_LT(fs->mkdir("/new"), 0);
        }
    }
    if (!c.writable()) {
        EXPECT_EQ(image.checksum(), before) << "a read-only volume was written";
    } else {
        expectClean(image);
        EXPECT_NE(image.debugfs(1, "stat /new").output.find("Type: directory"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VolumeMountState,
    ::testing::Values(
        MountCase{"clean", "-b 1024 -I 128", {}, false, R::none},
        MountCase{"notClean", "-b 1024 -I 128", {"ssv state 0"}, false, R::notClean},
        MountCase{"errorBit", "-b 1024 -I 128", {"ssv state 3"}, false, R::markedWithErrors},
        MountCase{"errorsRemountReadOnlyButClean", "-b 1024 -I 128", {"ssv errors 2"}, false, R::none},
        MountCase{"journalEmpty", "-b 1024 -I 128 -O has_journal", {}, false, R::none},
        MountCase{"journalHoldsTransactions", "-b 1024 -I 128 -O has_journal", {}, true, R::journalNeedsRecovery},
        MountCase{"journalOnAnotherDevice", "-b 1024 -I 128 -O has_journal", {"ssv journal_inum 0"}, false,
                  R::journalNeedsRecovery},
        MountCase{"blockBitmapOnDescriptorBlock", "-b 1024 -I 128", {"set_bg 0 block_bitmap 2"}, false,
                  R::unsoundLayout},
        MountCase{"blockBitmapOnReservedDescriptorBlock", "-b 1024 -I 128", {"set_bg 0 block_bitmap 5"}, false,
                  R::unsoundLayout},
        MountCase{"inodeBitmapOnSuperblock", "-b 1024 -I 128", {"set_bg 0 inode_bitmap 1"}, false, R::unsoundLayout},
        MountCase{"inodeTableOnBackupSuperblock", "-b 1024 -I 128", {"set_bg 1 inode_table 8193"}, false,
                  R::unsoundLayout},
        MountCase{"bitmapInAnotherGroup", "-b 1024 -I 128", {"set_bg 1 block_bitmap 4000"}, false, R::unsoundLayout},
        MountCase{"bitmapBelowFirstDataBlock", "-b 1024 -I 128", {"set_bg 0 inode_bitmap 0"}, false, R::unsoundLayout},
        MountCase{"twoBitmapsOnOneBlock", "-b 1024 -I 128 -O ^resize_inode", {"set_bg 0 inode_bitmap 3"}, false,
                  R::unsoundLayout},
        MountCase{"inodeTableOverBitmap", "-b 1024 -I 128 -O ^resize_inode", {"set_bg 0 inode_table 4"}, false,
                  R::unsoundLayout},
        MountCase{"noSparseCopiesEverywhere", "-b 1024 -I 128 -O ^sparse_super,^resize_inode", {}, false, R::none},
        MountCase{"blocks4KiB", "-b 4096 -I 128", {}, false, R::none},
        // s_first_ino below ext2's eleven reserved inodes (e2fsck refuses the volume), or past
        // the inodes the volume has.
        MountCase{"firstInodeBelowEleven", "-b 1024 -I 128", {"ssv first_ino 5"}, false, R::damageFound},
        MountCase{"firstInodePastTheInodes", "-b 1024 -I 128", {"ssv first_ino 100000"}, false, R::damageFound}),
    [](const ::testing::TestParamInfo<MountCase>& param) { return std::string(param.param.name); });

// The clean bit is off on disk while a change runs and back when the volume goes; damage
// met on the way leaves the error bit, a failed write leaves the volume marked unclean.
TEST(VolumeChange, ClearsTheCleanBitWhileItRuns) {
    TempDir dir;
    DiskImage image = makeDisk(dir, 4096, "-b 1024 -I 128");
    ASSERT_EQ(stateOnDisk(image), 1);
    {
        auto fs = mounted(image);
        StatInfo info;
        ASSERT_EQ(fs->lstat("/", info), 0);
        EXPECT_EQ(stateOnDisk(image), 1) << "reading changed the state";
        ASSERT_EQ(fs->mkdir("/d"), 0);
        EXPECT_EQ(stateOnDisk(image), 0);
    }
    EXPECT_EQ(stateOnDisk(image), 1);
    expectClean(image);

    {
        auto fs = mounted(image);
        ASSERT_EQ(fs->mkdir("/e"), 0);
        fs->noteDamage();
        EXPECT_EQ(stateOnDisk(image), 2);
        EXPECT_TRUE(fs->writable) << "s_errors 1 goes on";
    }
    EXPECT_EQ(stateOnDisk(image), 3);
    EXPECT_FALSE(mounted(image)->writable);

    patchPartition(image, stateAt, le(1, 2));
    {
        FileBlockDevice* device = nullptr;
        auto fs = mounted(image, &device);
        ASSERT_EQ(fs->mkdir("/f"), 0);
        device->failWriteAt = device->writes;
        EXPECT_LT(fs->mkdir("/g"), 0);
    }
    EXPECT_EQ(stateOnDisk(image), 0) << "a change that failed part-way must leave the volume to be checked";
}

// With s_errors = remount read-only, damage stops the rest of the call.
TEST(VolumeChange, DamageWithErrorsRemountReadOnlyStopsWriting) {
    TempDir dir;
    DiskImage image = makeDisk(dir, 4096, "-b 1024 -I 128");
    patchPartition(image, 1024 + 60, le(2, 2));
    {
        auto fs = mounted(image);
        ASSERT_EQ(fs->mkdir("/d"), 0);
        fs->noteDamage();
        EXPECT_FALSE(fs->writable);
        EXPECT_EQ(fs->readOnlyReason(), ReadOnlyReason::damageFound);
        EXPECT_EQ(fs->mkdir("/e"), -30);
    }
    EXPECT_EQ(stateOnDisk(image), 2);
    EXPECT_EQ(image.debugfs(1, "stat /e").output.find("Inode:"), std::string::npos);
}

} // namespace
