// The choice of block map for an inode (the extent tree for inodes with the extents flag,
// else the indirect trees), and whole-inode reads through it (readInodeData: the contents
// of directories and of symbolic links whose target lives in data blocks; inline data
// comes from the inode itself).
#include "ext2/BlockMap.h"

#include "ext2/Ext2FileSystem.h"
#include "ext2/ExtentMap.h"
#include "ext2/IndirectMap.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace ext2bridge {

namespace {

/// The map of an inode whose flags ask for a format the volume does not have (an extent
/// tree or inline data without the feature): what i_block holds is no block map we may
/// trust, so every read, write and walk of it fails with -5 and touches nothing.
class RefusedMap final : public BlockMap {
public:
    std::uint64_t capacity() const override { return ~std::uint64_t(0); }
    std::int32_t lookup(std::uint64_t, std::uint64_t, BlockRun&) override { return -err::io; }
    std::int32_t mapForWrite(std::uint64_t, std::uint64_t, BlockRun&) override { return -err::io; }
    void abandonLast() override {}
    std::int32_t visit(const Visitor&) override { return -err::io; }
    void clear() override {}
};

} // namespace

std::unique_ptr<BlockMap> makeBlockMap(Ext2FileSystem& fs, InodeImage& inode, std::uint32_t number, bool writable) {
    if (!fs.inodeFeaturesKnown(inode))
        return std::make_unique<RefusedMap>();
    if (!fs.holdsBlockNumbers(inode)) {
        // A record that maps nothing yet (a new symbolic link about to get its block) may
        // be given one; anything else in i_block (a fast link's text, device numbers) is
        // never taken for block numbers.
        const bool blank = std::all_of(std::begin(inode.rec.i_block), std::end(inode.rec.i_block),
                                       [](const Le32& e) { return e.get() == 0; });
        if (!writable || !blank || inode.type() != modeSymlink)
            return nullptr;
    }
    if (inode.rec.i_flags.get() & extentsFlag)
        return std::make_unique<ExtentMap>(fs, inode);
    return std::make_unique<IndirectMap>(fs, inode, number, writable);
}

std::int32_t Ext2FileSystem::readInodeData(std::uint8_t* buffer, std::uint32_t length, const InodeImage& record) {
    if (length == 0)
        return 0;
    std::memset(buffer, 0, length);
    if (!inodeFeaturesKnown(record))
        return -err::io; // flags for a format the volume does not have: nothing here is ours
    if (record.rec.i_flags.get() & inlineDataFlag) {
        std::vector<std::uint8_t> data;
        if (std::int32_t r = readInlineData(record, data); r < 0)
            return r;
        if (!data.empty())
            std::memcpy(buffer, data.data(), std::min<std::size_t>(length, data.size()));
        return 0;
    }
    InodeImage copy = record; // the map may keep what it reads; the caller's record stays untouched
    std::unique_ptr<BlockMap> map = makeBlockMap(*this, copy, 0, false);
    if (!map)
        return -err::io;
    const std::uint64_t bytesPerBlock = std::uint64_t(blockSize);
    const std::uint64_t blocks = (std::uint64_t(length) + bytesPerBlock - 1) >> blockShift;
    for (std::uint64_t k = 0; k < blocks;) {
        BlockRun run;
        if (std::int32_t r = map->lookup(k, std::min<std::uint64_t>(blocks - k, maxRunBlocks()), run); r < 0)
            return r;
        const std::uint64_t at = k << blockShift;
        const std::uint64_t bytes = std::min<std::uint64_t>(run.count << blockShift, length - at);
        if (run.block != 0 && record.type() != modeRegular) {
            // Folders and link targets are metadata: read once per call through the cache.
            for (std::uint64_t i = 0; i < run.count; ++i) {
                std::shared_ptr<CachedBlock> cached;
                if (std::int32_t r = cachedBlock(run.block + i, cached); r < 0)
                    return r;
                const std::uint64_t offset = i << blockShift;
                std::memcpy(buffer + at + offset, cached->bytes.data(),
                            std::size_t(std::min<std::uint64_t>(bytesPerBlock, bytes - offset)));
            }
        } else if (run.block != 0) {
            if (std::int32_t r = readBlocks(buffer + at, run.block, std::int32_t(bytes)); r < 0)
                return r;
        }
        k += run.count;
    }
    return 0;
}

} // namespace ext2bridge
