// The extent tree of an ext4 inode, the second BlockMap (read-only): file block k -> the
// volume block that holds it and how many blocks after it follow contiguously, through the
// tree rooted in the 60 bytes of i_block. Nodes are checked before any of their entries
// is used (magic, entries within max, max within the node, depth one less per level and at
// most 5, entries in increasing order and inside the range their parent gives them,
// children and extents inside the volume); a bad node fails the lookups that pass through
// it with -5 and nothing else. Holes and unwritten extents read as zeros.
#pragma once

#include "ext2/BlockMap.h"
#include "ext2/OnDisk.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace ext2bridge {

class Ext2FileSystem;
struct InodeImage;

/// The range of file blocks [first, end) a node may describe (its parent's entry).
struct BlockRange {
    std::uint64_t first = 0;
    std::uint64_t end = std::uint64_t(1) << 32;
};

/// Whether the node of `size` bytes at `node` may be used: a node at tree depth `depth`
/// (-1: the root, whose depth is whatever it says, up to 5), describing only `range`, with
/// every child block and extent inside a volume of `blocksCount` blocks.
bool extentNodeValid(const std::uint8_t* node, std::size_t size, int depth, const BlockRange& range,
                     std::uint64_t blocksCount);

class ExtentMap final : public BlockMap {
public:
    /// The tree rooted in `inode`'s i_block area (read when the map is made: the record
    /// may change under a read-only map without changing what it maps).
    ExtentMap(Ext2FileSystem& fs, const InodeImage& inode);

    /// Extents hold 32-bit file block numbers.
    std::uint64_t capacity() const override { return std::uint64_t(1) << 32; }
    /// Holes and unwritten extents are runs of zeros (block 0). -5 when a node on the
    /// path to k is bad or cannot be read.
    std::int32_t lookup(std::uint64_t k, std::uint64_t limit, BlockRun& run) override;
    /// Blocks the tree maps as written, for rewriting in place; anything that would change
    /// the tree (a hole, an unwritten extent, a block past it) gives -30.
    std::int32_t mapForWrite(std::uint64_t k, std::uint64_t limit, BlockRun& run) override;
    void abandonLast() override {}
    /// Every extent (written or not) and every node block below the root; a bad or
    /// unreadable node is visited (when it is a block) but not descended into.
    std::int32_t visit(const Visitor& visit) override;
    /// A read-only map forgets nothing: its record is never written.
    void clear() override {}

    using Leaf = std::function<void(std::uint32_t first, std::uint32_t length, std::uint64_t start, bool unwritten)>;
    /// Calls `leaf` for every extent in file order. Bad or unreadable nodes are passed
    /// over; 0, or -5 when there was one.
    std::int32_t visitExtents(const Leaf& leaf);

private:
    std::int32_t walk(const std::uint8_t* node, std::size_t size, int depth, const BlockRange& range, const Leaf& leaf,
                      const Visitor* blocks);

    Ext2FileSystem& fs_;
    std::uint8_t root_[blockAreaBytes];
    /// Nodes a walk may still read: a tree whose children repeat is cut off.
    std::uint64_t walkBudget_ = 0;
};

} // namespace ext2bridge
