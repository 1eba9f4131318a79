// The indirect-tree block map. Block numbers come from disk: a data block at or past
// s_blocks_count, or a map block outside the volume, is an error (-5) on lookup and is
// never visited; every walk is bounded by the size of the map (visits also by i_blocks).
//
// Allocation on write takes the data block first, then the missing indirect blocks from
// the top down; new indirect blocks are written bottom up before the pointer that links
// them, so the disk never names an indirect block whose entries it does not hold.
#include "ext2/IndirectMap.h"

#include "ext2/Ext2FileSystem.h"

#include <algorithm>
#include <limits>

namespace ext2bridge {

namespace {

std::uint64_t entryOf(const CachedBlock& list, std::uint32_t i) { return loadLe32(&list.bytes[std::size_t(i) * 4]); }

} // namespace

IndirectMap::IndirectMap(Ext2FileSystem& fs, InodeImage& inode, std::uint32_t number, bool writable)
    : fs_(fs), inode_(inode), number_(number), writable_(writable), perBlock_(std::uint64_t(fs.blockSize) / 4),
      shift_(fs.blockShift - 2) {
    capacity_ = directBlocks + perBlock_ + perBlock_ * perBlock_ + perBlock_ * perBlock_ * perBlock_;
}

IndirectMap::Path IndirectMap::pathOf(std::uint64_t k) const {
    Path path;
    const std::uint64_t n = perBlock_;
    const std::uint64_t mask = n - 1;
    if (k < directBlocks) {
        path.slot = int(k);
        return path;
    }
    std::uint64_t j = k - directBlocks;
    if (j < n) {
        path = {1, singleIndirectSlot, {std::uint32_t(j)}, j};
        return path;
    }
    j -= n;
    if (j < n * n) {
        path = {2, doubleIndirectSlot, {std::uint32_t(j >> shift_), std::uint32_t(j & mask)}, j};
        return path;
    }
    j -= n * n;
    path = {3,
            tripleIndirectSlot,
            {std::uint32_t(j >> 2 * shift_), std::uint32_t((j >> shift_) & mask), std::uint32_t(j & mask)},
            j};
    return path;
}

std::uint64_t IndirectMap::entriesCovered(int levelsBelow) const {
    std::uint64_t covered = 1;
    for (int i = 0; i < levelsBelow; ++i)
        covered *= perBlock_;
    return covered;
}

std::int32_t IndirectMap::load(std::uint64_t block, std::shared_ptr<CachedBlock>& list) {
    // Outside the volume, or one of its own structures (a damaged map): never a map block.
    if (block < fs_.firstDataBlock() || block >= fs_.blocksCount || fs_.isSystemBlock(block))
        return -err::io;
    return fs_.cachedBlock(block, list) < 0 ? -err::io : 0;
}

void IndirectMap::setPointer(std::uint64_t holder, std::uint32_t entry, std::uint64_t value) {
    if (holder == 0) {
        inode_.rec.i_block[entry].set(std::uint32_t(value));
        return;
    }
    std::shared_ptr<CachedBlock> list;
    if (load(holder, list) < 0)
        return; // only blocks this map has just read or made are named here
    storeLe32(&list->bytes[std::size_t(entry) * 4], std::uint32_t(value));
    fs_.changedBlock(holder, list, WriteOrder::record);
}

namespace {

/// Whether `block` is one of the `depth` map blocks above it on its path (a tree that
/// names itself).
bool onItsOwnPath(std::uint64_t block, const std::uint64_t (&above)[3], int depth) {
    for (int level = 0; level < depth; ++level)
        if (block == above[level])
            return true;
    return false;
}

} // namespace

std::int32_t IndirectMap::step(std::uint64_t k, Step& out) {
    if (k >= capacity_) {
        out = Step{};
        out.span = std::max<std::uint64_t>(1, std::numeric_limits<std::uint64_t>::max() - k);
        return 0;
    }
    const Path path = pathOf(k);
    std::uint64_t pointer = inode_.rec.i_block[path.slot].get();
    out = Step{};
    std::shared_ptr<CachedBlock> list;
    for (int level = 0; level < path.depth; ++level) {
        if (pointer == 0) {
            // A 0 entry at this level: the whole range below it is a hole.
            const std::uint64_t covered = entriesCovered(path.depth - level);
            out = Step{};
            out.span = covered - path.inTree % covered;
            return 0;
        }
        if (std::int32_t r = load(pointer, list); r < 0)
            return r;
        out.above[level] = pointer;
        pointer = entryOf(*list, path.offsets[level]);
    }
    // A data block outside the volume, on its own structures or on a map block of its own
    // path (a tree that names itself) is damage, never data.
    if (pointer >= fs_.blocksCount || (pointer != 0 && fs_.isSystemBlock(pointer)))
        return -err::io;
    if (pointer != 0 && onItsOwnPath(pointer, out.above, path.depth))
        return -err::io;
    out.block = pointer;
    out.span = 1;
    if (path.depth > 0) {
        out.leaf = std::move(list);
        out.entry = path.offsets[path.depth - 1];
        out.depth = path.depth;
    }
    return 0;
}

std::uint64_t IndirectMap::sameLeafRun(const Step& at, std::uint64_t limit) const {
    if (!at.leaf || at.block == 0)
        return 0;
    const std::uint64_t entries = perBlock_ - at.entry - 1; // after at's entry
    std::uint64_t n = 0;
    std::uint64_t clear = 0; // blocks ahead known to hold no system structure
    while (n < limit && n < entries) {
        const std::uint64_t block = entryOf(*at.leaf, std::uint32_t(at.entry + 1 + n));
        if (block != at.block + 1 + n || block >= fs_.blocksCount)
            break;
        if (clear == 0 && (clear = fs_.systemFreeSpan(block)) == 0)
            break;
        if (onItsOwnPath(block, at.above, at.depth))
            break;
        --clear;
        ++n;
    }
    return n;
}

std::int32_t IndirectMap::lookup(std::uint64_t k, std::uint64_t limit, BlockRun& run) {
    limit = std::max<std::uint64_t>(limit, 1);
    Step first;
    if (std::int32_t r = step(k, first); r < 0)
        return r;
    run = {first.block, 1, false};
    const auto plausible = [&]() {
        // A map that names more blocks than i_blocks counts (or the volume holds) repeats
        // itself: what lies past that is no data of this file.
        if (run.block == 0 || k + run.count <= frontier_)
            return 0;
        mappedSeen_ += k + run.count - std::max(k, frontier_);
        frontier_ = k + run.count;
        const std::uint64_t counted = inode_.rec.i_blocks.get() / std::uint32_t(fs_.blockSize / 512);
        return mappedSeen_ > std::min<std::uint64_t>(counted, fs_.blocksCount) ? -err::io : 0;
    };
    if (first.block == 0) {
        run.count = std::min(first.span, limit);
        while (run.count < limit) {
            Step next;
            if (step(k + run.count, next) < 0 || next.block != 0)
                break; // a later failure is reported when that block is looked up itself
            run.count += std::min(next.span, limit - run.count);
        }
        return 0;
    }
    run.count += sameLeafRun(first, limit - run.count);
    while (run.count < limit) {
        Step next;
        if (step(k + run.count, next) < 0 || next.block != first.block + run.count)
            break;
        ++run.count;
        run.count += sameLeafRun(next, limit - run.count);
    }
    return plausible();
}

std::uint32_t IndirectMap::goalGroup() const { return fs_.groupOfInode(number_); }

void IndirectMap::addSectors(std::int64_t blocks) {
    const std::int64_t sectors = blocks * (fs_.blockSize / 512);
    const std::int64_t now = std::int64_t(inode_.rec.i_blocks.get()) + sectors;
    inode_.rec.i_blocks.set(std::uint32_t(std::clamp<std::int64_t>(now, 0, 0xFFFFFFFF)));
}

std::int32_t IndirectMap::mapForWrite(std::uint64_t k, std::uint64_t limit, BlockRun& run) {
    last_ = {};
    if (!writable_ || !fs_.writable)
        return -err::readOnly;
    if (k >= capacity_)
        return -err::tooBig;
    limit = std::max<std::uint64_t>(limit, 1);
    Step found;
    if (std::int32_t r = step(k, found); r < 0)
        return r;
    if (found.block != 0)
        return lookup(k, limit, run);

    // Walk down to the first level whose pointer is 0. The pointer at level L (L >= 1)
    // is entry offsets[L - 1] of the level-L block; level 0's is i_block[slot].
    const Path path = pathOf(k);
    std::uint64_t levelNumber[4] = {};
    std::uint64_t pointer = inode_.rec.i_block[path.slot].get();
    int missing = 0;
    for (int level = 0; pointer != 0; ++level) {
        if (level == path.depth)
            return -err::io; // step saw a hole here: the map changed under us
        const int next = level + 1;
        levelNumber[next] = pointer;
        std::shared_ptr<CachedBlock> list;
        if (load(pointer, list) < 0)
            return -err::io; // never write through a wild or unreadable pointer
        pointer = entryOf(*list, path.offsets[level]);
        missing = next;
    }

    // The data run fills consecutive empty entries of one leaf (the direct entries, or one
    // lowest indirect block), as far as `limit` and the leaf allow.
    const std::uint32_t first = path.depth == 0 ? std::uint32_t(k) : path.offsets[path.depth - 1];
    const std::uint32_t leafEntries = path.depth == 0 ? std::uint32_t(directBlocks) : std::uint32_t(perBlock_);
    std::uint64_t room = std::min<std::uint64_t>(limit, leafEntries - first);
    const bool leafExists = missing == path.depth;
    if (leafExists) {
        // The leaf exists: count its empty entries from k on.
        std::shared_ptr<CachedBlock> leaf;
        if (path.depth > 0 && load(levelNumber[path.depth], leaf) < 0)
            return -err::io;
        std::uint64_t empty = 1;
        while (empty < room) {
            const std::uint64_t e = path.depth == 0 ? inode_.rec.i_block[first + empty].get()
                                                    : entryOf(*leaf, std::uint32_t(first + empty));
            if (e != 0)
                break;
            ++empty;
        }
        room = empty;
    }

    // The data blocks first, next to the file's previous block, then the missing map
    // blocks top down, after them.
    std::uint64_t goal = 0;
    if (k > 0) {
        Step before;
        if (step(k - 1, before) == 0 && before.block != 0)
            goal = before.block + 1;
    }
    std::uint32_t got = 0;
    const std::int64_t data = fs_.allocateBlocks(goal, goalGroup(), std::uint32_t(room), got);
    if (data < 0)
        return std::int32_t(data);
    std::vector<std::uint64_t> taken;
    for (std::uint32_t i = 0; i < got; ++i)
        taken.push_back(std::uint64_t(data) + i);
    std::uint64_t newAt[4] = {};
    std::uint64_t next = std::uint64_t(data) + got;
    for (int level = missing + 1; level <= path.depth; ++level) {
        std::uint32_t one = 0;
        const std::int64_t b = fs_.allocateBlocks(next, goalGroup(), 1, one);
        if (b < 0) {
            for (std::uint64_t t : taken)
                (void)fs_.freeBlock(t);
            (void)fs_.endFreeRun(); // the call fails with its own error either way
            return std::int32_t(b);
        }
        newAt[level] = std::uint64_t(b);
        taken.push_back(std::uint64_t(b));
        next = std::uint64_t(b) + 1;
    }
    // New map blocks hold zeros and their one entry (the leaf: the data run); they reach
    // the disk before anything that names them.
    std::vector<std::uint8_t> content(std::size_t(fs_.blockSize));
    for (int level = path.depth; level >= missing + 1; --level) {
        std::fill(content.begin(), content.end(), std::uint8_t(0));
        if (level == path.depth)
            for (std::uint32_t i = 0; i < got; ++i)
                storeLe32(&content[std::size_t(first + i) * 4], std::uint32_t(data + i));
        else
            storeLe32(&content[std::size_t(path.offsets[level - 1]) * 4], std::uint32_t(newAt[level + 1]));
        (void)fs_.writeCachedBlock(newAt[level], content.data(), WriteOrder::fresh);
    }
    // Link the new blocks where the map had 0s.
    if (leafExists) {
        const std::uint64_t holder = path.depth == 0 ? 0 : levelNumber[path.depth];
        for (std::uint32_t i = 0; i < got; ++i) {
            setPointer(holder, first + i, std::uint64_t(data) + i);
            last_.links.emplace_back(holder, first + i);
        }
    } else {
        const std::uint64_t holder = missing == 0 ? 0 : levelNumber[missing];
        const std::uint32_t entry = missing == 0 ? std::uint32_t(path.slot) : path.offsets[missing - 1];
        setPointer(holder, entry, newAt[missing + 1]);
        last_.links.emplace_back(holder, entry);
    }
    addSectors(std::int64_t(taken.size()));
    last_.blocks = std::move(taken);
    run = {std::uint64_t(data), got, true};
    return 0;
}

void IndirectMap::abandonLast() {
    LastAllocation last = std::move(last_);
    last_ = {};
    if (last.blocks.empty())
        return;
    for (const auto& [holder, entry] : last.links)
        setPointer(holder, entry, 0);
    for (std::uint64_t b : last.blocks)
        (void)fs_.freeBlock(b);
    (void)fs_.endFreeRun();
    addSectors(-std::int64_t(last.blocks.size()));
}

namespace {

/// Gathers visited data blocks into runs of consecutive numbers.
struct RunGatherer {
    const BlockMap::Visitor& visit;
    std::uint64_t first = 0, count = 0;
    void add(std::uint64_t b) {
        if (count > 0 && b == first + count) {
            ++count;
            return;
        }
        flush();
        first = b;
        count = 1;
    }
    void flush() {
        if (count > 0)
            visit(first, count, false);
        count = 0;
    }
};

} // namespace

std::int32_t IndirectMap::visitTree(std::uint64_t block, int height, const Visitor& visit, std::int64_t& budget) {
    // Past the budget (a damaged map repeating its blocks: -5) the block goes, its list is
    // not read; so does one of the volume's own structures (the resize inode's lists are;
    // a release checks every visited block against them).
    if (budget <= 0 || fs_.isSystemBlock(block)) {
        visit(block, 1, true);
        return budget <= 0 ? -err::io : 0;
    }
    --budget;
    std::shared_ptr<CachedBlock> list;
    std::int32_t result = fs_.cachedBlock(block, list); // on failure: not descended into
    std::int32_t below = 0;
    if (result == 0) {
        // A list holding any number outside the volume is no list of this file (another
        // file's data, most likely): none of its numbers are trusted, none is visited.
        for (std::uint32_t i = 0; i < std::uint32_t(perBlock_) && result == 0; ++i)
            if (const std::uint64_t e = entryOf(*list, i); e != 0 && (e < fs_.firstDataBlock() || e >= fs_.blocksCount))
                result = -err::io;
    }
    if (result == 0) {
        RunGatherer data{visit};
        for (std::uint32_t i = 0; i < std::uint32_t(perBlock_); ++i) {
            const std::uint64_t e = entryOf(*list, i);
            if (e == 0)
                continue;
            if (height == 1) {
                data.add(e);
                continue;
            }
            data.flush();
            if (std::int32_t r = visitTree(e, height - 1, visit, budget); r < 0 && below == 0)
                below = r;
        }
        data.flush();
    }
    visit(block, 1, true);
    return result < 0 ? result : below;
}

std::int32_t IndirectMap::visit(const Visitor& visit) {
    // Map blocks are at most all of the file's blocks: a damaged map cannot make the walk
    // read more than that.
    std::int64_t budget = std::int64_t(inode_.rec.i_blocks.get() / std::uint32_t(fs_.blockSize / 512)) + 3;
    auto inVolume = [&](std::uint64_t b) { return b >= fs_.firstDataBlock() && b < fs_.blocksCount; };
    // A number of i_block outside the volume is one damaged field of the record (e2fsck
    // clears just it): it is passed over, the rest of the record's numbers count.
    RunGatherer direct{visit};
    for (int i = 0; i < directBlocks; ++i)
        if (const std::uint64_t b = inode_.rec.i_block[i].get(); b != 0 && inVolume(b))
            direct.add(b);
    direct.flush();
    std::int32_t result = 0;
    for (int height = 1; height <= 3; ++height) {
        const std::uint64_t top = inode_.rec.i_block[singleIndirectSlot + height - 1].get();
        if (top == 0 || !inVolume(top))
            continue;
        if (std::int32_t r = visitTree(top, height, visit, budget); r < 0 && result == 0)
            result = r;
    }
    return result;
}

void IndirectMap::clear() {
    for (auto& entry : inode_.rec.i_block)
        entry.set(0);
    last_ = {};
}

} // namespace ext2bridge
