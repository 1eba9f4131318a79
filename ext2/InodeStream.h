// One ext2 inode as a Stream: byte reads and writes over its data blocks, seeking, the
// inode-level operations, and the write-back of the inode record at close. The stream
// holds the top level of each indirect tree in memory (singleIndirect, doubleIndirect,
// tripleIndirect); writeBlock keeps those caches and the disk in step.
//   InodeStream.cpp  construction, read/write/seek, chown/chmod/truncate, stat, close
//   BlockMap.cpp     lookupBlock, readBlock
//   Allocation.cpp   allocateBlock, writeBlock, freeBlock and the freeing run
#pragma once

#include "disk/Stream.h"
#include "ext2/IndirectBlock.h"
#include "ext2/InodeImage.h"

#include <cstdint>
#include <memory>

namespace ext2bridge {

class Ext2FileSystem;

class InodeStream : public Stream {
public:
    /// Reads the inode record and the top indirect blocks. When the record cannot be read the
    /// stream is not valid() and callers give up with -5.
    InodeStream(Ext2FileSystem& fileSystem, std::uint32_t inodeNumber, bool writable);
    ~InodeStream() override;
    InodeStream(const InodeStream&) = delete;
    InodeStream& operator=(const InodeStream&) = delete;

    bool valid() const { return inode != nullptr; }

    std::int32_t read(void* buffer, std::int32_t length) override;
    std::int32_t write(const void* buffer, std::int32_t length) override;
    std::int64_t seek(std::int64_t offset, std::int32_t whence) override;
    std::int32_t error() override { return 0; }
    std::int32_t chown(std::int32_t uid, std::int32_t gid) override;
    std::int32_t chmod(std::int32_t mode) override;
    std::int32_t truncate() override;
    std::int32_t stat(StatInfo& info) override;
    /// Writes the record back (writable stream): 0, the failed write's error, or -30 when the
    /// volume has turned read-only. A stream that is not writable writes nothing and gives 0.
    /// The stream is closed either way.
    std::int32_t close() override;

    // --- block map (BlockMap.cpp) -----------------------------------------------------
    /// Volume block of file block `k`: > 0, 0 for a hole or beyond the map, -5 on a failed read.
    std::int64_t lookupBlock(std::uint32_t k);
    /// Reads file block `k` into `buffer` (blockSize bytes; zeros for a hole): 0 or an error.
    std::int32_t readBlock(void* buffer, std::uint32_t k);

    // --- allocation (Allocation.cpp) ----------------------------------------------------
    /// Writes file block `k` from `buffer`, allocating data and indirect blocks as needed.
    std::int32_t writeBlock(const void* buffer, std::uint32_t k);
    /// A new zero-filled block, preferably from `preferredGroup`; -28 when none is free, or
    /// the error of a failed bitmap, count or zeroing write (the block is then given back).
    std::int64_t allocateBlock(std::uint32_t preferredGroup);
    /// Frees block `x` in the current freeing run; 0 is ignored: 0, or the error of a disk
    /// access this call made. -1 ends the run and returns the run's first failed access (0
    /// when every block went back to its bitmap and the counts reached the disk).
    std::int32_t freeBlock(std::int64_t x);
    /// The three levels of one tree walk: 0, or the first failed disk access of the walk.
    std::int32_t freeSingleIndirect(IndirectBlock& list, std::uint32_t block, bool clearPointers);
    std::int32_t freeDoubleIndirect(IndirectBlock& list, std::uint32_t block, bool clearPointers);
    std::int32_t freeTripleIndirect(IndirectBlock& list, std::uint32_t block, bool clearPointers);
    /// One freeing run over every data and indirect block; i_blocks becomes 0 (and the map is
    /// cleared with `clearPointers`) even when a disk access fails. 0, or the run's first
    /// failed access: the blocks it could not return stay allocated (leaked, never cross-linked).
    std::int32_t freeAllBlocks(bool clearPointers);
    /// Drops this inode's reference to its extended-attribute block (i_file_acl): the block
    /// is freed when no other inode uses it, else its reference count is written back lower.
    /// 0, or the error of a failed disk access.
    std::int32_t releaseAttributeBlock();

    // --- state ------------------------------------------------------------------------
    std::int32_t blockSize;
    std::int32_t blockShift;
    std::uint64_t position = 0;
    std::uint64_t size = 0;
    Ext2FileSystem& fileSystem;
    std::uint32_t inodeNumber;
    std::unique_ptr<InodeImage> inode;
    std::unique_ptr<IndirectBlock> singleIndirect;
    std::unique_ptr<IndirectBlock> doubleIndirect;
    std::unique_ptr<IndirectBlock> tripleIndirect;
    bool writable;
    bool isOpen = true;
    /// Set when the top block of the single-, double- or triple-indirect tree could not be
    /// read at construction: lookups in that tree then fail with -5 instead of reading as
    /// holes (and writeBlock cannot replace the tree's unread blocks).
    bool topUnreadable[3] = {false, false, false};
};

} // namespace ext2bridge
