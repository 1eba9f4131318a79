// A directory as an iterator: an InodeStream (read-only) on the directory's inode that
// delivers its used entries one by one. Everything else that knows the entry layout
// (addDirEntry, removeDirEntry, the first block of a new directory) is in Ext2Directory.cpp.
#pragma once

#include "ext2/FileSystem.h"
#include "ext2/InodeStream.h"

namespace ext2bridge {

class Ext2Directory final : public InodeStream, public DirIterator {
public:
    Ext2Directory(Ext2FileSystem& fileSystem, std::uint32_t inodeNumber);
    /// Positive with `entry` filled, 0 at the end, negative on a failed read.
    std::int32_t next(DirEntryInfo& entry) override;
    std::int32_t close() override { return InodeStream::close(); }
    std::int32_t error() override { return 0; }

    std::uint32_t nextOffset = 0;
};

/// Writes the first 36 bytes of a new directory block ("." , ".." and one empty entry of
/// blockSize - 24) into `block` (zero-filled by the caller).
void mkdirTemplate(std::uint8_t* block, std::uint32_t self, std::uint32_t parent, std::int32_t blockSize);

} // namespace ext2bridge
