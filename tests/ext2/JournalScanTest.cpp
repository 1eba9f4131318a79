// The journal scan over journals built byte by byte in memory: which copies a replay takes
// (the last committed one, revokes, escaped blocks, homes outside the volume passed over),
// superblocks it refuses, and hostile logs that must end within one journal's worth of
// reads with bounded results.
#include "ext2/Journal.h"

#include "disk/ErrorNumber.h"
#include "ext2/OnDisk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

using namespace ext2bridge;

namespace {

constexpr std::uint32_t blockSize = 1024;
constexpr std::uint64_t journalAt = 5000; // volume block of journal block 0
constexpr std::uint32_t tagLast = 0x8;
constexpr std::uint32_t tagSameUuid = 0x2;
constexpr std::uint32_t tagEscaped = 0x1;

struct MemoryJournal {
    std::vector<std::vector<std::uint8_t>> blocks;
    std::uint64_t reads = 0;

    explicit MemoryJournal(std::uint32_t length) : blocks(length, std::vector<std::uint8_t>(blockSize, 0)) {}

    std::uint8_t* at(std::uint32_t index) { return blocks.at(index).data(); }

    void superblock(std::uint32_t maxLength, std::uint32_t first, std::uint32_t start, std::uint32_t sequence,
                    std::uint32_t incompat = 0) {
        std::uint8_t* p = at(0);
        storeBe32(p, journalMagic);
        storeBe32(p + 4, 4);
        storeBe32(p + 12, blockSize);
        storeBe32(p + 16, maxLength);
        storeBe32(p + 20, first);
        storeBe32(p + 24, sequence);
        storeBe32(p + 28, start);
        storeBe32(p + 40, incompat);
    }
    void header(std::uint32_t index, std::uint32_t type, std::uint32_t sequence) {
        storeBe32(at(index), journalMagic);
        storeBe32(at(index) + 4, type);
        storeBe32(at(index) + 8, sequence);
    }
    /// A descriptor with 8-byte tags (32-bit journal without checksums): home block and flags.
    void descriptor(std::uint32_t index, std::uint32_t sequence, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& tags) {
        header(index, 1, sequence);
        std::size_t offset = 12;
        for (std::size_t i = 0; i < tags.size(); ++i) {
            std::uint32_t flags = tags[i].second | (i + 1 == tags.size() ? tagLast : 0);
            storeBe32(at(index) + offset, tags[i].first);
            at(index)[offset + 6] = std::uint8_t(flags >> 8);
            at(index)[offset + 7] = std::uint8_t(flags);
            offset += 8 + ((flags & tagSameUuid) ? 0 : 16);
        }
    }
    void commit(std::uint32_t index, std::uint32_t sequence) { header(index, 2, sequence); }
    void revoke(std::uint32_t index, std::uint32_t sequence, const std::vector<std::uint32_t>& homes) {
        header(index, 5, sequence);
        storeBe32(at(index) + 12, std::uint32_t(16 + 4 * homes.size()));
        for (std::size_t i = 0; i < homes.size(); ++i)
            storeBe32(at(index) + 16 + 4 * i, homes[i]);
    }

    std::int32_t scan(JournalReplay& replay, std::uint64_t volumeBlocks = 100000) {
        JournalSource source;
        source.blockSize = blockSize;
        source.volumeBlocks = volumeBlocks;
        source.extents.push_back({0, journalAt, blocks.size()});
        source.readBlock = [this](std::uint64_t block, std::uint8_t* out) -> std::int32_t {
            ++reads;
            if (block < journalAt || block - journalAt >= blocks.size())
                return -err::io;
            std::copy(blocks[block - journalAt].begin(), blocks[block - journalAt].end(), out);
            return std::int32_t(blockSize);
        };
        return scanJournal(source, replay);
    }
};

/// The journal block each replayed home block comes from (its index in the journal).
std::map<std::uint64_t, std::uint64_t> copies(const JournalReplay& replay) {
    std::map<std::uint64_t, std::uint64_t> out;
    for (const auto& [home, copy] : replay.blocks)
        out[home] = copy.at - journalAt;
    return out;
}

TEST(JournalScan, TheLastCommittedCopyNotRevokedWins) {
    MemoryJournal j(64);
    j.superblock(64, 1, 10, 40, 0x1 /* revoke */);
    j.descriptor(10, 40, {{100, tagSameUuid}, {101, tagSameUuid}, {102, tagSameUuid | tagEscaped}});
    j.commit(14, 40);
    j.descriptor(15, 41, {{100, tagSameUuid}});
    j.revoke(17, 41, {101, 999});
    j.commit(18, 41);
    j.revoke(19, 42, {102});
    j.descriptor(20, 42, {{102, 0}}); // revoked and written in one transaction: revoked
    j.commit(22, 42);
    j.descriptor(23, 43, {{101, tagSameUuid}});
    j.commit(25, 43);
    j.descriptor(26, 44, {{103, tagSameUuid}}); // torn: no commit block follows
    JournalReplay replay;
    ASSERT_EQ(j.scan(replay), 0);
    EXPECT_FALSE(replay.empty);
    EXPECT_EQ(replay.transactions, 4u);
    EXPECT_EQ(copies(replay), (std::map<std::uint64_t, std::uint64_t>{{100, 16}, {101, 24}}));
}

TEST(JournalScan, EscapedCopiesAndHomesOutsideTheVolume) {
    MemoryJournal j(32);
    j.superblock(32, 1, 1, 7);
    j.descriptor(1, 7, {{50, tagSameUuid | tagEscaped}, {0xFFFFFFF0u, tagSameUuid}, {0, tagSameUuid}, {51, tagSameUuid}});
    j.commit(6, 7);
    JournalReplay replay;
    ASSERT_EQ(j.scan(replay, 1000), 0);
    EXPECT_EQ(copies(replay), (std::map<std::uint64_t, std::uint64_t>{{0, 4}, {50, 2}, {51, 5}}));
    EXPECT_TRUE(replay.blocks.at(50).escaped);
    EXPECT_FALSE(replay.blocks.at(51).escaped);
}

// A log that wraps: the copies after the journal's last block continue at s_first.
TEST(JournalScan, WrapsAtTheEndOfTheJournal) {
    MemoryJournal j(16);
    j.superblock(16, 2, 14, 3);
    j.descriptor(14, 3, {{70, tagSameUuid}, {71, tagSameUuid}});
    j.commit(3, 3); // 14: descriptor, 15: copy of 70, 2: copy of 71, 3: commit
    JournalReplay replay;
    ASSERT_EQ(j.scan(replay), 0);
    EXPECT_EQ(copies(replay), (std::map<std::uint64_t, std::uint64_t>{{70, 15}, {71, 2}}));
}

struct SuperblockCase {
    const char* name;
    std::uint32_t maxLength, first, start, incompat, blockSizeField;
    std::int32_t result;
};

void PrintTo(const SuperblockCase& c, std::ostream* os) { *os << c.name; }

class JournalSuperblock : public ::testing::TestWithParam<SuperblockCase> {};

TEST_P(JournalSuperblock, GeometryAndFeaturesAreChecked) {
    const SuperblockCase& c = GetParam();
    MemoryJournal j(64);
    j.superblock(c.maxLength, c.first, c.start, 1, c.incompat);
    storeBe32(j.at(0) + 12, c.blockSizeField);
    JournalReplay replay;
    EXPECT_EQ(j.scan(replay), c.result);
    EXPECT_TRUE(replay.blocks.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalSuperblock,
    ::testing::Values(SuperblockCase{"sound", 64, 1, 1, 0, blockSize, 0},
                      SuperblockCase{"longerThanItsInode", 65, 1, 1, 0, blockSize, -err::invalid},
                      SuperblockCase{"firstBlockZero", 64, 0, 1, 0, blockSize, -err::invalid},
                      SuperblockCase{"firstBeyondTheEnd", 64, 64, 1, 0, blockSize, -err::invalid},
                      SuperblockCase{"startBeforeFirst", 64, 8, 3, 0, blockSize, -err::invalid},
                      SuperblockCase{"startBeyondTheEnd", 64, 1, 64, 0, blockSize, -err::invalid},
                      SuperblockCase{"otherBlockSize", 64, 1, 1, 0, 4096, -err::invalid},
                      SuperblockCase{"unknownFeature", 64, 1, 1, 0x100, blockSize, -err::invalid},
                      SuperblockCase{"checksumV2AndV3", 64, 1, 1, 0x18, blockSize, -err::invalid},
                      SuperblockCase{"checksumWithoutItsType", 64, 1, 1, 0x10, blockSize, -err::invalid},
                      SuperblockCase{"fastCommitAreaLargerThanTheJournal", 64, 1, 1, 0x20, blockSize, -err::invalid}),
    [](const ::testing::TestParamInfo<SuperblockCase>& param) { return std::string(param.param.name); });

// Hostile logs: however the blocks are made, the walk reads at most about one journal's
// worth of blocks (the revoke pass reads revoke blocks once more) and ends.
TEST(JournalScan, HostileLogsEndWithinOneJournal) {
    const std::uint32_t length = 256;
    {
        // Every block a descriptor of the expected sequence: no commit ever comes.
        MemoryJournal j(length);
        j.superblock(length, 1, 1, 9);
        for (std::uint32_t i = 1; i < length; ++i)
            j.descriptor(i, 9, {{100 + i, tagSameUuid}});
        JournalReplay replay;
        ASSERT_EQ(j.scan(replay), 0);
        EXPECT_EQ(replay.transactions, 0u);
        EXPECT_TRUE(replay.blocks.empty());
        EXPECT_LE(j.reads, 2u * length);
    }
    {
        // Every block a commit, one sequence after the other, all the way round.
        MemoryJournal j(length);
        j.superblock(length, 1, 1, 0xFFFFFF00u);
        for (std::uint32_t i = 1; i < length; ++i)
            j.commit(i, 0xFFFFFF00u + (i - 1));
        JournalReplay replay;
        ASSERT_EQ(j.scan(replay), 0);
        EXPECT_EQ(replay.transactions, length - 1);
        EXPECT_LE(j.reads, 2u * length);
    }
    {
        // Descriptors whose tags, without the last-tag flag, fill the block; revoke blocks
        // claiming more bytes than a block holds.
        MemoryJournal j(length);
        j.superblock(length, 1, 1, 5, 0x1);
        const std::uint32_t fit = (blockSize - 12) / 24;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> tags(fit, {77, 0});
        j.descriptor(1, 5, tags);
        j.at(1)[12 + (fit - 1) * 24 + 7] = 0; // the last tag loses its flag again
        j.revoke(fit + 2, 5, {77});
        storeBe32(j.at(fit + 2) + 12, 0xFFFFFFFFu);
        j.commit(fit + 3, 5);
        JournalReplay replay;
        ASSERT_EQ(j.scan(replay), 0);
        EXPECT_EQ(replay.transactions, 0u);
        EXPECT_LE(j.reads, 2u * length);
    }
    {
        // A journal whose blocks cannot be read past the superblock.
        MemoryJournal j(length);
        j.superblock(length, 1, 1, 5);
        JournalSource source;
        source.blockSize = blockSize;
        source.volumeBlocks = 100000;
        source.extents.push_back({0, journalAt, 1});
        source.extents.push_back({1, 9000, length - 1});
        source.readBlock = [&](std::uint64_t block, std::uint8_t* out) -> std::int32_t {
            if (block != journalAt)
                return -err::io;
            std::copy(j.blocks[0].begin(), j.blocks[0].end(), out);
            return std::int32_t(blockSize);
        };
        JournalReplay replay;
        EXPECT_EQ(scanJournal(source, replay), 0);
        EXPECT_TRUE(replay.blocks.empty());
    }
}

} // namespace
