// The namespace operations: making directories and symbolic links, adding and removing
// names, and renaming. They glue path resolution, inode creation, directory entries and
// the freeing run together and keep the link counts as ext2 checkers expect them: a
// directory counts its entry in the parent, its own "." and the ".." of each
// subdirectory. A directory is removed whole (entry, blocks, inode, the parent's count);
// a directory is renamed in place (its ".." follows a move), never hard-linked. An
// operation succeeds only when every write it made reached the disk: a failed record,
// bitmap or count write is returned, with the steps before it left in place.
#include "ext2/Ext2Directory.h"
#include "ext2/Ext2FileSystem.h"
#include "ext2/PathParts.h"
#include "platform/Platform.h"

#include <cstring>
#include <vector>

namespace ext2bridge {

namespace {

std::uint32_t now() { return std::uint32_t(platform::currentUnixTime()); }

/// Changes the link count of `inode` by `delta` (never below 0): 0, -5, or the error of
/// the record's write.
std::int32_t adjustLinks(Ext2FileSystem& fs, std::uint32_t inode, int delta) {
    InodeStream stream(fs, inode, true);
    if (!stream.valid())
        return -err::io;
    const int count = int(stream.inode->rec.i_links_count.get()) + delta;
    stream.inode->rec.i_links_count.set(std::uint16_t(count < 0 ? 0 : count > 0xFFFF ? 0xFFFF : count));
    return stream.close();
}

/// Lowers the link count of `inode` by `links`; at 0 the inode is released with its data
/// blocks (pointers kept), its attribute block reference and its bitmap bit. 0, or the
/// first failed step's error.
std::int32_t dropLinks(Ext2FileSystem& fs, std::uint32_t inode, int links, bool directory) {
    InodeStream stream(fs, inode, true);
    if (!stream.valid())
        return -err::io;
    const int count = int(stream.inode->rec.i_links_count.get()) - links;
    stream.inode->rec.i_links_count.set(std::uint16_t(count < 0 ? 0 : count));
    if (count > 0)
        return stream.close();
    stream.inode->rec.i_dtime.set(now());
    // The record says "deleted" on disk before any block goes back to a bitmap: should a
    // later write be lost, no live inode ever names a block that another file may take.
    if (std::int32_t r = fs.writeInode(inode, std::make_unique<InodeImage>(*stream.inode)); r < 0)
        return r; // nothing freed yet: at worst the inode and its blocks stay taken
    // A freeing run that fails part-way has already returned some blocks to their bitmaps:
    // the record is still written as deleted, so that no live inode names a free block.
    const std::int32_t freed = stream.freeAllBlocks(false);
    const std::int32_t attribute = stream.releaseAttributeBlock();
    stream.inode->rec.i_blocks.set(0);
    if (std::int32_t r = stream.close(); r < 0)
        return r; // the inode's record still says it is in use: its number stays taken
    const std::int32_t released = fs.releaseInode(inode, directory);
    return freed < 0 ? freed : attribute < 0 ? attribute : released;
}

/// The two inodes a change of one name touches: the folder that holds the name and the
/// entry itself, with their records.
struct NameChange {
    std::uint32_t parent = 0;
    std::unique_ptr<InodeImage> parentRecord;
    std::unique_ptr<InodeImage> record;
};

/// Resolves the folder of `parts` and reads both records: 0, the resolution error, -5 for
/// an unreadable record, or -20 when the holder is no folder.
std::int32_t loadNameChange(Ext2FileSystem& fs, const PathParts& parts, std::int32_t number, NameChange& change) {
    const std::int32_t parent = fs.resolvePath(parts.parent.c_str(), false);
    if (parent < 0)
        return parent;
    change.parent = std::uint32_t(parent);
    change.parentRecord = fs.readInode(change.parent);
    change.record = fs.readInode(std::uint32_t(number));
    if (!change.parentRecord || !change.record)
        return -err::io;
    if (change.parentRecord->type() != modeDirectory)
        return -err::notDir;
    return 0;
}

} // namespace

std::int32_t Ext2FileSystem::makeDirectory(const char* path) {
    if (resolvePath(path, false) >= 0)
        return -err::exists;
    if (!writable)
        return -err::readOnly;
    const PathParts parts = splitForChange(path);
    const std::int32_t parent = resolvePath(parts.parent.c_str(), false);
    if (parent < 0)
        return parent;
    const std::int32_t number = createInode(path, typeDirectory, 0755);
    if (number < 0)
        return number;
    {
        InodeStream stream(*this, std::uint32_t(number), true);
        if (!stream.valid())
            return -err::io;
        InodeRecord& rec = stream.inode->rec;
        rec.i_mode.set(std::uint16_t((rec.i_mode.get() & 0x0FFF) | modeDirectory | 0x0049));
        std::vector<std::uint8_t> block(std::size_t(blockSize), 0);
        mkdirTemplate(block.data(), std::uint32_t(number), std::uint32_t(parent), blockSize);
        if (!(superblock.s_feature_incompat.get() & incompatFiletype)) {
            block[7] = 0; // no file-type codes on this volume
            block[19] = 0;
        }
        if (std::int32_t r = stream.writeBlock(block.data(), 0); r < 0) {
            // No block for the directory: take the whole creation back.
            stream.writable = false;
            (void)stream.close();
            (void)removeDirEntry(std::uint32_t(parent), parts.name.c_str());
            (void)adjustLinks(*this, std::uint32_t(parent), -1);
            abandonInode(std::uint32_t(number), false);
            return r;
        }
        stream.size = std::uint64_t(blockSize);
        rec.i_links_count.set(2);
        if (std::int32_t r = stream.close(); r < 0)
            return r;
    }
    const std::uint32_t g = groupOfInode(std::uint32_t(number));
    if (g < groupDescriptors.size()) {
        Le16& dirs = groupDescriptors[g].bg_used_dirs_count;
        dirs.set(std::uint16_t(dirs.get() + 1));
        if (std::int32_t r = writeDescriptors(); r < 0)
            return r;
    }
    return 0;
}

std::int32_t Ext2FileSystem::removeDirectory(const char* path) {
    if (!writable)
        return -err::readOnly;
    const std::int32_t number = resolvePath(path, false);
    if (number < 0)
        return number;
    const PathParts parts = splitForChange(path);
    if (parts.name.empty() || isDotName(parts.name) || std::uint32_t(number) == rootInode)
        return -err::invalid;
    NameChange change;
    if (std::int32_t r = loadNameChange(*this, parts, number, change); r < 0)
        return r;
    if (change.record->type() != modeDirectory)
        return -err::notDir;
    const std::uint32_t parent = change.parent;
    const std::int32_t empty = directoryIsEmpty(std::uint32_t(number));
    if (empty < 0)
        return empty;
    if (empty == 0)
        return -err::notEmpty; // removing it would orphan what it holds
    if (std::int32_t r = removeDirEntry(std::uint32_t(parent), parts.name.c_str()); r < 0)
        return r;
    // Its entry in the parent and its own "." both go.
    if (std::int32_t r = dropLinks(*this, std::uint32_t(number), 0x10000, true); r < 0)
        return r;
    return adjustLinks(*this, std::uint32_t(parent), -1); // its ".." named the parent
}

std::int32_t Ext2FileSystem::removeName(const char* path) {
    if (!writable)
        return -err::readOnly;
    const std::int32_t number = resolvePath(path, false);
    if (number < 0)
        return number;
    const PathParts parts = splitForChange(path);
    if (parts.name.empty() || isDotName(parts.name))
        return -err::invalid;
    NameChange change;
    if (std::int32_t r = loadNameChange(*this, parts, number, change); r < 0)
        return r;
    if (change.record->type() == modeDirectory)
        return -err::isDir; // directories go through rmdir, which keeps the counts right
    if (std::int32_t r = removeDirEntry(change.parent, parts.name.c_str()); r < 0)
        return r;
    return dropLinks(*this, std::uint32_t(number), 1, false);
}

std::int32_t Ext2FileSystem::linkEntry(const char* existingPath, const char* newPath) {
    const PathParts parts = splitForChange(newPath);
    if (resolvePath(newPath, false) >= 0 || resolvePath((parts.parent + parts.name).c_str(), false) >= 0)
        return -err::exists; // as in rename: "/file/" names "file"
    const std::int32_t number = resolvePath(existingPath, false);
    if (number < 0)
        return number;
    if (parts.name.empty() || isDotName(parts.name))
        return -err::invalid;
    NameChange change;
    if (std::int32_t r = loadNameChange(*this, parts, number, change); r < 0)
        return r;
    if (change.record->type() == modeDirectory)
        return -err::perm; // a second name for a directory breaks the tree; rename moves them
    if (change.record->rec.i_links_count.get() >= 0xFFFF)
        return -err::perm;
    if (std::int32_t r = insertDirEntry(change.parent, std::uint32_t(number), parts.name.c_str(),
                                        typeCodeForMode(change.record->mode()), false);
        r < 0)
        return r;
    return adjustLinks(*this, std::uint32_t(number), 1);
}

std::int32_t Ext2FileSystem::renameEntry(const char* oldPath, const char* newPath) {
    if (!writable)
        return -err::readOnly;
    const std::int32_t number = resolvePath(oldPath, false);
    if (number < 0)
        return number;
    const PathParts from = splitForChange(oldPath);
    const PathParts to = splitForChange(newPath);
    // Existence is checked on the name itself: "/file/" does not resolve (a file is no
    // folder) but would still enter a second "file".
    if (resolvePath(newPath, false) >= 0 || resolvePath((to.parent + to.name).c_str(), false) >= 0)
        return -err::exists;
    if (from.name.empty() || to.name.empty() || isDotName(from.name) || isDotName(to.name) ||
        std::uint32_t(number) == rootInode)
        return -err::invalid;
    if (to.name.size() > std::size_t(maxNameLength))
        return -err::nameTooLong;
    const std::int32_t oldParent = resolvePath(from.parent.c_str(), false);
    if (oldParent < 0)
        return oldParent;
    const std::int32_t newParent = resolvePath(to.parent.c_str(), false);
    if (newParent < 0)
        return newParent;
    std::unique_ptr<InodeImage> oldParentRecord = readInode(std::uint32_t(oldParent));
    std::unique_ptr<InodeImage> newParentRecord = readInode(std::uint32_t(newParent));
    std::unique_ptr<InodeImage> record = readInode(std::uint32_t(number));
    if (!oldParentRecord || !newParentRecord || !record)
        return -err::io;
    if (oldParentRecord->type() != modeDirectory || newParentRecord->type() != modeDirectory)
        return -err::notDir;
    const bool directory = record->type() == modeDirectory;
    const bool moves = directory && oldParent != newParent;

    if (moves) {
        // The new parent must not lie inside the directory being moved: climb its ".."
        // chain to the root (bounded; a chain that does not end is a damaged volume).
        std::uint32_t current = std::uint32_t(newParent);
        std::uint32_t steps = 0;
        while (current != rootInode) {
            if (current == std::uint32_t(number))
                return -err::invalid;
            if (++steps > inodesCount)
                return -err::io;
            const std::int32_t up = resolve(current, "..", false);
            if (up < 0)
                return up;
            if (std::uint32_t(up) == current)
                break;
            current = std::uint32_t(up);
        }
    }

    if (std::int32_t r = insertDirEntry(std::uint32_t(newParent), std::uint32_t(number), to.name.c_str(),
                                        typeCodeForMode(record->mode()), false);
        r < 0)
        return r;
    // The new name stays even when removing the old one fails: that removal may have
    // reached the disk in part, and a file with two names is safe (e2fsck fixes its count)
    // where one with none is lost.
    if (std::int32_t r = removeDirEntry(std::uint32_t(oldParent), from.name.c_str()); r < 0)
        return r;
    if (moves) {
        if (std::int32_t r = setDotDot(std::uint32_t(number), std::uint32_t(newParent)); r < 0)
            return r;
        // Both counts belong to the move that has happened: both are written, the first
        // failure is reported.
        const std::int32_t lowered = adjustLinks(*this, std::uint32_t(oldParent), -1);
        const std::int32_t raised = adjustLinks(*this, std::uint32_t(newParent), 1);
        return lowered < 0 ? lowered : raised;
    }
    return 0;
}

std::int32_t Ext2FileSystem::makeSymlink(const char* target, const char* path) {
    if (resolvePath(path, false) >= 0)
        return -err::exists;
    if (!writable)
        return -err::readOnly;
    const std::size_t length = target ? std::strlen(target) : 0;
    if (length == 0)
        return -err::noEntry;
    if (length >= std::size_t(blockSize))
        return -err::nameTooLong; // a link's target fits in one block
    const std::int32_t number = createInode(path, typeSymlink, 0777);
    if (number < 0)
        return number;
    InodeStream stream(*this, std::uint32_t(number), true);
    if (!stream.valid())
        return -err::io;
    if (length < std::size_t(blockAreaBytes)) {
        std::memcpy(stream.inode->blockArea(), target, length);
    } else {
        std::vector<std::uint8_t> block(std::size_t(blockSize), 0);
        std::memcpy(block.data(), target, length);
        if (std::int32_t r = stream.writeBlock(block.data(), 0); r < 0) {
            stream.writable = false;
            (void)stream.close();
            const PathParts parts = splitForChange(path);
            const std::int32_t parent = resolvePath(parts.parent.c_str(), false);
            if (parent > 0)
                (void)removeDirEntry(std::uint32_t(parent), parts.name.c_str());
            abandonInode(std::uint32_t(number), false);
            return r;
        }
    }
    stream.size = length;
    stream.inode->rec.i_size.set(std::uint32_t(length));
    stream.inode->rec.i_mode.set(std::uint16_t(modeSymlink | 0777));
    return stream.close(); // the target of a short link is in this record
}

} // namespace ext2bridge
