// Allocation state of the volume: block and inode bitmaps, the free counts in the group
// descriptors and the superblock. Blocks are taken one at a time from the disk's bitmaps
// (read, claim, write back at once); freeing goes through a one-bitmap cache so that a
// file whose blocks lie in one group costs one bitmap read and write. writeBlock maps a
// file block on write and allocates the data block and any missing indirect blocks; when
// any step of that fails, the blocks the call took are given back, so a failed write
// never leaks space or leaves a half-linked map. Every bookkeeping write is checked: an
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

/// Indirect-block reads a freeing run may still make (bounds a walk over a damaged map).
std::int64_t freeWalkBudget = 0;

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

/// Where file block k lives: depth 0 direct, 1..3 the indirect trees; offsets[0] is the
/// i_block slot, offsets[1..depth] the entries in the blocks below it.
struct MapPath {
    int depth = 0;
    std::uint32_t offsets[4] = {};
};

bool mapPath(std::uint32_t k, int blockShift, MapPath& path) {
    const int s = blockShift - 2;
    const std::uint64_t n = std::uint64_t(1) << s;
    std::uint64_t j = k;
    if (j < directBlocks) {
        path.depth = 0;
        path.offsets[0] = std::uint32_t(j);
        return true;
    }
    j -= directBlocks;
    if (j < n) {
        path.depth = 1;
        path.offsets[0] = singleIndirectSlot;
        path.offsets[1] = std::uint32_t(j);
        return true;
    }
    j -= n;
    if (j < n * n) {
        path.depth = 2;
        path.offsets[0] = doubleIndirectSlot;
        path.offsets[1] = std::uint32_t(j >> s);
        path.offsets[2] = std::uint32_t(j & (n - 1));
        return true;
    }
    j -= n * n;
    if (j < n * n * n) {
        path.depth = 3;
        path.offsets[0] = tripleIndirectSlot;
        path.offsets[1] = std::uint32_t(j >> 2 * s);
        path.offsets[2] = std::uint32_t((j >> s) & (n - 1));
        path.offsets[3] = std::uint32_t(j & (n - 1));
        return true;
    }
    return false;
}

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

std::int64_t InodeStream::allocateBlock(std::uint32_t preferredGroup) {
    Ext2FileSystem& fs = fileSystem;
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
        failed = std::min(fs.writeBlocks(scratch.data(), std::uint32_t(block), blockSize), 0);
    }
    if (failed < 0) {
        // A block taken by a failed allocation goes back (as far as the disk still lets it):
        // the caller never learns its number, so it would otherwise leak.
        (void)freeBlock(block);
        (void)freeBlock(-1);
        return failed;
    }
    inode->rec.i_blocks.set(inode->rec.i_blocks.get() + std::uint32_t(blockSize) / 512);
    return block;
}

std::int32_t InodeStream::writeBlock(const void* buffer, std::uint32_t k) {
    if (!isOpen || !inode)
        return -err::badFile;
    if (!writable || !fileSystem.writable)
        return -err::readOnly;
    Ext2FileSystem& fs = fileSystem;
    MapPath path;
    if (!mapPath(k, blockShift, path))
        return -err::tooBig;
    // A file reaching 2 GiB needs the large-file feature on the volume. The flag goes to the
    // disk first: when that write fails nothing has been mapped, and the write fails whole.
    const bool needsLargeFile = (std::uint64_t(k) + 1) << blockShift >= largeFileBytes &&
                                !(fs.superblock.s_feature_ro_compat.get() & roCompatLargeFile);
    if (needsLargeFile) {
        fs.superblock.s_feature_ro_compat.set(fs.superblock.s_feature_ro_compat.get() | roCompatLargeFile);
        if (std::int32_t r = fs.writeSuperblock(); r < 0) {
            fs.superblock.s_feature_ro_compat.set(fs.superblock.s_feature_ro_compat.get() & ~roCompatLargeFile);
            return r;
        }
    }

    // Walk the map down to the data block, or to the first level whose pointer is 0.
    // level L's location holds the pointer to the level L+1 block (level depth+1 = data).
    // blocks[L] is the content of the level-L indirect block (L >= 2 read from the disk).
    std::unique_ptr<IndirectBlock>* caches[3] = {&singleIndirect, &doubleIndirect, &tripleIndirect};
    IndirectBlock* levelBlock[4] = {};
    std::unique_ptr<IndirectBlock> lower[4];
    std::uint32_t levelNumber[4] = {};
    std::uint32_t pointer = inode->rec.i_block[path.offsets[0]].get();
    int missing = -1;
    for (int level = 0;; ++level) {
        if (pointer == 0) {
            missing = level;
            break;
        }
        if (!blockInVolume(fs, pointer))
            return -err::io; // a damaged map: never write through a wild pointer
        if (level == path.depth)
            break;
        const int next = level + 1;
        levelNumber[next] = pointer;
        if (next == 1) {
            std::unique_ptr<IndirectBlock>& cache = *caches[path.depth - 1];
            if (!cache) {
                // The top block could not be read when the stream was made: try again.
                auto loaded = std::make_unique<IndirectBlock>(blockSize);
                if (fs.readBlocks(loaded->data(), pointer, blockSize) < 0)
                    return -err::io;
                cache = std::move(loaded);
            }
            levelBlock[1] = cache.get();
        } else {
            lower[next] = std::make_unique<IndirectBlock>(blockSize);
            if (fs.readBlocks(lower[next]->data(), pointer, blockSize) < 0)
                return -err::io;
            levelBlock[next] = lower[next].get();
        }
        pointer = levelBlock[next]->get(path.offsets[next]);
    }

    std::int32_t result = 0;
    if (missing < 0) {
        result = fs.writeBlocks(buffer, pointer, blockSize);
    } else {
        // New blocks: the data block first, then the missing indirect blocks top down.
        std::uint32_t fresh[5] = {};
        int taken = 0;
        const std::uint32_t preferred = fs.groupOfInode(inodeNumber);
        auto giveBack = [&]() {
            for (int i = 0; i < taken; ++i)
                (void)freeBlock(fresh[i]);
            (void)freeBlock(-1); // the call fails with its own error either way
            const std::uint32_t sectors = std::uint32_t(taken) * (std::uint32_t(blockSize) / 512);
            const std::uint32_t have = inode->rec.i_blocks.get();
            inode->rec.i_blocks.set(have > sectors ? have - sectors : 0);
        };
        // newAt[L] = the new block at level L (missing+1 .. depth), newAt[depth+1] = data.
        std::uint32_t newAt[5] = {};
        int order[4] = {path.depth + 1};
        int orderCount = 1;
        for (int level = missing + 1; level <= path.depth; ++level)
            order[orderCount++] = level;
        for (int i = 0; i < orderCount; ++i) {
            const std::int64_t b = allocateBlock(preferred);
            if (b < 0) {
                giveBack();
                return std::int32_t(b);
            }
            fresh[taken++] = std::uint32_t(b);
            newAt[order[i]] = std::uint32_t(b);
        }

        result = fs.writeBlocks(buffer, newAt[path.depth + 1], blockSize);
        // New indirect blocks, bottom up, each with its one entry.
        std::unique_ptr<IndirectBlock> newTop;
        for (int level = path.depth; result >= 0 && level >= missing + 1; --level) {
            auto content = std::make_unique<IndirectBlock>(blockSize);
            content->set(path.offsets[level], newAt[level + 1]);
            result = fs.writeBlocks(content->data(), newAt[level], blockSize);
            if (level == 1)
                newTop = std::move(content);
        }
        // Finally link the highest new block where the map had a 0.
        const std::uint32_t linked = newAt[missing + 1];
        if (result >= 0 && missing >= 1) {
            levelBlock[missing]->set(path.offsets[missing], linked);
            result = fs.writeBlocks(levelBlock[missing]->data(), levelNumber[missing], blockSize);
            if (result < 0)
                levelBlock[missing]->set(path.offsets[missing], 0);
        }
        if (result < 0) {
            giveBack();
            return result;
        }
        if (missing == 0) {
            inode->rec.i_block[path.offsets[0]].set(linked);
            if (path.depth >= 1)
                *caches[path.depth - 1] = std::move(newTop);
        }
    }
    return result < 0 ? result : 0;
}

// --- freeing -----------------------------------------------------------------------------

std::int32_t InodeStream::freeBlock(std::int64_t x) {
    Ext2FileSystem& fs = fileSystem;
    if (x == 0)
        return 0;
    if (x == -1) {
        (void)flushFreeBitmap(fs); // failures are noted for the run
        (void)noteFreeError(fs.writeSuperblock());
        const std::int32_t result = freeRunError;
        freeRunError = 0;
        return result;
    }
    // A number outside the volume (a damaged map) selects no group and frees nothing.
    if (x < 0 || !blockInVolume(fs, std::uint64_t(x)))
        return 0;
    const std::uint64_t relative = std::uint64_t(x) - fs.firstDataBlock();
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

namespace {

/// One walk for the three tree levels: frees what `list` names (`height` 1: data blocks;
/// 2 and 3: blocks of the level below, read and walked first), then `list`'s own block.
/// A failed access does not stop the walk; the first one is returned (and noted for the run).
std::int32_t freeTree(InodeStream& stream, IndirectBlock& list, std::uint32_t block, int height, bool clearPointers) {
    Ext2FileSystem& fs = stream.fileSystem;
    std::int32_t result = 0;
    auto keep = [&result](std::int32_t r) {
        if (r < 0 && result == 0)
            result = r;
    };
    for (std::uint32_t i = 0; i < list.entries(); ++i) {
        const std::uint32_t e = list.get(i);
        if (e == 0)
            continue;
        if (height == 1) {
            keep(stream.freeBlock(e));
            continue;
        }
        if (!blockInVolume(fs, e))
            continue;
        if (freeWalkBudget <= 0) {
            keep(stream.freeBlock(e));
            continue;
        }
        --freeWalkBudget;
        IndirectBlock below(stream.blockSize);
        if (std::int32_t r = fs.readBlocks(below.data(), e, stream.blockSize); r < 0) {
            // Not descended into: the blocks it lists stay allocated; the block itself is freed.
            keep(noteFreeError(r));
            keep(stream.freeBlock(e));
            continue;
        }
        keep(freeTree(stream, below, e, height - 1, clearPointers));
    }
    keep(stream.freeBlock(block));
    if (clearPointers && blockInVolume(fs, block)) {
        list.clear();
        keep(noteFreeError(fs.writeBlocks(list.data(), block, stream.blockSize)));
    }
    return result;
}

} // namespace

std::int32_t InodeStream::freeSingleIndirect(IndirectBlock& list, std::uint32_t block, bool clearPointers) {
    return freeTree(*this, list, block, 1, clearPointers);
}
std::int32_t InodeStream::freeDoubleIndirect(IndirectBlock& list, std::uint32_t block, bool clearPointers) {
    return freeTree(*this, list, block, 2, clearPointers);
}
std::int32_t InodeStream::freeTripleIndirect(IndirectBlock& list, std::uint32_t block, bool clearPointers) {
    return freeTree(*this, list, block, 3, clearPointers);
}

std::int32_t InodeStream::freeAllBlocks(bool clearPointers) {
    if (!inode || !fileSystem.holdsBlockNumbers(*inode))
        return 0; // fast links and device nodes keep no block numbers in i_block
    const std::uint32_t sectorsPerBlock = std::uint32_t(blockSize) / 512;
    const std::uint32_t attributeSectors = inode->rec.i_file_acl.get() != 0 ? sectorsPerBlock : 0;
    const std::uint32_t sectors = inode->rec.i_blocks.get();
    if (sectors <= attributeSectors)
        return 0;
    // Indirect blocks are at most all of the file's blocks; a damaged map cannot make the
    // walk read more than that.
    freeWalkBudget = std::int64_t((sectors - attributeSectors) / sectorsPerBlock) + 3;
    // Every failure along the run is noted by it; its end reports the first one.
    for (int i = 0; i < directBlocks; ++i)
        (void)freeBlock(inode->rec.i_block[i].get());
    std::unique_ptr<IndirectBlock>* caches[3] = {&singleIndirect, &doubleIndirect, &tripleIndirect};
    for (int level = 0; level < 3; ++level) {
        const std::uint32_t top = inode->rec.i_block[singleIndirectSlot + level].get();
        if (*caches[level])
            (void)freeTree(*this, **caches[level], top, level + 1, clearPointers);
        else
            (void)freeBlock(top); // its content could not be read: the block itself still goes
    }
    const std::int32_t result = freeBlock(-1);
    freeWalkBudget = 0;
    // The extended-attribute block stays with the inode and keeps being counted.
    inode->rec.i_blocks.set(attributeSectors);
    if (clearPointers) {
        for (auto& entry : inode->rec.i_block)
            entry.set(0);
        singleIndirect.reset();
        doubleIndirect.reset();
        tripleIndirect.reset();
    }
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
        (void)freeBlock(block);
        result = freeBlock(-1);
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
