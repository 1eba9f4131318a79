// The journal writer: one transaction of descriptor blocks, copies and a commit block at
// the start of an empty log, and the superblock updates around it (see JournalWriter.h).
#include "ext2/JournalWriter.h"

#include "disk/Crc32.h"
#include "disk/ErrorNumber.h"
#include "ext2/OnDisk.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_set>

namespace ext2bridge {

using namespace journal;

namespace {

// Byte offsets in the commit block: the seconds take eight bytes, so the nanoseconds follow at 48
// + 8 = 56.
constexpr std::size_t commitSeconds = 48;
constexpr std::size_t commitNanoseconds = 56;

void storeBe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}

void storeHeader(std::uint8_t* block, std::uint32_t type, std::uint32_t sequence) {
    storeBe32(block, journalMagic);
    storeBe32(block + 4, type);
    storeBe32(block + 8, sequence);
}

} // namespace

// Maps a journal block to its volume block: with an extent of first 10, at 500 and count 4, index
// 12 gives 502. A result of 0 means that no extent holds the index, which callers turn into an I/O
// error.
std::uint64_t JournalWriter::where(std::uint64_t index) const {
    for (const JournalExtent& e : target_.source.extents)
        if (index >= e.first && index - e.first < e.count)
            return e.at + (index - e.first);
    return 0;
}

std::int32_t JournalWriter::writeJournalBlock(std::uint64_t index, const std::uint8_t* bytes) {
    const std::uint64_t block = where(index);
    if (block == 0)
        return -err::io;
    const std::int32_t r = target_.writeBlock(block, bytes);
    // A positive result from the callback counts as success, so callers see only 0 or a negative
    // error.
    return r < 0 ? r : 0;
}

std::int32_t JournalWriter::open() {
    // Cleared first, so that a failed reopening leaves logTransaction and markEmpty refusing to
    // run.
    opened_ = false;
    const std::uint32_t size = target_.source.blockSize;
    std::uint64_t length = 0;
    // The journal's length is the furthest end of its extents, in journal blocks.
    for (const JournalExtent& e : target_.source.extents)
        length = std::max(length, e.first + e.count);
    if (length == 0 || size < superblockBytes)
        return -err::invalid;
    try {
        // The whole block is kept, because storeSuperblock later patches a few fields in it and
        // writes all of it back.
        superblock_.assign(size, 0);
    } catch (const std::bad_alloc&) {
        return -err::io;
    }
    const std::uint64_t first = where(0);
    if (first == 0 || target_.source.readBlock(first, superblock_.data()) < 0)
        return -err::io;
    if (std::int32_t r = parseSuperblock(superblock_.data(), size, length, geometry_); r < 0)
        return r;
    // Logging starts at the log's first block and would overwrite transactions still waiting for
    // replay, so s_start must be 0. The two checksum kinds exclude each other because both store
    // their value at commitChecksum.
    if (geometry_.start != 0 || (geometry_.csum() && (geometry_.compat & compatChecksum)))
        return -err::invalid;
    sequence_ = geometry_.sequence;
    opened_ = true;
    return 0;
}

// With 4096-byte blocks and v3 checksums, the space is 4096 - 12 - 4 = 4080 and a tag is 16 bytes,
// which gives 1 + (4080 - 16 - 16) / 16 = 254 tags.
std::size_t JournalWriter::tagsPerDescriptor() const {
    const std::size_t space = geometry_.blockSize - headerBytes - geometry_.tailBytes();
    const std::size_t tag = geometry_.tagBytes();
    // The first tag carries the journal's UUID after it; the others say "same UUID".
    return space < tag + uuidBytes ? 0 : 1 + (space - tag - uuidBytes) / tag;
}

std::uint64_t JournalWriter::blocksFor(std::size_t count) const {
    const std::size_t perDescriptor = tagsPerDescriptor();
    // The largest value makes fits() fail, so logTransaction never reaches its loop with zero tags
    // per descriptor, where it would not advance.
    if (perDescriptor == 0)
        return ~std::uint64_t(0);
    // Descriptors are rounded up: at 254 tags each, 300 blocks take 2 + 300 + 1 = 303 journal
    // blocks.
    return (count + perDescriptor - 1) / perDescriptor + count + 1;
}

std::int32_t JournalWriter::storeSuperblock(std::uint32_t start, std::uint32_t sequence) {
    storeBe32(superblock_.data() + sbStart, start);
    storeBe32(superblock_.data() + sbSequence, sequence);
    // The checksum covers the two fields just stored, so it has to come after them.
    if (geometry_.csum())
        storeBe32(superblock_.data() + sbChecksum, superblockChecksum(superblock_.data()));
    if (std::int32_t r = writeJournalBlock(0, superblock_.data()); r < 0)
        return r;
    return target_.flush ? target_.flush() : 0;
}

std::int32_t JournalWriter::logTransaction(const std::vector<LoggedBlock>& blocks, std::uint64_t commitTime) {
    if (!opened_)
        return -err::invalid;
    if (blocks.empty())
        return 0;
    // A transaction that fits also lets position run straight on from the log's first block
    // without wrapping.
    if (!fits(blocks.size()))
        return -err::noSpace;
    try {
        // All homes are checked before the first write, so a refused call leaves the journal as it
        // was.
        std::unordered_set<std::uint64_t> homes;
        for (const LoggedBlock& b : blocks)
            if (!b.bytes || b.home >= target_.source.volumeBlocks || !homes.insert(b.home).second)
                return -err::invalid;
    } catch (const std::bad_alloc&) {
        return -err::io;
    }
    const std::uint32_t size = geometry_.blockSize;
    const std::uint32_t sequence = sequence_;
    // The buffers are allocated before the superblock changes, so running out of memory here
    // leaves the journal marked empty.
    std::vector<std::uint8_t> descriptor, copy, commit;
    try {
        descriptor.resize(size);
        copy.resize(size);
        commit.resize(size);
    } catch (const std::bad_alloc&) {
        return -err::io;
    }
    // The log starts at its first block; until the commit block lands a replay finds no
    // committed transaction there, so the superblock may point at it first.
    if (std::int32_t r = storeSuperblock(std::uint32_t(geometry_.first), sequence); r < 0)
        return r;
    std::uint8_t sequenceBytes[4];
    storeBe32(sequenceBytes, sequence);
    // Tag checksums start from the sequence number, which ties each copy to this transaction: the
    // same bytes under another sequence give another checksum.
    const std::uint32_t tagSeed = crc32c(geometry_.seed, sequenceBytes, 4);
    const std::size_t tag = geometry_.tagBytes();
    const std::size_t perDescriptor = tagsPerDescriptor();
    // The older checksum runs over descriptors and copies in log order and carries on from one
    // descriptor to the next.
    std::uint32_t oldCrc = 0xFFFFFFFFu;
    std::uint64_t position = geometry_.first;
    for (std::size_t done = 0; done < blocks.size();) {
        const std::size_t count = std::min(perDescriptor, blocks.size() - done);
        // Clears the tags of the previous descriptor, which a shorter last one would otherwise
        // keep behind its own.
        std::fill(descriptor.begin(), descriptor.end(), 0);
        storeHeader(descriptor.data(), typeDescriptor, sequence);
        std::size_t offset = headerBytes;
        for (std::size_t i = 0; i < count; ++i) {
            const LoggedBlock& b = blocks[done + i];
            const bool escape = loadBe32(b.bytes) == journalMagic;
            // Three unescaped blocks get the flags 0, 0x2 and 0xA; a single one gets 0x8.
            std::uint32_t flags = (escape ? tagEscaped : 0) | (i > 0 ? tagSameUuid : 0) | (i + 1 == count ? tagLast : 0);
            std::memcpy(copy.data(), b.bytes, size);
            if (escape)
                storeBe32(copy.data(), 0);
            // Taken over the escaped copy, since those are the bytes that land in the journal.
            const std::uint32_t crc = crc32c(tagSeed, copy.data(), size);
            std::uint8_t* t = descriptor.data() + offset;
            storeBe32(t, std::uint32_t(b.home));
            if (geometry_.has(incompatCsumV3)) {
                storeBe32(t + 4, flags);
                storeBe32(t + 8, std::uint32_t(b.home >> 32));
                storeBe32(t + 12, crc);
            } else {
                if (geometry_.has(incompatCsumV2))
                    storeBe16(t + 4, std::uint16_t(crc));
                storeBe16(t + 6, std::uint16_t(flags));
                if (geometry_.has(incompat64BitTags))
                    storeBe32(t + 8, std::uint32_t(b.home >> 32));
            }
            offset += tag;
            if (i == 0) {
                std::memcpy(descriptor.data() + offset, geometry_.uuid, uuidBytes);
                offset += uuidBytes;
            }
        }
        if (geometry_.csum()) {
            storeBe32(descriptor.data() + size - 4, 0);
            // The checksum is computed with its own four bytes as zero; tagsPerDescriptor keeps
            // tags out of them.
            storeBe32(descriptor.data() + size - 4, crc32c(geometry_.seed, descriptor.data(), size));
        }
        if (std::int32_t r = writeJournalBlock(position++, descriptor.data()); r < 0)
            return r;
        if (geometry_.compat & compatChecksum)
            oldCrc = crc32MsbFirst(oldCrc, descriptor.data(), size);
        // A second pass is needed because the descriptor precedes its copies in the log and must
        // already hold all their checksums. The single copy buffer is therefore filled and escaped
        // again for each block.
        for (std::size_t i = 0; i < count; ++i) {
            const LoggedBlock& b = blocks[done + i];
            std::memcpy(copy.data(), b.bytes, size);
            if (loadBe32(copy.data()) == journalMagic)
                storeBe32(copy.data(), 0);
            if (std::int32_t r = writeJournalBlock(position++, copy.data()); r < 0)
                return r;
            if (geometry_.compat & compatChecksum)
                oldCrc = crc32MsbFirst(oldCrc, copy.data(), size);
        }
        done += count;
    }
    // Everything the commit block vouches for is on the disk before it.
    if (target_.flush)
        if (std::int32_t r = target_.flush(); r < 0)
            return r;
    storeHeader(commit.data(), typeCommit, sequence);
    if (geometry_.compat & compatChecksum) {
        commit[commitChecksumType] = checksumCrc32;
        commit[commitChecksumSize] = 4;
        storeBe32(commit.data() + commitChecksum, oldCrc);
    }
    storeBe32(commit.data() + commitSeconds, std::uint32_t(commitTime >> 32));
    storeBe32(commit.data() + commitSeconds + 4, std::uint32_t(commitTime));
    storeBe32(commit.data() + commitNanoseconds, 0);
    // The field at commitChecksum is still zero here, as the checksum requires, because open()
    // refuses journals that would also have stored oldCrc there.
    if (geometry_.csum())
        storeBe32(commit.data() + commitChecksum, crc32c(geometry_.seed, commit.data(), size));
    if (std::int32_t r = writeJournalBlock(position, commit.data()); r < 0)
        return r;
    // The commit must be durable before the caller overwrites home blocks, or a power cut could
    // leave them half written with nothing to replay.
    if (target_.flush)
        if (std::int32_t r = target_.flush(); r < 0)
            return r;
    // Advances only after full success; after an error the next attempt uses the same number.
    sequence_ = sequence + 1;
    return 0;
}

std::int32_t JournalWriter::markEmpty() {
    if (!opened_)
        return -err::invalid;
    // After transaction 7 this stores sequence 8, so blocks of 7 left in the log do not continue
    // the next transaction, which starts at the same place.
    return storeSuperblock(0, sequence_);
}

} // namespace ext2bridge
