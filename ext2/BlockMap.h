// The block map of one inode: which volume block holds file block k (block 0 holds bytes
// 0 .. blockSize - 1 of the file). Reading, writing, freeing and path resolution all go
// through this one interface; the inode's format picks the implementation (makeBlockMap):
// the indirect trees of i_block (IndirectMap) today, an extent tree tomorrow.
//
// A map borrows the volume and the inode record it was made for (both outlive it): it
// reads and changes the record's map fields (i_block, i_blocks) in memory only; the record
// reaches the disk when its owner writes it. Map blocks it has read are kept for the rest
// of the map's life. Results follow the ErrorNumber convention: 0 or a negated error.
// Block numbers are 64-bit; a number read from the disk that lies outside the volume is
// an error (-5), never an address.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace ext2bridge {

class Ext2FileSystem;
struct InodeImage;

/// A run of file blocks starting at some block k.
struct BlockRun {
    std::uint64_t block = 0; ///< volume block of file block k; 0: a hole (reads as zeros)
    std::uint64_t count = 0; ///< file blocks from k on that follow it: contiguous volume blocks, or all holes
    bool fresh = false;      ///< mapForWrite: the run was allocated by this call (its bytes are not the file's yet)
};

class BlockMap {
public:
    virtual ~BlockMap() = default;

    /// File blocks the map can address: indices from this on are beyond the map.
    virtual std::uint64_t capacity() const = 0;

    /// Maps file block k: `run` with count between 1 and `limit` (limit >= 1). Beyond the
    /// map every block is a hole. 0, or -5 when a map block cannot be read or names a
    /// block outside the volume.
    virtual std::int32_t lookup(std::uint64_t k, std::uint64_t limit, BlockRun& run) = 0;

    /// Maps file blocks from k on for writing, allocating what is missing: `run` with a
    /// block, count between 1 and `limit`, either all mapped before or all new (`fresh`,
    /// zero-filled or about to be written whole by the caller). New blocks are counted in
    /// i_blocks. 0, -7 beyond the map, -28, -30 (a read-only map), -5 or a device error;
    /// nothing stays allocated after a failure.
    virtual std::int32_t mapForWrite(std::uint64_t k, std::uint64_t limit, BlockRun& run) = 0;

    /// Gives back the blocks the last mapForWrite allocated (with the map blocks it added)
    /// and unmaps them again: for a caller whose data write to that run failed.
    virtual void abandonLast() = 0;

    /// One run of blocks the map holds: `mapBlock` for blocks of the map itself.
    using Visitor = std::function<void(std::uint64_t first, std::uint64_t count, bool mapBlock)>;

    /// Calls `visit` once for every volume block the map holds, data and map blocks alike
    /// (map blocks after the blocks they list), only ever with blocks inside the volume. A
    /// map block that cannot be read, or that holds a number outside the volume, is
    /// visited but not descended into; the walk goes on. 0, or -5 / the first failed read
    /// when the walk met such a block (or a list that is one of the volume's own blocks):
    /// then what it visited is not the whole map, nor all of it the file's.
    virtual std::int32_t visit(const Visitor& visit) = 0;

    /// Forgets every block: the record maps nothing afterwards (its blocks freed elsewhere).
    virtual void clear() = 0;
};

/// The map of `inode` (number `number`), or null when its i_block holds no block numbers
/// (fast symbolic links, device nodes). `writable` maps may allocate.
std::unique_ptr<BlockMap> makeBlockMap(Ext2FileSystem& fs, InodeImage& inode, std::uint32_t number, bool writable);

} // namespace ext2bridge
