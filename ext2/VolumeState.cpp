// The volume's state flags and what a mount trusts. A volume mounts read-only when e2fsck
// ought to see it first: its state is not clean or has the error bit, its journal still
// holds transactions (a later replay would undo what we write), or its descriptors put a
// bitmap or inode table where no writer may touch it. Nothing here can run e2fsck for the
// user, so we only look.
//
// A change brackets itself with the clean bit: the first write of a change clears it on
// disk and finishChanges (the caller's end of a request, at the latest the end of the
// volume object's life) sets it back, unless a write failed on the way; so a change cut
// short leaves a volume that e2fsck checks. Damage met during a
// change sets the error bit at once; with s_errors asking for read-only (or a panic) the
// volume stops writing for the rest of the call.
#include "ext2/Ext2FileSystem.h"
#include "ext2/InodeStream.h"

#include <algorithm>
#include <cstring>

namespace ext2bridge {

namespace {

constexpr std::uint16_t stateClean = 0x0001;
constexpr std::uint16_t stateErrors = 0x0002;
constexpr std::uint16_t errorsPanic = 3;
constexpr std::uint32_t compatHasJournal = 0x0004;

// The journal's own superblock (big-endian) in its first block.
constexpr std::uint32_t journalMagic = 0xC03B3998;
constexpr std::size_t journalStartAt = 28; // s_start: 0 when the journal holds nothing

std::uint32_t loadBe32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

} // namespace

bool Ext2FileSystem::journalIsEmpty() {
    if (!(superblock.s_feature_compat.get() & compatHasJournal))
        return true;
    const std::uint32_t number = superblock.s_journal_inum.get();
    if (number == 0)
        return false; // a journal on another device: what it holds cannot be seen from here
    InodeStream journal(*this, number, false);
    if (!journal.valid())
        return false;
    std::uint8_t header[32] = {};
    if (journal.read(header, std::int32_t(sizeof header)) != std::int32_t(sizeof header))
        return false;
    return loadBe32(header) == journalMagic && loadBe32(header + journalStartAt) == 0;
}

void Ext2FileSystem::checkMountState() {
    stateAtMount = superblock.s_state.get();
    if ((stateAtMount & stateClean) == 0 || (stateAtMount & stateErrors) != 0)
        writable = false;
    if (!zones.build(*this) || !zones.layoutSound())
        writable = false;
    if (writable && !journalIsEmpty())
        writable = false;
}

std::int32_t Ext2FileSystem::beginChange() {
    // Straight to the disk, ahead of everything the change writes (the block cache writes
    // the superblock image last).
    changeStarted = true;
    superblock.s_state.set(std::uint16_t(superblock.s_state.get() & ~stateClean));
    return storeSuperblock();
}

std::int32_t Ext2FileSystem::finishChanges() {
    const bool restoreState = changeStarted && !writeFailed && writable && mounted;
    if (hasUnwrittenChanges() && writable) {
        // The superblock waits when its state goes back below: then one write carries both.
        if (std::int32_t r = flush(!restoreState); r < 0)
            return r;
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
    changeStarted = false; // the next write opens a new change
    return 0;
}

void Ext2FileSystem::noteDamage() {
    if (!damaged) {
        damaged = true;
        if (writable) {
            // At once: a change cut short after this still leaves the mark.
            superblock.s_state.set(std::uint16_t(superblock.s_state.get() | stateErrors));
            (void)storeSuperblock();
        }
    }
    const std::uint16_t policy = superblock.s_errors.get();
    if (policy == errorsRemountReadOnly || policy == errorsPanic)
        writable = false;
}

bool Ext2FileSystem::blockBitmapSound(std::uint32_t group, const std::uint8_t* bitmap) {
    // Nothing here ever clears a system block's bit, so a bitmap found sound stays so for
    // the rest of the volume object's life: each group is checked once.
    if (group < soundBitmaps.size() && soundBitmaps[group])
        return true;
    const std::uint64_t start = zones.groupStart(group);
    bool sound = true;
    zones.forEachInGroup(group, [&](std::uint64_t first, std::uint64_t count) {
        for (std::uint64_t b = first; b < first + count && sound; ++b) {
            const std::uint64_t bit = b - start;
            sound = (bitmap[bit / 8] >> (bit % 8)) & 1;
        }
    });
    if (sound && group < std::uint32_t(std::max(groupCount, 0))) {
        if (soundBitmaps.size() != std::size_t(groupCount))
            soundBitmaps.assign(std::size_t(groupCount), false);
        soundBitmaps[group] = true;
    }
    return sound;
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
