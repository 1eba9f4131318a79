// Who owns what a change is about to free. ext2 keeps no owner next to a block or an
// inode: the bitmaps say "taken", and only the in-use inodes' maps and the folders' entries
// say by whom. On a damaged volume a block may be named by two maps, an inode by more
// names than its link count, an attribute block by more inodes than its reference count;
// freeing then hands another file's data to the next write. So before a change frees, one
// scan reads the volume's in-use inodes, their maps and (when names matter) their folders,
// and answers for the one inode being released. The scan is bounded: past its budget it
// answers "incomplete", and the caller frees nothing (a leak e2fsck gives back).
#pragma once

#include <cstdint>
#include <vector>

namespace ext2bridge {

/// A run of volume blocks.
struct BlockSpan {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

/// One question to the ownership scan and its answer.
struct OwnershipCheck {
    // --- the question -----------------------------------------------------------------
    /// The inode being released (its own map and record are not looked at).
    std::uint32_t inode = 0;
    /// Its blocks, sorted and merged.
    std::vector<BlockSpan> blocks;
    /// Its extended-attribute block, or 0.
    std::uint64_t attributeBlock = 0;
    /// Whether the folders are read for entries naming `inode`.
    bool countNames = false;

    // --- the answer -------------------------------------------------------------------
    /// Every in-use inode, map and (countNames) folder was read within the budget.
    bool complete = false;
    /// Another in-use inode names one of `blocks` or the attribute block as its data or map,
    /// or some map names one of the volume's own structures.
    bool blocksShared = false;
    /// Entries naming `inode` in the volume's folders ("." and ".." excepted).
    std::uint32_t names = 0;
    /// In-use inodes other than `inode` whose attribute block is `attributeBlock`.
    std::uint32_t attributeUsers = 0;
    /// Blocks the scan read (inode-table, map and folder blocks): its cost.
    std::uint64_t blocksRead = 0;
};

/// Most bytes one scan reads before it gives up (answers incomplete).
inline constexpr std::uint64_t ownershipBudgetBytes = std::uint64_t(256) << 20;

/// Whether `spans` (sorted, merged) and the run `first`, `count` share a block.
bool spansMeet(const std::vector<BlockSpan>& spans, std::uint64_t first, std::uint64_t count);

/// Sorts `spans` and merges those that touch or overlap.
void mergeSpans(std::vector<BlockSpan>& spans);

} // namespace ext2bridge
