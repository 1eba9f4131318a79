// createInode's refusals and placement: what already exists (a dangling link included),
// missing or non-directory parents, a path without a slash, and the record it writes.
#include "ext2/EngineHelpers.h"

#include <gtest/gtest.h>

using namespace ext2test;
using namespace ext2bridge;

namespace {

TEST(CreateInode, RefusalsLeaveTheVolumeAlone) {
    TempDir dir;
    shell(dir, "mkdir -p tree/d && echo x > tree/f && ln -s nowhere tree/dangling");
    DiskImage image = makeDisk(dir, 4096, "-b 1024", dir.file("tree"));
    const std::string before = image.checksum();
    struct Case {
        const char* path;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"/f", -err::exists},      {"/d", -err::exists},         {"/dangling", -err::exists},
        {"/missing/x", -err::noEntry}, {"/f/x", -err::notDir},   {"/d/.", -err::exists},
    };
    auto fs = mounted(image);
    for (const Case& c : cases)
        EXPECT_EQ(fs->createInode(c.path, typeRegular, 0644), c.expected) << c.path;
    fs.reset();
    EXPECT_EQ(image.checksum(), before);
}

TEST(CreateInode, RecordAndPlacement) {
    TempDir dir;
    DiskImage image = makeDisk(dir, 4096, "-b 4096");
    auto fs = mounted(image);
    const std::uint32_t freeInodes = fs->superblock.s_free_inodes_count.get();
    const std::int32_t number = fs->createInode("noslash", typeRegular, 0640);
    ASSERT_GT(number, 0);
    EXPECT_EQ(fs->resolvePath("/noslash", false), number);
    EXPECT_EQ(fs->superblock.s_free_inodes_count.get(), freeInodes - 1);
    std::unique_ptr<InodeImage> record = fs->readInode(std::uint32_t(number));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->rec.i_mode.get(), 0x81A0);
    EXPECT_EQ(record->rec.i_links_count.get(), 1);
    EXPECT_EQ(record->rec.i_size.get(), 0u);
    EXPECT_EQ(record->rec.i_blocks.get(), 0u);
    EXPECT_EQ(record->rec.i_dtime.get(), 0u);
    EXPECT_NE(record->rec.i_mtime.get(), 0u);
    EXPECT_EQ(record->rec.i_mtime.get(), record->rec.i_ctime.get());
    // The extra space claims the volume's wanted size and carries the creation time; the
    // rest of the record (the room for attributes) stays zero.
    ASSERT_GE(record->extra.size(), 32u);
    EXPECT_EQ(loadLe16(record->extra.data()), fs->superblock.s_want_extra_isize.get());
    EXPECT_EQ(loadLe32(&record->extra[144 - 128]), record->rec.i_mtime.get());
    EXPECT_TRUE(std::all_of(record->extra.begin() + 32, record->extra.end(), [](std::uint8_t b) { return b == 0; }));
    fs.reset();
    expectClean(image);
    auto st = debugfsStat(image, "/noslash");
    EXPECT_EQ(st["type"], "regular");
    EXPECT_EQ(st["mode"], "0640");
    EXPECT_EQ(st["links"], "1");
    EXPECT_NE(image.debugfs(1, "stat /noslash").output.find("Size of extra inode fields: 32"), std::string::npos);
}

} // namespace
