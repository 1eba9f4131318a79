// The directory iterator: an Ext2Directory is a read-only InodeStream on a directory that
// delivers its used entries one by one, and openDir hands it out by path.
//
// Each entry is examined through a 264-byte window read at its offset. A record is taken
// only when rec_len >= 8, rec_len % 4 == 0, 8 + name_len <= rec_len and it ends inside its
// block. A rec_len of 0 ends the iteration; any other broken record ends it with -5, so
// that callers (the emptiness check before a removal, listings) learn that the walk did
// not see the whole directory. Either way the walk never reads outside the directory's
// data or runs forever.
#include "ext2/Ext2Directory.h"

#include "ext2/Ext2FileSystem.h"

#include <cstring>

namespace ext2bridge {

Ext2Directory::Ext2Directory(Ext2FileSystem& fs, std::uint32_t number) : InodeStream(fs, number, false) {}

std::int32_t Ext2Directory::next(DirEntryInfo& entry) {
    std::uint8_t window[dirEntryWindow];
    for (;;) {
        if (std::int64_t at = seek(std::int64_t(nextOffset), 0); at < 0)
            return std::int32_t(at);
        const std::int32_t got = read(window, dirEntryWindow);
        if (got <= 0)
            return got;
        if (got < dirEntryHeaderBytes)
            return -err::io;
        const Ext2DirEntry header = loadRecord<Ext2DirEntry>(window);
        const std::uint32_t recLen = header.rec_len.get();
        const std::uint32_t nameLen = header.name_len;
        const std::uint64_t inBlock = nextOffset % std::uint32_t(blockSize);
        if (recLen == 0)
            return 0;
        if (recLen < dirEntryHeaderBytes || recLen % 4 != 0 || dirEntryHeaderBytes + nameLen > recLen ||
            inBlock + recLen > std::uint64_t(blockSize) || dirEntryHeaderBytes + nameLen > std::uint32_t(got))
            return -err::io;
        if (std::uint64_t(nextOffset) + recLen > 0xFFFFFFFFu)
            return -err::io;
        nextOffset += recLen;
        const std::uint32_t number = header.inode.get();
        if (number == 0)
            continue;
        entry.inodeNumber = number;
        std::memcpy(entry.name, window + dirEntryHeaderBytes, nameLen);
        entry.name[nameLen] = '\0';
        return got;
    }
}

std::unique_ptr<DirIterator> Ext2FileSystem::openDir(const char* path) {
    const std::int32_t number = resolvePath(path, true);
    if (number < 0)
        return std::make_unique<ErrorDirIterator>(err::noEntry);
    std::unique_ptr<InodeImage> record = readInode(std::uint32_t(number));
    if (!record)
        return std::make_unique<ErrorDirIterator>(err::io);
    if (record->type() != modeDirectory)
        return std::make_unique<ErrorDirIterator>(err::notDir);
    // A folder larger than the volume can hold is damaged: refuse it rather than list a part.
    if (fileSize(*record) > maxDataBytes())
        return std::make_unique<ErrorDirIterator>(err::io);
    auto directory = std::make_unique<Ext2Directory>(*this, std::uint32_t(number));
    if (!directory->valid())
        return std::make_unique<ErrorDirIterator>(err::io);
    return directory;
}

} // namespace ext2bridge
