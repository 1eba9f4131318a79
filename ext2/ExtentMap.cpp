// The extent tree: node checks, lookups and the visit. Nodes below the root come through
// the volume's per-call block cache. Every node is checked at each use, also when it comes
// from the cache, because a damaged tree may reach the same block through parents that
// give it different ranges.
#include "ext2/ExtentMap.h"

#include "ext2/Ext2FileSystem.h"
#include "ext2/InodeImage.h"

#include <algorithm>
#include <cstring>

namespace ext2bridge {

namespace {

constexpr std::size_t entryBytes = sizeof(Extent);

ExtentHeader headerOf(const std::uint8_t* node) { return loadRecord<ExtentHeader>(node); }
ExtentIndex indexAt(const std::uint8_t* node, std::size_t i) {
    return loadRecord<ExtentIndex>(node + sizeof(ExtentHeader) + i * entryBytes);
}
Extent extentAt(const std::uint8_t* node, std::size_t i) {
    return loadRecord<Extent>(node + sizeof(ExtentHeader) + i * entryBytes);
}

std::uint64_t childOf(const ExtentIndex& e) {
    return e.ei_leaf_lo.get() | std::uint64_t(e.ei_leaf_hi.get()) << 32;
}
std::uint64_t startOf(const Extent& e) {
    return e.ee_start_lo.get() | std::uint64_t(e.ee_start_hi.get()) << 32;
}
/// Blocks an extent covers, and whether they are unwritten (read as zeros).
std::uint32_t lengthOf(const Extent& e) {
    const std::uint32_t len = e.ee_len.get();
    return len > maxInitializedExtent ? len - maxInitializedExtent : len;
}
bool unwritten(const Extent& e) { return e.ee_len.get() > maxInitializedExtent; }

} // namespace

bool extentNodeValid(const std::uint8_t* node, std::size_t size, int depth, const BlockRange& range,
                     std::uint64_t blocksCount) {
    if (size < sizeof(ExtentHeader))
        return false;
    const ExtentHeader h = headerOf(node);
    const std::size_t entries = h.eh_entries.get(), max = h.eh_max.get();
    const int nodeDepth = h.eh_depth.get();
    if (h.eh_magic.get() != extentMagic || max == 0 || entries > max ||
        sizeof(ExtentHeader) + max * entryBytes > size)
        return false;
    if (nodeDepth > maxExtentDepth || (depth >= 0 && nodeDepth != depth))
        return false;
    // An index node without entries leads nowhere (only a leaf may be empty).
    if (nodeDepth > 0 && entries == 0)
        return false;
    std::uint64_t next = range.first; // lowest file block the next entry may start at
    for (std::size_t i = 0; i < entries; ++i) {
        if (nodeDepth > 0) {
            const ExtentIndex e = indexAt(node, i);
            const std::uint64_t first = e.ei_block.get();
            const std::uint64_t block = childOf(e);
            if (first < next || first >= range.end || block == 0 || block >= blocksCount)
                return false;
            next = first + 1;
            continue;
        }
        const Extent e = extentAt(node, i);
        const std::uint64_t first = e.ee_block.get();
        const std::uint64_t length = lengthOf(e);
        const std::uint64_t start = startOf(e);
        if (length == 0 || first < next || first + length > range.end || start == 0 || start >= blocksCount ||
            length > blocksCount - start)
            return false;
        next = first + length;
    }
    return true;
}

ExtentMap::ExtentMap(Ext2FileSystem& fs, const InodeImage& inode) : fs_(fs) {
    std::memcpy(root_, inode.blockArea(), sizeof root_);
}

std::int32_t ExtentMap::lookup(std::uint64_t k, std::uint64_t limit, BlockRun& run) {
    run = BlockRun{};
    limit = std::max<std::uint64_t>(limit, 1);
    if (k >= capacity()) {
        run.count = limit;
        return 0;
    }
    const std::uint8_t* node = root_;
    std::size_t size = sizeof root_;
    std::shared_ptr<CachedBlock> held; // the node below the root being looked at
    BlockRange range;
    int depth = -1; // the root says its own depth
    for (int level = 0;; ++level) {
        if (!extentNodeValid(node, size, depth, range, fs_.blocksCount))
            return -err::io;
        const ExtentHeader h = headerOf(node);
        const std::size_t entries = h.eh_entries.get();
        depth = h.eh_depth.get();
        if (depth == 0) {
            // The extent holding k, or the hole up to the next one (or the range's end).
            std::uint64_t holeEnd = range.end;
            for (std::size_t i = 0; i < entries; ++i) {
                const Extent e = extentAt(node, i);
                const std::uint64_t first = e.ee_block.get();
                if (k < first) {
                    holeEnd = first;
                    break;
                }
                if (k < first + lengthOf(e)) {
                    run.count = std::min(first + lengthOf(e) - k, limit);
                    run.block = unwritten(e) ? 0 : startOf(e) + (k - first);
                    return 0;
                }
            }
            run.count = std::min(holeEnd - k, limit);
            return 0;
        }
        // The last index entry at or below k; before the first one lies a hole.
        std::size_t chosen = entries;
        for (std::size_t i = 0; i < entries && indexAt(node, i).ei_block.get() <= k; ++i)
            chosen = i;
        if (chosen == entries) {
            run.count = std::min(indexAt(node, 0).ei_block.get() - k, limit);
            return 0;
        }
        const ExtentIndex e = indexAt(node, chosen);
        const BlockRange below{e.ei_block.get(),
                               chosen + 1 < entries ? indexAt(node, chosen + 1).ei_block.get() : range.end};
        if (level >= maxExtentDepth)
            return -err::io;
        // Tree nodes are metadata: read once per call through the volume's cache.
        if (fs_.cachedBlock(childOf(e), held) < 0)
            return -err::io;
        node = held->bytes.data();
        size = held->bytes.size();
        range = below;
        depth -= 1;
    }
}

std::int32_t ExtentMap::mapForWrite(std::uint64_t k, std::uint64_t limit, BlockRun& run) {
    // Blocks the tree maps as written are rewritten in place. A hole, an unwritten extent
    // or a block past the tree would need the tree itself to change: refused for now.
    if (std::int32_t r = lookup(k, limit, run); r < 0)
        return r;
    if (run.block == 0) {
        run = BlockRun{};
        return -err::readOnly;
    }
    run.fresh = false;
    return 0;
}

std::int32_t ExtentMap::visit(const Visitor& visit) {
    walkBudget_ = std::min<std::uint64_t>(fs_.blocksCount, std::uint64_t(1) << 20);
    return walk(root_, sizeof root_, -1, BlockRange{},
                [&](std::uint32_t, std::uint32_t length, std::uint64_t start, bool) { visit(start, length, false); },
                &visit);
}

std::int32_t ExtentMap::visitExtents(const Leaf& leaf) {
    walkBudget_ = std::min<std::uint64_t>(fs_.blocksCount, std::uint64_t(1) << 20);
    return walk(root_, sizeof root_, -1, BlockRange{}, leaf, nullptr);
}

std::int32_t ExtentMap::walk(const std::uint8_t* node, std::size_t size, int depth, const BlockRange& range,
                             const Leaf& leaf, const Visitor* blocks) {
    if (!extentNodeValid(node, size, depth, range, fs_.blocksCount))
        return -err::io;
    const ExtentHeader h = headerOf(node);
    const std::size_t entries = h.eh_entries.get();
    const int nodeDepth = h.eh_depth.get();
    if (nodeDepth == 0) {
        for (std::size_t i = 0; i < entries; ++i) {
            const Extent e = extentAt(node, i);
            leaf(e.ee_block.get(), lengthOf(e), startOf(e), unwritten(e));
        }
        return 0;
    }
    std::int32_t result = 0;
    for (std::size_t i = 0; i < entries; ++i) {
        if (walkBudget_ == 0)
            return -err::io;
        --walkBudget_;
        const ExtentIndex e = indexAt(node, i);
        const BlockRange below{e.ei_block.get(), i + 1 < entries ? indexAt(node, i + 1).ei_block.get() : range.end};
        std::shared_ptr<CachedBlock> child;
        std::int32_t r = fs_.cachedBlock(childOf(e), child);
        if (r >= 0)
            r = walk(child->bytes.data(), child->bytes.size(), nodeDepth - 1, below, leaf, blocks);
        // The node block belongs to the map whatever it holds (the index checked it is
        // inside the volume); it is visited after the blocks it lists.
        if (blocks)
            (*blocks)(childOf(e), 1, true);
        if (r < 0 && result == 0)
            result = -err::io;
    }
    return result;
}

} // namespace ext2bridge
