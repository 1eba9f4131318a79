// The volume's block cache: every metadata block (bitmaps, inode-table blocks, indirect
// and directory blocks) is read from the disk once and served from memory afterwards;
// changed blocks are the open transaction's and stay here until the volume writes them
// back in one pass (Ext2FileSystem::flush), in an order that keeps the disk consistent at
// every step (at worst blocks and inodes stay taken that nothing uses):
//   1. bitmaps that gained bits (claims), with the bits the change cleared still set;
//   2. fresh blocks: blocks allocated in this change (new indirect and directory blocks),
//      which nothing on the disk names until the later steps land;
//   3. records: inode-table blocks and changed directory and indirect blocks, in the order
//      in which they were first changed (the order the operation's logic chose);
//   4. bitmaps as they are now (the cleared bits); then the descriptor table and the
//      superblock.
// A discarded change drops its changed blocks (dropDirty): the disk holds what counts.
// Unchanged blocks may be kept as long as the volume lives, within the cache's bound.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace ext2bridge {

enum class WriteOrder : std::uint8_t { fresh = 0, record = 1, bitmap = 2 };

struct CachedBlock {
    std::vector<std::uint8_t> bytes;
    bool dirty = false;
    WriteOrder order = WriteOrder::record;
    std::uint64_t sequence = 0; ///< when it was first changed (orders the records)
};

class BlockCache {
public:
    explicit BlockCache(std::size_t blockSize = 0) : blockSize_(blockSize) {}
    void setBlockSize(std::size_t blockSize) { blockSize_ = blockSize; }

    /// The cached block, or null.
    std::shared_ptr<CachedBlock> find(std::uint64_t block) const;
    /// Holds `cached` for `block` (replacing any other copy).
    void put(std::uint64_t block, std::shared_ptr<CachedBlock> cached);
    /// Marks `cached` (held for `block`) changed; an earlier, lower order is kept.
    void markDirty(std::uint64_t block, const std::shared_ptr<CachedBlock>& cached, WriteOrder order);

    /// Copies the cached contents of the `length` bytes from the start of block `first`
    /// over `buffer` (a raw read sees what the call has changed).
    void overlay(std::uint64_t first, std::uint64_t length, std::uint8_t* buffer) const;
    /// `length` bytes from the start of block `first` reached the disk directly: cached
    /// copies of those blocks take them.
    void update(std::uint64_t first, std::uint64_t length, const std::uint8_t* bytes);

    /// The changed blocks in the order they are written back.
    std::vector<std::pair<std::uint64_t, std::shared_ptr<CachedBlock>>> dirtyInOrder() const;
    bool hasDirty() const { return dirtyCount_ > 0; }
    /// `cached` reached the disk.
    void markClean(CachedBlock& cached);

    /// Forgets every changed block (a discarded change): the disk holds what counts.
    void dropDirty();
    /// Whether the cache has grown past its bound; dropClean forgets the unchanged blocks.
    bool overLimit() const { return blocks_.size() * blockSize_ > limitBytes; }
    void dropClean();
    void clear();

    static constexpr std::size_t limitBytes = std::size_t(32) << 20;

private:
    std::size_t blockSize_;
    std::unordered_map<std::uint64_t, std::shared_ptr<CachedBlock>> blocks_;
    std::size_t dirtyCount_ = 0;
    std::uint64_t nextSequence_ = 1;
};

} // namespace ext2bridge
