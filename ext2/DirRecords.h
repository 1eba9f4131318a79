// Directory records: every bit of the directory-entry layout, over a span of bytes that
// records cover exactly (one directory block, or an inode's inline directory area).
//
// A record is taken only when it passes the chain rules: its 8-byte header lies in the
// span, its length (decoded by recordLength) is at least 12, a multiple of 4 and ends
// inside the span, it holds its name, and a used record has a name. The first record
// that breaks a rule breaks the chain: walkRecords reports it and delivers nothing from
// there on, so no reader takes a damaged block for a complete one and no writer writes
// into one.
//
// rec_len is 16 bits on disk. A record spanning a whole 65,536-byte block is stored as
// 65535, and both 65535 and 0 read back as 65536 there; every reader and writer goes
// through recordLength and storedLength.
//
// The checksum tail of a block (a 12-byte last record with inode 0, rec_len 12, name_len
// 0 and type 0xDE) is delivered with `tail` set: it is never an entry, never matched and
// never free space.
#pragma once

#include "ext2/OnDisk.h"

#include <cstddef>
#include <cstdint>

namespace ext2bridge {

/// Shortest record the chain rules accept (a one-byte name).
inline constexpr std::uint32_t minRecordLength = 12;
/// Size of the checksum tail and its type byte.
inline constexpr std::uint32_t checksumTailLength = folderTailBytes;
inline constexpr std::uint8_t checksumTailType = folderTailType;

/// rec_len as stored -> record length in a span of `spanSize` bytes.
constexpr std::uint32_t recordLength(std::uint16_t stored, std::uint32_t spanSize) {
    if (spanSize >= 65536 && (stored == 0xFFFF || stored == 0))
        return 65536;
    return stored;
}

/// Record length -> rec_len as stored (`length` at most 65536, a multiple of 4).
constexpr std::uint16_t storedLength(std::uint32_t length) {
    return length >= 65536 ? std::uint16_t(0xFFFF) : std::uint16_t(length);
}

/// One record of a span as the walk delivers it.
struct DirRecord {
    std::uint32_t offset = 0; ///< from the start of the span
    std::uint32_t inode = 0;
    std::uint32_t length = 0; ///< decoded rec_len
    std::uint32_t nameLength = 0;
    std::uint8_t fileType = 0;
    bool tail = false; ///< the checksum tail

    /// An entry that names an inode (listed, matched).
    bool used() const { return inode != 0 && !tail; }
    /// Room this record's own entry needs (0 for an empty record).
    std::uint32_t ownRoom() const { return used() ? std::uint32_t(dirRecordLength(int(nameLength))) : 0; }
};

/// A span of records: `size` bytes at `bytes`.
struct RecordSpan {
    std::uint8_t* bytes = nullptr;
    std::uint32_t size = 0;

    const std::uint8_t* name(const DirRecord& r) const { return bytes + r.offset + dirEntryHeaderBytes; }
    bool names(const DirRecord& r, const char* text, std::size_t length) const;
};

/// What a visitor answers for one record; the flags combine.
enum : unsigned {
    visitNext = 0,
    visitChanged = 1, ///< the visitor changed the span (the caller writes it back)
    visitStop = 2,    ///< the walk ends here
};

/// How a walk over one span ended.
struct SpanWalk {
    bool changed = false;
    bool stopped = false; ///< a visitor asked to stop
    bool broken = false;  ///< a record broke the chain rules at `brokenAt`
    std::uint32_t brokenAt = 0;
};

/// Reads the record at `offset` when it obeys the chain rules.
bool readRecord(const RecordSpan& span, std::uint32_t offset, DirRecord& record);

/// Visits the records of `span` in order: `visit(const DirRecord&)` returns visit* flags.
/// A visitor that changes a record's length must stop the walk.
template <class Visit> SpanWalk walkRecords(const RecordSpan& span, Visit&& visit) {
    SpanWalk walk;
    std::uint32_t offset = 0;
    while (offset < span.size) {
        DirRecord record;
        if (!readRecord(span, offset, record)) {
            walk.broken = true;
            walk.brokenAt = offset;
            return walk;
        }
        const unsigned answer = visit(record);
        walk.changed = walk.changed || (answer & visitChanged) != 0;
        if (answer & visitStop) {
            walk.stopped = true;
            return walk;
        }
        offset += record.length;
    }
    return walk;
}

/// Whether `record` can take a new entry with a name of `nameLength` bytes: an empty
/// record as long as the entry, or a used one with that much room after its own entry.
bool recordHasRoom(const DirRecord& record, std::size_t nameLength);

/// Puts an entry into `record` (recordHasRoom holds): an empty record is taken whole, a
/// used one keeps its own room and the entry gets the rest. The new entry's offset.
std::uint32_t placeEntry(const RecordSpan& span, const DirRecord& record, std::uint32_t inode, const char* name,
                         std::size_t nameLength, std::uint8_t fileType);

/// Takes the entry of `record` out: merged into `previous` (the record just before it in
/// the span) when there is one, else left as an empty record of the same length.
void clearEntry(const RecordSpan& span, const DirRecord& record, const DirRecord* previous);

/// Writes one entry that covers the whole span (a new directory block holding one name).
void writeSoleEntry(const RecordSpan& span, std::uint32_t inode, const char* name, std::size_t nameLength,
                    std::uint8_t fileType);

/// Points the ".." entry of the span at `parent`: 1 done, 0 when the span has none, -5
/// when the chain breaks before one is found.
std::int32_t pointDotDot(const RecordSpan& span, std::uint32_t parent);

/// Ends the span in the checksum tail (its checksum left for the write-back to fill), taken
/// from the last record's free room: true when the span has its tail afterwards, false
/// when the last record has no 12 bytes to spare or the chain breaks.
bool putChecksumTail(const RecordSpan& span);

/// Writes the first 36 bytes of a new directory block ("." , ".." and one empty entry of
/// blockSize - 24) into `block` (zero-filled by the caller).
void mkdirTemplate(std::uint8_t* block, std::uint32_t self, std::uint32_t parent, std::int32_t blockSize);

} // namespace ext2bridge
