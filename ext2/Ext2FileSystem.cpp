// The ext2 volume: mounting (superblock and descriptor table, with the geometry checks
// that make every later division and index safe), transfers of blocks and inode records
// by number, the write-back of the metadata images and the read-only state.
//
// Every value the superblock gives is treated as input: mount refuses geometry that would
// crash or size an unbounded allocation, and turns read-only where writing could damage
// the volume (unknown read-only features, a pending journal recovery, a volume that
// claims more blocks than its partition has). Block and inode transfers never address
// anything outside the volume or the partition.
#include "ext2/Ext2FileSystem.h"
#include "ext2/InodeTime.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace ext2bridge {

namespace {

constexpr std::uint32_t maxLogBlockSize = 6; // 64 KiB blocks, the largest ext2 knows
constexpr std::uint32_t minInodeSize = 128;
constexpr std::uint32_t maxClusterShift = 16; // clusters of up to 65,536 blocks

bool isPowerOfTwo(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

} // namespace

Ext2FileSystem::Ext2FileSystem(std::unique_ptr<BlockDevice> dev) : FileSystem(std::move(dev)) {}

Ext2FileSystem::~Ext2FileSystem() {
    // Every operation writes its changes back or discards them before it returns, and the
    // caller ends its change with finishChanges. What is still held here belongs to a change
    // that never ended (an exception ran through the caller): it is dropped, never written.
    discardChanges();
}

std::int32_t Ext2FileSystem::mount() {
    mounted = false;
    if (!device)
        return -err::io;

    // The partition's size bounds everything read at mount.
    std::int64_t end = device->seek(0, 2);
    if (end < 0)
        return -err::io;
    partitionBytes = std::uint64_t(end);
    // A device that refuses writes (a drive opened for reading, a write-protected medium,
    // a partition whose bounds overlap others) gives a read-only volume.
    if (device->readOnly())
        turnReadOnly(device->readOnlyReason());

    if (std::int32_t r = loadGeometry(); r < 0)
        return r;
    mounted = true;
    // A journal that needs recovery is scanned once with the blocks as they are; what its
    // replay would write then shows through every read, the superblock and the descriptor
    // table included, so the geometry is read again through it.
    if (std::int32_t r = inspectJournal(); r < 0)
        return r;
    checkMountState();
    superblockBefore = superblock;
    descriptorsBefore = groupDescriptors;
    return 0;
}

std::int32_t Ext2FileSystem::loadGeometry() {
    std::uint8_t raw[sizeof(Superblock)];
    if (transfer(raw, superblockOffset, std::int32_t(sizeof raw), false) != std::int32_t(sizeof raw))
        return -err::io;
    superblock = loadRecord<Superblock>(raw);

    if (superblock.s_magic.get() != ext2Magic)
        return -err::invalid;
    const std::uint32_t incompat = superblock.s_feature_incompat.get();
    if (incompat & ~incompatReadable)
        return -err::invalid;
    // Every incompatible feature but the file type, and every read-only compatible one but
    // sparse_super, large_file and the checksums (written with every block they cover), is
    // read and never written: a volume with one mounts read-only. That covers a journal
    // that still waits for recovery (the on-disk state is not final: its replay is shown,
    // never written).
    const std::uint32_t unchangeable = incompat & ~(incompatFiletype | incompatRecover);
    const std::uint32_t unchangeableReadOnly =
        superblock.s_feature_ro_compat.get() &
        ~(roCompatSparseSuper | roCompatLargeFile | roCompatGdtCsum | roCompatMetadataCsum);
    if (incompat & incompatRecover)
        turnReadOnly(ReadOnlyReason::journalNeedsRecovery);
    else if (unchangeable || unchangeableReadOnly)
        turnReadOnly(ReadOnlyReason::unsupportedFeature, featureNames(unchangeable, unchangeableReadOnly));

    std::uint32_t logBlockSize = superblock.s_log_block_size.get();
    if (logBlockSize > maxLogBlockSize)
        return -err::invalid;
    blockShift = std::int32_t(10 + logBlockSize);
    blockSize = std::int32_t(1) << blockShift;
    cache.setBlockSize(std::size_t(blockSize));
    const std::uint64_t bytesPerBlock = std::uint64_t(blockSize);

    blocksCount = superblock.s_blocks_count.get();
    descriptorSize = classicDescriptorSize;
    if (incompat & incompat64Bit) {
        blocksCount |= std::uint64_t(superblock.s_blocks_count_hi.get()) << 32;
        descriptorSize = superblock.s_desc_size.get();
        if (descriptorSize < classicDescriptorSize || descriptorSize > maxDescriptorSize ||
            !isPowerOfTwo(descriptorSize) || descriptorSize > std::uint32_t(blockSize))
            return -err::invalid;
    }
    if (blocksCount > maxBlockNumber + 1)
        return -err::invalid;
    inodesCount = superblock.s_inodes_count.get();
    blocksPerGroup = superblock.s_blocks_per_group.get();
    inodesPerGroup = superblock.s_inodes_per_group.get();
    // A bitmap is one block: a group cannot count more bits than that. Under bigalloc a
    // block bitmap's bit is one cluster, and a group holds its clusters' blocks.
    const std::uint64_t bitsPerBlock = 8 * bytesPerBlock;
    std::uint64_t bitmapUnitsPerGroup = blocksPerGroup;
    clusterShift = 0;
    if (superblock.s_feature_ro_compat.get() & roCompatBigalloc) {
        const std::uint32_t logClusterSize = superblock.s_log_frag_size.get();
        if (logClusterSize < logBlockSize || logClusterSize - logBlockSize > maxClusterShift)
            return -err::invalid;
        clusterShift = std::int32_t(logClusterSize - logBlockSize);
        bitmapUnitsPerGroup = superblock.s_frags_per_group.get();
        if (bitmapUnitsPerGroup << clusterShift != blocksPerGroup)
            return -err::invalid;
        // The cluster bitmaps are never written: such a volume is only read.
        turnReadOnly(ReadOnlyReason::unsupportedFeature, "bigalloc");
    }
    if (blocksPerGroup == 0 || inodesPerGroup == 0 || bitmapUnitsPerGroup > bitsPerBlock ||
        inodesPerGroup > bitsPerBlock)
        return -err::invalid;

    std::uint32_t recordSize = superblock.s_inode_size.get();
    if (recordSize == 0) {
        superblock.s_inode_size.set(std::uint16_t(minInodeSize));
        recordSize = minInodeSize;
    }
    if (recordSize < minInodeSize || recordSize > std::uint32_t(blockSize) || !isPowerOfTwo(recordSize))
        return -err::invalid;

    const std::uint64_t first = superblock.s_first_data_block.get();
    if (first >= blocksCount)
        return -err::invalid;
    const std::uint64_t groups = (blocksCount - first + blocksPerGroup - 1) / blocksPerGroup;
    if (groups == 0 || groups > std::uint64_t(std::numeric_limits<std::int32_t>::max()))
        return -err::invalid;
    if (std::uint64_t(inodesCount) > groups * inodesPerGroup)
        return -err::invalid;
    groupCount = std::int32_t(groups);

    // A volume that claims blocks its partition does not have is only read.
    if (blocksCount * bytesPerBlock > partitionBytes)
        turnReadOnly(ReadOnlyReason::largerThanPartition);

    checksums = VolumeChecksums(superblock, std::uint32_t(blockSize), descriptorSize, recordSize);
    // A superblock whose checksum fails (or names a kind we do not know) is only read.
    if (checksums.metadata() && !checksums.superblockValid(raw))
        turnReadOnly(ReadOnlyReason::checksumFailed);
    return readDescriptorTable();
}

// --- the descriptor table ----------------------------------------------------------------

bool Ext2FileSystem::groupHasSuperblock(std::uint64_t group) const {
    if (group == 0)
        return true;
    if (superblock.s_feature_compat.get() & compatSparseSuper2)
        return group == superblock.s_backup_bgs[0].get() || group == superblock.s_backup_bgs[1].get();
    if (!(superblock.s_feature_ro_compat.get() & roCompatSparseSuper))
        return true;
    // Sparse copies: groups 1 and the powers of 3, 5 and 7.
    for (std::uint64_t base : {3u, 5u, 7u}) {
        std::uint64_t power = 1;
        while (power < group)
            power *= base;
        if (power == group)
            return true;
    }
    return false;
}

std::uint64_t Ext2FileSystem::descriptorBlock(std::uint64_t index) const {
    const std::uint64_t first = firstDataBlock();
    const bool metaGroups = (superblock.s_feature_incompat.get() & incompatMetaBg) != 0;
    if (!metaGroups || index < superblock.s_first_meta_bg.get())
        return superblockBlock() + 1 + index;
    // A meta group is the run of groups one descriptor block describes; its block lies at
    // the start of the run's first group, after that group's superblock copy.
    const std::uint64_t group = index * (std::uint64_t(blockSize) / descriptorSize);
    std::uint64_t block = first + group * blocksPerGroup + (groupHasSuperblock(group) ? 1 : 0);
    // With 1 KiB blocks and s_first_data_block 0 the superblock shares group 0's first block.
    if (group == 0 && first == 0 && blockSize == 1024)
        block += 1;
    return block;
}

std::int32_t Ext2FileSystem::readDescriptorTable() {
    const std::uint64_t bytesPerBlock = std::uint64_t(blockSize);
    const std::uint64_t groups = std::uint64_t(groupCount);
    const std::uint64_t perBlock = bytesPerBlock / descriptorSize;
    const std::uint64_t tableBlocks = (groups + perBlock - 1) / perBlock;
    const std::uint64_t first = firstDataBlock();
    // Every descriptor block must lie inside the partition and the volume; the blocks kept
    // in a row after the superblock (all of them without meta groups) must also fit group 0,
    // where ext2 keeps them. Either bounds the table's allocation by the partition's size.
    const std::uint64_t limit = std::min(partitionBytes, blocksCount * bytesPerBlock);
    for (std::uint64_t i = 0; i < tableBlocks; ++i) {
        const std::uint64_t block = descriptorBlock(i);
        if (block > limit / bytesPerBlock || (block + 1) * bytesPerBlock > limit)
            return -err::invalid;
        if (block == superblockBlock() + 1 + i && block + 1 > first + blocksPerGroup)
            return -err::invalid;
    }
    // Out of memory is a failed mount, never a throw.
    std::vector<std::uint8_t> table;
    try {
        table.resize(std::size_t(tableBlocks * bytesPerBlock));
        groupDescriptors.assign(std::size_t(groups), GroupDescriptor{});
    } catch (const std::bad_alloc&) {
        groupDescriptors.clear();
        return -err::io;
    }
    // Consecutive descriptor blocks travel in one transfer.
    for (std::uint64_t i = 0; i < tableBlocks;) {
        std::uint64_t run = 1;
        while (i + run < tableBlocks && descriptorBlock(i + run) == descriptorBlock(i) + run &&
               run * bytesPerBlock < (std::uint64_t(1) << 30))
            ++run;
        if (readBlocks(&table[std::size_t(i * bytesPerBlock)], descriptorBlock(i), std::int32_t(run * bytesPerBlock)) < 0)
            return -err::io;
        i += run;
    }
    const std::size_t kept = std::min<std::size_t>(descriptorSize, sizeof(GroupDescriptor));
    for (std::size_t g = 0; g < groupDescriptors.size(); ++g) {
        std::memcpy(&groupDescriptors[g], &table[g * descriptorSize], kept);
        // A descriptor whose checksum fails is read, but nothing is changed on its word.
        if (!checksums.descriptorValid(std::uint32_t(g), &table[g * descriptorSize]))
            turnReadOnly(ReadOnlyReason::checksumFailed);
    }
    return 0;
}

std::uint64_t Ext2FileSystem::blockBitmapOf(std::uint32_t group) const {
    const GroupDescriptor& d = groupDescriptors[group];
    return d.bg_block_bitmap.get() | (hasHighHalves() ? std::uint64_t(d.bg_block_bitmap_hi.get()) << 32 : 0);
}

namespace {

struct CountFields {
    Le16 GroupDescriptor::*low;
    Le16 GroupDescriptor::*high;
};

CountFields countFields(Ext2FileSystem::GroupCount which) {
    switch (which) {
    case Ext2FileSystem::GroupCount::freeBlocks:
        return {&GroupDescriptor::bg_free_blocks_count, &GroupDescriptor::bg_free_blocks_count_hi};
    case Ext2FileSystem::GroupCount::freeInodes:
        return {&GroupDescriptor::bg_free_inodes_count, &GroupDescriptor::bg_free_inodes_count_hi};
    case Ext2FileSystem::GroupCount::usedFolders:
        return {&GroupDescriptor::bg_used_dirs_count, &GroupDescriptor::bg_used_dirs_count_hi};
    case Ext2FileSystem::GroupCount::unusedRecords: break;
    }
    return {&GroupDescriptor::bg_itable_unused, &GroupDescriptor::bg_itable_unused_hi};
}

} // namespace

std::uint32_t Ext2FileSystem::countOf(std::uint32_t group, GroupCount which) const {
    const GroupDescriptor& d = groupDescriptors[group];
    const CountFields f = countFields(which);
    return (d.*f.low).get() | (hasHighHalves() ? std::uint32_t((d.*f.high).get()) << 16 : 0);
}

void Ext2FileSystem::setCountOf(std::uint32_t group, GroupCount which, std::uint32_t value) {
    GroupDescriptor& d = groupDescriptors[group];
    const CountFields f = countFields(which);
    if (!hasHighHalves())
        value = std::min<std::uint32_t>(value, 0xFFFF);
    (d.*f.low).set(std::uint16_t(value));
    if (hasHighHalves())
        (d.*f.high).set(std::uint16_t(value >> 16));
}

std::uint64_t Ext2FileSystem::freeBlocksTotal() const {
    const std::uint64_t high = hasIncompat(incompat64Bit) ? superblock.s_free_blocks_count_hi.get() : 0;
    return superblock.s_free_blocks_count.get() | high << 32;
}

void Ext2FileSystem::setFreeBlocksTotal(std::uint64_t value) {
    if (!hasIncompat(incompat64Bit))
        value = std::min<std::uint64_t>(value, 0xFFFFFFFFu);
    superblock.s_free_blocks_count.set(std::uint32_t(value));
    if (hasIncompat(incompat64Bit))
        superblock.s_free_blocks_count_hi.set(std::uint32_t(value >> 32));
}

std::uint64_t Ext2FileSystem::inodeBitmapOf(std::uint32_t group) const {
    const GroupDescriptor& d = groupDescriptors[group];
    return d.bg_inode_bitmap.get() | (hasHighHalves() ? std::uint64_t(d.bg_inode_bitmap_hi.get()) << 32 : 0);
}

std::uint64_t Ext2FileSystem::inodeTableOf(std::uint32_t group) const {
    const GroupDescriptor& d = groupDescriptors[group];
    return d.bg_inode_table.get() | (hasHighHalves() ? std::uint64_t(d.bg_inode_table_hi.get()) << 32 : 0);
}

// --- transfers by number --------------------------------------------------------------

bool Ext2FileSystem::rangeInVolume(std::uint64_t offset, std::uint64_t length) const {
    const std::uint64_t limit = std::min(blocksCount * std::uint64_t(blockSize), partitionBytes);
    return offset <= limit && length <= limit - offset;
}

std::int32_t Ext2FileSystem::transfer(void* buffer, std::uint64_t offset, std::int32_t length, bool toDisk) {
    if (toDisk && !changeStarted) {
        if (std::int32_t r = beginChange(); r < 0)
            return r;
    }
    if (std::int64_t at = device->seek(std::int64_t(offset), 0); at < 0) {
        writeFailed = writeFailed || toDisk;
        if (superblock.s_errors.get() == errorsRemountReadOnly)
            turnReadOnly(ReadOnlyReason::transferFailed);
        return std::int32_t(at);
    }
    std::int32_t result = toDisk ? device->write(buffer, length) : device->read(buffer, length);
    if (result < 0 && toDisk)
        writeFailed = true;
    if (result > 0 && !toDisk && replay)
        if (std::int32_t r = showReplay(static_cast<std::uint8_t*>(buffer), offset, result); r < 0)
            result = r;
    if (result < 0 && superblock.s_errors.get() == errorsRemountReadOnly)
        turnReadOnly(ReadOnlyReason::transferFailed);
    return result;
}

std::int32_t Ext2FileSystem::readBlocks(void* buffer, std::uint64_t block, std::int32_t length) {
    if (length < 0)
        return -err::invalid;
    if (block > blocksCount) // also keeps the shift below from overflowing
        return -err::io;
    const std::uint64_t offset = std::uint64_t(block) << blockShift;
    if (!rangeInVolume(offset, std::uint64_t(length)))
        return -err::io;
    const std::int32_t result = transfer(buffer, offset, length, false);
    if (result >= 0)
        cache.overlay(block, std::uint64_t(length), static_cast<std::uint8_t*>(buffer));
    return result;
}

std::int32_t Ext2FileSystem::writeBlocks(const void* buffer, std::uint64_t block, std::int32_t length) {
    return writeBlocks(buffer, block, length, true);
}

std::int32_t Ext2FileSystem::writeBlocks(const void* buffer, std::uint64_t block, std::int32_t length,
                                         bool updateCache) {
    if (!writable)
        return -err::readOnly;
    if (length < 0)
        return -err::invalid;
    if (block > blocksCount)
        return -err::io;
    const std::uint64_t offset = std::uint64_t(block) << blockShift;
    if (!rangeInVolume(offset, std::uint64_t(length)))
        return -err::io;
    const std::int32_t result = transfer(const_cast<void*>(buffer), offset, length, true);
    if (result >= 0 && updateCache)
        cache.update(block, std::uint64_t(length), static_cast<const std::uint8_t*>(buffer));
    return result;
}

// --- the per-call block cache ----------------------------------------------------------

std::int32_t Ext2FileSystem::cachedBlock(std::uint64_t block, std::shared_ptr<CachedBlock>& out) {
    if (block >= blocksCount)
        return -err::io;
    if ((out = cache.find(block)))
        return 0;
    if (cache.overLimit()) {
        cache.dropClean();
        // What is left is all changes: write them back rather than grow without bound.
        if (cache.overLimit())
            if (std::int32_t r = flush(); r < 0)
                return r;
    }
    auto fresh = std::make_shared<CachedBlock>();
    fresh->bytes.resize(std::size_t(blockSize));
    if (std::int32_t r = readBlocks(fresh->bytes.data(), block, blockSize); r < 0)
        return r;
    cache.put(block, fresh);
    out = std::move(fresh);
    return 0;
}

std::int32_t Ext2FileSystem::cacheRun(std::uint64_t first, std::uint64_t count) {
    if (first >= blocksCount)
        return -err::io;
    count = std::min({count, blocksCount - first, maxRunBlocks()});
    std::uint64_t run = 0;
    while (run < count && !cache.find(first + run))
        ++run;
    if (run == 0)
        return 0;
    if (cache.overLimit())
        cache.dropClean();
    std::vector<std::uint8_t> bytes(std::size_t(run << blockShift));
    if (std::int32_t r = readBlocks(bytes.data(), first, std::int32_t(bytes.size())); r < 0)
        return r;
    for (std::uint64_t i = 0; i < run; ++i) {
        auto fresh = std::make_shared<CachedBlock>();
        const std::uint8_t* start = bytes.data() + (i << blockShift);
        fresh->bytes.assign(start, start + blockSize);
        cache.put(first + i, std::move(fresh));
    }
    return 0;
}

void Ext2FileSystem::changedBlock(std::uint64_t block, const std::shared_ptr<CachedBlock>& cached, WriteOrder order) {
    cache.markDirty(block, cached, order);
}

std::int32_t Ext2FileSystem::writeCachedBlock(std::uint64_t block, const void* bytes, WriteOrder order) {
    if (!writable)
        return -err::readOnly;
    if (block >= blocksCount)
        return -err::io;
    std::shared_ptr<CachedBlock> cached = cache.find(block);
    if (!cached) {
        cached = std::make_shared<CachedBlock>();
        cached->bytes.resize(std::size_t(blockSize));
    }
    std::memcpy(cached->bytes.data(), bytes, std::size_t(blockSize));
    cache.markDirty(block, cached, order);
    return 0;
}

std::int32_t Ext2FileSystem::writeRun(std::uint64_t first, const std::vector<const std::uint8_t*>& blocks) {
    // The cache's copies are what is written, or (a bitmap's first pass) must stay as they are.
    if (blocks.size() == 1)
        return writeBlocks(blocks[0], first, blockSize, false);
    std::vector<std::uint8_t> run(blocks.size() * std::size_t(blockSize));
    for (std::size_t i = 0; i < blocks.size(); ++i)
        std::memcpy(&run[i * std::size_t(blockSize)], blocks[i], std::size_t(blockSize));
    return writeBlocks(run.data(), first, std::int32_t(run.size()), false);
}

std::int32_t Ext2FileSystem::flush(bool withSuperblock) {
    if (!hasUnwrittenChanges())
        return 0;
    if (!writable)
        return -err::readOnly;
    sealChanges();
    // One write-back in four passes, each a list of blocks with the image to write:
    //   1. bitmaps that gained bits, with the bits this change cleared still set: what the
    //      records below start to use is taken before anything names it;
    //   2. fresh blocks (nothing on the disk names them yet), by number;
    //   3. records, in the order the operation first changed them;
    //   4. bitmaps that lost bits (and any other bitmap), now as they are: the records that
    //      stopped using those blocks and inodes are on the disk.
    // Neighbours of one pass go in one transfer, up to the largest run. At the first failure
    // the write-back stops: what reached the disk is a prefix of that order, which leaves at
    // worst blocks and inodes taken that nothing uses.
    struct Item {
        std::uint64_t block;
        const std::uint8_t* bytes;
        CachedBlock* cached; ///< marked clean once its image of this pass is its final one
    };
    const auto dirty = cache.dirtyInOrder();
    std::vector<Item> passes[4];
    std::vector<std::vector<std::uint8_t>> claimImages;
    claimImages.reserve(claiming.size());
    for (const auto& [block, cached] : dirty) {
        if (cached->order != WriteOrder::bitmap) {
            passes[cached->order == WriteOrder::fresh ? 1 : 2].push_back({block, cached->bytes.data(), cached.get()});
            continue;
        }
        const auto freed = cleared.find(block);
        if (claiming.count(block) != 0) {
            const std::uint8_t* bytes = cached->bytes.data();
            if (freed != cleared.end()) {
                std::vector<std::uint8_t>& image = claimImages.emplace_back(cached->bytes);
                for (std::size_t i = 0; i < image.size() && i < freed->second.size(); ++i)
                    image[i] = std::uint8_t(image[i] | freed->second[i]);
                bytes = image.data();
            }
            passes[0].push_back({block, bytes, freed == cleared.end() ? cached.get() : nullptr});
            if (freed == cleared.end())
                continue;
        }
        passes[3].push_back({block, cached->bytes.data(), cached.get()});
    }
    for (const std::vector<Item>& pass : passes) {
        for (std::size_t i = 0; i < pass.size();) {
            std::vector<const std::uint8_t*> run{pass[i].bytes};
            std::size_t j = i + 1;
            while (j < pass.size() && pass[j].block == pass[i].block + run.size() && run.size() < maxRunBlocks())
                run.push_back(pass[j++].bytes);
            if (std::int32_t r = writeRun(pass[i].block, run); r < 0)
                return r;
            for (std::size_t k = i; k < j; ++k)
                if (pass[k].cached)
                    cache.markClean(*pass[k].cached);
            i = j;
        }
    }
    if (descriptorsChanged) {
        if (std::int32_t r = storeDescriptors(); r < 0)
            return r;
        descriptorsChanged = false;
    }
    if (superblockChanged && withSuperblock) {
        if (std::int32_t r = storeSuperblock(); r < 0)
            return r;
        superblockChanged = false;
    }
    freedInCall.clear(); // the frees are on the disk: their blocks may be taken again
    claiming.clear();
    cleared.clear();
    superblockOwed = superblockChanged;
    superblockBefore = superblock;
    descriptorsBefore = groupDescriptors;
    return 0;
}

void Ext2FileSystem::discardChanges() {
    cache.dropDirty();
    // The state bits stay as they are: beginChange and noteDamage wrote them to both images.
    superblock = superblockBefore;
    if (descriptorsBefore.size() == groupDescriptors.size())
        groupDescriptors = descriptorsBefore;
    superblockChanged = superblockOwed;
    descriptorsChanged = false;
    freedInCall.clear();
    claiming.clear();
    cleared.clear();
    seals.clear();
    recordsToSeal.clear();
    freeRunError = 0;
    doomed = false;
}

std::int32_t Ext2FileSystem::doomChange() {
    doomed = true;
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return -err::noMemory;
    } catch (...) {
        return -err::io;
    }
}

std::int32_t Ext2FileSystem::finishOperation(std::int32_t result) {
    if (operationDepth > 0)
        return result;
    if (doomed && result >= 0)
        result = -err::noMemory;
    if (result < 0) {
        discardChanges();
        return result;
    }
    if (std::int32_t flushed = flush(!superblockWithFinish); flushed < 0) {
        discardChanges();
        return flushed;
    }
    return result;
}

// --- the public operations: each is one operation, written back as it ends -------------

std::int32_t Ext2FileSystem::mkdir(const char* path) {
    return operation([&] { return makeDirectory(path); });
}
std::int32_t Ext2FileSystem::rmdir(const char* path) {
    return operation([&] { return removeDirectory(path); });
}
std::int32_t Ext2FileSystem::unlink(const char* path) {
    return operation([&] { return removeName(path); });
}
std::int32_t Ext2FileSystem::rename(const char* oldPath, const char* newPath) {
    return operation([&] { return renameEntry(oldPath, newPath); });
}
std::int32_t Ext2FileSystem::link(const char* existingPath, const char* newPath) {
    return operation([&] { return linkEntry(existingPath, newPath); });
}
std::int32_t Ext2FileSystem::symlink(const char* target, const char* path) {
    return operation([&] { return makeSymlink(target, path); });
}
std::int32_t Ext2FileSystem::replaceEntry(const char* replacement, const char* target, const char* aside) {
    // The three steps run inside one operation: they reach the disk together, in one
    // write-back, or (any of them failing) not at all.
    return operation([&] {
        if (std::int32_t r = renameEntry(target, aside); r != 0)
            return r < 0 ? r : -err::io;
        if (std::int32_t r = renameEntry(replacement, target); r != 0)
            return r < 0 ? r : -err::io;
        return removeName(aside);
    });
}

std::uint32_t Ext2FileSystem::inodeTableBlocks() const {
    const std::uint64_t bytes = std::uint64_t(inodesPerGroup) * inodeSize();
    return std::uint32_t((bytes + std::uint64_t(blockSize) - 1) >> blockShift);
}

bool Ext2FileSystem::groupUsable(std::uint32_t group) const {
    if (group >= groupDescriptors.size())
        return false;
    const std::uint64_t blockBitmap = blockBitmapOf(group);
    const std::uint64_t inodeBitmap = inodeBitmapOf(group);
    const std::uint64_t inodeTable = inodeTableOf(group);
    const std::uint64_t first = firstDataBlock();
    auto inside = [&](std::uint64_t b, std::uint64_t count) {
        return b >= first && b < blocksCount && count <= blocksCount - b;
    };
    return inside(blockBitmap, 1) && inside(inodeBitmap, 1) && inside(inodeTable, inodeTableBlocks());
}

std::uint64_t Ext2FileSystem::inodeOffset(std::uint32_t number) const {
    const std::uint32_t group = groupOfInode(number);
    const std::uint32_t index = (number - 1) % inodesPerGroup;
    return (inodeTableOf(group) << blockShift) +
           std::uint64_t(index) * inodeSize();
}


std::uint64_t Ext2FileSystem::recordOffset(std::uint32_t number) const {
    if (!mounted || number == 0 || number > inodesCount || !groupUsable(groupOfInode(number)))
        return 0;
    return inodeOffset(number);
}

void Ext2FileSystem::loadInode(const std::uint8_t* raw, InodeImage& image) const {
    image.rec = loadRecord<InodeRecord>(raw);
    image.extra.assign(raw + sizeof(InodeRecord), raw + inodeSize());
}

std::unique_ptr<InodeImage> Ext2FileSystem::readInode(std::uint32_t number) {
    const std::uint64_t offset = recordOffset(number);
    if (offset == 0)
        return nullptr;
    // The record through its inode-table block, read once per call.
    std::shared_ptr<CachedBlock> table;
    if (cachedBlock(offset >> blockShift, table) < 0)
        return nullptr;
    auto image = std::make_unique<InodeImage>();
    loadInode(table->bytes.data() + (offset & std::uint64_t(blockSize - 1)), *image);
    return image;
}

std::int32_t Ext2FileSystem::writeInode(std::uint32_t number, std::unique_ptr<InodeImage> record) {
    if (!writable)
        return -err::readOnly;
    if (!record || !mounted || number == 0 || number > inodesCount || !groupUsable(groupOfInode(number)))
        return -err::io;
    const std::uint64_t offset = inodeOffset(number);
    std::shared_ptr<CachedBlock> table;
    if (std::int32_t r = cachedBlock(offset >> blockShift, table); r < 0)
        return r;
    std::uint8_t* raw = table->bytes.data() + (offset & std::uint64_t(blockSize - 1));
    // The record in use that this one replaces must be the one its checksum speaks for.
    if (checksums.metadata() && !recordsToSeal.count(number) && loadLe16(raw + offsetof(InodeRecord, i_links_count)) != 0 &&
        !checksums.inodeValid(number, raw))
        return refuseDamaged();
    // A record made from scratch may carry fewer tail bytes than the volume's records:
    // the missing ones are written as zeros.
    const std::uint32_t recordSize = inodeSize();
    std::memset(raw, 0, recordSize);
    storeRecord(raw, record->rec);
    std::copy_n(record->extra.begin(), std::min<std::size_t>(record->extra.size(), recordSize - sizeof(InodeRecord)),
                raw + sizeof(InodeRecord));
    changedBlock(offset >> blockShift, table, WriteOrder::record);
    if (checksums.metadata())
        recordsToSeal.insert(number);
    return 0;
}

std::int32_t Ext2FileSystem::writeSuperblock() {
    if (!writable)
        return -err::readOnly;
    superblockChanged = true;
    return 0;
}

std::int32_t Ext2FileSystem::writeDescriptors() {
    if (!writable || descriptorSize > sizeof(GroupDescriptor))
        return -err::readOnly;
    descriptorsChanged = true;
    return 0;
}

std::int32_t Ext2FileSystem::storeSuperblock(const Superblock& image) {
    std::uint8_t raw[sizeof(Superblock)];
    storeRecord(raw, image);
    checksums.sealSuperblock(raw);
    std::int32_t result = transfer(raw, superblockOffset, std::int32_t(sizeof raw), true);
    return result < 0 ? result : 0;
}

std::int32_t Ext2FileSystem::storeDescriptors() {
    // One run of entries after the superblock, 32 bytes each or (64-bit) 64 with their
    // high halves; a volume with any other layout is read-only.
    const std::size_t entry = std::min<std::size_t>(descriptorSize, sizeof(GroupDescriptor));
    std::vector<std::uint8_t> table(groupDescriptors.size() * entry);
    for (std::size_t g = 0; g < groupDescriptors.size(); ++g) {
        std::uint8_t whole[sizeof(GroupDescriptor)];
        storeRecord(whole, groupDescriptors[g]);
        std::memcpy(&table[g * entry], whole, entry);
        checksums.sealDescriptor(std::uint32_t(g), &table[g * entry]);
    }
    std::int32_t result = writeBlocks(table.data(), superblockBlock() + 1, std::int32_t(table.size()));
    return result < 0 ? result : 0;
}

// --- helpers shared by the engine --------------------------------------------------------

std::uint64_t Ext2FileSystem::maxDataBytes() const {
    return std::min(blocksCount * std::uint64_t(blockSize), partitionBytes);
}

bool Ext2FileSystem::isFastSymlink(const InodeImage& inode) const {
    // An inline link's target may go on in the inode's system.data attribute.
    if (inode.type() != modeSymlink || (inode.rec.i_flags.get() & inlineDataFlag))
        return false;
    // As ext2 decides: only the sectors of an extended-attribute block may be counted.
    const std::uint32_t sectors = inode.rec.i_blocks.get();
    const std::uint32_t attributeSectors = inode.rec.i_file_acl.get() != 0 ? std::uint32_t(blockSize) / 512 : 0;
    return sectors == 0 || sectors == attributeSectors;
}

bool Ext2FileSystem::holdsBlockNumbers(const InodeImage& inode) const {
    if (inode.rec.i_flags.get() & inlineDataFlag)
        return false;
    switch (inode.type()) {
    case modeRegular:
    case modeDirectory: return true;
    case modeSymlink: return !isFastSymlink(inode);
    default: return false; // device numbers, nothing, or an unknown kind: never walk it
    }
}

std::uint64_t Ext2FileSystem::fileSize(const InodeImage& inode) const {
    std::uint64_t size = inode.rec.i_size.get();
    // The high word: a regular file's on large-file volumes, a folder's on volumes with
    // large directories (elsewhere the field means something else or nothing).
    const bool highWord = inode.type() == modeRegular ? (superblock.s_feature_ro_compat.get() & roCompatLargeFile) != 0
                          : inode.type() == modeDirectory ? hasIncompat(incompatLargeDir)
                                                          : false;
    if (highWord)
        size |= std::uint64_t(inode.rec.i_dir_acl.get()) << 32;
    return size;
}

std::int32_t Ext2FileSystem::roomForFile(std::uint64_t bytes) const {
    if (!writable)
        return -err::readOnly;
    const std::uint64_t n = std::uint64_t(blockSize) / 4; // entries of an indirect block
    const std::uint64_t data = (bytes >> blockShift) + ((bytes & (std::uint64_t(blockSize) - 1)) != 0 ? 1 : 0);
    // The twelve direct entries, then the single-, double- and triple-indirect trees; a tree
    // of height h holding d data blocks needs ceil(d / n^j) map blocks at each level j <= h.
    std::uint64_t rest = data > directBlocks ? data - directBlocks : 0;
    std::uint64_t mapBlocks = 0;
    std::uint64_t span = n;
    for (int height = 1; height <= 3 && rest > 0; ++height, span *= n) {
        const std::uint64_t inTree = std::min(rest, span);
        std::uint64_t covered = 1;
        for (int level = 1; level <= height; ++level) {
            covered *= n;
            mapBlocks += (inTree + covered - 1) / covered;
        }
        rest -= inTree;
    }
    if (rest > 0)
        return -err::tooBig;
    const std::uint64_t total = data + mapBlocks;
    if (total * (std::uint64_t(blockSize) / 512) > 0xFFFFFFFFu)
        return -err::tooBig;
    if (total > freeBlocksTotal())
        return -err::noSpace;
    return 0;
}

std::uint64_t Ext2FileSystem::allocatedSectors(const InodeImage& inode) const {
    std::uint64_t count = inode.rec.i_blocks.get();
    if (!(superblock.s_feature_ro_compat.get() & roCompatHugeFile))
        return count;
    count |= std::uint64_t(inode.rec.l_i_blocks_high.get()) << 32;
    if (inode.rec.i_flags.get() & hugeFileFlag)
        count <<= (blockShift - 9);
    return count;
}

void Ext2FileSystem::statOf(const InodeImage& inode, std::uint32_t number, StatInfo& info) const {
    info.deviceId = 0;
    info.inodeNumber = number;
    info.mode = inode.rec.i_mode.get();
    info.linkCount = inode.rec.i_links_count.get();
    info.uid = inode.rec.i_uid.get();
    info.gid = inode.rec.i_gid.get();
    info.specialDeviceId = 0;
    info.size = fileSize(inode);
    info.blockSize = 512;
    info.blockCount = std::uint32_t(std::min<std::uint64_t>(allocatedSectors(inode), 0xFFFFFFFFu));
    info.accessTime = inodeTime(inode, InodeClock::access);
    info.modifyTime = inodeTime(inode, InodeClock::modify);
    info.changeTime = inodeTime(inode, InodeClock::change);
    info.creationTime = inodeTime(inode, InodeClock::creation);
}

std::uint32_t Ext2FileSystem::blocksInGroup(std::uint32_t group) const {
    if (groupCount <= 0 || group >= std::uint32_t(groupCount))
        return 0;
    if (group + 1 < std::uint32_t(groupCount))
        return blocksPerGroup;
    const std::uint64_t rest = blocksCount - firstDataBlock() - std::uint64_t(group) * blocksPerGroup;
    return std::uint32_t(std::min<std::uint64_t>(rest, blocksPerGroup));
}

} // namespace ext2bridge
