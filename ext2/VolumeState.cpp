// The volume's state flags and what a mount trusts. A volume mounts read-only when e2fsck
// ought to see it first: its state is not clean or has the error bit, its journal still
// holds transactions (a later replay would undo what we write), or its descriptors put a
// bitmap or inode table where no writer may touch it. Nothing here can run e2fsck for the
// user, so we only look; a journal that needs recovery is shown as its replay would leave
// the volume, in memory only (Journal.h scans it).
//
// A change brackets itself with the clean bit: the first write of a change clears it on
// disk and finishChanges (the caller's end of a request) sets it back, unless a write
// failed on the way; so a change cut short leaves a volume that e2fsck checks. Damage met
// during a change sets the error bit at once; with s_errors asking for read-only (or a
// panic) the volume stops writing for the rest of its life. Both marks go to the disk
// with the superblock image of the last write-back, never with the counts of a
// transaction still in progress, and into that image too, so that a discard keeps them.
#include "ext2/BlockMap.h"
#include "ext2/Ext2FileSystem.h"
#include "ext2/InodeStream.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

namespace ext2bridge {

namespace {

constexpr std::uint16_t stateClean = 0x0001;
constexpr std::uint16_t stateErrors = 0x0002;
constexpr std::uint16_t errorsPanic = 3;
constexpr std::uint32_t compatHasJournal = 0x0004;

constexpr const char* noticeReplayed = "volume needs journal recovery; shown as replayed";
constexpr const char* noticeFastCommit = " (its fast-commit area is not replayed)";
constexpr const char* noticeUnreadable = "volume needs journal recovery, but its journal cannot be read; shown as on disk";
constexpr const char* noticeElsewhere = "volume needs journal recovery from a journal on another device; shown as on disk";

/// Names of the feature bits as mke2fs -O spells them; empty where a bit has none.
constexpr const char* readOnlyCompatNames[] = {
    "sparse_super", "large_file", "", "huge_file", "uninit_bg", "dir_nlink", "extra_isize", "snapshot_bitmap",
    "quota", "bigalloc", "metadata_csum", "replica", "read-only", "project", "shared_blocks", "verity",
    "orphan_present"};
constexpr const char* incompatNames[] = {
    "compression", "filetype", "needs_recovery", "journal_dev", "meta_bg", "", "extent", "64bit", "mmp", "flex_bg",
    "ea_inode", "", "dirdata", "metadata_csum_seed", "large_dir", "inline_data", "encrypt", "casefold"};

} // namespace

std::string featureNames(std::uint32_t incompatible, std::uint32_t readOnlyCompatible) {
    std::string names;
    auto add = [&](std::uint32_t bits, const char* const* known, std::size_t count, const char* kind) {
        for (std::uint32_t bit = 0; bit < 32; ++bit) {
            if (!((bits >> bit) & 1))
                continue;
            if (!names.empty())
                names += ", ";
            if (bit < count && *known[bit]) {
                names += known[bit];
            } else {
                char number[48];
                std::snprintf(number, sizeof number, "%s 0x%x", kind, unsigned(std::uint32_t(1) << bit));
                names += number;
            }
        }
    };
    add(incompatible, incompatNames, std::size(incompatNames), "incompatible feature");
    add(readOnlyCompatible, readOnlyCompatNames, std::size(readOnlyCompatNames), "read-only compatible feature");
    return names;
}

void Ext2FileSystem::turnReadOnly(ReadOnlyReason why, std::string feature) {
    if (writable || whyReadOnly == ReadOnlyReason::none) {
        whyReadOnly = why;
        readOnlyFeatureName = std::move(feature);
    }
    writable = false;
}

ReadOnlyReason Ext2FileSystem::readOnlyReason() const {
    if (writable)
        return ReadOnlyReason::none;
    return whyReadOnly == ReadOnlyReason::none ? ReadOnlyReason::other : whyReadOnly;
}

std::int32_t Ext2FileSystem::journalSource(std::uint32_t number, JournalSource& source) {
    InodeStream journal(*this, number, false);
    if (!journal.valid())
        return -err::io;
    BlockMap* map = journal.blockMap();
    const std::uint64_t length = journal.size >> blockShift;
    if (!map || length == 0 || length > blocksCount)
        return -err::invalid;
    source = JournalSource{};
    source.blockSize = std::uint32_t(blockSize);
    source.volumeBlocks = blocksCount;
    source.readBlock = [this](std::uint64_t block, std::uint8_t* out) { return readBlocks(out, block, blockSize); };
    try {
        for (std::uint64_t k = 0; k < length;) {
            BlockRun run;
            if (std::int32_t r = map->lookup(k, length - k, run); r < 0)
                return r;
            if (run.block == 0 || run.count == 0)
                return -err::invalid; // a hole: no journal has one
            if (!source.extents.empty() && source.extents.back().at + source.extents.back().count == run.block)
                source.extents.back().count += run.count;
            else
                source.extents.push_back({k, run.block, run.count});
            k += run.count;
        }
    } catch (const std::bad_alloc&) {
        return -err::io;
    }
    return 0;
}

std::int32_t Ext2FileSystem::readJournal(std::uint32_t number, JournalReplay& found) {
    JournalSource source;
    if (std::int32_t r = journalSource(number, source); r < 0)
        return r;
    return scanJournal(source, found);
}

std::int32_t Ext2FileSystem::inspectJournal() {
    journalPending = false;
    replay.reset();
    notice.clear();
    const bool recover = hasIncompat(incompatRecover);
    if (!(superblock.s_feature_compat.get() & compatHasJournal)) {
        journalPending = recover;
        if (recover)
            notice = noticeUnreadable;
        return 0;
    }
    const std::uint32_t number = superblock.s_journal_inum.get();
    if (number == 0) {
        // What a journal on another device holds cannot be seen from here.
        journalPending = true;
        if (recover)
            notice = noticeElsewhere;
        return 0;
    }
    JournalReplay found;
    // The journal's block map is checked against the volume's own structures.
    (void)zones.build(*this);
    if (readJournal(number, found) < 0) {
        journalPending = true;
        if (recover)
            notice = noticeUnreadable;
        return 0;
    }
    if (found.empty && !recover)
        return 0;
    journalPending = true;
    notice = noticeReplayed;
    if (found.fastCommitPending)
        notice += noticeFastCommit;
    if (found.blocks.empty())
        return 0;
    try {
        replay = std::make_unique<JournalReplay>(std::move(found));
    } catch (const std::bad_alloc&) {
        notice = noticeUnreadable;
        return 0;
    }
    replayShift = blockShift;
    cache.clear();
    soundBitmaps.clear();
    if (std::int32_t r = loadGeometry(); r < 0)
        return r;
    // The replay's numbers count blocks of the size the scan read.
    return blockShift == replayShift ? 0 : -err::invalid;
}

std::int32_t Ext2FileSystem::showReplay(std::uint8_t* buffer, std::uint64_t offset, std::int32_t length) {
    const std::uint64_t size = std::uint64_t(1) << replayShift;
    const std::uint64_t first = offset >> replayShift;
    const std::uint64_t last = (offset + std::uint64_t(length) - 1) >> replayShift;
    std::vector<std::uint8_t> copy;
    auto show = [&](std::uint64_t block, const JournalCopy& c) -> std::int32_t {
        if (copy.empty())
            copy.resize(std::size_t(size));
        if (device->seek(std::int64_t(c.at << replayShift), 0) < 0 ||
            device->read(copy.data(), std::int32_t(size)) != std::int32_t(size))
            return -err::io;
        if (c.escaped)
            storeBe32(copy.data(), journalMagic);
        const std::uint64_t from = std::max(offset, block << replayShift);
        const std::uint64_t to = std::min(offset + std::uint64_t(length), (block + 1) << replayShift);
        std::memcpy(buffer + (from - offset), copy.data() + (from - (block << replayShift)), std::size_t(to - from));
        return 0;
    };
    if (last - first + 1 > replay->blocks.size()) {
        for (const auto& [block, c] : replay->blocks)
            if (block >= first && block <= last)
                if (std::int32_t r = show(block, c); r < 0)
                    return r;
        return 0;
    }
    for (std::uint64_t block = first; block <= last; ++block)
        if (auto found = replay->blocks.find(block); found != replay->blocks.end())
            if (std::int32_t r = show(block, found->second); r < 0)
                return r;
    return 0;
}

void Ext2FileSystem::checkMountState() {
    stateAtMount = superblock.s_state.get();
    if ((stateAtMount & stateErrors) != 0)
        turnReadOnly(ReadOnlyReason::markedWithErrors);
    if ((stateAtMount & stateClean) == 0)
        turnReadOnly(ReadOnlyReason::notClean);
    if (!zones.build(*this) || !zones.layoutSound())
        turnReadOnly(ReadOnlyReason::unsoundLayout);
    // Inodes below s_first_ino are the volume's own (root, journal, resize inode ...); a
    // revision-1 volume that names fewer than ext2's eleven, or more than it has, would
    // let one of them be handed out as a file.
    if (superblock.s_rev_level.get() >= 1 &&
        (superblock.s_first_ino.get() < 11 || superblock.s_first_ino.get() > inodesCount))
        turnReadOnly(ReadOnlyReason::damageFound);
    if (writable && !readBadBlocks())
        turnReadOnly(ReadOnlyReason::damageFound);
    // Journaled writes need an empty journal: a later replay would undo what we write.
    if (journalPending)
        turnReadOnly(ReadOnlyReason::journalNeedsRecovery);
}

bool Ext2FileSystem::readBadBlocks() {
    badBlocks.clear();
    std::unique_ptr<InodeImage> record = readInode(badBlocksInode);
    if (!record)
        return false;
    if (record->rec.i_blocks.get() == 0)
        return true; // no bad blocks (the usual case: nothing more is read)
    if (!inodeFeaturesKnown(*record) || (record->rec.i_flags.get() & extentsFlag))
        return false;
    // Its mode is 0, yet its i_block is an indirect map like a regular file's.
    record->rec.i_mode.set(std::uint16_t(modeRegular));
    std::unique_ptr<BlockMap> map = makeBlockMap(*this, *record, badBlocksInode, false);
    if (!map)
        return true;
    constexpr std::size_t mostBadBlocks = std::size_t(1) << 20;
    bool fits = true;
    const std::int32_t walked = map->visit([&](std::uint64_t first, std::uint64_t count, bool mapBlock) {
        if (mapBlock)
            return;
        for (std::uint64_t b = first; b < first + count && fits; ++b) {
            fits = badBlocks.size() < mostBadBlocks;
            if (fits)
                badBlocks.push_back(b);
        }
    });
    if (walked < 0 || !fits)
        return false;
    std::sort(badBlocks.begin(), badBlocks.end());
    // A bad block among the volume's own structures (a superblock copy, a descriptor, a
    // bitmap or an inode-table block) is what e2fsck has to move first: new inodes would
    // be made in it, bitmaps written to it.
    for (std::uint64_t b : badBlocks)
        if (isSystemBlock(b))
            return false;
    return true;
}

bool Ext2FileSystem::isBadBlock(std::uint64_t block) const {
    return !badBlocks.empty() && std::binary_search(badBlocks.begin(), badBlocks.end(), block);
}

std::int32_t Ext2FileSystem::beginChange() {
    // Straight to the disk, ahead of everything the change writes (the block cache writes
    // the superblock image last).
    changeStarted = true;
    superblock.s_state.set(std::uint16_t(superblock.s_state.get() & ~stateClean));
    superblockBefore.s_state.set(superblock.s_state.get());
    return storeSuperblock(superblockBefore);
}

std::int32_t Ext2FileSystem::finishChanges() {
    if (operationDepth > 0)
        return 0; // an operation (or a held transaction) still runs: its end comes later
    const bool restoreState = changeStarted && !writeFailed && writable && mounted;
    if (hasUnwrittenChanges() && writable) {
        // The superblock waits when its state goes back below: then one write carries both.
        if (std::int32_t r = flush(!restoreState); r < 0) {
            discardChanges();
            return r;
        }
    }
    if (!restoreState || writeFailed || !writable)
        return 0;
    const std::uint16_t during = superblock.s_state.get();
    std::uint16_t state = stateAtMount;
    if (damaged)
        state = std::uint16_t(state | stateErrors);
    superblock.s_state.set(state);
    if (std::int32_t r = storeSuperblock(); r < 0) {
        superblock.s_state.set(during); // still in change: a later write-back keeps saying so
        return r;
    }
    superblockChanged = false;
    superblockOwed = false;
    superblockBefore = superblock;
    changeStarted = false; // the next write opens a new change
    return 0;
}

void Ext2FileSystem::noteDamage() {
    if (!damaged) {
        damaged = true;
        if (writable) {
            // At once: a change cut short after this still leaves the mark.
            superblock.s_state.set(std::uint16_t(superblock.s_state.get() | stateErrors));
            superblockBefore.s_state.set(std::uint16_t(superblockBefore.s_state.get() | stateErrors));
            (void)storeSuperblock(superblockBefore);
        }
    }
    const std::uint16_t policy = superblock.s_errors.get();
    if (policy == errorsRemountReadOnly || policy == errorsPanic)
        turnReadOnly(ReadOnlyReason::damageFound);
}

namespace {

/// Whether bits `from` .. `to` - 1 of the bitmap block (`bytes` long) are all set.
bool allSet(const std::uint8_t* bitmap, std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t bit = from; bit < to; ++bit) {
        if (bit % 8 == 0 && to - bit >= 8) {
            if (bitmap[bit / 8] != 0xFF)
                return false;
            bit += 7;
            continue;
        }
        if (!((bitmap[bit / 8] >> (bit % 8)) & 1))
            return false;
    }
    return true;
}

/// Clear bits among the first `bits` of the bitmap.
std::uint32_t clearBits(const std::uint8_t* bitmap, std::uint32_t bits) {
    std::uint32_t set = 0;
    for (std::uint32_t i = 0; i < bits / 8; ++i)
        set += std::uint32_t(std::popcount(bitmap[i]));
    for (std::uint32_t bit = bits / 8 * 8; bit < bits; ++bit)
        set += (bitmap[bit / 8] >> (bit % 8)) & 1;
    return bits - set;
}

} // namespace

bool Ext2FileSystem::bitmapSound(std::vector<bool>& known, std::uint32_t group, const std::uint8_t* bitmap,
                                 std::uint32_t bits, std::uint32_t freeCount, bool ownStructures) {
    // Nothing here ever changes a bit without its descriptor's count, nor clears a system
    // block's bit, so a bitmap found sound stays so for the rest of the volume object's
    // life: each is checked once.
    if (group < known.size() && known[group])
        return true;
    const std::uint32_t blockBits = std::uint32_t(blockSize) * 8;
    bits = std::min(bits, blockBits);
    // The bits past the group's end are set (mke2fs pads them so, e2fsck checks it), and
    // the clear bits are as many as the descriptor counts free: a block that is anything
    // else (another file's data, by luck of its bytes marking the group's structures) is
    // no bitmap of this group.
    bool sound = allSet(bitmap, bits, blockBits) && clearBits(bitmap, bits) == freeCount;
    if (sound && ownStructures) {
        const std::uint64_t start = zones.groupStart(group);
        zones.forEachInGroup(group, [&](std::uint64_t first, std::uint64_t count) {
            if (sound && first >= start)
                sound = allSet(bitmap, std::uint32_t(first - start), std::uint32_t(first - start + count));
        });
    }
    if (sound && group < std::uint32_t(std::max(groupCount, 0))) {
        if (known.size() != std::size_t(groupCount))
            known.assign(std::size_t(groupCount), false);
        known[group] = true;
    }
    return sound;
}

bool Ext2FileSystem::blockBitmapSound(std::uint32_t group, const std::uint8_t* bitmap) {
    if (group >= groupDescriptors.size())
        return false;
    return bitmapSound(soundBitmaps, group, bitmap, blocksInGroup(group),
                       countOf(group, GroupCount::freeBlocks), true);
}

bool Ext2FileSystem::inodeBitmapSound(std::uint32_t group, const std::uint8_t* bitmap) {
    if (group >= groupDescriptors.size())
        return false;
    const std::uint64_t first = std::uint64_t(group) * inodesPerGroup;
    const std::uint32_t bits =
        first >= inodesCount ? 0 : std::uint32_t(std::min<std::uint64_t>(inodesPerGroup, inodesCount - first));
    return bitmapSound(soundInodeBitmaps, group, bitmap, bits, countOf(group, GroupCount::freeInodes),
                       false);
}

bool Ext2FileSystem::inodeFree(std::uint32_t number) {
    std::unique_ptr<InodeImage> record = readInode(number);
    if (!record)
        return false;
    return record->rec.i_links_count.get() == 0 || record->rec.i_dtime.get() != 0;
}

bool Ext2FileSystem::inodeFeaturesKnown(const InodeImage& inode) const {
    const std::uint32_t flags = inode.rec.i_flags.get();
    const std::uint32_t incompat = superblock.s_feature_incompat.get();
    if ((flags & extentsFlag) && !(incompat & incompatExtents))
        return false;
    if ((flags & inlineDataFlag) && !(incompat & incompatInlineData))
        return false;
    return true;
}


// --- metadata checksums ----------------------------------------------------------------------
//
// Every checksum is computed in one place, at write-back (sealChanges, flush's first step;
// the superblock and descriptor table as they are stored): the code that changes a block
// only says what it changed (sealAs, writeInode). Before a change the old checksum of
// what is changed is checked where it is read for the change (bitmaps in Allocation.cpp,
// inode records in writeInode, folder blocks in FolderWalk, attribute blocks): one that
// fails refuses the change and marks the volume as having errors, as the kernel refuses
// such metadata. Reads (listings, copies out) pass over checksums: a user rescuing files
// from a damaged volume gets what is there, and the mount's own checks of the superblock
// and descriptors keep such a volume read-only.

void Ext2FileSystem::sealAs(std::uint64_t block, SealKind kind, std::uint32_t value) {
    if (checksums.scheme() != VolumeChecksums::Scheme::none)
        seals[block] = PendingSeal{kind, value};
}

std::int32_t Ext2FileSystem::refuseDamaged() {
    noteDamage();
    return -err::io;
}

void Ext2FileSystem::descriptorBytes(std::uint32_t group, std::uint8_t* entry) const {
    std::uint8_t whole[sizeof(GroupDescriptor)];
    storeRecord(whole, groupDescriptors[group]);
    std::memcpy(entry, whole, std::min<std::size_t>(descriptorSize, sizeof whole));
}

void Ext2FileSystem::sealChanges() {
    if (checksums.scheme() == VolumeChecksums::Scheme::none) {
        seals.clear();
        recordsToSeal.clear();
        return;
    }
    if (checksums.metadata()) {
        for (std::uint32_t number : recordsToSeal) {
            const std::uint64_t offset = recordOffset(number);
            const std::shared_ptr<CachedBlock> table = offset ? cache.find(offset >> blockShift) : nullptr;
            if (table)
                checksums.sealInode(number, table->bytes.data() + (offset & std::uint64_t(blockSize - 1)));
        }
    }
    recordsToSeal.clear();
    for (const auto& [block, seal] : seals) {
        const std::shared_ptr<CachedBlock> cached = cache.find(block);
        if (!cached || !cached->dirty)
            continue;
        std::uint8_t* bytes = cached->bytes.data();
        switch (seal.kind) {
        case SealKind::blockBitmap:
        case SealKind::inodeBitmap: {
            if (seal.value >= groupDescriptors.size())
                break;
            std::uint8_t entry[sizeof(GroupDescriptor)] = {};
            storeRecord(entry, groupDescriptors[seal.value]);
            if (seal.kind == SealKind::blockBitmap)
                checksums.sealBlockBitmap(entry, bytes, blocksPerGroup);
            else
                checksums.sealInodeBitmap(entry, bytes, inodesPerGroup);
            groupDescriptors[seal.value] = loadRecord<GroupDescriptor>(entry);
            descriptorsChanged = true;
            break;
        }
        case SealKind::folder:
            // A folder keeps index nodes as they are only where it keeps its index (a ".."
            // rewrite); every other changed folder block ends in its tail.
            if (checksums.isIndexNode(bytes))
                (void)checksums.sealIndexNode(seal.value, bytes);
            else
                (void)checksums.sealFolderBlock(seal.value, bytes);
            break;
        case SealKind::attribute: checksums.sealAttributeBlock(block, bytes); break;
        case SealKind::extent: (void)checksums.sealExtentBlock(seal.value, bytes); break;
        }
    }
    seals.clear();
}

} // namespace ext2bridge
