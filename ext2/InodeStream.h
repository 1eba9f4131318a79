// One ext2 inode as a Stream: byte reads and writes over its data blocks, seeking, the
// inode-level operations, and the write-back of the inode record at close. The stream
// reaches its blocks through its inode's block map (BlockMap.h), made on first use, and
// moves whole blocks in runs of contiguous volume blocks.
//   InodeStream.cpp  construction, read/write/seek, block reads and writes, chown/chmod/
//                    truncate, stat, close
//   Allocation.cpp   freeAllBlocks and releaseAttributeBlock
#pragma once

#include "disk/Stream.h"
#include "ext2/BlockMap.h"
#include "ext2/InodeImage.h"

#include <cstdint>
#include <memory>
#include <vector>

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
    /// Changes the record's attributes, written with it at close (a file copied in gets its
    /// time in the same write as its size): 0, or -30 on a stream that is not writable.
    std::int32_t setAttributes(const AttributeChange& change);
    /// Writes the record back (writable stream): 0, the failed write's error, or -30 when the
    /// volume has turned read-only. A stream that is not writable writes nothing and gives
    /// 0. The stream is closed either way. Destroyed open outside an operation, a writable
    /// stream discards its change (abandon).
    std::int32_t close() override;
    /// Closes without writing: outside an operation a writable stream's change (the whole
    /// transaction it belongs to) is discarded.
    void abandon() override;

    // --- blocks ------------------------------------------------------------------------
    /// The inode's block map (made on first use), or null when i_block holds no block numbers.
    BlockMap* blockMap();
    /// Volume block of file block `k`: > 0, 0 for a hole or beyond the map, -5 on a failed read.
    std::int64_t lookupBlock(std::uint64_t k);
    /// Reads file block `k` into `buffer` (blockSize bytes; zeros for a hole): 0 or an error.
    std::int32_t readBlock(void* buffer, std::uint64_t k);
    /// Writes file block `k` from `buffer`, allocating data and map blocks as needed: 0, -9,
    /// -30, -7, -5, -28 or the device's error (a failed write leaves nothing allocated).
    std::int32_t writeBlock(const void* buffer, std::uint64_t k);

    // --- freeing (Allocation.cpp) -------------------------------------------------------
    /// What of this inode may go back to the bitmaps, decided before anything is freed.
    struct ReleasePlan {
        struct Run {
            std::uint64_t first = 0;
            std::uint64_t count = 0;
            bool mapBlock = false;
        };
        std::vector<Run> runs;        ///< the map's blocks, map blocks after those they list
        bool freeBlocks = false;      ///< the map is trusted and nothing else owns its blocks
        bool dropAttribute = false;   ///< the attribute block's count agrees with its users
        std::uint32_t otherNames = 0; ///< entries naming the inode (with `countNames`)
    };
    /// Reads the map (one holding any number it may not hold frees nothing) and asks the
    /// volume's ownership scan whether another inode names one of its blocks, whether its
    /// attribute block has as many users as its count says, and (`countNames`) how many
    /// entries name this inode. Damage found marks the volume. 0, or -5 when the inode's
    /// format is unknown.
    std::int32_t planRelease(ReleasePlan& plan, bool countNames);
    /// One freeing run over every data and indirect block the plan allows; i_blocks becomes
    /// 0 (and the map is cleared with `clearPointers`) even when a disk access fails. 0, or
    /// the run's first failed access: the blocks it could not return stay allocated
    /// (leaked, never cross-linked).
    std::int32_t freePlanned(const ReleasePlan& plan, bool clearPointers);
    /// planRelease without names, then freePlanned.
    std::int32_t freeAllBlocks(bool clearPointers);
    /// Drops this inode's reference to its extended-attribute block (i_file_acl), when the
    /// plan allows: the block is freed when no other inode uses it, else its reference
    /// count is written back lower. 0, or the error of a failed disk access.
    std::int32_t releaseAttributeBlock(const ReleasePlan& plan);

    // --- state ------------------------------------------------------------------------
    std::int32_t blockSize;
    std::int32_t blockShift;
    std::uint64_t position = 0;
    std::uint64_t size = 0;
    Ext2FileSystem& fileSystem;
    std::uint32_t inodeNumber;
    std::unique_ptr<InodeImage> inode;
    std::unique_ptr<BlockMap> map;
    bool writable;
    bool isOpen = true;
    /// An inode with the inline-data flag keeps its whole data in its record (i_block and
    /// system.data): read once at construction, never written. `inlineUnreadable` when
    /// its attribute area is damaged (every read then fails with -5).
    bool isInline = false;
    bool inlineUnreadable = false;
    std::vector<std::uint8_t> inlineData;

private:
    /// Whole blocks from `k` on, `count` of them, between `buffer` and the volume in runs
    /// (`done`: the blocks written before a failure).
    std::int32_t readWhole(std::uint8_t* buffer, std::uint64_t k, std::uint64_t count);
    std::int32_t writeWhole(const std::uint8_t* buffer, std::uint64_t k, std::uint64_t count, std::uint64_t& done);
    /// Bytes `from` .. `from` + `length` - 1 of file block `k` into `out`.
    std::int32_t readPiece(std::uint8_t* out, std::uint64_t k, std::uint64_t from, std::uint64_t length,
                           std::vector<std::uint8_t>& scratch);
    /// Turns on the large-file feature before a file reaches 2 GiB (block `last` included).
    std::int32_t allowSize(std::uint64_t last);
    /// The record with size `bytes` into the volume's cache: 0 or an error.
    std::int32_t writeRecord(std::uint64_t bytes);
    /// Whether the blocks hold metadata (directories, link targets) that go through the
    /// volume's cache, rather than file data that goes straight to the disk.
    bool holdsMetadata() const;
    /// Folder and link blocks: brings file block `k`'s run from volume block `block` on
    /// into the cache in one transfer when the call has not read `block` yet.
    void readAhead(BlockMap& blocks, std::uint64_t k, std::uint64_t block);
};

} // namespace ext2bridge
