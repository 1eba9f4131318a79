// Folders by name: looking a name up, adding and removing names, the emptiness check and
// the ".." rewrite. Every one walks the folder's blocks with FolderWalk and its records
// with the chain rules of DirRecords, so a lookup, a listing and a change agree on what
// a folder holds.
//
// A lookup for reading stops at its match; in a folder with a hashed index it first reads
// the block the index names (HashedIndex.h). A change first looks the name up through the
// whole folder: a folder whose chain is broken anywhere is never written into (-5; the
// volume is marked as having errors, as for any damage a change meets), and
// the same walk notes the first record with room for a new name, so that inserting
// needs no second search. A directory carrying the hashed-index flag loses it when we
// change it: its index would not know our entries, and without the flag every reader
// walks the blocks linearly, which the index's own blocks allow (they read as ordinary
// blocks holding empty records).
#include "ext2/CaseFold.h"
#include "ext2/Ext2FileSystem.h"
#include "ext2/FolderWalk.h"
#include "ext2/HashedIndex.h"

#include <cstring>
#include <string>
#include <vector>

namespace ext2bridge {

namespace {

bool hasFiletypeFeature(const Ext2FileSystem& fs) {
    return (fs.superblock.s_feature_incompat.get() & incompatFiletype) != 0;
}

void dropIndexFlag(InodeStream& stream) {
    stream.inode->rec.i_flags.set(stream.inode->rec.i_flags.get() & ~indexedDirectoryFlag);
}

/// Where folder blocks end in checksum tails, a folder about to lose its hashed index
/// keeps no index node: each becomes an ordinary block (its "." and "..", or one empty
/// record) ending in a tail. 0, or -5 (damage noted) / a read's or write's error.
std::int32_t linearizeIndex(Ext2FileSystem& fs, InodeStream& stream, FolderWalk& folderWalk) {
    if (!fs.folderTails() || !(stream.inode->rec.i_flags.get() & indexedDirectoryFlag))
        return 0;
    for (std::uint32_t b = 0; b < folderWalk.blocks(); ++b) {
        if (std::int32_t r = folderWalk.load(b); r < 0)
            return r;
        const RecordSpan span = folderWalk.span();
        if (!fs.checksums.isIndexNode(span.bytes))
            continue;
        if (!putChecksumTail(span))
            return fs.refuseDamaged();
        if (std::int32_t r = folderWalk.store(); r < 0)
            return r;
    }
    return 0;
}

std::size_t nameLength(const char* name) { return name ? strnlen(name, maxNameLength + 1) : 0; }

} // namespace

std::int32_t Ext2FileSystem::lookupEntry(std::uint32_t folder, const char* name, std::size_t length,
                                         LookupScope scope, DirLookup& found) {
    found = DirLookup{};
    InodeStream stream(*this, folder, false);
    if (!stream.valid())
        return -err::io;
    if (stream.inode->type() != modeDirectory)
        return -err::notDir;
    const bool whole = scope == LookupScope::wholeFolder;
    // In a casefold folder a name is found in any case, as Linux finds it: by its folded
    // form (and its hash by the folded form too). A name that is no UTF-8 only by its bytes.
    std::string folded, candidate;
    const bool folding = hasIncompat(incompatCasefold) && superblock.s_encoding.get() == encodingUtf8 &&
                         (stream.inode->rec.i_flags.get() & casefoldFlag) && foldName(name, length, folded);
    auto matches = [&](const RecordSpan& span, const DirRecord& record) {
        if (span.names(record, name, length))
            return true;
        return folding && record.used() &&
               foldName(reinterpret_cast<const char*>(span.name(record)), record.nameLength, candidate) &&
               candidate == folded;
    };
    FolderWalk folderWalk(stream);
    auto visit = [&](std::uint32_t block, const RecordSpan& span, const DirRecord& record) -> unsigned {
        if (found.inode == 0 && matches(span, record)) {
            found.inode = record.inode;
            found.fileType = record.fileType;
            found.block = block;
            if (!whole)
                return visitStop;
        }
        if (whole && !found.haveRoom && recordHasRoom(record, length)) {
            found.haveRoom = true;
            found.roomBlock = block;
        }
        return visitNext;
    };
    // A folder with a hashed index names the block a match lies in. Only a match found
    // there counts; anything else is left to the walk over the whole folder.
    if (!whole && indexReadable(*this, *stream.inode)) {
        std::vector<std::uint32_t> leaves;
        if (indexedLeaves(*this, folderWalk, folding ? folded.c_str() : name, folding ? folded.size() : length,
                          leaves))
            for (std::uint32_t leaf : leaves)
                if (folderWalk.walk(leaf, leaf + 1, visit) < 0 || found.inode != 0)
                    break;
        if (found.inode != 0)
            return 0;
    }
    const std::int32_t r = folderWalk.walk(0, visit);
    if (r < 0) {
        found = DirLookup{};
        // A change met a folder whose records are damaged: the volume needs a check.
        if (whole && folderWalk.chainBroken())
            noteDamage();
        return -err::io; // an unreadable block or a broken chain: the name may be past it
    }
    found.complete = whole;
    return 0;
}

std::int32_t Ext2FileSystem::addDirEntry(std::uint32_t directory, std::uint32_t inode, const char* name,
                                         int typeCode) {
    return insertDirEntry(directory, inode, name, typeCode, typeCode == typeDirectory);
}

std::int32_t Ext2FileSystem::insertDirEntry(std::uint32_t directory, std::uint32_t inode, const char* name,
                                            int typeCode, bool raiseLinkCount, const DirLookup* where) {
    if (!writable)
        return -err::readOnly;
    const std::size_t length = nameLength(name);
    if (length > std::size_t(maxNameLength))
        return -err::nameTooLong;
    if (length == 0)
        return -err::invalid;
    DirLookup own;
    if (!where || !where->complete) {
        if (std::int32_t r = lookupEntry(directory, name, length, LookupScope::wholeFolder, own); r < 0)
            return r;
        where = &own;
    }
    if (where->inode != 0)
        return -err::exists;
    InodeStream stream(*this, directory, true);
    if (!stream.valid())
        return -err::io;
    FolderWalk folderWalk(stream);
    const std::uint32_t blocks = folderWalk.blocks();
    if (blocks == 0)
        return -err::invalid;
    if (std::int32_t r = linearizeIndex(*this, stream, folderWalk); r < 0)
        return r;
    if (raiseLinkCount) {
        // The folder counts the new link before its entry exists: a write-back cut between
        // the two leaves the count one too high (what e2fsck lowers), never too low.
        stream.inode->rec.i_links_count.set(std::uint16_t(stream.inode->rec.i_links_count.get() + 1));
        if (std::int32_t r = writeInode(directory, std::make_unique<InodeImage>(*stream.inode)); r < 0)
            return r;
    }
    const std::uint8_t typeByte = hasFiletypeFeature(*this) ? std::uint8_t(typeCode) : 0;

    auto place = [&](std::uint32_t, const RecordSpan& span, const DirRecord& record) -> unsigned {
        if (!recordHasRoom(record, length))
            return visitNext;
        placeEntry(span, record, inode, name, length, typeByte);
        return visitChanged | visitStop;
    };
    std::int32_t placed = 0;
    if (where->haveRoom) {
        placed = folderWalk.walk(where->roomBlock, where->roomBlock + 1, place);
        // The room seen by the lookup may have gone since (this operation changed the
        // folder): look again from the start.
        if (placed == 0)
            placed = folderWalk.walk(0, place);
    }
    if (placed < 0)
        return placed;
    if (placed == 0) {
        // The directory grows by one block that holds just the new entry; never over a
        // block its map holds past its size.
        if (folderWalk.mappedPastSize() != 0) {
            noteDamage();
            return -err::io;
        }
        folderWalk.fresh(blocks);
        writeSoleEntry(folderWalk.span(), inode, name, length, typeByte);
        if (folderTails())
            (void)putChecksumTail(folderWalk.span()); // a sole entry leaves the room
        if (std::int32_t r = folderWalk.store(); r < 0)
            return r; // -28 when no block is free: nothing was stored
        stream.size = std::uint64_t(blocks + 1) * std::uint64_t(blockSize);
    }
    dropIndexFlag(stream);
    // The directory's record (its size after growing, its link count) is part of the entry.
    return stream.close();
}

std::int32_t Ext2FileSystem::removeDirEntry(std::uint32_t directory, const char* name) {
    if (!writable)
        return -err::readOnly;
    const std::size_t length = nameLength(name);
    if (length == 0 || length > std::size_t(maxNameLength))
        return -err::noEntry;
    DirLookup where;
    if (std::int32_t r = lookupEntry(directory, name, length, LookupScope::wholeFolder, where); r < 0)
        return r;
    if (where.inode == 0)
        return -err::noEntry;
    return removeDirEntry(directory, name, where);
}

std::int32_t Ext2FileSystem::removeDirEntry(std::uint32_t directory, const char* name, const DirLookup& where) {
    if (!writable)
        return -err::readOnly;
    const std::size_t length = nameLength(name);
    InodeStream stream(*this, directory, true);
    if (!stream.valid())
        return -err::io;
    FolderWalk folderWalk(stream);
    if (std::int32_t r = linearizeIndex(*this, stream, folderWalk); r < 0)
        return r;
    DirRecord previous;
    bool havePrevious = false;
    std::uint32_t previousBlock = 0;
    bool first = false;
    auto remove = [&](std::uint32_t block, const RecordSpan& span, const DirRecord& record) -> unsigned {
        if (!havePrevious || previousBlock != block)
            havePrevious = false;
        if (!span.names(record, name, length)) {
            previous = record;
            havePrevious = true;
            previousBlock = block;
            return visitNext;
        }
        if (block == 0 && record.offset == 0) {
            first = true; // the directory's first entry has nothing to merge into
            return visitStop;
        }
        clearEntry(span, record, havePrevious ? &previous : nullptr);
        return visitChanged | visitStop;
    };
    std::int32_t r = folderWalk.walk(where.block, where.block + 1, remove);
    if (r == 0) {
        havePrevious = false;
        r = folderWalk.walk(0, remove);
    }
    if (r < 0)
        return r;
    if (first)
        return -err::io;
    if (r == 0)
        return -err::noEntry;
    dropIndexFlag(stream);
    return stream.close();
}

std::int32_t Ext2FileSystem::directoryIsEmpty(std::uint32_t directory) {
    InodeStream stream(*this, directory, false);
    if (!stream.valid())
        return -err::io;
    FolderWalk folderWalk(stream);
    // Blocks mapped past the size may hold names: such a folder is never taken for empty.
    if (folderWalk.mappedPastSize() != 0) {
        noteDamage();
        return -err::io;
    }
    const std::int32_t r = folderWalk.walk(0, [](std::uint32_t, const RecordSpan& span, const DirRecord& record) {
        const bool other = record.used() && !span.names(record, ".", 1) && !span.names(record, "..", 2);
        return other ? unsigned(visitStop) : unsigned(visitNext);
    });
    if (r < 0)
        return r;
    return r == 1 ? 0 : 1;
}

std::int32_t Ext2FileSystem::setDotDot(std::uint32_t directory, std::uint32_t parent) {
    if (!writable)
        return -err::readOnly;
    InodeStream stream(*this, directory, true);
    if (!stream.valid())
        return -err::io;
    FolderWalk folderWalk(stream);
    if (folderWalk.blocks() == 0)
        return -err::noEntry;
    if (std::int32_t r = folderWalk.load(0); r < 0)
        return r;
    const std::int32_t found = pointDotDot(folderWalk.span(), parent);
    if (found < 0)
        return found;
    if (found == 0)
        return -err::noEntry;
    if (std::int32_t r = folderWalk.store(); r < 0)
        return r;
    return stream.close();
}

} // namespace ext2bridge
