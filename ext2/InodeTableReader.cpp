// Inode records in runs of table blocks.
#include "ext2/InodeTableReader.h"

#include <algorithm>

namespace ext2bridge {

InodeTableReader::InodeTableReader(Ext2FileSystem& volume, std::uint32_t runBlocks)
    : volume_(volume), runBlocks_(std::max<std::uint32_t>(1, runBlocks)) {}

bool InodeTableReader::read(std::uint32_t number, InodeImage& image) {
    const std::uint64_t offset = volume_.recordOffset(number);
    if (offset == 0)
        return false;
    const std::uint64_t block = offset >> volume_.blockShift;
    const std::uint64_t inBlock = offset & std::uint64_t(volume_.blockSize - 1);
    if (count_ == 0 || block < first_ || block - first_ >= count_) {
        // A table block the call has read already (resolving the folder's path) costs no read.
        if (std::shared_ptr<CachedBlock> held = volume_.heldBlock(block)) {
            volume_.loadInode(held->bytes.data() + inBlock, image);
            return true;
        }
        // A new run from this block to the end of its group's table at most. A run that
        // cannot be read whole (a bad sector further on) leaves this block to be read alone.
        const std::uint32_t group = volume_.groupOfInode(number);
        const std::uint64_t tableEnd = volume_.inodeTableOf(group) + volume_.inodeTableBlocks();
        const std::uint64_t run = std::min<std::uint64_t>({runBlocks_, tableEnd - block, volume_.maxRunBlocks()});
        count_ = 0;
        if (load(block, run) || (run > 1 && load(block, 1)))
            first_ = block;
        if (count_ == 0)
            return false;
    }
    const std::uint64_t at = ((block - first_) << volume_.blockShift) + inBlock;
    volume_.loadInode(window_.data() + at, image);
    return true;
}

bool InodeTableReader::load(std::uint64_t first, std::uint64_t count) {
    window_.resize(std::size_t(count << volume_.blockShift));
    if (volume_.readBlocks(window_.data(), first, std::int32_t(window_.size())) < 0)
        return false;
    count_ = count;
    return true;
}

} // namespace ext2bridge
