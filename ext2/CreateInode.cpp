// Making a new inode for a path: claim a number in the inode bitmaps, write a fresh record
// and enter the name into the parent directory. When the entry cannot be stored (for
// example the parent cannot grow on a full volume), or its new record does not reach the
// disk, the inode is given back, so a failed creation leaves the volume as it was.
#include "ext2/Ext2FileSystem.h"
#include "ext2/InodeTime.h"
#include "ext2/PathParts.h"
#include "platform/Platform.h"

#include <algorithm>

namespace ext2bridge {

namespace {

std::unique_ptr<InodeImage> blankRecord(const Ext2FileSystem& fs) {
    auto record = std::make_unique<InodeImage>();
    if (fs.inodeSize() > sizeof(InodeRecord))
        record->extra.assign(fs.inodeSize() - sizeof(InodeRecord), 0);
    return record;
}

/// Bytes of the extra space a new record claims (i_extra_isize): what the volume asks for
/// where that fits the record, else the 32 bytes Linux's own fields take, within the record.
std::uint16_t newExtraSize(const Ext2FileSystem& fs) {
    const std::uint32_t room = fs.inodeSize() > sizeof(InodeRecord) ? fs.inodeSize() - sizeof(InodeRecord) : 0;
    const std::uint32_t wanted = fs.superblock.s_want_extra_isize.get();
    if (wanted >= 4 && wanted % 4 == 0 && wanted <= room)
        return std::uint16_t(wanted);
    return std::uint16_t(std::min<std::uint32_t>(32, room) & ~3u);
}

} // namespace

std::int32_t Ext2FileSystem::createInode(const char* path, int typeCode, std::uint16_t mode) {
    if (!writable)
        return -err::readOnly;
    EntryRef entry;
    if (std::int32_t r = resolveEntry(path, LookupScope::wholeFolder, entry); r < 0)
        return r;
    return createInode(entry, typeCode, mode);
}

std::int32_t Ext2FileSystem::createInode(const EntryRef& entry, int typeCode, std::uint16_t mode) {
    if (!writable)
        return -err::readOnly;
    if (entry.exists())
        return -err::exists;
    if (entry.name.empty() || isDotName(entry.name))
        return -err::invalid;
    if (entry.name.size() > std::size_t(maxNameLength))
        return -err::nameTooLong;

    const std::int64_t number = allocateInode();
    if (number < 0)
        return std::int32_t(number);
    const Timestamp now{platform::currentUnixTime(), 0};
    std::unique_ptr<InodeImage> record = blankRecord(*this);
    record->rec.i_mode.set(std::uint16_t(mode | modeForTypeCode(typeCode)));
    // Records with room carry the extra times (epoch, nanoseconds, creation time).
    if (record->extra.size() >= 2)
        storeLe16(record->extra.data(), newExtraSize(*this));
    for (InodeClock clock : {InodeClock::access, InodeClock::change, InodeClock::modify, InodeClock::creation})
        setInodeTime(*record, clock, now);
    record->rec.i_links_count.set(1);
    if (std::int32_t r = writeInode(std::uint32_t(number), std::move(record)); r < 0) {
        // The slot still holds whatever it held before; the number must not stay claimed.
        (void)releaseInode(std::uint32_t(number), false);
        return r;
    }

    if (std::int32_t r = insertDirEntry(entry.parent, std::uint32_t(number), entry.name.c_str(), typeCode,
                                        typeCode == typeDirectory, &entry.found);
        r < 0) {
        abandonInode(std::uint32_t(number), false);
        return r;
    }
    return std::int32_t(number);
}

void Ext2FileSystem::abandonInode(std::uint32_t number, bool directory) {
    // A record with no links and no deletion time reads as never used.
    // Part of undoing a failed step: that step's error is what the caller reports.
    (void)writeInode(number, blankRecord(*this));
    (void)releaseInode(number, directory);
}

} // namespace ext2bridge
