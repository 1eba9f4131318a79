// Directory entries: adding and removing names, the first block of a new directory, and
// the two small directory facts the namespace operations need (emptiness, ".."). All
// directory data travels through an InodeStream one whole block at a time; a record is
// used only after it passes the chain rules (rec_len >= 8, a multiple of 4, holding its
// name, ending inside its block), so a damaged block is never written into. A directory
// carrying the hashed-index flag loses it when we change it: its index would not know
// our entries, and without the flag every reader walks the blocks linearly, which the
// index's own blocks allow (they read as ordinary blocks holding empty records).
#include "ext2/Ext2Directory.h"
#include "ext2/Ext2FileSystem.h"

#include <cstring>
#include <vector>

namespace ext2bridge {

namespace {

struct Entry {
    std::uint32_t offset = 0; ///< inside its block
    std::uint32_t inode = 0;
    std::uint32_t recLen = 0;
    std::uint32_t nameLen = 0;
};

/// The record at `offset` of a directory block, when it obeys the chain rules.
bool readEntry(const std::uint8_t* block, std::uint32_t blockSize, std::uint32_t offset, Entry& e) {
    if (offset + dirEntryHeaderBytes > blockSize)
        return false;
    const Ext2DirEntry header = loadRecord<Ext2DirEntry>(block + offset);
    e.offset = offset;
    e.inode = header.inode.get();
    e.recLen = header.rec_len.get();
    e.nameLen = header.name_len;
    return e.recLen >= 8 && e.recLen % 4 == 0 && offset + e.recLen <= blockSize &&
           dirEntryHeaderBytes + e.nameLen <= e.recLen;
}

void writeEntry(std::uint8_t* block, std::uint32_t offset, std::uint32_t inode, std::uint32_t recLen,
                const char* name, std::size_t nameLen, std::uint8_t typeByte) {
    Ext2DirEntry header{};
    header.inode.set(inode);
    header.rec_len.set(std::uint16_t(recLen));
    header.name_len = std::uint8_t(nameLen);
    header.file_type = typeByte;
    storeRecord(block + offset, header);
    std::memcpy(block + offset + dirEntryHeaderBytes, name, nameLen);
    const std::size_t padded = std::size_t(dirRecordLength(int(nameLen)));
    std::memset(block + offset + dirEntryHeaderBytes + nameLen, 0, padded - dirEntryHeaderBytes - nameLen);
}

void setRecLen(std::uint8_t* block, std::uint32_t offset, std::uint32_t recLen) {
    storeLe16(block + offset + 4, std::uint16_t(recLen));
}

bool isName(const std::uint8_t* block, const Entry& e, const char* name, std::size_t length) {
    return e.inode != 0 && e.nameLen == length &&
           std::memcmp(block + e.offset + dirEntryHeaderBytes, name, length) == 0;
}

/// Whole blocks of the directory (its size rounded up).
std::uint32_t directoryBlocks(const InodeStream& stream) {
    const std::uint64_t bytes = std::uint64_t(stream.blockSize);
    return std::uint32_t(std::min<std::uint64_t>((stream.size + bytes - 1) / bytes, 0xFFFFFFFFu));
}

bool hasFiletypeFeature(const Ext2FileSystem& fs) {
    return (fs.superblock.s_feature_incompat.get() & incompatFiletype) != 0;
}

void dropIndexFlag(InodeStream& stream) {
    stream.inode->rec.i_flags.set(stream.inode->rec.i_flags.get() & ~indexedDirectoryFlag);
}

} // namespace

void mkdirTemplate(std::uint8_t* block, std::uint32_t self, std::uint32_t parent, std::int32_t blockSize) {
    writeEntry(block, 0, self, 12, ".", 1, typeDirectory);
    writeEntry(block, 12, parent, 12, "..", 2, typeDirectory);
    Ext2DirEntry empty{};
    empty.rec_len.set(std::uint16_t(blockSize - 24));
    storeRecord(block + 24, empty);
    std::memset(block + 32, 0, 4);
}

std::int32_t Ext2FileSystem::addDirEntry(std::uint32_t directory, std::uint32_t inode, const char* name,
                                         int typeCode) {
    return insertDirEntry(directory, inode, name, typeCode, typeCode == typeDirectory);
}

std::int32_t Ext2FileSystem::insertDirEntry(std::uint32_t directory, std::uint32_t inode, const char* name,
                                            int typeCode, bool raiseLinkCount) {
    if (!writable)
        return -err::readOnly;
    const std::size_t length = name ? strnlen(name, maxNameLength + 1) : 0;
    if (length > std::size_t(maxNameLength))
        return -err::nameTooLong;
    if (length == 0)
        return -err::invalid;
    InodeStream stream(*this, directory, true);
    if (!stream.valid())
        return -err::io;
    const std::uint32_t blocks = directoryBlocks(stream);
    if (blocks == 0)
        return -err::invalid;
    const std::uint32_t size = std::uint32_t(blockSize);
    const std::uint8_t typeByte = hasFiletypeFeature(*this) ? std::uint8_t(typeCode) : 0;

    // The first empty record anywhere, else the last record of the directory.
    std::vector<std::uint8_t> block(size);
    bool haveChoice = false;
    bool chosenEmpty = false;
    std::uint32_t chosenBlock = 0;
    Entry chosen;
    for (std::uint32_t b = 0; b < blocks && !chosenEmpty; ++b) {
        if (std::int32_t r = stream.readBlock(block.data(), b); r < 0)
            return r;
        Entry e;
        for (std::uint32_t offset = 0; offset < size && readEntry(block.data(), size, offset, e); offset += e.recLen) {
            haveChoice = true;
            chosen = e;
            chosenBlock = b;
            if (e.inode == 0) {
                chosenEmpty = true;
                break;
            }
        }
    }

    const std::uint32_t needed = std::uint32_t(dirRecordLength(int(length)));
    if (haveChoice && needed + std::uint32_t(dirRecordLength(int(chosen.nameLen))) <= chosen.recLen) {
        if (std::int32_t r = stream.readBlock(block.data(), chosenBlock); r < 0)
            return r;
        if (chosenEmpty) {
            writeEntry(block.data(), chosen.offset, inode, chosen.recLen, name, length, typeByte);
        } else {
            const std::uint32_t keep = std::uint32_t(dirRecordLength(int(chosen.nameLen)));
            setRecLen(block.data(), chosen.offset, keep);
            writeEntry(block.data(), chosen.offset + keep, inode, chosen.recLen - keep, name, length, typeByte);
        }
        if (std::int32_t r = stream.writeBlock(block.data(), chosenBlock); r < 0)
            return r;
    } else {
        // The directory grows by one block that holds just the new entry.
        std::fill(block.begin(), block.end(), std::uint8_t(0));
        writeEntry(block.data(), 0, inode, size, name, length, typeByte);
        if (std::int32_t r = stream.writeBlock(block.data(), blocks); r < 0)
            return r; // -28 when no block is free: nothing was stored
        stream.size = std::uint64_t(blocks + 1) * size;
    }
    dropIndexFlag(stream);
    if (raiseLinkCount)
        stream.inode->rec.i_links_count.set(std::uint16_t(stream.inode->rec.i_links_count.get() + 1));
    // The directory's record (its size after growing, its link count) is part of the entry.
    return stream.close();
}

std::int32_t Ext2FileSystem::removeDirEntry(std::uint32_t directory, const char* name) {
    if (!writable)
        return -err::readOnly;
    const std::size_t length = name ? strnlen(name, maxNameLength + 1) : 0;
    if (length == 0 || length > std::size_t(maxNameLength))
        return -err::noEntry;
    InodeStream stream(*this, directory, true);
    if (!stream.valid())
        return -err::io;
    const std::uint32_t blocks = directoryBlocks(stream);
    const std::uint32_t size = std::uint32_t(blockSize);
    std::vector<std::uint8_t> block(size);
    for (std::uint32_t b = 0; b < blocks; ++b) {
        if (stream.readBlock(block.data(), b) < 0)
            return -err::noEntry;
        Entry e;
        Entry previous;
        bool havePrevious = false;
        for (std::uint32_t offset = 0; offset < size && readEntry(block.data(), size, offset, e); offset += e.recLen) {
            if (!isName(block.data(), e, name, length)) {
                previous = e;
                havePrevious = true;
                continue;
            }
            if (b == 0 && offset == 0)
                return -err::io; // the directory's first entry has nothing to merge into
            if (havePrevious)
                setRecLen(block.data(), previous.offset, previous.recLen + e.recLen);
            else
            {
                // First of its block: the record stays, empty and with no name, so that a
                // later name can take it over.
                storeLe32(block.data() + offset, 0);
                block[offset + 6] = 0;
                block[offset + 7] = 0;
            }
            if (std::int32_t r = stream.writeBlock(block.data(), b); r < 0)
                return r;
            dropIndexFlag(stream);
            return stream.close();
        }
    }
    return -err::noEntry;
}

std::int32_t Ext2FileSystem::directoryIsEmpty(std::uint32_t directory) {
    InodeStream stream(*this, directory, false);
    if (!stream.valid())
        return -err::io;
    const std::uint32_t blocks = directoryBlocks(stream);
    const std::uint32_t size = std::uint32_t(blockSize);
    std::vector<std::uint8_t> block(size);
    for (std::uint32_t b = 0; b < blocks; ++b) {
        if (std::int32_t r = stream.readBlock(block.data(), b); r < 0)
            return r;
        Entry e;
        std::uint32_t offset = 0;
        for (; offset < size && readEntry(block.data(), size, offset, e); offset += e.recLen)
            if (e.inode != 0 && !isName(block.data(), e, ".", 1) && !isName(block.data(), e, "..", 2))
                return 0;
        // A damaged record hides whatever follows it: such a folder is never taken for empty.
        if (offset != size)
            return -err::io;
    }
    return 1;
}

std::int32_t Ext2FileSystem::setDotDot(std::uint32_t directory, std::uint32_t parent) {
    if (!writable)
        return -err::readOnly;
    InodeStream stream(*this, directory, true);
    if (!stream.valid())
        return -err::io;
    const std::uint32_t size = std::uint32_t(blockSize);
    std::vector<std::uint8_t> block(size);
    if (directoryBlocks(stream) == 0)
        return -err::noEntry;
    if (std::int32_t r = stream.readBlock(block.data(), 0); r < 0)
        return r;
    Entry e;
    for (std::uint32_t offset = 0; offset < size && readEntry(block.data(), size, offset, e); offset += e.recLen) {
        if (!isName(block.data(), e, "..", 2))
            continue;
        storeLe32(block.data() + offset, parent);
        if (std::int32_t r = stream.writeBlock(block.data(), 0); r < 0)
            return r;
        return stream.close();
    }
    return -err::noEntry;
}

} // namespace ext2bridge
