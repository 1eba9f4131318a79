// The journal scan: the superblock's geometry and features, the walk of the log with the
// checks of each transaction, then revokes and the map of last copies (see Journal.h).
#include "ext2/Journal.h"

#include "ext2/JournalFormat.h"

#include "disk/Crc32.h"
#include "disk/ErrorNumber.h"
#include "ext2/OnDisk.h"

#include <algorithm>
#include <new>
#include <unordered_set>

namespace ext2bridge {

namespace {

using namespace journal;

/// One committed (or pending) copy named by a tag.
struct TaggedCopy {
    // Home is a volume block number, while journalBlock is an index inside the journal that still
    // has to go through where().
    std::uint64_t home = 0;
    std::uint64_t journalBlock = 0;
    std::uint32_t sequence = 0;
    // The tag's escape flag: the copy's leading journal magic was zeroed when logged, so whoever
    // uses the copy has to put it back.
    bool escaped = false;
};

// Notes just where the revoke block lies; applyRevokes reads its records again once the
// transaction is known to be committed.
struct RevokeBlock {
    std::uint64_t journalBlock = 0;
    std::uint32_t sequence = 0;
};

// One pass over a journal. The steps share g_, buffer_ and the two lists, so their order is fixed:
// the superblock gives the geometry, walk() collects committed copies and revoke blocks and sets
// endSequence_, applyRevokes() turns them into the replay map, and checkFastCommit() compares
// against endSequence_.
class Scan {
public:
    Scan(const JournalSource& source, JournalReplay& replay) : source_(source), replay_(replay) {}

    std::int32_t run() {
        // Sized before the superblock is parsed; parseSuperblock then insists that the journal's
        // block size equals this one, so later reads and checksums over g_.blockSize fit.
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
    // One past the highest journal block the extents map; holes below it are possible and make
    // read() fail.
    std::uint64_t length_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::vector<TaggedCopy> copies_;    ///< of committed transactions, in log order
    std::vector<RevokeBlock> revokes_;  ///< of committed transactions
    std::uint32_t endSequence_ = 0;     ///< the first transaction not applied

    /// Volume block of journal block `index`, 0 when the journal has none there.
    std::uint64_t where(std::uint64_t index) const {
        // Needs extents sorted by `first`. The search finds the first extent starting after
        // `index` and steps back one. With extents 0..9 at 500 and 12..15 at 900, index 13 gives
        // 901, while index 11 lands on the first extent, lies past its 10 blocks and gives 0.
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
        // The checksum was computed with its own field zero, so the field is cleared for the sum
        // and then put back: the older running checksum and commitHolds read the same bytes
        // afterwards.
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
        if (length_ == 0)
            return -err::invalid;
        if (read(0, buffer_.data()) < 0)
            return -err::io;
        if (std::int32_t r = parseSuperblock(buffer_.data(), source_.blockSize, length_, g_); r < 0)
            return r;
        // A start of 0 marks a log with nothing to replay; run() then stops with success before
        // walking.
        replay_.empty = g_.start == 0;
        return 0;
    }

    /// One descriptor block's tags: the copies that follow it (read when a checksum needs
    /// them). false when the transaction does not verify or the log ends inside it.
    bool takeTags(std::uint64_t& position, std::uint64_t& visited, std::uint32_t sequence, std::uint32_t& oldCrc,
                  std::vector<TaggedCopy>& pending) {
        const std::vector<std::uint8_t> descriptor = buffer_;
        const std::size_t tagBytes = g_.tagBytes();
        const std::size_t end = g_.blockSize - g_.tailBytes();
        // The copies' contents are read here just for checksums. With neither kind in use they are
        // located but not read.
        const bool readData = g_.csum() || (g_.compat & compatChecksum);
        std::vector<std::uint8_t> data(readData ? g_.blockSize : 0);
        std::uint8_t sequenceBytes[4];
        // The transaction number goes into each copy's checksum in big-endian form, so a stale
        // block left by another transaction does not match even if its data is intact.
        storeBe32(sequenceBytes, sequence);
        for (std::size_t offset = headerBytes; offset + tagBytes <= end;) {
            const std::uint8_t* tag = descriptor.data() + offset;
            std::uint64_t home = loadBe32(tag);
            std::uint32_t flags = 0;
            // Version 3 tags have 32-bit flags at 4, the high half of the block number at 8 and a
            // full checksum at 12. Other tags have a 16-bit checksum at 4, 16-bit flags at 6, and
            // a high half just with the 64-bit feature.
            if (g_.has(incompatCsumV3)) {
                flags = loadBe32(tag + 4);
                home |= std::uint64_t(loadBe32(tag + 8)) << 32;
            } else {
                flags = loadBe16(tag + 6);
                if (g_.has(incompat64BitTags))
                    home |= std::uint64_t(loadBe32(tag + 8)) << 32;
            }
            // Shares its count with walk(), so descriptors, copies and other blocks together
            // cannot exceed one lap of the log; a damaged log cannot keep the scan circling.
            if (++visited > g_.last - g_.first)
                return false;
            // Copies follow their descriptor in tag order. Advancing the caller's position leaves
            // walk() at the block after the last copy.
            const std::uint64_t copyAt = position;
            position = g_.next(position);
            if (readData) {
                if (read(copyAt, data.data()) < 0)
                    return false;
                if (g_.csum()) {
                    // Older tags keep just the low 16 bits: a computed 0x1234ABCD matches a stored
                    // 0xABCD.
                    const std::uint32_t crc = blockCrc(crc32c(g_.seed, sequenceBytes, 4), data.data());
                    const bool holds = g_.has(incompatCsumV3) ? loadBe32(tag + 12) == crc
                                                              : loadBe16(tag + 4) == std::uint16_t(crc);
                    if (!holds)
                        return false;
                }
                if (g_.compat & compatChecksum)
                    oldCrc = crc32MsbFirst(oldCrc, data.data(), g_.blockSize);
            }
            // Goes to the pending list, which counts for nothing until walk() meets a valid commit
            // block.
            pending.push_back({home, copyAt, sequence, (flags & tagEscaped) != 0});
            // A tag without the same-UUID flag is followed by a 16-byte UUID. An 8-byte tag at
            // offset 12 thus puts the next one at 20 with the flag, at 36 without it.
            offset += tagBytes + ((flags & tagSameUuid) ? 0 : uuidBytes);
            if (flags & tagLast)
                break;
        }
        return true;
    }

    // Checks the commit block's own checksum, then the older scheme's running checksum, which
    // walk() and takeTags built up over the descriptors and copies of this transaction.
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

    // Follows the log from its start one transaction at a time. Whatever fails to read, match or
    // verify counts as the end of the log and not as an error: the unfinished transaction's
    // pending entries are dropped and the committed ones before it stand.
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
                // Advanced before the block is interpreted, because takeTags expects the position
                // of the first copy after the descriptor.
                position = g_.next(position);
                const std::uint8_t* header = buffer_.data();
                // The log is reused in laps, so old blocks with a valid magic may follow its end.
                // Their sequence gives them away: after transaction 40 commits, a block numbered
                // 12 where 41 is expected stops the walk.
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
                    // The count is in bytes and includes the header, so a value below the header
                    // size or reaching into the checksum tail is refused.
                    const std::uint32_t used = loadBe32(header + revokeCount);
                    if (used < revokeHeaderBytes || used > g_.blockSize - g_.tailBytes())
                        break;
                    if (g_.csum() && !blockChecksumHolds(buffer_.data(), g_.blockSize - 4))
                        break;
                    pendingRevokes.push_back({here, sequence});
                } else if (type == typeCommit) {
                    if (!commitHolds(oldCrc))
                        break;
                    // The commit block is what makes a transaction count: its copies and revokes
                    // move over together, and the checksum and sequence start afresh for the next
                    // one.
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
        // The number of the transaction that did not complete or was never written;
        // checkFastCommit depends on it.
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
                const std::size_t recordBytes = g_.has(incompat64BitTags) ? 8 : 4;
                for (const RevokeBlock& r : revokes_) {
                    // Unlike in walk(), a failed read is an error here: going on without these
                    // records would bring back copies they cancel.
                    if (read(r.journalBlock, buffer_.data()) < 0)
                        return -err::io;
                    const std::size_t used = std::min<std::size_t>(loadBe32(buffer_.data() + revokeCount),
                                                                   g_.blockSize - g_.tailBytes());
                    // Stops before a partial record. With a 16-byte header and 28 bytes used,
                    // 4-byte records sit at 16, 20 and 24; 8-byte ones fit once, at 16.
                    for (std::size_t at = revokeHeaderBytes; at + recordBytes <= used; at += recordBytes) {
                        const std::uint8_t* p = buffer_.data() + at;
                        const std::uint64_t block = recordBytes == 8 ? loadBe64(p) : loadBe32(p);
                        if (!named.count(block))
                            continue;
                        // Keeps the latest transaction that revokes the block, since a later
                        // revoke also cancels the copies an earlier one does.
                        auto [slot, fresh] = revoked.emplace(block, r.sequence);
                        if (!fresh && sequenceAfter(r.sequence, slot->second))
                            slot->second = r.sequence;
                    }
                }
            }
            for (const TaggedCopy& c : copies_) {
                if (c.home >= source_.volumeBlocks) // block 0 is a home too: 4 KiB volumes keep their superblock there
                    continue;
                // A revoke cancels copies from its own transaction and earlier ones. With a revoke
                // in 7, copies from 6 and 7 are skipped and one from 8 is kept.
                if (auto found = revoked.find(c.home); found != revoked.end() && !sequenceAfter(c.sequence, found->second))
                    continue;
                const std::uint64_t at = where(c.journalBlock);
                if (at == 0)
                    continue;
                // copies_ is in log order, so a later copy of the same block replaces an earlier
                // one. The stored location is already a volume block.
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
        // An unreadable block here is not an error; the pending flag just stays unset.
        if (read(g_.fastCommitFirst, buffer_.data()) < 0)
            return 0;
        const std::uint8_t* p = buffer_.data();
        // Fast-commit fields are little-endian, unlike the rest of the journal. If the walk ended
        // expecting 43, a head naming 43 is pending and one naming 42 is a leftover.
        replay_.fastCommitPending = loadLe16(p) == fastCommitHead && loadLe32(p + fastCommitTidAt) == endSequence_;
        return 0;
    }
};

} // namespace

std::int32_t scanJournal(const JournalSource& source, JournalReplay& replay) {
    // Drops an earlier scan's results. After an error the replay may be partly filled, so it is
    // meaningful just when 0 is returned.
    replay = JournalReplay{};
    Scan scan(source, replay);
    try {
        return scan.run();
    } catch (const std::bad_alloc&) {
        replay = JournalReplay{};
        return -err::io;
    }
}

namespace journal {

// Works on a copy because the stored checksum field must be zero while summing and the caller's
// bytes are const.
std::uint32_t superblockChecksum(const std::uint8_t* sb) {
    std::uint8_t copy[superblockBytes];
    std::copy(sb, sb + superblockBytes, copy);
    storeBe32(copy + sbChecksum, 0);
    return crc32c(0xFFFFFFFFu, copy, superblockBytes);
}

// Fills `g` from the superblock and refuses geometry the walk could not follow. `length` is the
// number of blocks the journal's extents reach; on failure `g` may be partly filled.
std::int32_t parseSuperblock(const std::uint8_t* sb, std::uint32_t blockSize, std::uint64_t length, Geometry& g) {
    g = Geometry{};
    if (blockSize < superblockBytes)
        return -err::invalid;
    const std::uint32_t type = loadBe32(sb + 4);
    if (loadBe32(sb) != journalMagic || (type != typeSuperblockV1 && type != typeSuperblockV2))
        return -err::invalid;
    g.blockSize = loadBe32(sb + sbBlockSize);
    const std::uint64_t maxLength = loadBe32(sb + sbMaxLength);
    g.first = loadBe32(sb + sbFirst);
    g.sequence = loadBe32(sb + sbSequence);
    g.start = loadBe32(sb + sbStart);
    // A version 1 superblock has no feature fields, so its feature words stay 0.
    if (type == typeSuperblockV2) {
        g.compat = loadBe32(sb + sbCompat);
        g.incompat = loadBe32(sb + sbIncompat);
    }
    // The superblock may claim fewer blocks than the extents map, but not more. The log cannot
    // begin at block 0, where the superblock itself lies.
    if (g.blockSize != blockSize || maxLength > length || g.first == 0 || g.first >= maxLength)
        return -err::invalid;
    // An unknown incompatible feature means the log cannot be interpreted, and the two checksum
    // versions exclude each other because their tags differ.
    if ((g.incompat & ~incompatKnown) || (g.has(incompatCsumV2) && g.has(incompatCsumV3)))
        return -err::invalid;
    if (g.csum()) {
        if (sb[sbChecksumType] != checksumTypeCrc32c || loadBe32(sb + sbChecksum) != superblockChecksum(sb))
            return -err::invalid;
        // Seeding with the journal's UUID ties the block checksums to this journal.
        g.seed = crc32c(0xFFFFFFFFu, sb + sbUuid, uuidBytes);
    }
    std::copy(sb + sbUuid, sb + sbUuid + uuidBytes, g.uuid);
    // One past the last log block, so last - first is the number of blocks in a lap.
    g.last = maxLength;
    if (g.has(incompatFastCommit)) {
        std::uint64_t fastBlocks = loadBe32(sb + sbFastCommitBlocks);
        if (fastBlocks == 0)
            fastBlocks = defaultFastCommitBlocks;
        // Leaves at least two blocks for the ordinary log. With 4096 blocks and 256 for fast
        // commits, `last` becomes 3840 and the fast-commit area is looked for at 3841.
        if (fastBlocks + g.first + 1 >= maxLength)
            return -err::invalid;
        g.last = maxLength - fastBlocks;
        g.fastCommitFirst = g.last + 1;
    }
    if (g.start != 0 && (g.start < g.first || g.start >= g.last))
        return -err::invalid;
    return 0;
}

} // namespace journal

} // namespace ext2bridge
