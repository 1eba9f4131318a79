// Allocation state of the volume: block and inode bitmaps, the free counts in the group
// descriptors and the superblock. Bitmaps are read through the volume's per-call cache
// and changed there; the counts change in the images with them, and all of it reaches the
// disk when the operation ends (bitmaps after the records that use them, the descriptor
// table and the superblock last). The block map (BlockMap.h) decides which blocks a file
// needs; this file hands them out in contiguous runs and takes them back, and frees a
// whole inode's blocks by visiting its map. Blocks freed in a transaction are not handed
// out again in it before its frees are on the disk: a lost write can then never leave a
// block named by both an old record and new data. Every claim and every cleared bit is
// noted with the transaction, so that its write-back puts claims before the records that
// use them and clearings after the records that stop using them.
#include "ext2/Ext2FileSystem.h"
#include "ext2/InodeStream.h"

#include <algorithm>
#include <cstring>

namespace ext2bridge {

namespace {

bool blockInVolume(const Ext2FileSystem& fs, std::uint64_t block) {
    return block >= fs.firstDataBlock() && block < fs.blocksCount;
}

using GroupCount = Ext2FileSystem::GroupCount;

void lowerCount(Ext2FileSystem& fs, std::uint32_t g, GroupCount which, std::uint32_t by) {
    const std::uint32_t count = fs.countOf(g, which);
    fs.setCountOf(g, which, count > by ? count - by : 0);
}
void raiseCount(Ext2FileSystem& fs, std::uint32_t g, GroupCount which) {
    const std::uint32_t count = fs.countOf(g, which);
    if (count < 0xFFFFFFFFu)
        fs.setCountOf(g, which, count + 1); // held at the fields' largest value
}
void lower32(Le32& field, std::uint32_t by) { field.set(field.get() > by ? field.get() - by : 0); }
void raise32(Le32& field, std::uint32_t limit) {
    if (field.get() < limit)
        field.set(field.get() + 1);
}

bool bitSet(const std::uint8_t* bitmap, std::uint32_t k) { return (bitmap[k / 8] >> (k % 8)) & 1u; }

/// Bits that count in group g's inode bitmap.
std::uint32_t inodesInGroup(const Ext2FileSystem& fs, std::uint32_t g) {
    const std::uint64_t first = std::uint64_t(g) * fs.inodesPerGroup;
    if (first >= fs.inodesCount)
        return 0;
    std::uint64_t bits = std::min<std::uint64_t>(fs.inodesPerGroup, fs.inodesCount - first);
    return std::uint32_t(std::min<std::uint64_t>(bits, std::uint64_t(fs.blockSize) * 8));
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

// --- bitmaps ------------------------------------------------------------------------------

void Ext2FileSystem::noteCleared(std::uint64_t block, std::uint32_t bit) {
    std::vector<std::uint8_t>& bits = cleared[block];
    bits.resize(std::size_t(blockSize), 0);
    bits[bit / 8] = std::uint8_t(bits[bit / 8] | (1u << (bit % 8)));
}

std::int32_t Ext2FileSystem::bitmapForChange(std::uint32_t g, bool blockBitmap, std::shared_ptr<CachedBlock>& out) {
    GroupDescriptor& d = groupDescriptors[g];
    const std::uint64_t where = blockBitmap ? blockBitmapOf(g) : inodeBitmapOf(g);
    const SealKind kind = blockBitmap ? SealKind::blockBitmap : SealKind::inodeBitmap;
    const std::uint16_t uninit = blockBitmap ? groupBlocksUninit : groupInodesUninit;
    const std::uint32_t bitsPerBlock = std::uint32_t(blockSize) * 8;
    if (checksums.descriptors() && (d.bg_flags.get() & uninit)) {
        // Never initialised: what is on the disk there means nothing. A block bitmap holds
        // the group's own structures; either kind has its bits past the group set.
        std::vector<std::uint8_t> built(std::size_t(blockSize), 0);
        auto set = [&](std::uint64_t k) { built[std::size_t(k / 8)] |= std::uint8_t(1u << (k % 8)); };
        const std::uint32_t counting = blockBitmap ? blocksInGroup(g) : inodesInGroup(*this, g);
        if (blockBitmap) {
            const std::uint64_t start = zones.groupStart(g);
            zones.forEachInGroup(g, [&](std::uint64_t first, std::uint64_t count) {
                for (std::uint64_t b = first; b < first + count; ++b)
                    if (b - start < bitsPerBlock)
                        set(b - start);
            });
        } else if (!(d.bg_flags.get() & groupTableZeroed)) {
            return -err::noSpace; // its records may hold anything: left to the kernel's lazy init
        }
        for (std::uint32_t k = counting; k < bitsPerBlock; ++k)
            set(k);
        std::uint32_t free = 0;
        for (std::uint32_t k = 0; k < counting; ++k)
            free += bitSet(built.data(), k) ? 0 : 1;
        const std::uint32_t expected = countOf(g, blockBitmap ? GroupCount::freeBlocks : GroupCount::freeInodes);
        if (free != expected)
            return -err::noSpace; // the layout we see is not the one the count was made for
        if (std::int32_t r = writeCachedBlock(where, built.data(), WriteOrder::bitmap); r < 0)
            return r;
        out = cache.find(where);
        d.bg_flags.set(std::uint16_t(d.bg_flags.get() & ~uninit));
        descriptorsChanged = true;
        sealAs(where, kind, g);
        return out ? 0 : -err::io;
    }
    if (std::int32_t r = cachedBlock(where, out); r < 0)
        return r;
    if (checksums.metadata() && !sealPending(where) && !out->dirty) {
        std::uint8_t entry[sizeof(GroupDescriptor)] = {};
        descriptorBytes(g, entry);
        const bool valid = blockBitmap ? checksums.blockBitmapValid(entry, out->bytes.data(), blocksPerGroup)
                                       : checksums.inodeBitmapValid(entry, out->bytes.data(), inodesPerGroup);
        if (!valid)
            return refuseDamaged();
    }
    return 0;
}

// --- blocks ------------------------------------------------------------------------------

std::int64_t Ext2FileSystem::allocateBlocks(std::uint64_t goal, std::uint32_t preferredGroup, std::uint32_t want,
                                            std::uint32_t& got) {
    got = 0;
    if (!writable)
        return -err::readOnly;
    const std::uint32_t groups = std::uint32_t(std::max(groupCount, 0));
    want = std::clamp<std::uint32_t>(want, 1, std::uint32_t(blockSize) * 8);
    std::int32_t readFailure = 0;

    // The first free block at or after bit `from` of group g, with the free blocks after
    // it up to `want`; -1 when the group has none there.
    auto tryGroup = [&](std::uint32_t g, std::uint32_t from) -> std::int64_t {
        if (g >= groups || !groupUsable(g))
            return -1;
        if (countOf(g, GroupCount::freeBlocks) == 0)
            return -1; // the descriptor says the group is full: its bitmap is not read
        const std::uint32_t bits = std::min<std::uint32_t>(blocksInGroup(g), std::uint32_t(blockSize) * 8);
        std::shared_ptr<CachedBlock> bitmap;
        if (std::int32_t r = bitmapForChange(g, true, bitmap); r < 0) {
            if (r != -err::noSpace)
                readFailure = r;
            return -1;
        }
        std::uint8_t* bm = bitmap->bytes.data();
        // A bitmap that does not mark its group's own structures as used cannot be trusted
        // with any other bit either.
        if (!blockBitmapSound(g, bm)) {
            noteDamage();
            return -1;
        }
        const auto freed = freedInCall.find(g);
        const std::uint8_t* held = freed == freedInCall.end() ? nullptr : freed->second.data();
        const std::uint64_t groupFirst = std::uint64_t(firstDataBlock()) + std::uint64_t(g) * blocksPerGroup;
        auto taken = [&](std::uint32_t k) {
            return bitSet(bm, k) || (held && bitSet(held, k)) || isBadBlock(groupFirst + k);
        };
        std::uint32_t k = from;
        while (k < bits) {
            if (k % 8 == 0 && k + 8 <= bits && (bm[k / 8] | (held ? held[k / 8] : 0)) == 0xFF) {
                k += 8;
                continue;
            }
            if (!taken(k))
                break;
            ++k;
        }
        if (k >= bits)
            return -1;
        const std::uint64_t first = std::uint64_t(firstDataBlock()) + std::uint64_t(g) * blocksPerGroup + k;
        std::uint32_t n = 1;
        while (n < want && k + n < bits && !taken(k + n) && blockInVolume(*this, first + n) &&
               !isSystemBlock(first + n))
            ++n;
        if (!blockInVolume(*this, first) || isSystemBlock(first))
            return -1;
        for (std::uint32_t i = k; i < k + n; ++i)
            bm[i / 8] = std::uint8_t(bm[i / 8] | (1u << (i % 8)));
        changedBlock(blockBitmapOf(g), bitmap, WriteOrder::bitmap);
        sealAs(blockBitmapOf(g), SealKind::blockBitmap, g);
        noteClaim(blockBitmapOf(g));
        lowerCount(*this, g, GroupCount::freeBlocks, n);
        setFreeBlocksTotal(freeBlocksTotal() > n ? freeBlocksTotal() - n : 0);
        descriptorsChanged = true;
        superblockChanged = true;
        got = n;
        return std::int64_t(first);
    };
    auto hasUsedBlocks = [&](std::uint32_t g) { return countOf(g, GroupCount::freeBlocks) < blocksPerGroup; };

    std::int64_t block = -1;
    if (blockInVolume(*this, goal)) {
        const std::uint64_t relative = goal - firstDataBlock();
        block = tryGroup(std::uint32_t(relative / blocksPerGroup), std::uint32_t(relative % blocksPerGroup));
    }
    if (block < 0 && preferredGroup < groups && hasUsedBlocks(preferredGroup))
        block = tryGroup(preferredGroup, 0);
    for (std::uint32_t g = 0; block < 0 && g < groups; ++g)
        if (hasUsedBlocks(g))
            block = tryGroup(g, 0);
    for (std::uint32_t g = 0; block < 0 && g < groups; ++g)
        block = tryGroup(g, 0);
    if (block < 0)
        return readFailure < 0 ? readFailure : -err::noSpace;
    return block;
}

std::int32_t Ext2FileSystem::endFreeRun() {
    const std::int32_t result = freeRunError;
    freeRunError = 0;
    return result;
}

std::int32_t Ext2FileSystem::freeBlock(std::uint64_t x) {
    // 0, or a number outside the volume (a damaged map): selects no group and frees nothing.
    if (x == 0 || !blockInVolume(*this, x))
        return 0;
    // A map that names the volume's own structures (or a block on the bad-block list) is
    // damaged; freeing one would let the next file overwrite it.
    if (isSystemBlock(x) || isBadBlock(x)) {
        noteDamage();
        return 0;
    }
    const std::uint64_t relative = x - firstDataBlock();
    const std::uint32_t g = std::uint32_t(relative / blocksPerGroup);
    const std::uint32_t k = std::uint32_t(relative % blocksPerGroup);
    if (g >= groupDescriptors.size() || k >= std::uint32_t(blockSize) * 8 || !groupUsable(g))
        return 0;
    GroupDescriptor& d = groupDescriptors[g];
    // A group whose bitmap was never initialised holds no file's block.
    if (checksums.descriptors() && (d.bg_flags.get() & groupBlocksUninit)) {
        noteDamage();
        return 0;
    }
    std::shared_ptr<CachedBlock> bitmap;
    if (std::int32_t r = bitmapForChange(g, true, bitmap); r < 0) {
        if (freeRunError == 0)
            freeRunError = r;
        return r; // the block stays allocated
    }
    // A bitmap that is not sound (another file's block, by the descriptor's pointer) is
    // never written: the block stays taken, a leak e2fsck gives back.
    if (!blockBitmapSound(g, bitmap->bytes.data())) {
        noteDamage();
        return 0;
    }
    std::uint8_t& byte = bitmap->bytes[k / 8];
    const std::uint8_t mask = std::uint8_t(1u << (k % 8));
    if (!(byte & mask))
        return 0; // already free: a block named twice by a damaged map is counted once
    byte = std::uint8_t(byte & ~mask);
    changedBlock(blockBitmapOf(g), bitmap, WriteOrder::bitmap);
    sealAs(blockBitmapOf(g), SealKind::blockBitmap, g);
    noteCleared(blockBitmapOf(g), k);
    std::vector<std::uint8_t>& held = freedInCall[g];
    held.resize(std::size_t(blockSize), 0);
    held[k / 8] = std::uint8_t(held[k / 8] | mask);
    raiseCount(*this, g, GroupCount::freeBlocks);
    if (freeBlocksTotal() < blocksCount)
        setFreeBlocksTotal(freeBlocksTotal() + 1);
    descriptorsChanged = true;
    superblockChanged = true;
    return 0;
}

namespace {

/// The attribute block of `inode` when it is one of ours (inside the volume, with the
/// attribute magic): its number and reference count, else 0.
std::uint64_t attributeBlockOf(Ext2FileSystem& fs, const InodeImage& inode, std::uint32_t& references,
                               std::shared_ptr<CachedBlock>& content) {
    const std::uint32_t block = inode.rec.i_file_acl.get();
    if (block == 0 || !blockInVolume(fs, block) || fs.isSystemBlock(block))
        return 0;
    if (fs.cachedBlock(block, content) < 0)
        return 0;
    const XattrBlockHeader header = loadRecord<XattrBlockHeader>(content->bytes.data());
    if (header.h_magic.get() != xattrMagic)
        return 0;
    references = header.h_refcount.get();
    return block;
}

} // namespace

std::int32_t InodeStream::planRelease(ReleasePlan& plan, bool countNames) {
    plan = ReleasePlan{};
    if (!inode)
        return 0;
    Ext2FileSystem& fs = fileSystem;
    if (!fs.inodeFeaturesKnown(*inode))
        return -err::io; // its i_block is no map of ours: nothing in it is freed
    OwnershipCheck check;
    check.inode = inodeNumber;
    check.countNames = countNames;
    // The map first: a walk that meets a number it may not hold (outside the volume, one
    // of the volume's own blocks, a list past its budget) trusts none of it.
    bool trusted = true;
    const std::uint32_t attributeSectors = inode->rec.i_file_acl.get() != 0 ? std::uint32_t(blockSize) / 512 : 0;
    BlockMap* blocks = fs.holdsBlockNumbers(*inode) && inode->rec.i_blocks.get() > attributeSectors ? blockMap() : nullptr;
    if (blocks) {
        constexpr std::size_t mostRuns = std::size_t(1) << 22;
        const std::int32_t walked = blocks->visit([&](std::uint64_t first, std::uint64_t count, bool mapBlock) {
            if (plan.runs.size() >= mostRuns) {
                trusted = false; // more runs than the scan will hold: leaked, never guessed
                return;
            }
            for (std::uint64_t b = first; b < first + count && trusted;) {
                const std::uint64_t clear = fs.systemFreeSpan(b);
                if (clear == 0)
                    trusted = false;
                b += clear;
            }
            plan.runs.push_back(ReleasePlan::Run{first, count, mapBlock});
            check.blocks.push_back(BlockSpan{first, count});
        });
        if (walked < 0 && walked != -err::io)
            return walked; // a failed read: the change fails whole
        if (walked < 0)
            trusted = false;
    }
    mergeSpans(check.blocks);
    std::uint32_t references = 0;
    std::shared_ptr<CachedBlock> content;
    check.attributeBlock = attributeBlockOf(fs, *inode, references, content);
    const bool anything = !check.blocks.empty() || check.attributeBlock != 0;
    if ((anything && trusted) || countNames)
        if (std::int32_t r = fs.checkOwnership(check); r < 0)
            return r;
    plan.otherNames = check.complete ? check.names : 0;
    plan.freeBlocks = trusted && check.complete && !check.blocksShared;
    plan.dropAttribute = check.attributeBlock != 0 && check.complete && references == check.attributeUsers + 1;
    const bool attributeDisagrees = check.attributeBlock != 0 && check.complete && !plan.dropAttribute;
    if (!trusted || (check.complete && check.blocksShared) || attributeDisagrees || plan.otherNames > 0)
        fs.noteDamage();
    return 0;
}

std::int32_t InodeStream::freeAllBlocks(bool clearPointers) {
    ReleasePlan plan;
    if (std::int32_t r = planRelease(plan, false); r < 0)
        return r;
    return freePlanned(plan, clearPointers);
}

std::int32_t InodeStream::freePlanned(const ReleasePlan& plan, bool clearPointers) {
    if (inode && !fileSystem.inodeFeaturesKnown(*inode))
        return -err::io; // its i_block is no map of ours: nothing in it is freed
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
    // Blocks the plan does not free stay allocated and unwritten (another file may own them).
    if (plan.freeBlocks) {
        std::vector<std::uint8_t> zeros;
        for (const ReleasePlan::Run& run : plan.runs) {
            for (std::uint64_t b = run.first; b < run.first + run.count; ++b)
                keep(fs.freeBlock(b));
            if (run.mapBlock && clearPointers) {
                zeros.assign(std::size_t(blockSize), 0);
                keep(fs.writeCachedBlock(run.first, zeros.data(), WriteOrder::record));
            }
        }
        keep(fs.endFreeRun());
    }
    // The extended-attribute block stays with the inode and keeps being counted.
    inode->rec.i_blocks.set(attributeSectors);
    if (clearPointers)
        blocks->clear();
    return result;
}

std::int32_t InodeStream::releaseAttributeBlock(const ReleasePlan& plan) {
    if (!inode || !plan.dropAttribute)
        return 0; // none, or its count disagrees with its users: the block stays as it is
    Ext2FileSystem& fs = fileSystem;
    std::uint32_t references = 0;
    std::shared_ptr<CachedBlock> content;
    const std::uint64_t block = attributeBlockOf(fs, *inode, references, content);
    if (block == 0)
        return 0; // no attribute block of ours to release
    if (!fs.sealPending(block) && !fs.checksums.attributeBlockValid(block, content->bytes.data()))
        return fs.refuseDamaged();
    XattrBlockHeader header = loadRecord<XattrBlockHeader>(content->bytes.data());
    std::int32_t result = 0;
    if (references > 1) {
        header.h_refcount.set(references - 1);
        storeRecord(content->bytes.data(), header);
        fs.changedBlock(block, content, WriteOrder::record);
        fs.sealAs(block, Ext2FileSystem::SealKind::attribute);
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

std::int32_t Ext2FileSystem::inodeOwned(std::uint32_t number) {
    if (number == 0 || number > inodesCount)
        return 0;
    if (number != rootInode && number < firstFreeableInode()) {
        noteDamage();
        return 0;
    }
    const std::uint32_t g = groupOfInode(number);
    const std::uint32_t bit = (number - 1) % inodesPerGroup;
    if (!groupUsable(g) || bit >= std::uint32_t(blockSize) * 8)
        return 0;
    std::shared_ptr<CachedBlock> bitmap;
    if (std::int32_t r = cachedBlock(inodeBitmapOf(g), bitmap); r < 0)
        return r;
    if (!bitSet(bitmap->bytes.data(), bit)) {
        noteDamage(); // a name left behind for a free inode
        return 0;
    }
    return 1;
}

std::int64_t Ext2FileSystem::allocateInode() {
    if (!writable)
        return -err::readOnly;
    const std::uint32_t groups = std::uint32_t(std::max(groupCount, 0));
    const std::uint32_t reserved = firstFreeableInode() - 1; // bits 0 .. reserved-1 never go
    std::vector<bool> tried(groups, false);
    std::int32_t readFailure = 0;
    auto tryGroup = [&](std::uint32_t g) -> std::int64_t {
        if (g >= groups || tried[g])
            return -1;
        tried[g] = true;
        const std::uint32_t bits = inodesInGroup(*this, g);
        if (bits == 0 || !groupUsable(g))
            return -1;
        std::shared_ptr<CachedBlock> bitmap;
        if (std::int32_t r = bitmapForChange(g, false, bitmap); r < 0) {
            if (r != -err::noSpace)
                readFailure = r;
            return -1;
        }
        // Records at the table's end that were never used hold nothing to check.
        const std::uint32_t usedRecords =
            checksums.descriptors() ? inodesPerGroup - std::min(countOf(g, GroupCount::unusedRecords), inodesPerGroup)
                                    : inodesPerGroup;
        if (!inodeBitmapSound(g, bitmap->bytes.data())) {
            noteDamage();
            return -1;
        }
        // Search a copy in which the reserved inodes count as taken, so a clear bit among
        // them (a damaged bitmap) is neither handed out nor "repaired" on the disk.
        std::vector<std::uint8_t> search(bitmap->bytes);
        const std::uint64_t groupFirst = std::uint64_t(g) * inodesPerGroup;
        for (std::uint64_t i = groupFirst; i < reserved && i < groupFirst + bits; ++i)
            search[std::size_t((i - groupFirst) / 8)] |= std::uint8_t(1u << ((i - groupFirst) % 8));
        std::int32_t k;
        // A clear bit whose inode is in use (links and no deletion time) is damage: that
        // inode is passed over, never handed out a second time.
        while ((k = claimFirstZeroBit(search.data(), bits)) >= 0 && std::uint32_t(k) < usedRecords &&
               !inodeFree(std::uint32_t(groupFirst + k + 1))) {
            noteDamage();
            if (!writable)
                return -1; // s_errors asks for read-only: the rest of the call is refused
        }
        if (k < 0)
            return -1;
        bitmap->bytes[std::size_t(k) / 8] |= std::uint8_t(1u << (k % 8));
        changedBlock(inodeBitmapOf(g), bitmap, WriteOrder::bitmap);
        sealAs(inodeBitmapOf(g), SealKind::inodeBitmap, g);
        noteClaim(inodeBitmapOf(g));
        if (std::uint32_t(k) >= usedRecords)
            setCountOf(g, GroupCount::unusedRecords, inodesPerGroup - std::uint32_t(k) - 1);
        // The record is made anew: what the slot held before is not checked.
        if (checksums.metadata())
            recordsToSeal.insert(std::uint32_t(groupFirst + std::uint64_t(k) + 1));
        lowerCount(*this, g, GroupCount::freeInodes, 1);
        lower32(superblock.s_free_inodes_count, 1);
        descriptorsChanged = true;
        superblockChanged = true;
        return std::int64_t(groupFirst + std::uint64_t(k) + 1);
    };

    std::int64_t number = -1;
    for (std::uint32_t g = 0; number < 0 && g < groups; ++g)
        if (countOf(g, GroupCount::freeInodes) < inodesPerGroup)
            number = tryGroup(g);
    for (std::uint32_t g = 0; number < 0 && g < groups; ++g)
        number = tryGroup(g);
    if (number < 0)
        return readFailure < 0 ? readFailure : -err::noSpace;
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
    if (checksums.descriptors() && (d.bg_flags.get() & groupInodesUninit))
        return refuseDamaged(); // no inode of a group never initialised is in use
    std::shared_ptr<CachedBlock> bitmap;
    if (std::int32_t r = bitmapForChange(g, false, bitmap); r < 0)
        return r;
    if (!inodeBitmapSound(g, bitmap->bytes.data())) {
        noteDamage();
        return 0; // the inode stays taken
    }
    std::uint8_t& byte = bitmap->bytes[bit / 8];
    const std::uint8_t mask = std::uint8_t(1u << (bit % 8));
    if (!(byte & mask))
        return 0; // already free: no count changes
    byte = std::uint8_t(byte & ~mask);
    changedBlock(inodeBitmapOf(g), bitmap, WriteOrder::bitmap);
    sealAs(inodeBitmapOf(g), SealKind::inodeBitmap, g);
    noteCleared(inodeBitmapOf(g), bit);
    raiseCount(*this, g, GroupCount::freeInodes);
    if (directory)
        lowerCount(*this, g, GroupCount::usedFolders, 1);
    raise32(superblock.s_free_inodes_count, inodesCount);
    descriptorsChanged = true;
    superblockChanged = true;
    return 0;
}

} // namespace ext2bridge
