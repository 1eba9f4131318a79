// The namespace operations and inode creation on real volumes: modes and link counts of
// what mkdir, symlink and open make; complete release by rmdir and unlink; link; rename
// within and across directories (link counts and ".."); extended-attribute blocks; out
// of space; reserved inodes; and a read-only volume that stays byte-identical.
#include "ext2/EngineHelpers.h"

#include <gtest/gtest.h>

using namespace ext2test;
using namespace ext2bridge;

namespace {

// Resolves the path without following a final symlink, so for a link this reads the link's own
// inode and not its target's. A record that cannot be read gives 0, which matches no count
// expected of a live name, so the caller's check fails instead of dereferencing null.
std::uint32_t links(Ext2FileSystem& fs, const char* path) {
    std::unique_ptr<InodeImage> record = fs.readInode(std::uint32_t(fs.resolvePath(path, false)));
    return record ? record->rec.i_links_count.get() : 0;
}

// Sums the in-memory descriptors over all groups, so a check does not depend on which group a new
// directory was placed in.
std::uint32_t usedDirs(Ext2FileSystem& fs) {
    std::uint32_t total = 0;
    for (const GroupDescriptor& d : fs.groupDescriptors)
        total += d.bg_used_dirs_count.get();
    return total;
}

// Each TEST_P below runs once per volume kind, and the kind's options go straight to makeDisk, so
// expectations must not assume one block size or feature set.
class NamespaceOnVolume : public ::testing::TestWithParam<VolumeKind> {};

// Checks the same objects twice: through the mounted engine, then through debugfs after the
// unmount, so a value that is right only in memory is caught.
TEST_P(NamespaceOnVolume, CreatedModesAndCounts) {
    TempDir dir;
    DiskImage image = makeDisk(dir, 8192, GetParam().options);
    auto fs = mounted(image);
    // Baselines are taken from the fresh volume because mke2fs has already made lost+found, which
    // counts as a directory and as a link to the root.
    const std::uint32_t rootLinks = links(*fs, "/");
    const std::uint32_t dirs = usedDirs(*fs);
    ASSERT_EQ(fs->mkdir("/d"), 0);
    EXPECT_EQ(fs->mkdir("/d"), -err::exists);
    ASSERT_EQ(fs->mkdir("/d/sub/"), 0); // a trailing slash names the same directory
    ASSERT_EQ(engineWrite(*fs, "/d/file", "contents"), 0);
    // An inode has 60 bytes of block pointers. A 59-character target fits there with its
    // terminator, while 60 characters ("/" and 59 letters) need a data block, so the pair sits on
    // either side of the boundary.
    const std::string target59(59, 't'), target60 = "/" + std::string(59, 'u');
    ASSERT_EQ(fs->symlink(target59.c_str(), "/fast"), 0);
    ASSERT_EQ(fs->symlink(target60.c_str(), "/slow"), 0);
    EXPECT_EQ(fs->symlink("x", "/fast"), -err::exists);
    // Only a subdirectory adds a link to its parent, through its ".." entry. The root gains 1 from
    // /d; /d has 3: its name, its own "." and the ".." of /d/sub. Files and symlinks add nothing.
    EXPECT_EQ(links(*fs, "/"), rootLinks + 1);
    EXPECT_EQ(links(*fs, "/d"), 3u);
    EXPECT_EQ(usedDirs(*fs), dirs + 2);
    {
        std::unique_ptr<InodeImage> d = fs->readInode(std::uint32_t(fs->resolvePath("/d", false)));
        // The top four bits are the type and the low bits the permissions: 0x41ED is a directory
        // with 0755, 0x81FF a regular file with 0777, and 0xA1FF a symlink with 0777.
        EXPECT_EQ(d->rec.i_mode.get(), 0x41ED);
        std::unique_ptr<InodeImage> f = fs->readInode(std::uint32_t(fs->resolvePath("/d/file", false)));
        EXPECT_EQ(f->rec.i_mode.get(), 0x81FF);
        std::unique_ptr<InodeImage> l = fs->readInode(std::uint32_t(fs->resolvePath("/fast", false)));
        EXPECT_EQ(l->rec.i_mode.get(), 0xA1FF);
        EXPECT_EQ(l->rec.i_blocks.get(), 0u);
        EXPECT_GE(std::uint32_t(fs->resolvePath("/fast", false)), fs->firstFreeableInode());
    }
    const std::int32_t bs = fs->blockSize;
    // The engine must be gone before outside tools read the image; the block size was copied
    // beforehand because fs is null from here on.
    fs.reset();
    expectClean(image);
    auto st = debugfsStat(image, "/d");
    EXPECT_EQ(st["type"], "directory");
    EXPECT_EQ(st["mode"], "0755");
    EXPECT_EQ(st["links"], "3");
    EXPECT_EQ(st["size"], std::to_string(bs));
    EXPECT_EQ(debugfsContents(image, dir, "/d/file"), "contents");
    EXPECT_EQ(debugfsStat(image, "/d/file")["mode"], "0777");
    st = debugfsStat(image, "/fast");
    EXPECT_EQ(st["fastlink"], target59);
    EXPECT_EQ(st["blockcount"], "0");
    EXPECT_EQ(st["size"], "59");
    st = debugfsStat(image, "/slow");
    EXPECT_EQ(st["type"], "symlink");
    EXPECT_NE(st["blockcount"], "0");
    EXPECT_EQ(debugfsContents(image, dir, "/slow"), target60);
}

// rmdir and unlink give everything back: blocks, inodes, directory counts, parent links.
TEST_P(NamespaceOnVolume, RemovalReleasesEverything) {
    TempDir dir;
    DiskImage image = makeDisk(dir, 8192, GetParam().options);
    // Counted on the image before the first mount, so the comparison at the end covers both
    // sessions together.
    const FreeCounts start = freeCounts(image);
    auto fs = mounted(image);
    const std::uint32_t rootLinks = links(*fs, "/");
    const std::uint32_t dirs = usedDirs(*fs);
    ASSERT_EQ(fs->mkdir("/d"), 0);
    ASSERT_EQ(fs->mkdir("/d/e"), 0);
    // With block pointers, 70000 bytes outgrow the 12 direct blocks at 1 KiB (12288 bytes) and at
    // 4 KiB (49152 bytes), so the final unlink has an indirect block to free as well.
    ASSERT_EQ(engineWrite(*fs, "/d/e/f", pattern(70000, 3)), 0);
    ASSERT_EQ(fs->link("/d/e/f", "/d/second"), 0);
    // At 100 characters the target lies in a block of its own, which unlinking the symlink must
    // give back.
    ASSERT_EQ(fs->symlink(std::string(100, 's').c_str(), "/d/e/longlink"), 0);
    EXPECT_EQ(fs->rmdir("/d/e"), -err::notEmpty);
    EXPECT_EQ(fs->rmdir("/d/second"), -err::notDir);
    EXPECT_EQ(fs->unlink("/d"), -err::isDir);
    EXPECT_EQ(links(*fs, "/d/second"), 2u);
    // Removing one of two names may only lower the count from 2 to 1; the contents are read
    // through the other name after the unmount.
    ASSERT_EQ(fs->unlink("/d/e/f"), 0);
    EXPECT_EQ(links(*fs, "/d/second"), 1u);
    fs.reset();
    expectClean(image);
    EXPECT_EQ(debugfsContents(image, dir, "/d/second"), pattern(70000, 3));

    // The second mount makes the remaining removals work from what was written to disk, not from
    // state left over in memory.
    fs = mounted(image);
    ASSERT_EQ(fs->unlink("/d/second"), 0);
    ASSERT_EQ(fs->unlink("/d/e/longlink"), 0);
    ASSERT_EQ(fs->rmdir("/d/e"), 0);
    // Back from 3 to 2, since the ".." of /d/e no longer refers to /d.
    EXPECT_EQ(links(*fs, "/d"), 2u);
    ASSERT_EQ(fs->rmdir("/d"), 0);
    EXPECT_EQ(links(*fs, "/"), rootLinks);
    EXPECT_EQ(usedDirs(*fs), dirs);
    EXPECT_EQ(fs->rmdir("/d"), -err::noEntry);
    EXPECT_EQ(fs->rmdir("/"), -err::invalid);
    fs.reset();
    expectClean(image);
    EXPECT_EQ(freeCounts(image), start);
    EXPECT_EQ(debugfsNames(image, "/"), std::vector<std::string>{"lost+found"});
}

// Follows one tree through links and renames, checking counts after each step. Later expectations
// depend on the earlier moves, so the order of the calls matters.
TEST_P(NamespaceOnVolume, LinkAndRename) {
    TempDir dir;
    DiskImage image = makeDisk(dir, 8192, GetParam().options);
    auto fs = mounted(image);
    ASSERT_EQ(fs->mkdir("/a"), 0);
    ASSERT_EQ(fs->mkdir("/b"), 0);
    ASSERT_EQ(fs->mkdir("/a/d"), 0);
    ASSERT_EQ(fs->mkdir("/a/d/inner"), 0);
    ASSERT_EQ(engineWrite(*fs, "/a/f", "file"), 0);
    ASSERT_EQ(fs->symlink("f", "/a/l"), 0);
    EXPECT_EQ(fs->link("/a/f", "/a/l"), -err::exists);
    EXPECT_EQ(fs->link("/a/f", "/a/f/x"), -err::notDir);
    EXPECT_EQ(fs->link("/a/d", "/b/d2"), -err::perm);
    ASSERT_EQ(fs->link("/a/l", "/b/l2"), 0); // a second name for the link itself
    // The inode number is kept to show that the rename moves the name and does not make a new
    // file.
    const std::int32_t file = fs->resolvePath("/a/f", false);

    ASSERT_EQ(fs->rename("/a/f", "/a/g"), 0);
    EXPECT_EQ(fs->resolvePath("/a/g", false), file);
    EXPECT_EQ(links(*fs, "/a/g"), 1u);
    // An existing destination is refused, not replaced, even when it is a symlink.
    EXPECT_EQ(fs->rename("/a/g", "/a/l"), -err::exists);
    ASSERT_EQ(fs->rename("/a/d", "/a/d-renamed"), 0);
    // A rename inside one directory leaves the parent at 3: its name, its "." and the ".." of the
    // renamed folder.
    EXPECT_EQ(links(*fs, "/a"), 3u);
    ASSERT_EQ(fs->rename("/a/d-renamed", "/b/d"), 0);
    // Moving the folder to another parent takes a link from /a (3 to 2) and gives one to /b (2 to
    // 3). The folder keeps its own 3, as /b/d/inner moves along with it.
    EXPECT_EQ(links(*fs, "/a"), 2u);
    EXPECT_EQ(links(*fs, "/b"), 3u);
    EXPECT_EQ(links(*fs, "/b/d"), 3u);
    // The first ".." leads from inner to /b/d, the second through the entry that the move had to
    // rewrite; a stale one would lead to /a.
    EXPECT_EQ(fs->resolvePath("/b/d/inner/../..", false), fs->resolvePath("/b", false));
    fs.reset();
    expectClean(image);
    // Taken while unmounted, so the later comparison shows that neither the refused renames nor
    // the mount and unmount around them changed a byte.
    const std::string before = image.checksum();
    fs = mounted(image);
    EXPECT_EQ(fs->rename("/b/d", "/b/d/inner/x"), -err::invalid);
    EXPECT_EQ(fs->rename("/b", "/b/d/y"), -err::invalid);
    EXPECT_EQ(fs->rename("/b/d", "/b/d/z"), -err::invalid);
    fs.reset();
    EXPECT_EQ(image.checksum(), before);
    EXPECT_EQ(debugfsNames(image, "/a"), (std::vector<std::string>{"g", "l"}));
    EXPECT_EQ(debugfsNames(image, "/b"), (std::vector<std::string>{"d", "l2"}));
    EXPECT_EQ(debugfsInode(image, "/b/d/.."), debugfsInode(image, "/b"));
    // Both names of the symlink, /a/l and /b/l2, share one inode.
    EXPECT_EQ(debugfsStat(image, "/b/l2")["links"], "2");
    EXPECT_EQ(debugfsContents(image, dir, "/a/g"), "file");
}

INSTANTIATE_TEST_SUITE_P(Kinds, NamespaceOnVolume, ::testing::ValuesIn(writeScenarioKinds),
                         [](const auto& p) { return std::string(p.param.name); });

// The last link of an inode drops its extended-attribute block reference: a shared block
// stays with one reference less, an unshared one is freed.
TEST(NamespaceAttributes, AttributeBlockIsReleasedWithTheLastUser) {
    TempDir dir;
    shell(dir, "mkdir tree && echo one > tree/a && echo two > tree/b");
    // Inodes of 128 bytes have no room for attributes inside them, so the value set below has to
    // go into a separate block.
    DiskImage image = makeDisk(dir, 4096, "-b 1024 -I 128", dir.file("tree"));
    image.debugfsWrite(1, {"ea_set /a user.note some-value"});
    std::smatch m;
    const std::string text = image.debugfs(1, "stat /a").output;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("File ACL: (\\d+)")));
    const long long acl = std::stoll(m[1]);
    ASSERT_GT(acl, 0);
    // Share the block with /b: reference count 2.
    image.debugfsWrite(1, {"sif /b file_acl " + std::to_string(acl), "sif /b blocks 4"});
    // In the attribute block the 4-byte reference count follows a 4-byte magic number, hence
    // offset 4. The 4 blocks given to /b above are 512-byte sectors: two for its data and two for
    // the shared attribute block.
    patchPartition(image, std::uint64_t(acl) * 1024 + 4, le(2, 4));
    expectClean(image);
    const FreeCounts start = freeCounts(image);
    auto fs = mounted(image);
    ASSERT_EQ(fs->unlink("/a"), 0);
    fs.reset();
    expectClean(image);
    EXPECT_EQ(freeCounts(image).blocks, start.blocks + 1); // /a's data block only
    EXPECT_NE(image.debugfs(1, "ea_list /b").output.find("some-value"), std::string::npos);
    fs = mounted(image);
    ASSERT_EQ(fs->unlink("/b"), 0);
    fs.reset();
    expectClean(image);
    // Three 1 KiB blocks are back by now: the data of /a, the data of /b and the attribute block,
    // whose last user is gone.
    EXPECT_EQ(freeCounts(image).blocks, start.blocks + 3);
}

// Creation on a full volume reports -28 and leaves nothing behind.
TEST(NamespaceOutOfSpace, CreationsAreUndone) {
    for (const char* options : {"-b 1024 -N 64", "-b 1024 -O none -I 128 -N 64"}) {
        SCOPED_TRACE(options);
        TempDir dir;
        DiskImage image = makeDisk(dir, 300, options);
        auto fs = mounted(image);
        // 400 KiB cannot fit on 300 blocks of 1 KiB. The write has to fail only after using the
        // last free block, as the assertion on full.blocks requires.
        ASSERT_EQ(engineWrite(*fs, "/fill", std::string(400 * 1024, 'f'), 0x101, 1024), -err::noSpace);
        const FreeCounts full{fs->superblock.s_free_blocks_count.get(), fs->superblock.s_free_inodes_count.get()};
        ASSERT_EQ(full.blocks, 0u);
        const std::uint32_t rootLinks = links(*fs, "/");
        const std::uint32_t dirs = usedDirs(*fs);
        EXPECT_EQ(fs->mkdir("/newdir"), -err::noSpace);
        EXPECT_EQ(fs->symlink(std::string(80, 'x').c_str(), "/longlink"), -err::noSpace);
        // Its directory entry must also fit into the root's existing block, since no block is left
        // to extend the directory.
        EXPECT_EQ(fs->symlink("short", "/shortlink"), 0); // needs no block
        EXPECT_EQ(links(*fs, "/"), rootLinks);
        EXPECT_EQ(usedDirs(*fs), dirs);
        // Only /shortlink may hold a new inode; one kept by the failed mkdir or long symlink would
        // lower the count further.
        EXPECT_EQ(fs->superblock.s_free_inodes_count.get(), full.inodes - 1);
        EXPECT_EQ(fs->resolvePath("/newdir", false), -err::noEntry);
        fs.reset();
        expectClean(image);
        EXPECT_EQ(debugfsNames(image, "/"), (std::vector<std::string>{"fill", "lost+found", "shortlink"}));
    }
}

// No free inode: -28 and nothing written. A clear bit among the reserved inodes is never used.
TEST(NamespaceInodes, ReservedAndExhausted) {
    TempDir dir;
    DiskImage image = makeDisk(dir, 2048, "-b 1024 -N 16");
    auto fs = mounted(image);
    // Clear the bit of reserved inode 5 in group 0's inode bitmap, and count it free in
    // the descriptor (a bitmap that disagrees with its count is not used at all).
    const std::uint32_t bitmapBlock = fs->groupDescriptors[0].bg_inode_bitmap.get();
    const std::uint32_t freeInodes = fs->groupDescriptors[0].bg_free_inodes_count.get();
    fs.reset();
    std::string bits = readPartition(image, std::uint64_t(bitmapBlock) * 1024, 1);
    // Inode numbers start at 1, so inode 5 is bit 4 of the first byte, mask 0x10.
    patchPartition(image, std::uint64_t(bitmapBlock) * 1024, std::string(1, char(bits[0] & ~0x10)));
    // With 1 KiB blocks the descriptor table starts at block 2, and the 16-bit free-inode count is
    // at byte 14 of a descriptor.
    patchPartition(image, 2 * 1024 + 14, le(freeInodes + 1, 2));
    fs = mounted(image);
    std::vector<std::int32_t> made;
    // 40 attempts exceed the 16 inodes requested, so the loop should end at the refusal.
    for (int i = 0; i < 40; ++i) {
        const std::int32_t r = fs->createInode(("/f" + std::to_string(i)).c_str(), typeRegular, 0644);
        if (r < 0) {
            EXPECT_EQ(r, -err::noSpace);
            break;
        }
        made.push_back(r);
    }
    ASSERT_FALSE(made.empty());
    for (std::int32_t number : made)
        EXPECT_GE(std::uint32_t(number), fs->firstFreeableInode());
    fs.reset();
    const std::string before = image.checksum();
    fs = mounted(image);
    EXPECT_EQ(fs->createInode("/more", typeRegular, 0644), -err::noSpace);
    EXPECT_EQ(fs->mkdir("/moredir"), -err::noSpace);
    fs.reset();
    EXPECT_EQ(image.checksum(), before);
    // Put the reserved bit and its count back: the rest is e2fsck-clean.
    patchPartition(image, std::uint64_t(bitmapBlock) * 1024,
                   std::string(1, char(readPartition(image, std::uint64_t(bitmapBlock) * 1024, 1)[0] | 0x10)));
    // With the reserved bit set again and the other inodes used up, the true free count is 0.
    patchPartition(image, 2 * 1024 + 14, le(0, 2));
    expectClean(image);
}

// Every change on a read-only volume fails with -30 and the image stays byte-identical.
TEST(NamespaceReadOnly, EveryChangeIsRefused) {
    TempDir dir;
    shell(dir, "mkdir -p tree/d/e && echo x > tree/f && ln -s f tree/l");
    DiskImage image = makeDisk(dir, 4096, "-b 1024", dir.file("tree"));
    // An unknown read-only-compatible feature makes the volume read-only.
    const std::string features = readPartition(image, 1024 + 100, 4);
    // The superblock starts at byte 1024 and its read-only-compatible feature word is at offset
    // 100.
    patchPartition(image, 1024 + 100, le(std::uint8_t(features[0]) | 0x8000, 4));
    const std::string before = image.checksum();
    auto fs = mounted(image);
    ASSERT_FALSE(fs->writable);
    EXPECT_EQ(fs->mkdir("/new"), -err::readOnly);
    EXPECT_EQ(fs->rmdir("/d/e"), -err::readOnly);
    EXPECT_EQ(fs->unlink("/f"), -err::readOnly);
    EXPECT_EQ(fs->link("/f", "/g"), -err::readOnly);
    EXPECT_EQ(fs->rename("/f", "/g"), -err::readOnly);
    EXPECT_EQ(fs->rename("/d", "/g"), -err::readOnly);
    EXPECT_EQ(fs->symlink("f", "/m"), -err::readOnly);
    EXPECT_EQ(fs->createInode("/c", typeRegular, 0644), -err::readOnly);
    // The lower-level calls are made directly, so each must refuse by itself and not rely on a
    // check in mkdir or unlink.
    EXPECT_EQ(fs->addDirEntry(rootInode, 12, "c", typeRegular), -err::readOnly);
    EXPECT_EQ(fs->removeDirEntry(rootInode, "f"), -err::readOnly);
    // A failed open still returns an object, whose error() holds the positive code, unlike the
    // negative results elsewhere.
    EXPECT_EQ(fs->open("/c", 0x101)->error(), err::readOnly);
    EXPECT_EQ(fs->allocateInode(), -err::readOnly);
    {
        InodeStream s(*fs, std::uint32_t(fs->resolvePath("/f", false)), true);
        std::string block(1024, 'w');
        // /f holds two bytes, so block 0 already exists, while block 40 lies past its end and
        // would need allocating; both paths must refuse.
        EXPECT_EQ(s.writeBlock(block.data(), 0), -err::readOnly);
        EXPECT_EQ(s.writeBlock(block.data(), 40), -err::readOnly);
        EXPECT_EQ(s.truncate(), -err::readOnly);
    }
    fs.reset();
    EXPECT_EQ(image.checksum(), before);
}

// A group's used-folders count already at its 16-bit limit (damage: no group holds that
// many) stays there on mkdir rather than wrap to 0, and the volume is marked.
TEST(NamespaceCounts, UsedFoldersAtTheLimitDoNotWrap) {
    TempDir dir;
    DiskImage image = makeDisk(dir, 4096, "-b 1024 -I 128");
    ASSERT_EQ(image.debugfsWrite(1, {"set_bg 0 used_dirs_count 65535"}).exitCode, 0);
    {
        auto fs = mounted(image);
        ASSERT_EQ(fs->mkdir("/d"), 0);
        EXPECT_EQ(fs->groupDescriptors[0].bg_used_dirs_count.get(), 0xFFFF);
        EXPECT_TRUE(fs->damageNoted());
    }
    // Read after the unmount, this shows that the capped count also reached the disk.
    EXPECT_NE(image.debugfs(1, "stats").output.find("65535 used directories"), std::string::npos)
        << image.debugfs(1, "stats").output;
    EXPECT_NE(image.debugfs(1, "stat /d").output.find("Type: directory"), std::string::npos);
}

} // namespace
