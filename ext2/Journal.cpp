// The journal scan: the superblock's geometry and features, the walk of the log with the
// checks of each transaction, then revokes and the map of last copies (see Journal.h).
#include "ext2/Journal.h"

#include "disk/Crc32.h"
#include "disk/ErrorNumber.h"
#include "ext2/OnDisk.h"

#include <algorithm>
#include <new>
#include <unordered_set>

namespace ext2bridge {

namespace {

// Block types of a journal block's 12-byte header (magic, type, sequence).
constexpr std::uint32_t typeDescriptor = 1;
constexpr std::uint32_t typeCommit = 2;
constexpr std::uint32_t typeSuperblockV1 = 3;
constexpr std::uint32_t typeSuperblockV2 = 4;
constexpr std::uint32_t typeRevoke = 5;
constexpr std::size_t headerBytes = 12;

// The journal superblock's fields (byte offsets).
constexpr std::size_t sbBlockSize = 12;
constexpr std::size_t sbMaxLength = 16;
constexpr std::size_t sbFirst = 20;
constexpr std::size_t sbSequence = 24;
constexpr std::size_t sbStart = 28;
constexpr std::size_t sbCompat = 36;
constexpr std::size_t sbIncompat = 40;
constexpr std::size_t sbUuid = 48;
constexpr std::size_t sbChecksumType = 80;
constexpr std::size_t sbFastCommitBlocks = 84;
constexpr std::size_t sbChecksum = 0xFC;
constexpr std::size_t superblockBytes = 1024;

constexpr std::uint32_t compatChecksum = 0x1; // the older checksum of a whole transaction in its commit block
constexpr std::uint32_t incompatRevoke = 0x1;
constexpr std::uint32_t incompat64Bit = 0x2;
constexpr std::uint32_t incompatAsyncCommit = 0x4;
constexpr std::uint32_t incompatCsumV2 = 0x8;
constexpr std::uint32_t incompatCsumV3 = 0x10;
constexpr std::uint32_t incompatFastCommit = 0x20;
constexpr std::uint32_t incompatKnown =
    incompatRevoke | incompat64Bit | incompatAsyncCommit | incompatCsumV2 | incompatCsumV3 | incompatFastCommit;
constexpr std::uint8_t checksumTypeCrc32c = 4;
constexpr std::uint32_t defaultFastCommitBlocks = 256;

// Tag flags.
constexpr std::uint32_t tagEscaped = 0x1;
constexpr std::uint32_t tagSameUuid = 0x2;
constexpr std::uint32_t tagLast = 0x8;
constexpr std::size_t uuidBytes = 16;

// Commit block: the older checksum's type, size and value.
constexpr std::size_t commitChecksumType = 12;
constexpr std::size_t commitChecksumSize = 13;
constexpr std::size_t commitChecksum = 16;
constexpr std::uint8_t checksumCrc32 = 1;

constexpr std::size_t revokeCount = 12; // bytes of the block in use, header included
constexpr std::size_t revokeHeaderBytes = 16;

// The fast-commit area's first record: a tag-length header and the commit's transaction.
constexpr std::uint16_t fastCommitHead = 0x0009;
constexpr std::size_t fastCommitTidAt = 8;

/// Whether sequence a comes after b (sequence numbers wrap around).
bool sequenceAfter(std::uint32_t a, std::uint32_t b) { return std::int32_t(a - b) > 0; }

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
    bool has(std::uint32_t bit) const { return (incompat & bit) != 0; }
    bool csum() const { return has(incompatCsumV2) || has(incompatCsumV3); }
    std::size_t tailBytes() const { return csum() ? 4 : 0; }
    std::size_t tagBytes() const {
        if (has(incompatCsumV3))
            return 16;
        return 8 + (has(incompat64Bit) ? 4 : 0) + (has(incompatCsumV2) ? 2 : 0);
    }
    std::uint64_t next(std::uint64_t block) const { return block + 1 >= last ? first : block + 1; }
};

/// One committed (or pending) copy named by a tag.
struct TaggedCopy {
    std::uint64_t home = 0;
    std::uint64_t journalBlock = 0;
    std::uint32_t sequence = 0;
    bool escaped = false;
};

struct RevokeBlock {
    std::uint64_t journalBlock = 0;
    std::uint32_t sequence = 0;
};

class Scan {
public:
    Scan(const JournalSource& source, JournalReplay& replay) : source_(source), replay_(replay) {}

    std::int32_t run() {
        buffer_.assign(source_.blockSize, 0);
        if (std::int32_t r = readSuperblock(); r < 0 || replay_.empty)
            return r;
        if (std::int32_t r = walk(); r < 0)
            return r;
        if (std::int32_t r = applyRevokes(); r < 0)
            return r;
        return checkFastCommit();
    }

private:
    const JournalSource& source_;
    JournalReplay& replay_;
    Geometry g_;
    std::uint64_t length_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::vector<TaggedCopy> copies_;    ///< of committed transactions, in log order
    std::vector<RevokeBlock> revokes_;  ///< of committed transactions
    std::uint32_t endSequence_ = 0;     ///< the first transaction not applied

    /// Volume block of journal block `index`, 0 when the journal has none there.
    std::uint64_t where(std::uint64_t index) const {
        const auto& e = source_.extents;
        auto it = std::upper_bound(e.begin(), e.end(), index,
                                   [](std::uint64_t i, const JournalExtent& x) { return i < x.first; });
        if (it == e.begin())
            return 0;
        --it;
        return index - it->first < it->count ? it->at + (index - it->first) : 0;
    }

    std::int32_t read(std::uint64_t index, std::uint8_t* out) {
        const std::uint64_t block = where(index);
        if (block == 0)
            return -err::io;
        return source_.readBlock(block, out) < 0 ? -err::io : 0;
    }

    std::uint32_t blockCrc(std::uint32_t crc, const std::uint8_t* bytes) const {
        return crc32c(crc, bytes, g_.blockSize);
    }

    /// The v2/v3 checksum of a block whose last four bytes hold it (descriptor and revoke
    /// blocks; the commit block keeps it elsewhere: `at`).
    bool blockChecksumHolds(std::uint8_t* bytes, std::size_t at) const {
        const std::uint32_t stored = loadBe32(bytes + at);
        storeBe32(bytes + at, 0);
        const std::uint32_t computed = blockCrc(g_.seed, bytes);
        storeBe32(bytes + at, stored);
        return stored == computed;
    }

    std::int32_t readSuperblock() {
        length_ = 0;
        for (const JournalExtent& e : source_.extents)
            length_ = std::max(length_, e.first + e.count);
        if (source_.blockSize < superblockBytes || length_ == 0)
            return -err::invalid;
        std::uint8_t* sb = buffer_.data();
        if (read(0, sb) < 0)
            return -err::io;
        const std::uint32_t type = loadBe32(sb + 4);
        if (loadBe32(sb) != journalMagic || (type != typeSuperblockV1 && type != typeSuperblockV2))
            return -err::invalid;
        g_.blockSize = loadBe32(sb + sbBlockSize);
        const std::uint64_t maxLength = loadBe32(sb + sbMaxLength);
        g_.first = loadBe32(sb + sbFirst);
        g_.sequence = loadBe32(sb + sbSequence);
        g_.start = loadBe32(sb + sbStart);
        if (type == typeSuperblockV2) {
            g_.compat = loadBe32(sb + sbCompat);
            g_.incompat = loadBe32(sb + sbIncompat);
        }
        if (g_.blockSize != source_.blockSize || maxLength > length_ || g_.first == 0 || g_.first >= maxLength)
            return -err::invalid;
        if ((g_.incompat & ~incompatKnown) || (g_.has(incompatCsumV2) && g_.has(incompatCsumV3)))
            return -err::invalid;
        if (g_.csum()) {
            if (sb[sbChecksumType] != checksumTypeCrc32c)
                return -err::invalid;
            const std::uint32_t stored = loadBe32(sb + sbChecksum);
            storeBe32(sb + sbChecksum, 0);
            const std::uint32_t computed = crc32c(0xFFFFFFFFu, sb, superblockBytes);
            storeBe32(sb + sbChecksum, stored);
            if (stored != computed)
                return -err::invalid;
            g_.seed = crc32c(0xFFFFFFFFu, sb + sbUuid, uuidBytes);
        }
        g_.last = maxLength;
        if (g_.has(incompatFastCommit)) {
            std::uint64_t fastBlocks = loadBe32(sb + sbFastCommitBlocks);
            if (fastBlocks == 0)
                fastBlocks = defaultFastCommitBlocks;
            if (fastBlocks + g_.first + 1 >= maxLength)
                return -err::invalid;
            g_.last = maxLength - fastBlocks;
            g_.fastCommitFirst = g_.last + 1;
        }
        replay_.empty = g_.start == 0;
        if (!replay_.empty && (g_.start < g_.first || g_.start >= g_.last))
            return -err::invalid;
        return 0;
    }

    /// One descriptor block's tags: the copies that follow it (read when a checksum needs
    /// them). false when the transaction does not verify or the log ends inside it.
    bool takeTags(std::uint64_t& position, std::uint64_t& visited, std::uint32_t sequence, std::uint32_t& oldCrc,
                  std::vector<TaggedCopy>& pending) {
        const std::vector<std::uint8_t> descriptor = buffer_;
        const std::size_t tagBytes = g_.tagBytes();
        const std::size_t end = g_.blockSize - g_.tailBytes();
        const bool readData = g_.csum() || (g_.compat & compatChecksum);
        std::vector<std::uint8_t> data(readData ? g_.blockSize : 0);
        std::uint8_t sequenceBytes[4];
        storeBe32(sequenceBytes, sequence);
        for (std::size_t offset = headerBytes; offset + tagBytes <= end;) {
            const std::uint8_t* tag = descriptor.data() + offset;
            std::uint64_t home = loadBe32(tag);
            std::uint32_t flags = 0;
            if (g_.has(incompatCsumV3)) {
                flags = loadBe32(tag + 4);
                home |= std::uint64_t(loadBe32(tag + 8)) << 32;
            } else {
                flags = loadBe16(tag + 6);
                if (g_.has(incompat64Bit))
                    home |= std::uint64_t(loadBe32(tag + 8)) << 32;
            }
            if (++visited > g_.last - g_.first)
                return false;
            const std::uint64_t copyAt = position;
            position = g_.next(position);
            if (readData) {
                if (read(copyAt, data.data()) < 0)
                    return false;
                if (g_.csum()) {
                    const std::uint32_t crc = blockCrc(crc32c(g_.seed, sequenceBytes, 4), data.data());
                    const bool holds = g_.has(incompatCsumV3) ? loadBe32(tag + 12) == crc
                                                              : loadBe16(tag + 4) == std::uint16_t(crc);
                    if (!holds)
                        return false;
                }
                if (g_.compat & compatChecksum)
                    oldCrc = crc32MsbFirst(oldCrc, data.data(), g_.blockSize);
            }
            pending.push_back({home, copyAt, sequence, (flags & tagEscaped) != 0});
            offset += tagBytes + ((flags & tagSameUuid) ? 0 : uuidBytes);
            if (flags & tagLast)
                break;
        }
        return true;
    }

    bool commitHolds(std::uint32_t oldCrc) {
        std::uint8_t* block = buffer_.data();
        if (g_.csum() && !blockChecksumHolds(block, commitChecksum))
            return false;
        if (g_.compat & compatChecksum) {
            const std::uint8_t type = block[commitChecksumType];
            const std::uint8_t size = block[commitChecksumSize];
            const std::uint32_t stored = loadBe32(block + commitChecksum);
            // A commit written without the checksum (an older writer) carries zeros.
            const bool absent = type == 0 && size == 0 && stored == 0;
            if (!absent && !(type == checksumCrc32 && size == 4 && stored == oldCrc))
                return false;
        }
        return true;
    }

    std::int32_t walk() {
        std::uint64_t position = g_.start;
        std::uint64_t visited = 0;
        std::uint32_t sequence = g_.sequence;
        std::uint32_t oldCrc = 0xFFFFFFFFu;
        std::vector<TaggedCopy> pending;
        std::vector<RevokeBlock> pendingRevokes;
        try {
            while (++visited <= g_.last - g_.first) {
                const std::uint64_t here = position;
                if (read(here, buffer_.data()) < 0)
                    break;
                position = g_.next(position);
                const std::uint8_t* header = buffer_.data();
                if (loadBe32(header) != journalMagic || loadBe32(header + 8) != sequence)
                    break;
                const std::uint32_t type = loadBe32(header + 4);
                if (type == typeDescriptor) {
                    if (g_.csum() && !blockChecksumHolds(buffer_.data(), g_.blockSize - 4))
                        break;
                    if (g_.compat & compatChecksum)
                        oldCrc = crc32MsbFirst(oldCrc, buffer_.data(), g_.blockSize);
                    if (!takeTags(position, visited, sequence, oldCrc, pending))
                        break;
                } else if (type == typeRevoke) {
                    const std::uint32_t used = loadBe32(header + revokeCount);
                    if (used < revokeHeaderBytes || used > g_.blockSize - g_.tailBytes())
                        break;
                    if (g_.csum() && !blockChecksumHolds(buffer_.data(), g_.blockSize - 4))
                        break;
                    pendingRevokes.push_back({here, sequence});
                } else if (type == typeCommit) {
                    if (!commitHolds(oldCrc))
                        break;
                    copies_.insert(copies_.end(), pending.begin(), pending.end());
                    revokes_.insert(revokes_.end(), pendingRevokes.begin(), pendingRevokes.end());
                    pending.clear();
                    pendingRevokes.clear();
                    oldCrc = 0xFFFFFFFFu;
                    ++sequence;
                    ++replay_.transactions;
                } else {
                    break;
                }
            }
        } catch (const std::bad_alloc&) {
            return -err::io;
        }
        endSequence_ = sequence;
        return 0;
    }

    std::int32_t applyRevokes() {
        try {
            // Only blocks some copy names can be revoked to any effect: the table stays
            // within the copies, however many records the revoke blocks hold.
            std::unordered_map<std::uint64_t, std::uint32_t> revoked;
            if (g_.has(incompatRevoke) && !revokes_.empty()) {
                std::unordered_set<std::uint64_t> named;
                for (const TaggedCopy& c : copies_)
                    named.insert(c.home);
                const std::size_t recordBytes = g_.has(incompat64Bit) ? 8 : 4;
                for (const RevokeBlock& r : revokes_) {
                    if (read(r.journalBlock, buffer_.data()) < 0)
                        return -err::io;
                    const std::size_t used = std::min<std::size_t>(loadBe32(buffer_.data() + revokeCount),
                                                                   g_.blockSize - g_.tailBytes());
                    for (std::size_t at = revokeHeaderBytes; at + recordBytes <= used; at += recordBytes) {
                        const std::uint8_t* p = buffer_.data() + at;
                        const std::uint64_t block = recordBytes == 8 ? loadBe64(p) : loadBe32(p);
                        if (!named.count(block))
                            continue;
                        auto [slot, fresh] = revoked.emplace(block, r.sequence);
                        if (!fresh && sequenceAfter(r.sequence, slot->second))
                            slot->second = r.sequence;
                    }
                }
            }
            for (const TaggedCopy& c : copies_) {
                if (c.home == 0 || c.home >= source_.volumeBlocks)
                    continue;
                if (auto found = revoked.find(c.home); found != revoked.end() && !sequenceAfter(c.sequence, found->second))
                    continue;
                const std::uint64_t at = where(c.journalBlock);
                if (at == 0)
                    continue;
                replay_.blocks[c.home] = JournalCopy{at, c.escaped};
            }
        } catch (const std::bad_alloc&) {
            return -err::io;
        }
        return 0;
    }

    std::int32_t checkFastCommit() {
        // Fast commits that follow the log's last transaction begin with a head record
        // naming the transaction after it; a replay would apply them, this view does not.
        if (g_.fastCommitFirst == 0 || g_.fastCommitFirst >= length_)
            return 0;
        if (read(g_.fastCommitFirst, buffer_.data()) < 0)
            return 0;
        const std::uint8_t* p = buffer_.data();
        replay_.fastCommitPending = loadLe16(p) == fastCommitHead && loadLe32(p + fastCommitTidAt) == endSequence_;
        return 0;
    }
};

} // namespace

std::int32_t scanJournal(const JournalSource& source, JournalReplay& replay) {
    replay = JournalReplay{};
    Scan scan(source, replay);
    try {
        return scan.run();
    } catch (const std::bad_alloc&) {
        replay = JournalReplay{};
        return -err::io;
    }
}

} // namespace ext2bridge
