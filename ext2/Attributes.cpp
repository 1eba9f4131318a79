// The attribute operations of the volume: lstat, readlink, chmod, chown and setAttributes.
// All act on the named entry itself: a final symbolic link is not followed.
#include "ext2/Ext2FileSystem.h"
#include "ext2/InodeStream.h"
#include "ext2/InodeTime.h"

#include <algorithm>
#include <cstring>

namespace ext2bridge {

// Any failure to resolve the path is reported as noEntry here, whereas readlink and applyChange
// pass the resolver's own error on.
std::int32_t Ext2FileSystem::lstat(const char* path, StatInfo& info) {
    const std::int32_t number = resolvePath(path, false);
    if (number < 0)
        return -err::noEntry;
    InodeStream stream(*this, std::uint32_t(number), false);
    if (!stream.valid())
        return -err::io;
    return stream.stat(info);
}

std::int32_t Ext2FileSystem::readlink(const char* path, char* buffer, std::uint32_t size) {
    if (!buffer || size == 0)
        return -err::invalid; // no room even for the terminating zero
    const std::int32_t number = resolvePath(path, false);
    if (number < 0)
        return number;
    std::unique_ptr<InodeImage> record = readInode(std::uint32_t(number));
    if (!record)
        return -err::io;
    if (record->type() != modeSymlink)
        return -err::invalid;
    if (record->rec.i_flags.get() & encryptedFlag)
        return -err::io; // ciphertext, not a target
    // One byte is held back for the terminating zero, and the size check above keeps size - 1 from
    // wrapping. A 40-byte target read into a 16-byte buffer gives n = 15, so the target is cut
    // short without an error.
    std::uint32_t n = std::min(record->rec.i_size.get(), size - 1);
    if (isFastSymlink(*record)) {
        n = std::min(n, std::uint32_t(blockAreaBytes)); // never beyond the i_block area
        std::memcpy(buffer, record->blockArea(), n);
    } else {
        // The limit is applied to the recorded size, not to n, so an implausible size is refused
        // even when the buffer asks for only a few bytes.
        if (record->rec.i_size.get() > maxDataBytes())
            return -err::io;
        InodeStream stream(*this, std::uint32_t(number), false);
        if (!stream.valid())
            return -err::io;
        // The stream counts in signed 32 bits, hence the cap; an empty target skips the read
        // altogether.
        const std::int32_t got = n == 0 ? 0 : stream.read(buffer, std::int32_t(std::min<std::uint32_t>(n, 0x7FFFFFFF)));
        n = got < 0 ? 0 : std::uint32_t(got);
    }
    buffer[n] = '\0';
    // Success is 0, not the length as in POSIX readlink; the caller finds the end by the zero.
    return 0;
}

// Edits the record in memory only. A negative mode, uid or gid, or an absent time, means that
// field stays as it is.
void applyAttributeChange(InodeImage& record, const AttributeChange& change) {
    InodeRecord& r = record.rec;
    // Bits outside modeBits survive, the file type among them: octal 104755 with mode 0644 and
    // modeBits 0x01FF becomes 104644.
    if (change.mode >= 0)
        r.i_mode.set(std::uint16_t((r.i_mode.get() & ~change.modeBits) | (std::uint32_t(change.mode) & change.modeBits)));
    if (change.uid >= 0)
        r.i_uid.set(std::uint16_t(change.uid));
    if (change.gid >= 0)
        r.i_gid.set(std::uint16_t(change.gid));
    if (change.time) {
        for (InodeClock clock : {InodeClock::access, InodeClock::change, InodeClock::modify})
            setInodeTime(record, clock, *change.time);
    }
}

// Shared path of chmod, chown and setAttributes: the checks come before the record is read, so a
// refused change modifies nothing.
static std::int32_t applyChange(Ext2FileSystem& fs, const char* path, const AttributeChange& change) {
    if (!fs.writable)
        return -err::readOnly;
    const std::int32_t number = fs.resolvePath(path, false);
    if (number < 0)
        return number;
    if (!fs.inodeChangeable(std::uint32_t(number)))
        return -err::io; // a name for a reserved or a free inode: never written through
    std::unique_ptr<InodeImage> record = fs.readInode(std::uint32_t(number));
    if (!record)
        return -err::io;
    applyAttributeChange(*record, change);
    // Ownership of the record moves to writeInode, so it can't be used after this call.
    return fs.writeInode(std::uint32_t(number), std::move(record));
}

std::int32_t Ext2FileSystem::chmod(const char* path, std::int32_t mode) {
    AttributeChange change;
    change.mode = mode;
    change.modeBits = 0x01FF; // the nine permission bits only
    return operation([&] { return applyChange(*this, path, change); });
}

std::int32_t Ext2FileSystem::chown(const char* path, std::int32_t uid, std::int32_t gid) {
    AttributeChange change;
    change.uid = uid;
    change.gid = gid;
    return operation([&] { return applyChange(*this, path, change); });
}

std::int32_t Ext2FileSystem::setAttributes(const char* path, std::optional<Timestamp> time, std::int32_t mode, std::int32_t uid,
                                           std::int32_t gid) {
    AttributeChange change;
    change.time = time;
    change.mode = mode;
    change.modeBits = 0x0FFF; // permissions, set-user-id, set-group-id, sticky
    change.uid = uid;
    change.gid = gid;
    return operation([&] { return applyChange(*this, path, change); });
}

} // namespace ext2bridge
