// Directory records over a byte span: the chain rules, the rec_len codec in use, and the
// edits every directory change is made of (place, clear, the sole entry of a new block,
// the ".." rewrite). The folder-level operations in DirEntries.cpp walk blocks with these.
#include "ext2/DirRecords.h"

#include "disk/ErrorNumber.h"

#include <algorithm>
#include <cstring>

namespace ext2bridge {

// Testing the length before memcmp keeps the comparison inside the stored name, and used() stops
// an emptied record from matching on name bytes it still holds.
bool RecordSpan::names(const DirRecord& r, const char* text, std::size_t length) const {
    return r.used() && r.nameLength == length && std::memcmp(name(r), text, length) == 0;
}

bool readRecord(const RecordSpan& span, std::uint32_t offset, DirRecord& record) {
    // The offset is tested first because the unsigned subtraction would wrap if it lay past the
    // end.
    if (offset > span.size || span.size - offset < std::uint32_t(dirEntryHeaderBytes))
        return false;
    const Ext2DirEntry header = loadRecord<Ext2DirEntry>(span.bytes + offset);
    const std::uint16_t stored = header.rec_len.get();
    record.offset = offset;
    record.inode = header.inode.get();
    record.length = recordLength(stored, span.size);
    record.nameLength = header.name_len;
    record.fileType = header.file_type;
    // Position counts as much as content: in a 4096-byte span only a record at offset 4084 can be
    // the tail.
    record.tail = offset + checksumTailLength == span.size && record.inode == 0 && stored == checksumTailLength &&
                  record.nameLength == 0 && record.fileType == checksumTailType;
    // The minimum also keeps walkRecords moving: a stored 0 in a span below 65536 bytes decodes to
    // 0 and would otherwise repeat the same offset forever.
    if (record.length < minRecordLength || record.length % 4 != 0 || record.length > span.size - offset)
        return false;
    if (std::uint32_t(dirEntryHeaderBytes) + record.nameLength > record.length)
        return false;
    // An empty record may carry any name length that fits, since nothing matches its name.
    return record.inode == 0 || record.nameLength > 0;
}

bool recordHasRoom(const DirRecord& record, std::size_t nameLength) {
    if (record.tail || nameLength == 0 || nameLength > std::size_t(maxNameLength))
        return false;
    // A used record with a 5-byte name needs 16 bytes and a new 3-byte name 12, so the record must
    // be at least 28 long.
    return std::uint64_t(record.ownRoom()) + std::uint32_t(dirRecordLength(int(nameLength))) <= record.length;
}

namespace {

void writeEntry(const RecordSpan& span, std::uint32_t offset, std::uint32_t inode, std::uint32_t length,
                const char* name, std::size_t nameLength, std::uint8_t fileType) {
    Ext2DirEntry header{};
    header.inode.set(inode);
    header.rec_len.set(storedLength(length));
    // The field is one byte, so callers must pass a name of at most 255 bytes.
    header.name_len = std::uint8_t(nameLength);
    header.file_type = fileType;
    storeRecord(span.bytes + offset, header);
    std::uint8_t* text = span.bytes + offset + dirEntryHeaderBytes;
    std::memcpy(text, name, nameLength);
    // The padding up to the entry's room is zeroed; bytes past it are free space.
    const std::size_t room = std::size_t(dirRecordLength(int(nameLength)));
    // A 5-byte name has a room of 16, which leaves 3 bytes to zero.
    std::memset(text + nameLength, 0, room - dirEntryHeaderBytes - nameLength);
}

void setLength(const RecordSpan& span, std::uint32_t offset, std::uint32_t length) {
    storeLe16(span.bytes + offset + 4, storedLength(length));
}

} // namespace

std::uint32_t placeEntry(const RecordSpan& span, const DirRecord& record, std::uint32_t inode, const char* name,
                         std::size_t nameLength, std::uint8_t fileType) {
    if (!record.used()) {
        writeEntry(span, record.offset, inode, record.length, name, nameLength, fileType);
        return record.offset;
    }
    // A 5-byte name in a record at 24 of length 4072 keeps 16; the new entry starts at 40 with
    // length 4056, so both still end at 4096. The record is a decoded copy, so its length stays
    // the old one after setLength.
    const std::uint32_t keep = record.ownRoom();
    setLength(span, record.offset, keep);
    writeEntry(span, record.offset + keep, inode, record.length - keep, name, nameLength, fileType);
    return record.offset + keep;
}

void clearEntry(const RecordSpan& span, const DirRecord& record, const DirRecord* previous) {
    if (previous) {
        // Only the earlier length grows, say from 16 to 28 over a 12-byte record, and the walk
        // then steps over the removed bytes. The two must be adjacent, or the records between them
        // would vanish too.
        setLength(span, previous->offset, previous->length + record.length);
        return;
    }
    // First of its span: the record stays, empty and nameless, for a later name to take.
    std::uint8_t* at = span.bytes + record.offset;
    // The length at bytes 4 and 5 is left alone, so the chain still reaches the next record.
    storeLe32(at, 0);
    at[6] = 0;
    at[7] = 0;
}

void writeSoleEntry(const RecordSpan& span, std::uint32_t inode, const char* name, std::size_t nameLength,
                    std::uint8_t fileType) {
    std::memset(span.bytes, 0, span.size);
    writeEntry(span, 0, inode, span.size, name, nameLength, fileType);
}

std::int32_t pointDotDot(const RecordSpan& span, std::uint32_t parent) {
    const SpanWalk walk = walkRecords(span, [&](const DirRecord& r) -> unsigned {
        if (!span.names(r, "..", 2))
            return visitNext;
        storeLe32(span.bytes + r.offset, parent);
        return visitChanged | visitStop;
    });
    // Damage after the ".." entry goes unnoticed, because the walk stops there.
    return walk.stopped ? 1 : walk.broken ? -err::io : 0;
}

bool putChecksumTail(const RecordSpan& span) {
    DirRecord last;
    bool found = false;
    const SpanWalk walk = walkRecords(span, [&](const DirRecord& r) -> unsigned {
        last = r;
        found = true;
        return visitNext;
    });
    if (walk.broken || !found)
        return false;
    if (last.tail)
        return true;
    // An empty record keeps at least the shortest length; a used one its own entry.
    const std::uint32_t keep = std::max(last.ownRoom(), minRecordLength);
    // An empty last record therefore needs at least 24 bytes.
    if (last.length < keep + checksumTailLength)
        return false;
    setLength(span, last.offset, last.length - checksumTailLength);
    // An unbroken walk ends exactly at the span's end, so these 12 bytes are the ones just cut
    // from the last record.
    std::uint8_t* tail = span.bytes + span.size - checksumTailLength;
    std::memset(tail, 0, checksumTailLength);
    storeLe16(tail + 4, std::uint16_t(checksumTailLength));
    tail[7] = checksumTailType;
    return true;
}

void mkdirTemplate(std::uint8_t* block, std::uint32_t self, std::uint32_t parent, std::int32_t blockSize) {
    const RecordSpan span{block, std::uint32_t(blockSize)};
    writeEntry(span, 0, self, 12, ".", 1, typeDirectory);
    writeEntry(span, 12, parent, 12, "..", 2, typeDirectory);
    Ext2DirEntry empty{};
    empty.rec_len.set(storedLength(std::uint32_t(blockSize) - 24));
    storeRecord(block + 24, empty);
    // The header ends at 32; these four bytes complete the shortest record.
    std::memset(block + 32, 0, 4);
}

} // namespace ext2bridge
