// The engine on ext4 volumes made by mke2fs -t ext4 and changed with debugfs: an inline
// folder whose records go on in its system.data attribute, every change refused as on a
// read-only volume with nothing written, i_blocks counted in file-system blocks under the
// huge-file flag, and encrypted files and links listed but never read.
#include "ext2/Ext2Fixture.h"

#include "ext2/Ext2FileSystem.h"
#include "ext2/InodeStream.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace ext2test;
using namespace ext2bridge;

namespace {

/// The entries an iterator delivers, name -> inode number.
std::map<std::string, std::uint32_t> listing(Ext2FileSystem& fs, const char* path) {
    std::map<std::string, std::uint32_t> names;
    auto it = fs.openDir(path);
    EXPECT_EQ(it->error(), 0) << path;
    DirEntryInfo e;
    std::int32_t rc;
    while ((rc = it->next(e)) > 0)
        names[e.name] = e.inodeNumber;
    EXPECT_EQ(rc, 0) << path;
    it->close();
    return names;
}

// An inline folder keeps the parent's number in its first 4 bytes, records in the rest of
// i_block, and further records in system.data (Linux puts them there; e2fsprogs does not,
// so the attribute is set here with debugfs).
TEST(Ext4Read, InlineFolderListsAndResolvesBothRecordChainsAndItsParent) {
    TempDir dir;
    shell(dir, "mkdir -p tree/dd && echo a > tree/dd/one && echo b > tree/other");
    DiskImage image = makeDisk(dir, 8192, "-b 1024 -I 256 -O inline_data,^has_journal", dir.file("tree"), "ext4");
    std::int32_t other = 0, folder = 0;
    {
        auto probe = mounted(image);
        other = probe->resolvePath("/other", false);
        folder = probe->resolvePath("/dd", false);
    }
    ASSERT_GT(other, 0);
    ASSERT_NE(image.debugfs(1, "stat /dd").output.find("Size of inline data: 60"), std::string::npos);
    // One 40-byte record naming /other, as the value of system.data.
    std::string record = le(std::uint64_t(other), 4) + le(40, 2) + std::string(1, char(12)) + std::string(1, char(1)) +
                         "spilled-name";
    record.resize(40, '\0');
    writeFile(dir.file("value"), record);
    CommandResult r = image.debugfsWrite(1, {"ea_set -f " + dir.file("value") + " /dd system.data", "sif /dd size 100",
                                             "sif /other links_count 2"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    expectClean(image);

    auto fs = mounted(image);
    EXPECT_FALSE(fs->writable);
    const std::int32_t one = fs->resolvePath("/dd/one", false);
    EXPECT_GT(one, 0);
    EXPECT_EQ(listing(*fs, "/dd"), (std::map<std::string, std::uint32_t>{{".", std::uint32_t(folder)},
                                                                           {"..", rootInode},
                                                                           {"one", std::uint32_t(one)},
                                                                           {"spilled-name", std::uint32_t(other)}}));
    EXPECT_EQ(fs->resolvePath("/dd/spilled-name", false), other);
    EXPECT_EQ(fs->resolvePath("/dd/..", false), std::int32_t(rootInode));
    EXPECT_EQ(fs->resolvePath("/dd/./one", false), one);
    EXPECT_EQ(fs->resolvePath("/dd/missing", false), -2);
    StatInfo info;
    ASSERT_EQ(fs->lstat("/dd", info), 0);
    EXPECT_EQ(info.size, 100u);
}

// Every change to an ext4 volume fails with the read-only error, and the device sees no
// write at all.
TEST(Ext4Read, EveryChangeFailsReadOnlyAndNothingIsWritten) {
    TempDir dir;
    shell(dir, "mkdir -p tree/d tree/empty && echo x > tree/d/f && ln -s d/f tree/l");
    DiskImage image = makeDisk(dir, 16384, "-b 4096", dir.file("tree"), "ext4");
    const std::string before = image.checksum();
    FileBlockDevice* device = nullptr;
    auto fs = mounted(image, &device);
    ASSERT_FALSE(fs->writable);
    EXPECT_EQ(fs->mkdir("/new"), -30);
    EXPECT_EQ(fs->rmdir("/empty"), -30);
    EXPECT_EQ(fs->unlink("/d/f"), -30);
    EXPECT_EQ(fs->rename("/d/f", "/g"), -30);
    EXPECT_EQ(fs->link("/d/f", "/h"), -30);
    EXPECT_EQ(fs->symlink("d/f", "/s"), -30);
    EXPECT_EQ(fs->chmod("/d/f", 0600), -30);
    EXPECT_EQ(fs->chown("/d/f", 1, 1), -30);
    EXPECT_EQ(fs->setAttributes("/d/f", Timestamp{1234567890, 0}, -1, -1, -1), -30);
    EXPECT_EQ(fs->open("/d/f", FileSystem::openWrite)->error(), 30);
    EXPECT_EQ(fs->open("/new", FileSystem::openWrite | FileSystem::openCreate)->error(), 30);
    {
        const std::int32_t number = fs->resolvePath("/d/f", false);
        ASSERT_GT(number, 0);
        InodeStream stream(*fs, std::uint32_t(number), true); // even a stream made writable
        EXPECT_EQ(stream.write("y", 1), -30);
        EXPECT_EQ(stream.truncate(), -30);
    }
    EXPECT_EQ(fs->flush(), 0);
    EXPECT_EQ(device->writes, 0);
    fs.reset();
    EXPECT_EQ(image.checksum(), before);
}

// huge_file: i_blocks has a high half, and under the inode's huge-file flag it counts
// file-system blocks instead of 512-byte sectors.
TEST(Ext4Read, HugeFileFlagCountsFileSystemBlocks) {
    TempDir dir;
    shell(dir, "mkdir tree && head -c 20000 /dev/urandom > tree/f");
    DiskImage image = makeDisk(dir, 16384, "-b 4096", dir.file("tree"), "ext4");
    auto probe = mounted(image);
    StatInfo plain;
    ASSERT_EQ(probe->lstat("/f", plain), 0);
    EXPECT_EQ(plain.blockCount, 40u); // five 4 KiB blocks in sectors
    probe.reset();
    ASSERT_EQ(image.debugfsWrite(1, {"sif /f flags 0xC0000", "sif /f blocks 5"}).exitCode, 0);
    auto fs = mounted(image);
    StatInfo huge;
    ASSERT_EQ(fs->lstat("/f", huge), 0);
    EXPECT_EQ(huge.blockCount, 40u);
    EXPECT_EQ(huge.size, 20000u);
}

// encrypt: the volume mounts; an encrypted file or link is listed under its stored name and
// its copy out fails with the read error (its blocks and text are ciphertext).
TEST(Ext4Read, EncryptedEntriesAreListedAndRefuseCopyOut) {
    TempDir dir;
    shell(dir, "mkdir -p tree && echo secret > tree/f && echo plain > tree/p && "
               "ln -s a-target-longer-than-sixty-bytes-so-it-lives-in-a-block-of-its-own tree/l");
    DiskImage image = makeDisk(dir, 16384, "-b 4096 -O encrypt", dir.file("tree"), "ext4");
    ASSERT_EQ(image.debugfsWrite(1, {"sif /f flags 0x80800", "sif /l flags 0x80800"}).exitCode, 0);
    auto fs = mounted(image);
    EXPECT_FALSE(fs->writable);
    const auto names = listing(*fs, "/");
    EXPECT_EQ(names.count("f"), 1u);
    EXPECT_EQ(names.count("l"), 1u);
    EXPECT_EQ(fs->open("/f", 0)->error(), 5);
    EXPECT_EQ(fs->open("/p", 0)->error(), 0);
    char target[128] = {};
    EXPECT_EQ(fs->readlink("/l", target, sizeof target), -5);
    EXPECT_EQ(fs->resolvePath("/l", true), -5);
}

} // namespace
