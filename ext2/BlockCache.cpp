// The per-call block cache: lookups, change marks and the write-back order.
#include "ext2/BlockCache.h"

#include <algorithm>
#include <cstring>

namespace ext2bridge {

std::shared_ptr<CachedBlock> BlockCache::find(std::uint64_t block) const {
    auto found = blocks_.find(block);
    return found == blocks_.end() ? nullptr : found->second;
}

void BlockCache::put(std::uint64_t block, std::shared_ptr<CachedBlock> cached) {
    auto& slot = blocks_[block];
    if (slot && slot->dirty && slot != cached)
        --dirtyCount_;
    if (cached->dirty && slot != cached)
        ++dirtyCount_;
    slot = std::move(cached);
}

void BlockCache::markDirty(std::uint64_t block, const std::shared_ptr<CachedBlock>& cached, WriteOrder order) {
    // A block dropped from the map while a caller held it comes back with its change.
    if (find(block) != cached)
        put(block, cached);
    if (!cached->dirty) {
        cached->dirty = true;
        cached->order = order;
        cached->sequence = nextSequence_++;
        ++dirtyCount_;
        return;
    }
    cached->order = std::min(cached->order, order);
}

namespace {

/// Calls `each(block, offset in the range, bytes)` for every cached block that overlaps
/// the range of `length` bytes from the start of block `first`.
template <class Map, class Each>
void forCachedIn(Map& blocks, std::size_t blockSize, std::uint64_t first, std::uint64_t length, Each each) {
    if (blocks.empty() || blockSize == 0 || length == 0)
        return;
    const std::uint64_t count = (length + blockSize - 1) / blockSize;
    auto visit = [&](std::uint64_t block, CachedBlock& cached) {
        const std::uint64_t offset = (block - first) * blockSize;
        each(cached, offset, std::size_t(std::min<std::uint64_t>(blockSize, length - offset)));
    };
    if (count > blocks.size()) {
        for (auto& [block, cached] : blocks)
            if (block >= first && block - first < count)
                visit(block, *cached);
        return;
    }
    for (std::uint64_t i = 0; i < count; ++i)
        if (auto found = blocks.find(first + i); found != blocks.end())
            visit(first + i, *found->second);
}

} // namespace

void BlockCache::overlay(std::uint64_t first, std::uint64_t length, std::uint8_t* buffer) const {
    forCachedIn(blocks_, blockSize_, first, length, [&](const CachedBlock& cached, std::uint64_t offset, std::size_t n) {
        std::memcpy(buffer + offset, cached.bytes.data(), n);
    });
}

void BlockCache::update(std::uint64_t first, std::uint64_t length, const std::uint8_t* bytes) {
    forCachedIn(blocks_, blockSize_, first, length, [&](CachedBlock& cached, std::uint64_t offset, std::size_t n) {
        std::memcpy(cached.bytes.data(), bytes + offset, n);
    });
}

std::vector<std::pair<std::uint64_t, std::shared_ptr<CachedBlock>>> BlockCache::dirtyInOrder() const {
    std::vector<std::pair<std::uint64_t, std::shared_ptr<CachedBlock>>> dirty;
    for (const auto& [block, cached] : blocks_)
        if (cached->dirty)
            dirty.emplace_back(block, cached);
    // Fresh blocks and bitmaps by number (so that neighbours merge into one transfer),
    // records in the order the operation changed them.
    std::sort(dirty.begin(), dirty.end(), [](const auto& a, const auto& b) {
        if (a.second->order != b.second->order)
            return a.second->order < b.second->order;
        if (a.second->order == WriteOrder::record)
            return a.second->sequence < b.second->sequence;
        return a.first < b.first;
    });
    return dirty;
}

void BlockCache::markClean(CachedBlock& cached) {
    if (cached.dirty && dirtyCount_ > 0)
        --dirtyCount_;
    cached.dirty = false;
}

void BlockCache::dropClean() {
    std::erase_if(blocks_, [](const auto& entry) { return !entry.second->dirty; });
}

void BlockCache::dropDirty() {
    std::erase_if(blocks_, [](const auto& entry) { return entry.second->dirty; });
    dirtyCount_ = 0;
}

void BlockCache::clear() {
    blocks_.clear();
    dirtyCount_ = 0;
}

} // namespace ext2bridge
