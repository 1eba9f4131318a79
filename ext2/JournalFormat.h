// The journal's on-disk format (jbd2, big-endian): block headers, the superblock's fields
// and features, tags, commit and revoke blocks, and the geometry a superblock gives. The
// scan (Journal.cpp) and the writer (JournalWriter.cpp) both read it from here.
#pragma once

#include "ext2/Journal.h"

#include <cstddef>
#include <cstdint>

namespace ext2bridge::journal {

// Block types of a journal block's 12-byte header (magic, type, sequence).
inline constexpr std::uint32_t typeDescriptor = 1;
inline constexpr std::uint32_t typeCommit = 2;
inline constexpr std::uint32_t typeSuperblockV1 = 3;
inline constexpr std::uint32_t typeSuperblockV2 = 4;
inline constexpr std::uint32_t typeRevoke = 5;
inline constexpr std::size_t headerBytes = 12;

// The journal superblock's fields (byte offsets).
inline constexpr std::size_t sbBlockSize = 12;
inline constexpr std::size_t sbMaxLength = 16;
inline constexpr std::size_t sbFirst = 20;
inline constexpr std::size_t sbSequence = 24;
inline constexpr std::size_t sbStart = 28;
inline constexpr std::size_t sbCompat = 36;
inline constexpr std::size_t sbIncompat = 40;
inline constexpr std::size_t sbUuid = 48;
inline constexpr std::size_t sbChecksumType = 80;
inline constexpr std::size_t sbFastCommitBlocks = 84;
inline constexpr std::size_t sbChecksum = 0xFC;
inline constexpr std::size_t superblockBytes = 1024;

inline constexpr std::uint32_t compatChecksum = 0x1; // the older checksum of a whole transaction in its commit block
inline constexpr std::uint32_t incompatRevoke = 0x1;
inline constexpr std::uint32_t incompat64BitTags = 0x2;
inline constexpr std::uint32_t incompatAsyncCommit = 0x4;
inline constexpr std::uint32_t incompatCsumV2 = 0x8;
inline constexpr std::uint32_t incompatCsumV3 = 0x10;
inline constexpr std::uint32_t incompatFastCommit = 0x20;
inline constexpr std::uint32_t incompatKnown =
    incompatRevoke | incompat64BitTags | incompatAsyncCommit | incompatCsumV2 | incompatCsumV3 | incompatFastCommit;
inline constexpr std::uint8_t checksumTypeCrc32c = 4;
inline constexpr std::uint32_t defaultFastCommitBlocks = 256;

// Tag flags.
inline constexpr std::uint32_t tagEscaped = 0x1;
inline constexpr std::uint32_t tagSameUuid = 0x2;
inline constexpr std::uint32_t tagLast = 0x8;
inline constexpr std::size_t uuidBytes = 16;

// Commit block: the older checksum's type, size and value.
inline constexpr std::size_t commitChecksumType = 12;
inline constexpr std::size_t commitChecksumSize = 13;
inline constexpr std::size_t commitChecksum = 16;
inline constexpr std::uint8_t checksumCrc32 = 1;

inline constexpr std::size_t revokeCount = 12; // bytes of the block in use, header included
inline constexpr std::size_t revokeHeaderBytes = 16;

// The fast-commit area's first record: a tag-length header and the commit's transaction.
inline constexpr std::uint16_t fastCommitHead = 0x0009;
inline constexpr std::size_t fastCommitTidAt = 8;

/// Whether sequence a comes after b (sequence numbers wrap around).
inline bool sequenceAfter(std::uint32_t a, std::uint32_t b) { return std::int32_t(a - b) > 0; }

/// The journal's features and geometry, from its superblock.
struct Geometry {
    std::uint32_t blockSize = 0;
    std::uint64_t first = 0;    ///< first block of the log
    std::uint64_t last = 0;     ///< the log ends before it (the fast-commit area follows)
    std::uint64_t fastCommitFirst = 0; ///< 0: no fast-commit area
    std::uint64_t start = 0;
    std::uint32_t sequence = 0;
    std::uint32_t compat = 0;
    std::uint32_t incompat = 0;
    std::uint32_t seed = 0; ///< of the v2/v3 checksums: CRC-32C of the journal's UUID
    std::uint8_t uuid[16] = {};
    bool has(std::uint32_t bit) const { return (incompat & bit) != 0; }
    bool csum() const { return has(incompatCsumV2) || has(incompatCsumV3); }
    std::size_t tailBytes() const { return csum() ? 4 : 0; }
    std::size_t tagBytes() const {
        if (has(incompatCsumV3))
            return 16;
        return 8 + (has(incompat64BitTags) ? 4 : 0) + (has(incompatCsumV2) ? 2 : 0);
    }
    std::uint64_t next(std::uint64_t block) const { return block + 1 >= last ? first : block + 1; }
};

/// Reads the superblock `sb` (one journal block of `blockSize` bytes) of a journal of
/// `length` blocks into `g`: 0, or -22 when this is not a journal that can be read (bad
/// magic or geometry, another block size, unknown incompatible features, both checksum
/// versions, a failed superblock checksum).
std::int32_t parseSuperblock(const std::uint8_t* sb, std::uint32_t blockSize, std::uint64_t length, Geometry& g);

/// The v2/v3 checksum a superblock's first 1024 bytes call for (its checksum field as 0).
std::uint32_t superblockChecksum(const std::uint8_t* sb);

} // namespace ext2bridge::journal
