// The classic ext2 block map: twelve direct entries in i_block, then the single-, double-
// and triple-indirect trees (n = blockSize / 4 little-endian block numbers per indirect
// block). A 0 entry at any level is a hole that reads as zeros.
//
// A file block index is turned into its path through the trees once (pathOf) and every
// operation walks that path in one loop. Indirect blocks come from the volume's per-call
// cache, so a sequential read costs each indirect block one read per call, and changes to
// them are written back with the rest of the operation's metadata.
#pragma once

#include "ext2/BlockMap.h"
#include "ext2/BlockCache.h"

#include <vector>

namespace ext2bridge {

class IndirectMap final : public BlockMap {
public:
    IndirectMap(Ext2FileSystem& fs, InodeImage& inode, std::uint32_t number, bool writable);

    std::uint64_t capacity() const override { return capacity_; }
    std::int32_t lookup(std::uint64_t k, std::uint64_t limit, BlockRun& run) override;
    std::int32_t mapForWrite(std::uint64_t k, std::uint64_t limit, BlockRun& run) override;
    void abandonLast() override;
    std::int32_t visit(const Visitor& visit) override;
    void clear() override;

    /// Where file block k sits: depth 0 = direct entry i_block[slot]; depth 1..3 = the tree
    /// whose top block i_block[slot] names, then one entry offset per level below.
    struct Path {
        int depth = 0;
        int slot = 0;
        std::uint32_t offsets[3] = {};
        std::uint64_t inTree = 0; ///< index of k within its tree (0 for direct entries)
    };
    Path pathOf(std::uint64_t k) const;

private:
    /// One step of a lookup: the volume block of k (0: a hole) and how many file blocks
    /// from k on that answer covers (1 for a block, the whole zero entry's range for a hole).
    struct Step {
        std::uint64_t block = 0;
        std::uint64_t span = 1;
        // Where a data block's entry was found: its indirect block (null for i_block), the
        // entry's index there, and the map blocks above it on its path.
        std::shared_ptr<CachedBlock> leaf;
        std::uint32_t entry = 0;
        int depth = 0;
        std::uint64_t above[3] = {};
    };
    std::int32_t step(std::uint64_t k, Step& out);
    /// How many entries after `at`'s in the same indirect block go on contiguously from its
    /// block, each checked as step checks a data block, up to `limit`: a run is read from
    /// its indirect block in place instead of one path walk per block.
    std::uint64_t sameLeafRun(const Step& at, std::uint64_t limit) const;
    /// The content of indirect block `block` (inside the volume) through the cache.
    std::int32_t load(std::uint64_t block, std::shared_ptr<CachedBlock>& list);
    std::uint64_t entriesCovered(int levelsBelow) const;
    std::uint32_t goalGroup() const;
    std::int32_t visitTree(std::uint64_t block, int height, const Visitor& visit, std::int64_t& budget);
    void addSectors(std::int64_t blocks);
    /// Pointer `entry` of map block `holder` (0: i_block) set to `value`.
    void setPointer(std::uint64_t holder, std::uint32_t entry, std::uint64_t value);

    Ext2FileSystem& fs_;
    InodeImage& inode_;
    std::uint32_t number_;
    bool writable_;
    std::uint64_t perBlock_; ///< n: entries per indirect block
    int shift_;              ///< log2(n)
    std::uint64_t capacity_;
    /// Data blocks that lookups have met beyond file block frontier_'s start (compared with
    /// i_blocks: a map naming more is repeating itself).
    std::uint64_t frontier_ = 0;
    std::uint64_t mappedSeen_ = 0;

    /// What the last mapForWrite allocated and linked, so that abandonLast can take it back.
    struct LastAllocation {
        std::vector<std::uint64_t> blocks;                           ///< data and map blocks taken
        std::vector<std::pair<std::uint64_t, std::uint32_t>> links; ///< pointers set (holder, entry)
    } last_;
};

} // namespace ext2bridge
