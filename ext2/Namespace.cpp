// The namespace operations: making directories and symbolic links, adding and removing
// names, and renaming. They glue path resolution, inode creation, directory entries and
// the freeing run together and keep the link counts as ext2 checkers expect them: a
// directory counts its entry in the parent, its own "." and the ".." of each
// subdirectory. A directory is removed whole (entry, blocks, inode, the parent's count);
// a directory is renamed in place (its ".." follows a move), never hard-linked. An
// operation succeeds only when every write it made reached the disk: a failed record,
// bitmap or count write is returned, with the steps before it left in place.
#include "ext2/DirRecords.h"
#include "ext2/Ext2FileSystem.h"
#include "ext2/InodeStream.h"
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
    if (std::int32_t owned = fs.inodeOwned(inode); owned <= 0)
        return owned < 0 ? owned : -err::io;
    InodeStream stream(fs, inode, true);
    if (!stream.valid())
        return -err::io;
    const int count = int(stream.inode->rec.i_links_count.get()) + delta;
    stream.inode->rec.i_links_count.set(std::uint16_t(count < 0 ? 0 : count > 0xFFFF ? 0xFFFF : count));
    return stream.close();
}

/// Lowers the link count of `inode` by `links`; at 0 the inode is released with its data
/// blocks (pointers kept), its attribute block reference and its bitmap bit, as far as the
/// ownership scan finds nothing else owning them (what it does not free stays taken: a
/// leak, never a block of two files). A reserved inode, a free one, or one that other
/// entries still name (its count was too low) stays as it is: only the name went. 0, or
/// the first failed step's error.
std::int32_t dropLinks(Ext2FileSystem& fs, std::uint32_t inode, int links, bool directory) {
    if (std::int32_t owned = fs.inodeOwned(inode); owned <= 0)
        return owned; // 0: only the name goes; or the bitmap's failed read
    InodeStream stream(fs, inode, true);
    if (!stream.valid())
        return -err::io;
    const int count = int(stream.inode->rec.i_links_count.get()) - links;
    if (count > 0) {
        stream.inode->rec.i_links_count.set(std::uint16_t(count));
        return stream.close();
    }
    InodeStream::ReleasePlan plan;
    if (std::int32_t r = stream.planRelease(plan, true); r < 0)
        return r;
    if (plan.otherNames > 0) {
        stream.writable = false; // names its count did not know of: it stays in use
        (void)stream.close();
        return 0;
    }
    stream.inode->rec.i_links_count.set(0);
    stream.inode->rec.i_dtime.set(now());
    // The record says "deleted" on disk before any block goes back to a bitmap: should a
    // later write be lost, no live inode ever names a block that another file may take.
    if (std::int32_t r = fs.writeInode(inode, std::make_unique<InodeImage>(*stream.inode)); r < 0)
        return r; // nothing freed yet: at worst the inode and its blocks stay taken
    // A freeing run that fails part-way has already returned some blocks to their bitmaps:
    // the record is still written as deleted, so that no live inode names a free block.
    const std::int32_t freed = stream.freePlanned(plan, false);
    const std::int32_t attribute = stream.releaseAttributeBlock(plan);
    stream.inode->rec.i_blocks.set(0);
    if (std::int32_t r = stream.close(); r < 0)
        return r; // the inode's record still says it is in use: its number stays taken
    const std::int32_t released = fs.releaseInode(inode, directory);
    return freed < 0 ? freed : attribute < 0 ? attribute : released;
}

/// Resolves the last name of `path` for a change of its folder (wholeFolder: a folder
/// with a broken chain is never changed) and reads the entry's record when it exists:
/// 0, or the resolution's error, -5 for an unreadable record.
std::int32_t resolveForChange(Ext2FileSystem& fs, const char* path, EntryRef& entry,
                              std::unique_ptr<InodeImage>* record = nullptr) {
    if (std::int32_t r = fs.resolveEntry(path, LookupScope::wholeFolder, entry); r < 0)
        return r;
    if (record && entry.exists()) {
        *record = fs.readInode(entry.found.inode);
        if (!*record)
            return -err::io;
    }
    return 0;
}

/// The existing entry a removal names, with its record: 0, -30 on a read-only volume, -22
/// for the root or a dot name, -2 when the folder holds no such name, or resolveForChange's
/// error.
std::int32_t resolveForRemoval(Ext2FileSystem& fs, const char* path, EntryRef& entry,
                               std::unique_ptr<InodeImage>& record) {
    if (!fs.writable)
        return -err::readOnly;
    if (std::int32_t r = resolveForChange(fs, path, entry, &record); r < 0)
        return r;
    if (entry.name.empty() || isDotName(entry.name))
        return -err::invalid;
    if (!entry.exists())
        return -err::noEntry;
    return 0;
}

} // namespace

std::int32_t Ext2FileSystem::makeDirectory(const char* path) {
    EntryRef entry;
    if (std::int32_t r = resolveForChange(*this, path, entry); r < 0)
        return r;
    if (entry.exists() || entry.name.empty())
        return -err::exists;
    if (!writable)
        return -err::readOnly;
    // The parent's count would pass ext2's limit (and, at 65,535, wrap to 0).
    if (std::int32_t r = roomForSubfolder(entry.parent); r < 0)
        return r;
    const std::int32_t number = createInode(entry, typeDirectory, 0755);
    if (number < 0)
        return number;
    const std::uint32_t parent = entry.parent;
    {
        InodeStream stream(*this, std::uint32_t(number), true);
        if (!stream.valid())
            return -err::io;
        InodeRecord& rec = stream.inode->rec;
        rec.i_mode.set(std::uint16_t((rec.i_mode.get() & 0x0FFF) | modeDirectory | 0x0049));
        std::vector<std::uint8_t> block(std::size_t(blockSize), 0);
        mkdirTemplate(block.data(), std::uint32_t(number), parent, blockSize);
        if (folderTails())
            (void)putChecksumTail(RecordSpan{block.data(), std::uint32_t(blockSize)});
        if (!(superblock.s_feature_incompat.get() & incompatFiletype)) {
            block[7] = 0; // no file-type codes on this volume
            block[19] = 0;
        }
        if (std::int32_t r = stream.writeBlock(block.data(), 0); r < 0) {
            // No block for the directory: take the whole creation back.
            stream.writable = false;
            (void)stream.close();
            (void)removeDirEntry(parent, entry.name.c_str());
            (void)adjustLinks(*this, parent, -1);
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
        // A count at its 16-bit limit is damage (no group holds that many folders): it
        // stays there rather than wrap to 0.
        const std::uint32_t dirs = countOf(g, GroupCount::usedFolders);
        if (dirs < (hasHighHalves() ? 0xFFFFFFFFu : 0xFFFFu))
            setCountOf(g, GroupCount::usedFolders, dirs + 1);
        else
            noteDamage();
        if (std::int32_t r = writeDescriptors(); r < 0)
            return r;
    }
    return 0;
}

std::int32_t Ext2FileSystem::removeDirectory(const char* path) {
    EntryRef entry;
    std::unique_ptr<InodeImage> record;
    if (std::int32_t r = resolveForRemoval(*this, path, entry, record); r < 0)
        return r;
    const std::uint32_t number = entry.found.inode;
    if (number == rootInode)
        return -err::invalid;
    if (record->type() != modeDirectory)
        return -err::notDir;
    if (!inodeFeaturesKnown(*record))
        return -err::io; // its blocks cannot be told: nothing of it is freed
    if (!inodeChangeable(number))
        return -err::io; // an entry naming a reserved or a free inode: no folder of ours
    const std::int32_t empty = directoryIsEmpty(number);
    if (empty < 0)
        return empty;
    if (empty == 0)
        return -err::notEmpty; // removing it would orphan what it holds
    // A folder with another name (a hard-linked folder) loses this name and the count of
    // its "." only, and stays with all it has; only its last name releases it.
    const bool otherNames = record->rec.i_links_count.get() > 2;
    const std::int32_t dotDot = resolve(number, "..", false);
    if (std::int32_t r = removeDirEntry(entry.parent, entry.name.c_str(), entry.found); r < 0)
        return r;
    if (std::int32_t r = dropLinks(*this, number, otherNames ? 2 : 0x10000, true); r < 0)
        return r;
    // The parent counted the folder's ".." only if that named it.
    if (otherNames && dotDot != std::int32_t(entry.parent))
        return 0;
    return adjustLinks(*this, entry.parent, -1);
}

std::int32_t Ext2FileSystem::removeName(const char* path) {
    EntryRef entry;
    std::unique_ptr<InodeImage> record;
    if (std::int32_t r = resolveForRemoval(*this, path, entry, record); r < 0)
        return r;
    if (record->type() == modeDirectory)
        return -err::isDir; // directories go through rmdir, which keeps the counts right
    if (entry.trailingSlash)
        return -err::notDir; // "name/" asks for a folder
    if (!inodeFeaturesKnown(*record))
        return -err::io; // its blocks cannot be told: nothing of it is freed
    if (std::int32_t r = removeDirEntry(entry.parent, entry.name.c_str(), entry.found); r < 0)
        return r;
    return dropLinks(*this, entry.found.inode, 1, false);
}

std::int32_t Ext2FileSystem::linkEntry(const char* existingPath, const char* newPath) {
    EntryRef target;
    if (std::int32_t r = resolveForChange(*this, newPath, target); r < 0)
        return r;
    if (target.exists() || target.name.empty())
        return -err::exists; // as in rename: "/file/" names "file"
    const std::int32_t number = resolvePath(existingPath, false);
    if (number < 0)
        return number;
    if (isDotName(target.name))
        return -err::invalid;
    std::unique_ptr<InodeImage> record = readInode(std::uint32_t(number));
    if (!record)
        return -err::io;
    if (record->type() == modeDirectory)
        return -err::perm; // a second name for a directory breaks the tree; rename moves them
    if (record->rec.i_links_count.get() >= 0xFFFF)
        return -err::perm;
    if (!inodeChangeable(std::uint32_t(number)))
        return -err::io;
    if (std::int32_t r = insertDirEntry(target.parent, std::uint32_t(number), target.name.c_str(),
                                        typeCodeForMode(record->mode()), false, &target.found);
        r < 0)
        return r;
    return adjustLinks(*this, std::uint32_t(number), 1);
}

std::int32_t Ext2FileSystem::renameEntry(const char* oldPath, const char* newPath) {
    if (!writable)
        return -err::readOnly;
    EntryRef from;
    std::unique_ptr<InodeImage> record;
    if (std::int32_t r = resolveForChange(*this, oldPath, from, &record); r < 0)
        return r;
    if (!from.name.empty() && !from.exists())
        return -err::noEntry;
    EntryRef to;
    if (std::int32_t r = resolveForChange(*this, newPath, to); r < 0)
        return r;
    // Existence is checked on the name itself: "/file/" names "file" in "/".
    if (to.exists())
        return -err::exists;
    if (from.name.empty() || to.name.empty() || isDotName(from.name) || isDotName(to.name) ||
        from.found.inode == rootInode)
        return -err::invalid;
    const std::uint32_t number = from.found.inode;
    const std::uint32_t oldParent = from.parent;
    const std::uint32_t newParent = to.parent;
    const bool directory = record->type() == modeDirectory;
    if (from.trailingSlash && !directory)
        return -err::notDir;
    const bool moves = directory && oldParent != newParent;

    if (moves) {
        // Its ".." is rewritten: only in a folder of ours.
        if (!inodeChangeable(number))
            return -err::io;
        // The new parent must not lie inside the directory being moved.
        if (std::int32_t r = moveStaysOutside(number, splitForChange(newPath).parent.c_str()); r < 0)
            return r;
        if (std::int32_t r = roomForSubfolder(newParent); r < 0)
            return r;
    }

    if (std::int32_t r = insertDirEntry(newParent, number, to.name.c_str(), typeCodeForMode(record->mode()), false,
                                        &to.found);
        r < 0)
        return r;
    // The new name stays even when removing the old one fails: that removal may have
    // reached the disk in part, and a file with two names is safe (e2fsck fixes its count)
    // where one with none is lost.
    if (std::int32_t r = removeDirEntry(oldParent, from.name.c_str(), from.found); r < 0)
        return r;
    if (moves) {
        if (std::int32_t r = setDotDot(number, newParent); r < 0)
            return r;
        // Both counts belong to the move that has happened: both are written, the first
        // failure is reported.
        const std::int32_t lowered = adjustLinks(*this, oldParent, -1);
        const std::int32_t raised = adjustLinks(*this, newParent, 1);
        return lowered < 0 ? lowered : raised;
    }
    return 0;
}

std::int32_t Ext2FileSystem::makeSymlink(const char* target, const char* path) {
    EntryRef entry;
    if (std::int32_t r = resolveForChange(*this, path, entry); r < 0)
        return r;
    if (entry.exists() || entry.name.empty())
        return -err::exists;
    if (!writable)
        return -err::readOnly;
    const std::size_t length = target ? std::strlen(target) : 0;
    if (length == 0)
        return -err::noEntry;
    if (length >= std::size_t(blockSize))
        return -err::nameTooLong; // a link's target fits in one block
    const std::int32_t number = createInode(entry, typeSymlink, 0777);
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
            (void)removeDirEntry(entry.parent, entry.name.c_str());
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
