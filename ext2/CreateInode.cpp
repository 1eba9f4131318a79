// Making a new inode for a path: claim a number in the inode bitmaps, write a fresh record
// and enter the name into the parent directory. When the entry cannot be stored (for
// example the parent cannot grow on a full volume), or its new record does not reach the
// disk, the inode is given back, so a failed creation leaves the volume as it was.
#include "ext2/Ext2FileSystem.h"
#include "ext2/PathParts.h"
#include "platform/Platform.h"

namespace ext2bridge {

namespace {

std::unique_ptr<InodeImage> blankRecord(const Ext2FileSystem& fs) {
    auto record = std::make_unique<InodeImage>();
    if (fs.inodeSize() > sizeof(InodeRecord))
        record->extra.assign(fs.inodeSize() - sizeof(InodeRecord), 0);
    return record;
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
    const std::uint32_t now = std::uint32_t(platform::currentUnixTime());
    std::unique_ptr<InodeImage> record = blankRecord(*this);
    record->rec.i_mode.set(std::uint16_t(mode | modeForTypeCode(typeCode)));
    record->rec.i_atime.set(now);
    record->rec.i_ctime.set(now);
    record->rec.i_mtime.set(now);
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
