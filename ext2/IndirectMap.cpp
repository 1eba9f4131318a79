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

/// Indirect blocks a map keeps at most (bytes); beyond this it starts over.
constexpr std::uint64_t maxLoadedBytes = std::uint64_t(16) << 20;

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

std::int32_t IndirectMap::load(std::uint64_t block, IndirectBlock*& list) {
    if (block < fs_.firstDataBlock() || block >= fs_.blocksCount)
        return -err::io;
    if (auto found = loaded_.find(block); found != loaded_.end()) {
        list = found->second.get();
        return 0;
    }
    auto fresh = std::make_unique<IndirectBlock>(fs_.blockSize);
    if (fs_.readBlocks(fresh->data(), block, fs_.blockSize) < 0)
        return -err::io;
    list = fresh.get();
    loaded_.emplace(block, std::move(fresh));
    return 0;
}

std::int32_t IndirectMap::store(std::uint64_t block, const IndirectBlock& list) {
    const std::int32_t r = fs_.writeBlocks(list.data(), block, fs_.blockSize);
    return r < 0 ? r : 0;
}

std::int32_t IndirectMap::step(std::uint64_t k, Step& out) {
    // Nothing holds a pointer into loaded_ between steps: a good moment to bound it.
    if (loaded_.size() * std::uint64_t(fs_.blockSize) > maxLoadedBytes)
        loaded_.clear();
    if (k >= capacity_) {
        out = {0, std::max<std::uint64_t>(1, std::numeric_limits<std::uint64_t>::max() - k)};
        return 0;
    }
    const Path path = pathOf(k);
    std::uint64_t pointer = inode_.rec.i_block[path.slot].get();
    for (int level = 0; level < path.depth; ++level) {
        if (pointer == 0) {
            // A 0 entry at this level: the whole range below it is a hole.
            const std::uint64_t covered = entriesCovered(path.depth - level);
            out = {0, covered - path.inTree % covered};
            return 0;
        }
        IndirectBlock* list = nullptr;
        if (std::int32_t r = load(pointer, list); r < 0)
            return r;
        pointer = list->get(path.offsets[level]);
    }
    if (pointer >= fs_.blocksCount)
        return -err::io;
    out = {pointer, 1};
    return 0;
}

std::int32_t IndirectMap::lookup(std::uint64_t k, std::uint64_t limit, BlockRun& run) {
    limit = std::max<std::uint64_t>(limit, 1);
    Step first;
    if (std::int32_t r = step(k, first); r < 0)
        return r;
    run = {first.block, 1, false};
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
    while (run.count < limit) {
        Step next;
        if (step(k + run.count, next) < 0 || next.block != first.block + run.count)
            break;
        ++run.count;
    }
    return 0;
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
    Step found;
    if (std::int32_t r = step(k, found); r < 0)
        return r;
    if (found.block != 0)
        return lookup(k, limit, run);

    // Walk down to the first level whose pointer is 0. The pointer at level L (L >= 1)
    // is entry offsets[L - 1] of the level-L block; level 0's is i_block[slot].
    const Path path = pathOf(k);
    IndirectBlock* levelBlock[4] = {};
    std::uint64_t levelNumber[4] = {};
    std::uint64_t pointer = inode_.rec.i_block[path.slot].get();
    int missing = 0;
    for (int level = 0; pointer != 0; ++level) {
        if (level == path.depth)
            return -err::io; // step saw a hole here: the map changed under us
        const int next = level + 1;
        levelNumber[next] = pointer;
        if (load(pointer, levelBlock[next]) < 0)
            return -err::io; // never write through a wild or unreadable pointer
        pointer = levelBlock[next]->get(path.offsets[level]);
        missing = next;
    }

    // New blocks: newAt[L] for the missing indirect levels missing+1 .. depth, and
    // newAt[depth + 1] for the data block, which is taken first.
    std::uint64_t newAt[5] = {};
    std::vector<std::uint64_t> taken;
    auto giveBack = [&]() {
        for (std::uint64_t b : taken) {
            loaded_.erase(b);
            (void)fs_.freeBlock(b);
        }
        (void)fs_.endFreeRun(); // the call fails with its own error either way
        addSectors(-std::int64_t(taken.size()));
    };
    int order[4] = {path.depth + 1};
    int orderCount = 1;
    for (int level = missing + 1; level <= path.depth; ++level)
        order[orderCount++] = level;
    for (int i = 0; i < orderCount; ++i) {
        const std::int64_t b = fs_.allocateBlock(goalGroup());
        if (b < 0) {
            giveBack();
            return std::int32_t(b);
        }
        taken.push_back(std::uint64_t(b));
        addSectors(1);
        newAt[order[i]] = std::uint64_t(b);
    }
    // New indirect blocks, bottom up, each with its one entry.
    for (int level = path.depth; level >= missing + 1; --level) {
        auto content = std::make_unique<IndirectBlock>(fs_.blockSize);
        content->set(path.offsets[level - 1], std::uint32_t(newAt[level + 1]));
        if (std::int32_t r = store(newAt[level], *content); r < 0) {
            giveBack();
            return r;
        }
        loaded_[newAt[level]] = std::move(content);
    }
    // Finally link the highest new block where the map had a 0.
    const std::uint64_t linked = newAt[missing + 1];
    if (missing >= 1) {
        IndirectBlock& holder = *levelBlock[missing];
        const std::uint32_t entry = path.offsets[missing - 1];
        holder.set(entry, std::uint32_t(linked));
        if (std::int32_t r = store(levelNumber[missing], holder); r < 0) {
            holder.set(entry, 0);
            giveBack();
            return r;
        }
        last_.holder = levelNumber[missing];
        last_.entry = entry;
    } else {
        inode_.rec.i_block[path.slot].set(std::uint32_t(linked));
        last_.entry = std::uint32_t(path.slot);
    }
    last_.missing = missing;
    last_.blocks = std::move(taken);
    run = {newAt[path.depth + 1], 1, true};
    return 0;
}

void IndirectMap::abandonLast() {
    if (last_.missing < 0)
        return;
    LastAllocation last = std::move(last_);
    last_ = {};
    if (last.missing == 0) {
        inode_.rec.i_block[last.entry].set(0);
    } else {
        IndirectBlock* holder = nullptr;
        if (load(last.holder, holder) < 0)
            return; // the blocks stay linked and allocated: leaked at worst, never shared
        const std::uint32_t linked = holder->get(last.entry);
        holder->set(last.entry, 0);
        if (store(last.holder, *holder) < 0) {
            holder->set(last.entry, linked);
            return;
        }
    }
    for (std::uint64_t b : last.blocks) {
        loaded_.erase(b);
        (void)fs_.freeBlock(b);
    }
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
    // Past the budget (a damaged map repeating its blocks) the block goes, its list is not read.
    if (budget <= 0) {
        visit(block, 1, true);
        return 0;
    }
    --budget;
    IndirectBlock list(fs_.blockSize);
    std::int32_t result = 0;
    if (auto found = loaded_.find(block); found != loaded_.end())
        list = *found->second;
    else if (std::int32_t r = fs_.readBlocks(list.data(), block, fs_.blockSize); r < 0)
        result = r; // not descended into: what it lists stays allocated
    if (result == 0) {
        RunGatherer data{visit};
        for (std::uint32_t i = 0; i < list.entries(); ++i) {
            const std::uint64_t e = list.get(i);
            if (e == 0 || e < fs_.firstDataBlock() || e >= fs_.blocksCount)
                continue; // 0, or a number outside the volume (damage): nothing of ours
            if (height == 1) {
                data.add(e);
                continue;
            }
            data.flush();
            if (std::int32_t r = visitTree(e, height - 1, visit, budget); r < 0 && result == 0)
                result = r;
        }
        data.flush();
    }
    visit(block, 1, true);
    return result;
}

std::int32_t IndirectMap::visit(const Visitor& visit) {
    // Map blocks are at most all of the file's blocks: a damaged map cannot make the walk
    // read more than that.
    std::int64_t budget = std::int64_t(inode_.rec.i_blocks.get() / std::uint32_t(fs_.blockSize / 512)) + 3;
    auto inVolume = [&](std::uint64_t b) { return b >= fs_.firstDataBlock() && b < fs_.blocksCount; };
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
    loaded_.clear();
    last_ = {};
}

} // namespace ext2bridge
