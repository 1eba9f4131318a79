// The inode stream: reads, seeks and stat on files made by mke2fs -d; writes, truncation
// and the inode-level operations checked afterwards with e2fsck and debugfs.
#include "ext2/Ext2Fixture.h"

#include "ext2/InodeStream.h"

#include <gtest/gtest.h>

#include <limits>

using namespace ext2test;
using namespace ext2bridge;

namespace {

// Fetches a file's content with debugfs rather than the engine, so a wrong write cannot be hidden
// by an equally wrong read. The tests call it after finish(), once the volume is dropped.
std::string debugfsCat(const DiskImage& image, const std::string& path) {
    // dump writes the bytes alone; cat would mix them with debugfs's banner.
    TempDir out;
    image.debugfs(1, "dump " + path + " " + out.file("x"));
    return readFile(out.file("x"));
}

// Gives the raw text of debugfs's stat. Callers search it for fragments, so their spacing must
// match debugfs's output exactly.
std::string debugfsStat(const DiskImage& image, const std::string& path) {
    return image.debugfs(1, "stat " + path).output;
}

// The parameter is the mke2fs option string, so each test runs with 1 KiB blocks and 128-byte
// records, then with 4 KiB blocks and 256-byte records. gtest builds a new fixture per test, so
// changes to the image never carry over.
class StreamFixture : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        // The sizes pick the block layouts: 3000 bytes end inside a block, 1024 fill one small
        // block or a quarter of a large one, and 300000 need 293 blocks of 1 KiB or 74 of 4 KiB,
        // in both cases more than the 12 direct slots.
        shell(dir, "mkdir tree && head -c 3000 /dev/urandom > tree/small && head -c 1024 /dev/urandom > tree/one && "
                   ": > tree/empty && head -c 300000 /dev/urandom > tree/big && chmod 777 tree/small tree/one");
        image = makeDisk(dir, 4096, GetParam(), dir.file("tree"));
        fs = mounted(image);
    }
    // Uses EXPECT because ASSERT cannot return from a function with a result; a bad path is
    // recorded and the stream still handed back. The stream works on *fs, so it must be destroyed
    // before finish() drops the volume, hence the inner braces in the tests that write.
    std::unique_ptr<InodeStream> stream(const char* path, bool writable) {
        const std::int32_t number = fs->resolvePath(path, false);
        EXPECT_GT(number, 0) << path;
        auto s = std::make_unique<InodeStream>(*fs, std::uint32_t(number), writable);
        EXPECT_TRUE(s->valid());
        return s;
    }
    /// Drops the volume, then checks the image.
    void finish() {
        fs.reset();
        expectClean(image);
    }

    // Members are destroyed in reverse order: the volume goes before the image, and the image
    // before the directory it was made in. Keep this order.
    TempDir dir;
    DiskImage image;
    Volume fs;
};

TEST_P(StreamFixture, ReadsStopAtTheSize) {
    const std::string original = readFile(dir.file("tree/small"));
    auto s = stream("/small", false);
    struct Case {
        std::int64_t from;
        std::int32_t length;
        std::int32_t delivered;
    };
    // With 1 KiB blocks, {1020, 10} crosses a boundary: 4 bytes from block 0 and 6 from block 1.
    // {2990, 100} is cut to the 10 bytes left. A start at or past the end, a zero length and a
    // negative length all deliver 0 and are not errors.
    const Case cases[] = {{0, 3000, 3000}, {1000, 100, 100}, {1020, 10, 10}, {2990, 100, 10},
                          {3000, 10, 0},   {5000, 10, 0},    {0, 0, 0},      {0, -1, 0}};
    std::string buffer(4000, '\0');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        ASSERT_EQ(s->seek(c.from, 0), c.from);
        EXPECT_EQ(s->read(buffer.data(), c.length), c.delivered);
        // The start is clamped to 3000 because substr throws when it lies past the end; from 5000
        // this compares two empty strings. EXPECT_TRUE keeps random bytes out of a failure
        // message.
        EXPECT_TRUE(buffer.substr(0, std::size_t(c.delivered)) ==
                    original.substr(std::size_t(std::min<std::int64_t>(c.from, 3000)), std::size_t(c.delivered)));
        // The position moves by what was delivered, not by what was asked: from 2990 it ends at
        // 3000, and from 5000 it stays there.
        EXPECT_EQ(s->position, std::uint64_t(c.from + c.delivered));
    }
}

TEST_P(StreamFixture, SeekWhenceTable) {
    auto s = stream("/small", false);
    // Whence 0 counts from the start, 1 from the position and 2 from the size. Each line starts
    // where the last one left off: 10 + 5 = 15, then 15 - 16 = -1 is refused with -22 (EINVAL) and
    // the position stays at 15.
    EXPECT_EQ(s->seek(0, 2), 3000);
    EXPECT_EQ(s->seek(10, 0), 10);
    EXPECT_EQ(s->seek(5, 1), 15);
    EXPECT_EQ(s->seek(1, 3), -22);
    EXPECT_EQ(s->seek(-16, 1), -22); // before the start
    EXPECT_EQ(s->position, 15u);
    EXPECT_EQ(s->seek(-3000, 2), 0);
}

TEST_P(StreamFixture, StatReportsTheRecord) {
    auto s = stream("/big", false);
    StatInfo info;
    ASSERT_EQ(s->stat(info), 0);
    EXPECT_EQ(info.inodeNumber, s->inodeNumber);
    // The top four mode bits hold the file type; 0x8000 is a regular file.
    EXPECT_EQ(info.mode & 0xF000, 0x8000u);
    EXPECT_EQ(info.size, 300000u);
    EXPECT_EQ(info.blockSize, 512u);
    EXPECT_EQ(info.linkCount, 1u);
    EXPECT_EQ(info.deviceId, 0u);
    EXPECT_EQ(info.blockCount, s->inode->rec.i_blocks.get());
    // The count is in 512-byte units and covers whole blocks plus indirect ones. 300000 / 512
    // gives 585, while 293 data blocks of 1 KiB alone already take 586.
    EXPECT_GT(info.blockCount, 300000u / 512);
    EXPECT_EQ(info.modifyTime.seconds, std::int32_t(s->inode->rec.i_mtime.get()));
}

TEST_P(StreamFixture, ReadOnlyStreamChangesNothing) {
    // Taken while the volume is mounted, so the comparison covers what the stream and the
    // unmounting do, not the mounting.
    const std::string before = image.checksum();
    {
        auto s = stream("/small", false);
        EXPECT_EQ(s->chown(5, 5), -30);
        EXPECT_EQ(s->chmod(0), -30);
        EXPECT_EQ(s->truncate(), -30);
        EXPECT_EQ(s->write("x", 1), -30);
        EXPECT_EQ(s->size, 3000u);
        EXPECT_EQ(s->close(), 0);
    }
    fs.reset();
    EXPECT_EQ(image.checksum(), before);
}

TEST_P(StreamFixture, PartialWriteKeepsTheRestOfTheBlock) {
    std::string expected = readFile(dir.file("tree/one"));
    {
        auto s = stream("/one", true);
        ASSERT_EQ(s->seek(5, 0), 5);
        EXPECT_EQ(s->write("0123456789", 10), 10);
        EXPECT_EQ(s->position, 15u);
        // The write ends at byte 15, inside the file, so the size must not shrink to the position.
        EXPECT_EQ(s->size, 1024u);
        EXPECT_EQ(s->close(), 0);
    }
    expected.replace(5, 10, "0123456789");
    finish();
    EXPECT_TRUE(debugfsCat(image, "/one") == expected);
}

TEST_P(StreamFixture, WritePastTheEndLeavesAHole) {
    const std::int32_t bs = fs->blockSize;
    // Byte 3079 or 12295, depending on the block size: blocks 0 to 2 are skipped, and the text
    // starts 7 bytes into block 3. Those 7 bytes must read as zeros although their block is newly
    // allocated.
    const std::int64_t at = 3 * std::int64_t(bs) + 7;
    const std::string text(100, 'w');
    {
        auto s = stream("/empty", true);
        ASSERT_EQ(s->seek(at, 0), at);
        EXPECT_EQ(s->write(text.data(), 100), 100);
        EXPECT_EQ(s->size, std::uint64_t(at) + 100);
        for (std::uint32_t k = 0; k < 3; ++k)
            EXPECT_EQ(s->lookupBlock(k), 0);
        // Filled with 'x' so that the zeros of the hole must come from read() itself.
        std::string back(std::size_t(at) + 100, 'x');
        ASSERT_EQ(s->seek(0, 0), 0);
        EXPECT_EQ(s->read(back.data(), std::int32_t(back.size())), std::int32_t(back.size()));
        EXPECT_TRUE(back == std::string(std::size_t(at), '\0') + text);
        EXPECT_EQ(s->close(), 0);
    }
    finish();
    EXPECT_TRUE(debugfsCat(image, "/empty") == std::string(std::size_t(at), '\0') + text);
    EXPECT_EQ(debugfsNumber(image, "bmap /empty 0"), 0);
    EXPECT_GT(debugfsNumber(image, "bmap /empty 3"), 0);
}

TEST_P(StreamFixture, CloseStoresTheSizeAndTheInodeFields) {
    std::string data(5000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = char(i * 7);
    {
        auto s = stream("/empty", true);
        EXPECT_EQ(s->write(data.data(), 5000), 5000);
        StatInfo info;
        ASSERT_EQ(s->stat(info), 0);
        EXPECT_EQ(info.size, 0u); // the record gets the size at close
        // An owner of -1 leaves the owner as it is; only the group changes, as the stat text below
        // shows.
        EXPECT_EQ(s->chown(-1, 100), 0);
        EXPECT_EQ(s->chmod(04755), 0);
        EXPECT_EQ(s->close(), 0);
        EXPECT_EQ(s->write("x", 1), -9);
    }
    finish();
    EXPECT_TRUE(debugfsCat(image, "/empty") == data);
    const std::string st = debugfsStat(image, "/empty");
    EXPECT_NE(st.find("Size: 5000"), std::string::npos) << st;
    EXPECT_NE(st.find("Mode:  04755"), std::string::npos) << st;
    EXPECT_NE(st.find("User:     0   Group:   100"), std::string::npos) << st;
    // A new mount makes the engine read the record from the image instead of from anything the
    // first volume held in memory.
    fs = mounted(image);
    auto record = fs->readInode(std::uint32_t(fs->resolvePath("/empty", false)));
    // 0x89ED is 0x8000 (regular file) plus octal 04755, so chmod replaced the permission bits and
    // kept the type.
    EXPECT_EQ(record->mode(), 0x89EDu);
}

TEST_P(StreamFixture, TruncateReleasesEveryBlock) {
    const std::uint32_t freeBefore = fs->superblock.s_free_blocks_count.get();
    {
        auto s = stream("/big", true);
        ASSERT_TRUE(s->inode->rec.i_block[singleIndirectSlot].get() != 0 || fs->blockSize == 4096);
        // i_blocks counts 512-byte units, so it is divided by 2 or 8 to get volume blocks.
        // Indirect blocks are included, so the free count below comes out right only if they are
        // released too.
        const std::uint32_t held = s->inode->rec.i_blocks.get() / std::uint32_t(fs->blockSize / 512);
        EXPECT_EQ(s->truncate(), 0);
        EXPECT_EQ(s->size, 0u);
        EXPECT_EQ(s->inode->rec.i_blocks.get(), 0u);
        EXPECT_EQ(s->inode->rec.i_block[singleIndirectSlot].get(), 0u);
        // Block 12 is the first one reached through the indirect slot, so a mapping left over from
        // before the truncation would show here.
        EXPECT_EQ(s->lookupBlock(12), 0);
        EXPECT_EQ(fs->superblock.s_free_blocks_count.get(), freeBefore + held);
        // A later write allocates afresh.
        EXPECT_EQ(s->write("again", 5), 5);
        EXPECT_EQ(s->close(), 0);
    }
    finish();
    EXPECT_EQ(debugfsCat(image, "/big"), "again");
}

// Writes go on past 4 GiB, as far as the block map addresses: the end of the triple-
// indirect tree (about 16 GiB with 1 KiB blocks, 4 TiB with 4 KiB blocks).
TEST_P(StreamFixture, WritesGoAsFarAsTheBlockMapAddresses) {
    // Ten bytes before 4 GiB, so the 20-byte write straddles the point where a 32-bit offset would
    // wrap to 0.
    const std::int64_t across = (std::int64_t(1) << 32) - 10;
    const std::uint64_t blockBytes = std::uint64_t(fs->blockSize);
    {
        auto s = stream("/empty", true);
        ASSERT_NE(s->blockMap(), nullptr);
        // The capacity is in blocks; shifted, it is the first byte the map cannot address. Seeking
        // there is allowed, but the write is refused with -7 before it allocates anything or
        // changes the size.
        const std::int64_t end = std::int64_t(s->blockMap()->capacity() << s->blockShift);
        ASSERT_EQ(s->seek(end, 0), end);
        EXPECT_EQ(s->write("0123456789", 10), -7);
        EXPECT_EQ(s->inode->rec.i_blocks.get(), 0u);
        EXPECT_EQ(s->size, 0u);
        ASSERT_EQ(s->seek(across, 0), across);
        EXPECT_EQ(s->write("0123456789abcdefghij", 20), 20);
        EXPECT_EQ(s->size, std::uint64_t(across) + 20);
        char back[20] = {};
        ASSERT_EQ(s->seek(across, 0), across);
        EXPECT_EQ(s->read(back, 20), 20);
        EXPECT_EQ(std::string(back, 20), "0123456789abcdefghij");
        EXPECT_EQ(s->close(), 0);
    }
    finish();
    EXPECT_NE(image.debugfs(1, "stat /empty").output.find("Size: 4294967306"), std::string::npos);
    // across + 15 is 4 GiB + 5, which lies in the block that begins exactly at 4 GiB: number
    // 4194304 with 1 KiB blocks, 1048576 with 4 KiB.
    EXPECT_GT(debugfsNumber(image, "bmap /empty " + std::to_string((std::uint64_t(across) + 15) / blockBytes)), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, StreamFixture, ::testing::Values("-b 1024 -I 128", "-b 4096 -I 256"));

TEST(InodeStreamLarge, SizeOf4GiBOrMoreIsReportedAndKept) {
    TempDir dir;
    shell(dir, "mkdir tree && echo tiny > tree/huge");
    DiskImage image = makeDisk(dir, 4096, "-b 1024 -I 128", dir.file("tree"));
    // Setting the high size word to 1 adds 4 GiB to the 5 bytes of "tiny\n" without writing any
    // data.
    ASSERT_EQ(image.debugfsWrite(1, {"sif /huge size_hi 1"}).exitCode, 0);
    auto fs = mounted(image);
    StatInfo info;
    ASSERT_EQ(fs->lstat("/huge", info), 0);
    EXPECT_EQ(info.size, (std::uint64_t(1) << 32) + 5);
    {
        InodeStream s(*fs, info.inodeNumber, true);
        EXPECT_EQ(s.size, (std::uint64_t(1) << 32) + 5);
        EXPECT_EQ(s.seek(0, 2), std::int64_t((std::uint64_t(1) << 32) + 5));
        EXPECT_EQ(s.write("x", 1), 1);
        char buffer[8] = {};
        EXPECT_EQ(s.seek(0, 0), 0);
        EXPECT_EQ(s.read(buffer, 5), 5);
        EXPECT_EQ(std::string(buffer, 5), "tiny\n");
        EXPECT_EQ(s.close(), 0); // closed writable: the high word must survive
    }
    fs.reset();
    expectClean(image);
    // 4294967302 is 4 GiB + 5 + the one byte appended.
    EXPECT_NE(image.debugfs(1, "stat /huge").output.find("Size: 4294967302"), std::string::npos);
}

// Sizes from disk reach 2^64 - 1: every seek result is computed without overflow, and one
// the signed result cannot carry (or before the start) is refused with the position kept.
TEST(InodeStreamLarge, SeekNearTheLargestSizes) {
    TempDir dir;
    shell(dir, "mkdir tree && echo tiny > tree/half && echo tiny > tree/full");
    DiskImage image = makeDisk(dir, 4096, "-b 1024 -I 128", dir.file("tree"));
    ASSERT_EQ(image.debugfsWrite(1, {"sif /half size 0x8000000000000000", "sif /full size 0xFFFFFFFFFFFFFFFF"})
                  .exitCode,
              0);
    auto fs = mounted(image);
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* path;
        std::int64_t start; ///< position set first (whence 0)
        std::int64_t offset;
        std::int32_t whence;
        std::int64_t result; ///< -22: refused, position stays at start
    };
    // /half is 2^63 bytes, one more than the signed result can carry: -1 from its end gives most,
    // 0 is refused. /full is 2^64 - 1, so only the least offset, -2^63, brings it down to most.
    // most + least is -1, before the start.
    const Case cases[] = {
        {"/half", 0, -1, 2, most},      {"/half", 0, 0, 2, -22},         {"/half", 0, 1, 2, -22},
        {"/half", 0, least, 2, 0},      {"/half", 0, least + 1, 2, 1},   {"/full", 0, -1, 2, -22},
        {"/full", 0, least, 2, most},   {"/full", 0, least + 1, 2, -22}, {"/half", most, 1, 1, -22},
        {"/half", most, least, 1, -22},
        {"/half", most, -most, 1, 0},   {"/half", 5, most, 1, -22},      {"/half", 0, most, 0, most},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " from " + std::to_string(c.start) + " by " + std::to_string(c.offset) +
                     " whence " + std::to_string(c.whence));
        InodeStream s(*fs, std::uint32_t(fs->resolvePath(c.path, false)), false);
        ASSERT_TRUE(s.valid());
        ASSERT_EQ(s.seek(c.start, 0), c.start);
        EXPECT_EQ(s.seek(c.offset, c.whence), c.result);
        EXPECT_EQ(s.position, std::uint64_t(c.result < 0 ? c.start : c.result));
    }
}

TEST(InodeStreamFull, WriteThatRunsOutOfSpaceKeepsSizeOverWhatItWrote) {
    TempDir dir;
    shell(dir, "mkdir tree && : > tree/fill");
    // -m 0 reserves no blocks, so the write can use up the whole free count.
    DiskImage image = makeDisk(dir, 512, "-b 1024 -I 128 -m 0", dir.file("tree"));
    auto fs = mounted(image);
    const std::uint32_t freeBefore = fs->superblock.s_free_blocks_count.get();
    const std::string data(std::size_t(freeBefore + 64) * 1024, 'z'); // more than the volume holds
    std::uint64_t kept = 0;
    {
        InodeStream s(*fs, std::uint32_t(fs->resolvePath("/fill", false)), true);
        ASSERT_TRUE(s.valid());
        // Running out gives -28 (ENOSPC) rather than a short count, so a caller learns how much
        // was stored from the size.
        EXPECT_EQ(s.write(data.data(), std::int32_t(data.size())), -28);
        kept = s.size;
        EXPECT_GT(kept, 0u);
        // The data is written from offset 0 and stops when no further block can be had, so the
        // kept size is a whole number of blocks.
        EXPECT_EQ(kept % 1024, 0u);
        EXPECT_EQ(s.close(), 0);
    }
    fs.reset();
    expectClean(image);
    EXPECT_NE(image.debugfs(1, "stat /fill").output.find("Size: " + std::to_string(kept)), std::string::npos);
}

} // namespace
