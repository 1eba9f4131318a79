// Allocation state of the volume: block and inode bitmaps, the free counts in the group
// descriptors and the superblock. Blocks are taken one at a time from the disk's bitmaps
// (read, claim, write back at once); freeing goes through a one-bitmap cache so that a
// file whose blocks lie in one group costs one bitmap read and write. The block map
// (BlockMap.h) decides which blocks a file needs; this file hands them out and takes them
// back, and frees a whole inode's blocks by visiting its map. Every bookkeeping write is checked: an
// allocation, a release or a freeing run whose bitmap, descriptor or superblock write
// fails reports that error (bitmaps go first, so a lost count write only leaves a free
// count that e2fsck corrects; a lost bitmap write after a freeing run only leaks blocks).
#include "ext2/Ext2FileSystem.h"
#include "ext2/InodeStream.h"

#include <algorithm>
#include <cstring>

namespace ext2bridge {

std::int32_t freeBitmapGroup = -1;
std::vector<std::uint8_t> freeBitmap;

namespace {

/// Files that reach this many bytes need the large-file feature.
constexpr std::uint64_t largeFileBytes = std::uint64_t(1) << 31;

/// The first failed disk access of the freeing run in progress (0: none so far). The run
/// goes on after a failure, so that every block that can still go back does; its end
/// reports this. Like the freeing cache it is empty between runs.
std::int32_t freeRunError = 0;

/// Keeps `result` as the run's error when it is the first failure; returns it.
std::int32_t noteFreeError(std::int32_t result) {
    if (result < 0 && freeRunError == 0)
        freeRunError = result;
    return result < 0 ? result : 0;
}

/// The first failure of a sequence of bookkeeping writes, all of which are attempted.
std::int32_t firstError(std::int32_t a, std::int32_t b) { return a < 0 ? a : b < 0 ? b : 0; }

bool blockInVolume(const Ext2FileSystem& fs, std::uint64_t block) {
    return block >= fs.firstDataBlock() && block < fs.blocksCount;
}

void decrement16(Le16& field) {
    if (field.get() > 0)
        field.set(std::uint16_t(field.get() - 1));
}
void increment16(Le16& field) {
    if (field.get() < 0xFFFF)
        field.set(std::uint16_t(field.get() + 1));
}
void decrement32(Le32& field) {
    if (field.get() > 0)
        field.set(field.get() - 1);
}
void increment32(Le32& field, std::uint32_t limit) {
    if (field.get() < limit)
        field.set(field.get() + 1);
}

/// Bits that count in group g's inode bitmap.
std::uint32_t inodesInGroup(const Ext2FileSystem& fs, std::uint32_t g) {
    const std::uint64_t first = std::uint64_t(g) * fs.inodesPerGroup;
    if (first >= fs.inodesCount)
        return 0;
    std::uint64_t bits = std::min<std::uint64_t>(fs.inodesPerGroup, fs.inodesCount - first);
    return std::uint32_t(std::min<std::uint64_t>(bits, std::uint64_t(fs.blockSize) * 8));
}

/// The freeing cache's bitmap goes back to its group on the disk, then the descriptor
/// table: 0 or the first failed write (both are attempted; the run notes the failure).
std::int32_t flushFreeBitmap(Ext2FileSystem& fs) {
    if (freeBitmapGroup < 0)
        return 0;
    const std::uint32_t g = std::uint32_t(freeBitmapGroup);
    freeBitmapGroup = -1;
    if (g >= fs.groupDescriptors.size() || freeBitmap.size() != std::size_t(fs.blockSize))
        return 0;
    const std::int32_t bitmap = fs.writeBlocks(freeBitmap.data(), fs.groupDescriptors[g].bg_block_bitmap.get(), fs.blockSize);
    const std::int32_t descriptors = fs.writeDescriptors();
    return noteFreeError(firstError(bitmap, descriptors));
}

} // namespace

std::int32_t claimFirstZeroBit(std::uint8_t* bitmap, std::uint32_t count) {
    if (count > 0x7FFFFFF8u)
        count = 0x7FFFFFF8u;
    const std::uint32_t bytes = (count + 7) / 8;
    for (std::uint32_t i = 0; i < bytes; ++i) {
        if (bitmap[i] == 0xFF)
            continue;
        for (std::uint32_t bit = 0; bit < 8; ++bit) {
            const std::uint32_t number = i * 8 + bit;
            if (number >= count)
                return -1;
            if (!(bitmap[i] & (1u << bit))) {
                bitmap[i] = std::uint8_t(bitmap[i] | (1u << bit));
                return std::int32_t(number);
            }
        }
    }
    return -1;
}

// --- blocks ------------------------------------------------------------------------------

std::int64_t Ext2FileSystem::allocateBlock(std::uint32_t preferredGroup) {
    Ext2FileSystem& fs = *this;
    const std::uint32_t groups = std::uint32_t(std::max(fs.groupCount, 0));
    std::vector<std::uint8_t> scratch(static_cast<std::size_t>(blockSize));
    std::vector<bool> tried(groups, false);
    std::int32_t claimLost = 0;  // a bitmap write failed: stop, nothing was claimed
    std::int32_t countsLost = 0; // the claim is on the disk, its counts are not

    // A candidate that yields a bit wins; one without a free bit or with an unreadable
    // bitmap is passed over (and not read again in a later round).
    auto tryGroup = [&](std::uint32_t g) -> std::int64_t {
        if (g >= groups || tried[g])
            return -1;
        tried[g] = true;
        if (!fs.groupUsable(g))
            return -1;
        const std::uint32_t bits = std::min<std::uint32_t>(fs.blocksInGroup(g), std::uint32_t(blockSize) * 8);
        GroupDescriptor& d = fs.groupDescriptors[g];
        if (bits == 0 || fs.readBlocks(scratch.data(), d.bg_block_bitmap.get(), blockSize) < 0)
            return -1;
        const std::int32_t k = claimFirstZeroBit(scratch.data(), bits);
        if (k < 0)
            return -1;
        const std::uint64_t block = std::uint64_t(fs.firstDataBlock()) + std::uint64_t(g) * fs.blocksPerGroup + k;
        if (!blockInVolume(fs, block))
            return -1;
        // The claim must reach the disk before the block is used: a bit that stayed clear
        // would hand the same block out again (a cross-linked file).
        if (std::int32_t r = fs.writeBlocks(scratch.data(), d.bg_block_bitmap.get(), blockSize); r < 0) {
            claimLost = r;
            return -1;
        }
        decrement16(d.bg_free_blocks_count);
        decrement32(fs.superblock.s_free_blocks_count);
        const std::int32_t super = fs.writeSuperblock();
        const std::int32_t descriptors = fs.writeDescriptors();
        countsLost = firstError(super, descriptors);
        return std::int64_t(block);
    };
    auto hasUsedBlocks = [&](std::uint32_t g) { return fs.groupDescriptors[g].bg_free_blocks_count.get() < fs.blocksPerGroup; };

    std::int64_t block = -1;
    if (preferredGroup < groups && hasUsedBlocks(preferredGroup))
        block = tryGroup(preferredGroup);
    for (std::uint32_t g = 0; block < 0 && !claimLost && g < groups; ++g)
        if (hasUsedBlocks(g))
            block = tryGroup(g);
    for (std::uint32_t g = 0; block < 0 && !claimLost && g < groups; ++g)
        block = tryGroup(g);
    if (block < 0)
        return claimLost < 0 ? claimLost : -err::noSpace;

    std::int32_t failed = countsLost;
    if (failed == 0) {
        std::fill(scratch.begin(), scratch.end(), std::uint8_t(0));
        failed = std::min(fs.writeBlocks(scratch.data(), std::uint64_t(block), blockSize), 0);
    }
    if (failed < 0) {
        // A block taken by a failed allocation goes back (as far as the disk still lets it):
        // the caller never learns its number, so it would otherwise leak.
        (void)freeBlock(std::uint64_t(block));
        (void)endFreeRun();
        return failed;
    }
    return block;
}

// --- freeing -----------------------------------------------------------------------------

std::int32_t Ext2FileSystem::endFreeRun() {
    (void)flushFreeBitmap(*this); // failures are noted for the run
    (void)noteFreeError(writeSuperblock());
    const std::int32_t result = freeRunError;
    freeRunError = 0;
    return result;
}

std::int32_t Ext2FileSystem::freeBlock(std::uint64_t x) {
    Ext2FileSystem& fs = *this;
    // 0, or a number outside the volume (a damaged map): selects no group and frees nothing.
    if (x == 0 || !blockInVolume(fs, x))
        return 0;
    const std::uint64_t relative = x - fs.firstDataBlock();
    const std::uint32_t g = std::uint32_t(relative / fs.blocksPerGroup);
    const std::uint32_t k = std::uint32_t(relative % fs.blocksPerGroup);
    if (g >= fs.groupDescriptors.size() || k >= std::uint32_t(blockSize) * 8)
        return 0;
    std::int32_t result = 0;
    if (std::int32_t(g) != freeBitmapGroup) {
        result = flushFreeBitmap(fs);
        if (!fs.groupUsable(g))
            return result;
        freeBitmap.assign(std::size_t(blockSize), 0);
        if (std::int32_t r = fs.readBlocks(freeBitmap.data(), fs.groupDescriptors[g].bg_block_bitmap.get(), blockSize);
            r < 0)
            return noteFreeError(r); // the block stays allocated
        freeBitmapGroup = std::int32_t(g);
    }
    std::uint8_t& byte = freeBitmap[k / 8];
    const std::uint8_t mask = std::uint8_t(1u << (k % 8));
    if (!(byte & mask))
        return result; // already free: a block named twice by a damaged map is counted once
    byte = std::uint8_t(byte & ~mask);
    increment16(fs.groupDescriptors[g].bg_free_blocks_count);
    increment32(fs.superblock.s_free_blocks_count, std::uint32_t(std::min<std::uint64_t>(fs.blocksCount, 0xFFFFFFFFu)));
    return result;
}

std::int32_t InodeStream::freeAllBlocks(bool clearPointers) {
    if (!inode || !fileSystem.holdsBlockNumbers(*inode))
        return 0; // fast links and device nodes keep no block numbers in i_block
    const std::uint32_t sectorsPerBlock = std::uint32_t(blockSize) / 512;
    const std::uint32_t attributeSectors = inode->rec.i_file_acl.get() != 0 ? sectorsPerBlock : 0;
    if (inode->rec.i_blocks.get() <= attributeSectors)
        return 0;
    BlockMap* blocks = blockMap();
    if (!blocks)
        return 0;
    Ext2FileSystem& fs = fileSystem;
    std::int32_t result = 0;
    auto keep = [&result](std::int32_t r) {
        if (r < 0 && result == 0)
            result = r;
    };
    // Map blocks come after the blocks they list; with clearPointers each is also written
    // back empty, so that a record left behind by a lost write names no freed data block.
    std::vector<std::uint8_t> zeros;
    const std::int32_t walked = blocks->visit([&](std::uint64_t first, std::uint64_t count, bool mapBlock) {
        for (std::uint64_t b = first; b < first + count; ++b)
            keep(fs.freeBlock(b));
        if (mapBlock && clearPointers) {
            zeros.assign(std::size_t(blockSize), 0);
            keep(std::min(fs.writeBlocks(zeros.data(), first, blockSize), 0));
        }
    });
    keep(walked);
    keep(fs.endFreeRun());
    // The extended-attribute block stays with the inode and keeps being counted.
    inode->rec.i_blocks.set(attributeSectors);
    if (clearPointers)
        blocks->clear();
    return result;
}

std::int32_t InodeStream::releaseAttributeBlock() {
    if (!inode)
        return 0;
    Ext2FileSystem& fs = fileSystem;
    const std::uint32_t block = inode->rec.i_file_acl.get();
    if (block == 0 || !blockInVolume(fs, block))
        return 0;
    std::vector<std::uint8_t> content(static_cast<std::size_t>(blockSize));
    if (std::int32_t r = fs.readBlocks(content.data(), block, blockSize); r < 0)
        return r; // the block and its reference stay
    if (loadLe32(content.data()) != xattrMagic)
        return 0; // no attribute block of ours to release
    const std::uint32_t references = loadLe32(content.data() + xattrRefcountOffset);
    std::int32_t result;
    if (references > 1) {
        storeLe32(content.data() + xattrRefcountOffset, references - 1);
        result = std::min(fs.writeBlocks(content.data(), block, blockSize), 0);
    } else {
        (void)fs.freeBlock(block);
        result = fs.endFreeRun();
    }
    const std::uint32_t sectors = inode->rec.i_blocks.get();
    const std::uint32_t attributeSectors = std::uint32_t(blockSize) / 512;
    inode->rec.i_blocks.set(sectors > attributeSectors ? sectors - attributeSectors : 0);
    return result;
}

// --- inodes ------------------------------------------------------------------------------

std::uint32_t Ext2FileSystem::firstFreeableInode() const {
    if (superblock.s_rev_level.get() == 0)
        return 11;
    return std::max<std::uint32_t>(superblock.s_first_ino.get(), rootInode + 1);
}

std::int64_t Ext2FileSystem::allocateInode() {
    if (!writable)
        return -err::readOnly;
    const std::uint32_t groups = std::uint32_t(std::max(groupCount, 0));
    const std::uint32_t reserved = firstFreeableInode() - 1; // bits 0 .. reserved-1 never go
    std::vector<std::uint8_t> bitmap(static_cast<std::size_t>(blockSize));
    std::vector<bool> tried(groups, false);
    std::int32_t claimLost = 0;  // a bitmap write failed: stop, nothing was claimed
    std::int32_t countsLost = 0; // the claim is on the disk, its counts are not
    auto tryGroup = [&](std::uint32_t g) -> std::int64_t {
        if (g >= groups || tried[g])
            return -1;
        tried[g] = true;
        const std::uint32_t bits = inodesInGroup(*this, g);
        if (bits == 0 || !groupUsable(g))
            return -1;
        GroupDescriptor& d = groupDescriptors[g];
        if (readBlocks(bitmap.data(), d.bg_inode_bitmap.get(), blockSize) < 0)
            return -1;
        // Search a copy in which the reserved inodes count as taken, so a clear bit among
        // them (a damaged bitmap) is neither handed out nor "repaired" on the disk.
        std::vector<std::uint8_t> search(bitmap);
        const std::uint64_t groupFirst = std::uint64_t(g) * inodesPerGroup;
        for (std::uint64_t i = groupFirst; i < reserved && i < groupFirst + bits; ++i)
            search[std::size_t((i - groupFirst) / 8)] |= std::uint8_t(1u << ((i - groupFirst) % 8));
        const std::int32_t k = claimFirstZeroBit(search.data(), bits);
        if (k < 0)
            return -1;
        bitmap[std::size_t(k) / 8] |= std::uint8_t(1u << (k % 8));
        // As for blocks: an inode whose bit did not reach the disk is not handed out.
        if (std::int32_t r = writeBlocks(bitmap.data(), d.bg_inode_bitmap.get(), blockSize); r < 0) {
            claimLost = r;
            return -1;
        }
        decrement16(d.bg_free_inodes_count);
        decrement32(superblock.s_free_inodes_count);
        const std::int32_t super = writeSuperblock();
        const std::int32_t descriptors = writeDescriptors();
        countsLost = firstError(super, descriptors);
        return std::int64_t(groupFirst + std::uint64_t(k) + 1);
    };

    std::int64_t number = -1;
    for (std::uint32_t g = 0; number < 0 && !claimLost && g < groups; ++g)
        if (groupDescriptors[g].bg_free_inodes_count.get() < inodesPerGroup)
            number = tryGroup(g);
    for (std::uint32_t g = 0; number < 0 && !claimLost && g < groups; ++g)
        number = tryGroup(g);
    if (number < 0)
        return claimLost < 0 ? claimLost : -err::noSpace;
    if (countsLost < 0) {
        // The counts did not reach the disk: the number is given back, not handed out.
        (void)releaseInode(std::uint32_t(number), false);
        return countsLost;
    }
    return number;
}

std::int32_t Ext2FileSystem::releaseInode(std::uint32_t number, bool directory) {
    if (!writable)
        return -err::readOnly;
    if (number == 0 || number > inodesCount)
        return -err::io;
    const std::uint32_t g = groupOfInode(number);
    const std::uint32_t bit = (number - 1) % inodesPerGroup;
    if (!groupUsable(g) || bit >= std::uint32_t(blockSize) * 8)
        return -err::io;
    GroupDescriptor& d = groupDescriptors[g];
    std::vector<std::uint8_t> bitmap(static_cast<std::size_t>(blockSize));
    if (std::int32_t r = readBlocks(bitmap.data(), d.bg_inode_bitmap.get(), blockSize); r < 0)
        return r;
    std::uint8_t& byte = bitmap[bit / 8];
    const std::uint8_t mask = std::uint8_t(1u << (bit % 8));
    if (!(byte & mask))
        return 0; // already free: no count changes
    byte = std::uint8_t(byte & ~mask);
    // The counts follow only a bit that reached the disk, so they never claim a free inode
    // that the bitmap still holds.
    if (std::int32_t r = writeBlocks(bitmap.data(), d.bg_inode_bitmap.get(), blockSize); r < 0)
        return r;
    increment16(d.bg_free_inodes_count);
    if (directory)
        decrement16(d.bg_used_dirs_count);
    const std::int32_t descriptors = writeDescriptors();
    increment32(superblock.s_free_inodes_count, inodesCount);
    const std::int32_t super = writeSuperblock();
    return firstError(descriptors, super);
}

} // namespace ext2bridge
