// The ext2 volume: the FileSystem implementation over one partition. This header is the
// volume's whole surface; its operations are implemented by concept:
//   Ext2FileSystem.cpp  mount, geometry, block and inode-record transfers, write-back
//   BlockMap.cpp        the choice of block map, whole-inode reads through it (readInodeData)
//                       (the map of indirect trees itself: IndirectMap, of extent
//                       trees: ExtentMap)
//   InlineData.cpp      data kept inside the inode (readInlineData)
//   PathResolution.cpp  resolve / resolvePath, splitPath and the process-wide lookupDepth
//   Allocation.cpp      block bitmaps, the freeing run, inode bitmaps
//   Ext2Directory.cpp   the directory iterator, openDir and openListing
//   DirEntries.cpp      lookup, insertion, removal, emptiness and ".." of folders
//                       (FolderWalk walks their blocks, DirRecords their records)
//   Open.cpp            open
//   CreateInode.cpp     createInode
//   Attributes.cpp      lstat, readlink, chmod, chown, setAttributes
//   Namespace.cpp       mkdir, rmdir, unlink, link, rename, symlink
//   NamespaceLimits.cpp the link limit and the subtree check of a move
//   BlockCache.cpp      the per-call block cache (its write-back, flush, and the public
//                       operations that end with it are in Ext2FileSystem.cpp)
//   VolumeState.cpp     state flags, journal and layout checks at mount, the clean bit
//                       around a change, damage met during one
//   SystemZones.cpp     where the volume's own structures lie (never a file's blocks)
// A volume holds the geometry, the descriptor and superblock images and the metadata
// blocks it has read. A change is a transaction on it: what an operation changes (bitmaps,
// inode-table, directory and indirect blocks, the descriptor table and the superblock)
// waits in the cache and is written back once, in a safe order, when the outermost
// operation ends (flush): each public operation, or the close of a stream the caller
// opened. An operation that fails (a negative result, or an exception that runs through
// it) discards instead: the cached blocks, the descriptors and the superblock go back to
// what the disk holds, and nothing of the change is written. File data goes to the disk at
// once, before that; data written to blocks a discarded change had allocated is harmless,
// the blocks stay free. Nothing writes to the disk from a destructor.
#pragma once

#include "ext2/BlockCache.h"
#include "ext2/Checksums.h"
#include "ext2/DirLookup.h"
#include "ext2/FileSystem.h"
#include "ext2/InodeImage.h"
#include "ext2/Journal.h"
#include "ext2/OnDisk.h"
#include "ext2/Ownership.h"
#include "ext2/SystemZones.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ext2bridge {

class InodeStream;

class Ext2FileSystem final : public FileSystem {
public:
    /// Takes ownership of the partition; the volume is writable and not mounted.
    explicit Ext2FileSystem(std::unique_ptr<BlockDevice> device);
    ~Ext2FileSystem() override;

    // --- FileSystem ------------------------------------------------------------------
    /// Reads and validates the superblock and the descriptor table: 0, -5 or -22.
    std::int32_t mount() override;
    std::unique_ptr<Stream> open(const char* path, std::int32_t flags) override;
    std::unique_ptr<DirIterator> openDir(const char* path) override;
    /// openDir for a listing: the iterator passes over entries (other than "." and "..")
    /// that name the listed folder or a folder on its path, so that the host never
    /// recurses into a cycle of hard-linked folders.
    std::unique_ptr<DirIterator> openListing(const char* path);
    std::int32_t mkdir(const char* path) override;
    std::int32_t rmdir(const char* path) override;
    std::int32_t unlink(const char* path) override;
    std::int32_t rename(const char* oldPath, const char* newPath) override;
    std::int32_t link(const char* existingPath, const char* newPath) override;
    std::int32_t replaceEntry(const char* replacement, const char* target, const char* aside) override;
    std::int32_t symlink(const char* target, const char* path) override;
    std::int32_t readlink(const char* path, char* buffer, std::uint32_t size) override;
    std::int32_t chmod(const char* path, std::int32_t mode) override;
    std::int32_t chown(const char* path, std::int32_t uid, std::int32_t gid) override;
    std::int32_t lstat(const char* path, StatInfo& info) override;
    /// A time sets atime, ctime and mtime; mode, uid, gid >= 0 replace theirs (mode: low 12 bits).
    std::int32_t setAttributes(const char* path, std::optional<Timestamp> time, std::int32_t mode, std::int32_t uid,
                               std::int32_t gid);
    /// Sets the clean bit back after a change (with the error bit when damage was met):
    /// 0, or the superblock write's error. Nothing happens when no change started, or when
    /// a write of it failed (the volume stays marked for a check), or while changes are held.
    /// The caller runs it; a volume destroyed without it stays marked as in change on disk.
    std::int32_t finishChanges() override;
    void holdChanges() override { ++operationDepth; }
    std::int32_t releaseChanges(std::int32_t result) override {
        if (operationDepth > 0)
            --operationDepth;
        return finishOperation(result);
    }
    /// other when `writable` was cleared without a reason.
    ReadOnlyReason readOnlyReason() const override;
    std::string readOnlyFeature() const override { return writable ? std::string() : readOnlyFeatureName; }
    /// Turns the volume read-only for `why` (with unsupportedFeature, the features' names);
    /// the first reason stays the one told.
    void turnReadOnly(ReadOnlyReason why, std::string feature = {});

    /// What the user should know about this mount, or empty: a journal that needs recovery
    /// (the volume is shown as its replay would leave it, or as on disk when the journal
    /// cannot be read) and a fast-commit area that is not replayed.
    const std::string& mountNotice() const { return notice; }
    /// Whether reads show blocks from the journal in place of their home blocks.
    bool showsJournalReplay() const { return replay != nullptr; }
    /// Where the journal of inode `number` lies (its blocks in runs, reads through this
    /// volume): what the scan reads and what a JournalWriter writes. 0, -5, or -22 for a
    /// journal with a hole or longer than the volume.
    std::int32_t journalSource(std::uint32_t number, JournalSource& source);

    // --- volume: transfers by number ---------------------------------------------------
    /// `length` bytes from the first byte of `block` straight from the disk (changes the
    /// cache holds for those blocks show through): the length, or a negative error.
    [[nodiscard]] std::int32_t readBlocks(void* buffer, std::uint64_t block, std::int32_t length);
    /// Straight to the disk (file data): -30 when read-only, else the device's result.
    [[nodiscard]] std::int32_t writeBlocks(const void* buffer, std::uint64_t block, std::int32_t length);

    // --- the per-call block cache ----------------------------------------------------------
    /// Metadata block `block` (inside the volume) through the cache: read once per call.
    /// 0 with `out` set, or the failed read's error (-5 outside the volume).
    std::int32_t cachedBlock(std::uint64_t block, std::shared_ptr<CachedBlock>& out);
    /// The cache's copy of `block` when the call has read it already, or null (no read).
    std::shared_ptr<CachedBlock> heldBlock(std::uint64_t block) const { return cache.find(block); }
    /// Brings up to `count` blocks from `first` (inside the volume) into the cache in one
    /// transfer, stopping before the first one it holds already: 0 or the read's error.
    std::int32_t cacheRun(std::uint64_t first, std::uint64_t count);
    /// The caller changed `cached`, the cache's copy of `block`: it is written back by flush.
    void changedBlock(std::uint64_t block, const std::shared_ptr<CachedBlock>& cached, WriteOrder order);
    /// A whole new content for metadata block `block`, written back by flush: 0 or -30.
    std::int32_t writeCachedBlock(std::uint64_t block, const void* bytes, WriteOrder order);
    /// Writes every change held back, in the safe order: data is already on the disk; then
    /// the bitmaps that gained bits (with the bits the change cleared still set), fresh
    /// blocks, records, the bitmaps that lost bits, the descriptor table, the superblock.
    /// Every prefix of that order leaves at worst leaked blocks and inodes. 0, or the first
    /// failed write: the rest is then not written and stays held until the transaction is
    /// written again or discarded.
    std::int32_t flush(bool withSuperblock = true);
    /// Drops every change not yet written: cached blocks, descriptors and superblock go back
    /// to the images of the last write-back (what the disk holds). Writes nothing.
    void discardChanges();
    /// The caller ends every request with finishChanges (the plug-in does): an operation's
    /// write-back then leaves the superblock to it, which writes the counts and the restored
    /// state in one write of the superblock instead of two.
    void setSuperblockWithFinish(bool on) { superblockWithFinish = on; }
    /// Whether changes wait for flush.
    bool hasUnwrittenChanges() const { return cache.hasDirty() || superblockChanged || descriptorsChanged; }
    /// Runs one operation: the outermost one ends the transaction (finishOperation). An
    /// exception out of `body` dooms the transaction and is the result -12 (out of memory)
    /// or -5: it never reaches the caller.
    template <class Body> std::int32_t operation(Body&& body) {
        ++operationDepth;
        std::int32_t result;
        try {
            result = body();
        } catch (...) {
            result = doomChange();
        }
        --operationDepth;
        return finishOperation(result);
    }
    /// Nothing, while an operation runs (`result`). Else the end of the transaction: a
    /// negative `result` (or a doomed change) discards it, anything else flushes it; a
    /// failed flush discards what it did not write. `result`, or the flush's error.
    std::int32_t finishOperation(std::int32_t result);
    /// Marks the transaction as cut short by an exception (it is discarded at its end):
    /// the error that stands for the exception now being handled.
    std::int32_t doomChange();
    /// Whether an operation is running (a stream destroyed then writes only to the cache).
    bool inOperation() const { return operationDepth > 0; }
    /// Most blocks one transfer moves (1 MiB, at least one block).
    std::uint64_t maxRunBlocks() const { return std::max<std::uint64_t>(1, (std::uint64_t(1) << 20) >> blockShift); }
    /// The whole record of inode `number`, or null (number 0, above s_inodes_count, read failure).
    std::unique_ptr<InodeImage> readInode(std::uint32_t number);
    /// Byte offset of inode `number`'s record on the volume, or 0 where readInode gives null
    /// for want of a usable number or group (no record lies at offset 0).
    std::uint64_t recordOffset(std::uint32_t number) const;
    /// Fills `image` from the on-disk record at `raw` (s_inode_size bytes).
    void loadInode(const std::uint8_t* raw, InodeImage& image) const;
    /// The status of inode `number` whose record is `inode`.
    void statOf(const InodeImage& inode, std::uint32_t number, StatInfo& info) const;
    /// Writes the whole record; 0, -30 or the device's error. Only numbers readInode accepted.
    std::int32_t writeInode(std::uint32_t number, std::unique_ptr<InodeImage> record);
    /// The superblock or descriptor images changed: written back by flush (0, or -30; the
    /// descriptors only of ext2 tables, any other layout is read-only anyway).
    std::int32_t writeSuperblock();
    std::int32_t writeDescriptors();

    // --- metadata checksums (VolumeState.cpp) --------------------------------------------
    /// What a changed metadata block holds, for its checksum at write-back.
    enum class SealKind : std::uint8_t { blockBitmap, inodeBitmap, folder, attribute, extent };
    /// `block`, changed in this call, is sealed by flush as `kind`: `value` is the group of a
    /// bitmap, the owner's seed (inodeSeedOf) of a folder or extent block, unused otherwise.
    /// Inode records are sealed without it: writeInode notes each one.
    void sealAs(std::uint64_t block, SealKind kind, std::uint32_t value = 0);
    /// Whether `block` was changed in this call and waits for its seal: its checksum on the
    /// disk no longer speaks for the cached bytes.
    bool sealPending(std::uint64_t block) const { return seals.count(block) != 0; }
    /// The seed of the blocks inode `number` owns.
    std::uint32_t inodeSeedOf(std::uint32_t number, const InodeImage& inode) const {
        return checksums.inodeSeed(number, inode.rec.i_generation.get());
    }
    /// A checksum failed on metadata about to change: the volume is marked as having
    /// errors and the change is refused with -5.
    std::int32_t refuseDamaged();
    /// Whether folder blocks end in the checksum tail entry (metadata_csum volumes).
    bool folderTails() const { return checksums.metadata(); }
    /// The raw descriptor entry of group `group` (descriptorSize bytes, at most 64).
    void descriptorBytes(std::uint32_t group, std::uint8_t* entry) const;

    // --- group descriptors: block numbers with their high halves on 64-bit volumes -------
    std::uint64_t blockBitmapOf(std::uint32_t group) const;
    /// A group's counts, with their high halves where descriptors carry them.
    enum class GroupCount : std::uint8_t { freeBlocks, freeInodes, usedFolders, unusedRecords };
    std::uint32_t countOf(std::uint32_t group, GroupCount which) const;
    /// Sets a count, held at the largest value its fields store.
    void setCountOf(std::uint32_t group, GroupCount which, std::uint32_t value);
    /// The superblock's free-block count, with its high half on 64-bit volumes.
    std::uint64_t freeBlocksTotal() const;
    void setFreeBlocksTotal(std::uint64_t value);
    std::uint64_t inodeBitmapOf(std::uint32_t group) const;
    std::uint64_t inodeTableOf(std::uint32_t group) const;
    /// Whether group `group` holds a copy of the superblock (and, without meta groups, of
    /// the descriptor table): every group, or under sparse_super groups 0, 1 and the powers
    /// of 3, 5 and 7, or under sparse_super2 group 0 and the two named in s_backup_bgs.
    bool groupHasSuperblock(std::uint64_t group) const;
    /// Block number of descriptor block `index` of the table (meta groups place them apart).
    std::uint64_t descriptorBlock(std::uint64_t index) const;

    // --- block map ------------------------------------------------------------------
    /// Reads the first `length` bytes of the inode's data into `buffer` (holes as zeros):
    /// 0 or the first negative error.
    std::int32_t readInodeData(std::uint8_t* buffer, std::uint32_t length, const InodeImage& record);
    /// The data an inode with the inline-data flag holds: i_block, then the value of its
    /// system.data attribute in the inode's extra space, up to i_size bytes (any bytes of
    /// the file past these are zeros). 0, or -5 when the attribute area is damaged
    /// (InlineData.cpp).
    std::int32_t readInlineData(const InodeImage& record, std::vector<std::uint8_t>& data) const;
    /// Largest data size this volume can legitimately hold for one inode (bounds allocations).
    std::uint64_t maxDataBytes() const;

    // --- path resolution --------------------------------------------------------------
    /// Inode number (> 0) of `path` walked from `start`, or -2, -20, -38, -44, -5.
    std::int32_t resolve(std::uint32_t start, const char* path, bool followLast);
    std::int32_t resolvePath(const char* path, bool followLast) { return resolve(rootInode, path, followLast); }
    /// Resolves the folder of `path`'s last name (links in it followed) and looks the name up
    /// there: 0 with `entry` filled, or the error of the folder's resolution or lookup (-20
    /// when it is no folder, -38 for a name longer than 255 bytes).
    std::int32_t resolveEntry(const char* path, LookupScope scope, EntryRef& entry);
    /// The inode a found entry leads to when a final symbolic link is followed (as resolve
    /// with followLast): the entry's own inode when it is no link, or an error.
    std::int32_t followEntry(const EntryRef& entry);
    /// resolve that also keeps `chain`, the folders from the root down to the current one
    /// as the walk enters them (a link's target is walked from the link's folder, or from
    /// the root for an absolute target; ".." leaves the last folder).
    std::int32_t resolve(std::uint32_t start, const char* path, bool followLast, std::vector<std::uint32_t>* chain);
    /// resolvePath with links followed that collects the chain of folders down to the
    /// result (the root first, the result last): what a listing of `path` must never show
    /// as a subfolder. Bounded by the path's length. The inode number or a resolution error.
    std::int32_t resolveChain(const char* path, std::vector<std::uint32_t>& chain);
    /// The whole target text of symbolic link `link`, NUL-terminated, and its length (fast:
    /// at most the 60-byte i_block area; slow: its data, -5 when larger than the volume or
    /// when memory runs out): 0 or a negative error.
    std::int32_t readLinkTarget(const InodeImage& link, std::unique_ptr<char[]>& target, std::size_t& length);

    // --- directories (DirEntries.cpp) ----------------------------------------------------
    /// Looks `name` (`length` bytes) up in folder `folder`: 0 with `found` filled (inode 0
    /// when no used entry has the name), -20 when `folder` is no folder, -5 for an unreadable
    /// record or a broken record chain met before the match (wholeFolder: anywhere), or the
    /// error of a read.
    std::int32_t lookupEntry(std::uint32_t folder, const char* name, std::size_t length, LookupScope scope,
                             DirLookup& found);
    /// Adds `name` -> `inode` with `typeCode` to directory `directory`: 0 or a negative error.
    std::int32_t addDirEntry(std::uint32_t directory, std::uint32_t inode, const char* name, int typeCode);
    /// Removes the used entry `name` from `directory`: 0, -2, -5 (the first entry, a broken
    /// chain), or the error of a failed write (the directory's block or its record).
    std::int32_t removeDirEntry(std::uint32_t directory, const char* name);
    /// Removes `name`, which a wholeFolder lookup found at `where` in this operation.
    std::int32_t removeDirEntry(std::uint32_t directory, const char* name, const DirLookup& where);
    /// addDirEntry with the parent's link count raised only when `raiseLinkCount` is set
    /// (a directory moved by rename already counts once in its old parent). `where`, when
    /// given, is the wholeFolder lookup of the name that found it missing in this
    /// operation; without it the folder is looked up first. -17 when the name exists, -5
    /// when the folder's chain is broken.
    std::int32_t insertDirEntry(std::uint32_t directory, std::uint32_t inode, const char* name, int typeCode,
                                bool raiseLinkCount, const DirLookup* where = nullptr);
    /// 1 when `directory` holds no used entry but "." and "..", 0 when it holds more, or an
    /// error (-5 for a broken chain: such a folder is never taken for empty).
    std::int32_t directoryIsEmpty(std::uint32_t directory);
    /// Points the ".." entry of `directory` at `parent`: 0, -2 (no ".."), or an error.
    std::int32_t setDotDot(std::uint32_t directory, std::uint32_t parent);

    // --- inodes (CreateInode.cpp) --------------------------------------------------------
    /// Allocates an inode, writes its record and enters it into its parent: the number or an error.
    std::int32_t createInode(const char* path, int typeCode, std::uint16_t mode);
    /// createInode for a name already resolved (wholeFolder) in this operation.
    std::int32_t createInode(const EntryRef& entry, int typeCode, std::uint16_t mode);

    // --- block bitmaps (Allocation.cpp) ------------------------------------------------
    /// Claims a run of up to `want` free blocks (at least one): from `goal` on when it lies
    /// in the volume and is free (the block after a file's previous one), else the first
    /// free run of the first group with room, `preferredGroup` first and groups in use
    /// before empty ones. Groups whose descriptor says they are full are skipped, and
    /// blocks freed earlier in this call are not handed out again before flush. The first
    /// block and `got`, or -28 / a failed bitmap read. The caller counts them in i_blocks;
    /// their contents are the caller's to write.
    std::int64_t allocateBlocks(std::uint64_t goal, std::uint32_t preferredGroup, std::uint32_t want,
                                std::uint32_t& got);
    /// Frees block `x` in the current freeing run; 0 and numbers outside the volume are
    /// ignored: 0, or the error of a failed bitmap read (the block then stays allocated).
    std::int32_t freeBlock(std::uint64_t x);
    /// Ends the freeing run: 0, or the run's first failure.
    std::int32_t endFreeRun();
    /// Whether blocks freed in this call wait for flush (allocation leaves them alone).
    bool holdsFreedBlocks() const { return !freedInCall.empty(); }

    // --- namespace limits (NamespaceLimits.cpp) -----------------------------------------
    /// Whether folder `moved` may go into the folder at `targetParent`: 0; -22 when that
    /// path passes through `moved` (its own subtree), -5 when it meets a folder twice (a
    /// damaged tree), or a resolution error. Walks the path's own components from the root
    /// and never trusts a ".." entry.
    std::int32_t moveStaysOutside(std::uint32_t moved, const char* targetParent);
    /// 0 when folder `parent` may take one more subfolder; -31 at ext2's 32,000 links, -5.
    std::int32_t roomForSubfolder(std::uint32_t parent);

    // --- inode bitmaps (Allocation.cpp) ------------------------------------------------
    /// Claims the lowest free inode number at or above the first non-reserved inode, groups
    /// with inodes in use first: the number, or -28. Bitmap, descriptor and superblock are
    /// written; when one of those writes fails its error is returned and the number is given
    /// back as far as the disk still allows.
    std::int64_t allocateInode();
    /// Returns inode `number` to its bitmap and the free counts; `directory` also lowers the
    /// group's used-directory count. A bit that is already clear changes no count. 0, -30,
    /// -5 for a number or group it cannot reach, or the first failed read or write (the
    /// counts change only after the bitmap reached the disk).
    std::int32_t releaseInode(std::uint32_t number, bool directory);
    /// Group `group`'s block (or inode) bitmap, ready to change, through the cache: built
    /// from the group's layout when the group has none yet (BLOCK_UNINIT / INODE_UNINIT;
    /// the flag goes), its checksum checked when the disk's copy is taken. 0; -28 when a
    /// built bitmap would not agree with the group's free count (the group is passed
    /// over); -5 for a failed checksum (damage noted) or a read's error.
    std::int32_t bitmapForChange(std::uint32_t group, bool blockBitmap, std::shared_ptr<CachedBlock>& out);
    /// First inode number that may be handed out (s_first_ino; 11 on revision 0 volumes).
    std::uint32_t firstFreeableInode() const;
    /// Whether inode `number`, reached through a name, may be changed or released: the root
    /// or an inode past the reserved ones, with its bitmap bit set. An entry naming a
    /// reserved inode or a free one is damage: the volume is marked and 0. 1 when it may,
    /// or the error of the bitmap's read.
    std::int32_t inodeOwned(std::uint32_t number);
    bool inodeChangeable(std::uint32_t number) { return inodeOwned(number) > 0; }

    // --- ownership (Ownership.cpp) ------------------------------------------------------
    /// Runs the ownership scan for `check` (Ownership.h): 0 with the answer filled (an
    /// incomplete one when the budget ran out or damage hid what an inode owns), or the
    /// error of a failed read (the change then fails whole).
    std::int32_t checkOwnership(OwnershipCheck& check);
    /// Undoes a creation whose inode holds no blocks: a blank record, then releaseInode.
    void abandonInode(std::uint32_t number, bool directory);

    // --- helpers shared by the engine ---------------------------------------------------
    /// A symbolic link whose target lives in i_block (its i_blocks, less an attribute block, is 0).
    bool isFastSymlink(const InodeImage& inode) const;
    /// Whether i_block holds block numbers (not a fast link target or device data).
    bool holdsBlockNumbers(const InodeImage& inode) const;
    /// Size in bytes; the high word of a regular file's size on large-file volumes included.
    std::uint64_t fileSize(const InodeImage& inode) const;
    /// Allocated space in 512-byte units: i_blocks, with its high half and the huge-file
    /// flag's unit of file-system blocks where the volume has huge_file.
    std::uint64_t allocatedSectors(const InodeImage& inode) const;
    /// Whether a new regular file of `bytes` bytes can be written whole, every block of it
    /// allocated (no holes): 0, -7 when the indirect map cannot address it or i_blocks
    /// cannot count it, -28 when its data and map blocks exceed the free blocks, -30 on a
    /// read-only volume.
    std::int32_t roomForFile(std::uint64_t bytes) const;
    /// Whether the volume's incompatible features include `bit`.
    bool hasIncompat(std::uint32_t bit) const { return (superblock.s_feature_incompat.get() & bit) != 0; }
    /// Whether descriptors carry high halves (64-bit volumes with entries of 64 bytes or more).
    bool hasHighHalves() const { return descriptorSize >= sizeof(GroupDescriptor); }
    std::uint32_t groupOfInode(std::uint32_t inode) const { return (inode - 1) / inodesPerGroup; }
    std::uint32_t inodeSize() const { return superblock.s_inode_size.get(); }
    std::uint32_t firstDataBlock() const { return superblock.s_first_data_block.get(); }
    /// Block of the primary superblock (byte 1024): the first data block, except on volumes
    /// of 1 KiB blocks whose data starts at block 0 (bigalloc), where it is block 1.
    std::uint64_t superblockBlock() const {
        return firstDataBlock() == 0 && blockSize == 1024 ? 1 : firstDataBlock();
    }
    /// Bits that count in the block bitmap of group `group` (the last group is shorter).
    std::uint32_t blocksInGroup(std::uint32_t group) const;
    /// Whether group `group` exists and its bitmaps and inode table lie inside the volume.
    /// Use it before touching a group's bitmap or table; a bad group's access gives -5.
    bool groupUsable(std::uint32_t group) const;
    /// Blocks of one group's inode table.
    std::uint32_t inodeTableBlocks() const;
    /// Whether the byte range lies inside both the volume and its partition.
    bool rangeInVolume(std::uint64_t offset, std::uint64_t length) const;

    // --- volume state (VolumeState.cpp) -------------------------------------------------
    /// Damage found during a change (a system block in a map or a bitmap, a bitmap that
    /// does not mark its own group's structures, an inode in use but marked free): sets
    /// the error bit on disk once; with s_errors 2 or 3 the volume turns read-only.
    void noteDamage();
    /// Whether something was damaged during this volume object's life.
    bool damageNoted() const { return damaged; }
    /// Whether `block` is on the volume's bad-block list (inode 1): never handed out, freed
    /// or written.
    bool isBadBlock(std::uint64_t block) const;
    /// Whether `block` holds the volume's own structures (never a file's block).
    bool isSystemBlock(std::uint64_t block) const { return zones.contains(block); }
    /// Blocks from `block` on that are no system block (0 when it is one), within its group.
    std::uint64_t systemFreeSpan(std::uint64_t block) const { return zones.clearSpan(block); }
    /// Whether group `group`'s block bitmap marks every one of the volume's own structures
    /// in that group as used, has its padding bits set and as many clear bits as its
    /// descriptor counts free blocks (one that does not is damaged: nothing is allocated
    /// from it or freed into it).
    bool blockBitmapSound(std::uint32_t group, const std::uint8_t* bitmap);
    /// The same for the inode bitmap: padding set, clear bits as many as free inodes.
    bool inodeBitmapSound(std::uint32_t group, const std::uint8_t* bitmap);
    /// Whether inode `number`'s record says it is free: no links, or a deletion time. An
    /// unreadable record counts as in use.
    bool inodeFree(std::uint32_t number);
    /// Whether the inode's flags ask for nothing the volume lacks: the extents and inline
    /// data flags only where the volume has those features. Its blocks are never read,
    /// written or freed otherwise.
    bool inodeFeaturesKnown(const InodeImage& inode) const;

    // --- state: the volume's geometry and its metadata images -------------------------
    bool writable = true;
    std::int32_t blockSize = 0;
    std::int32_t blockShift = 0;
    std::int32_t groupCount = 0;
    std::uint32_t inodesCount = 0;
    std::uint64_t blocksCount = 0;
    std::uint32_t blocksPerGroup = 0;
    std::int32_t clusterShift = 0; ///< blocks per allocation unit, as a shift (bigalloc; else 0)
    std::uint32_t inodesPerGroup = 0;
    Superblock superblock{};
    std::vector<GroupDescriptor> groupDescriptors;
    std::uint32_t descriptorSize = classicDescriptorSize; ///< bytes per on-disk descriptor
    VolumeChecksums checksums; ///< the volume's checksum scheme and seed (set at mount)
    bool mounted = false;
    std::uint64_t partitionBytes = 0; ///< size of the partition (device seek to its end)
    SystemZones zones;

private:
    /// The public namespace and attribute operations (Namespace.cpp, Attributes.cpp); the
    /// overrides above run each as one operation.
    std::int32_t makeDirectory(const char* path);
    std::int32_t removeDirectory(const char* path);
    std::int32_t removeName(const char* path);
    std::int32_t renameEntry(const char* oldPath, const char* newPath);
    std::int32_t linkEntry(const char* existingPath, const char* newPath);
    std::int32_t makeSymlink(const char* target, const char* path);
    std::unique_ptr<Stream> openStream(const char* path, std::int32_t flags);

    BlockCache cache;
    bool superblockChanged = false;
    bool descriptorsChanged = false;
    std::int32_t operationDepth = 0;
    bool superblockWithFinish = false;
    /// Per group, the blocks freed in this call and not yet written back (bit k = block k).
    std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> freedInCall;
    /// Changed blocks waiting for their checksum (sealAs), and inode records (writeInode).
    struct PendingSeal {
        SealKind kind;
        std::uint32_t value;
    };
    std::unordered_map<std::uint64_t, PendingSeal> seals;
    std::unordered_set<std::uint32_t> recordsToSeal;
    /// flush's first step: every changed block and record gets its checksum, bitmaps in
    /// their descriptors.
    void sealChanges();
    std::int32_t freeRunError = 0;
    /// What the transaction holds besides its dirty blocks: the bitmap blocks in which it
    /// set bits (claims, written before the records), the bits it cleared per bitmap block
    /// (bit k = bit k of the block; written after the records), and whether an exception
    /// ran through one of its operations (it is then discarded).
    std::unordered_set<std::uint64_t> claiming;
    std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> cleared;
    bool doomed = false;
    void noteClaim(std::uint64_t block) { claiming.insert(block); }
    void noteCleared(std::uint64_t block, std::uint32_t bit);
    /// The images a discard returns to: as of the last write-back (or the mount).
    Superblock superblockBefore{};
    std::vector<GroupDescriptor> descriptorsBefore;
    /// A write-back left the superblock to finishChanges: a discard keeps it owed.
    bool superblockOwed = false;

    /// Reads the descriptor table from where the volume's layout puts each of its blocks,
    /// after checking that every block lies inside the volume: 0, -22 or -5.
    std::int32_t readDescriptorTable();
    /// Mount's last step: read-only when the state flags, the journal or the layout of
    /// the descriptors say the volume must be checked first.
    void checkMountState();
    /// Mount's superblock and descriptor-table steps (run again through a journal replay).
    std::int32_t loadGeometry();
    /// Looks at the journal (VolumeState.cpp): when it needs recovery the volume stays
    /// read-only, gets its notice and, when the scan finds transactions, shows their replay
    /// (the geometry is then read again through it). 0, or the second geometry read's error.
    std::int32_t inspectJournal();
    /// Scans the journal of inode `number` into `found`: 0, -5 or -22.
    std::int32_t readJournal(std::uint32_t number, JournalReplay& found);
    /// Puts the replayed copies of the blocks in `length` bytes read at `offset` over them:
    /// 0, or the error of a failed read of a copy.
    std::int32_t showReplay(std::uint8_t* buffer, std::uint64_t offset, std::int32_t length);
    /// The first write of a change: the clean bit goes off on disk.
    std::int32_t beginChange();

    ReadOnlyReason whyReadOnly = ReadOnlyReason::none;
    std::string readOnlyFeatureName;
    std::uint16_t stateAtMount = 0;
    bool journalPending = false;          ///< the journal holds transactions or cannot be read
    std::unique_ptr<JournalReplay> replay; ///< what reads show from the journal, or null
    std::int32_t replayShift = 0;         ///< block shift the replay's numbers count in
    std::string notice;
    std::vector<bool> soundBitmaps;      ///< groups whose block bitmap was found sound
    std::vector<bool> soundInodeBitmaps; ///< groups whose inode bitmap was found sound
    std::vector<std::uint64_t> badBlocks; ///< the bad-block list, sorted (writable volumes)
    /// Reads the bad-block list at mount: false when it cannot be read whole, is longer
    /// than 2^20 blocks, or names one of the volume's own structures (then read-only).
    bool readBadBlocks();
    /// The check of blockBitmapSound and inodeBitmapSound: `bits` counting bits, `freeCount`
    /// of them clear, the rest of the block set, and (`ownStructures`) the group's system
    /// blocks marked.
    bool bitmapSound(std::vector<bool>& known, std::uint32_t group, const std::uint8_t* bitmap, std::uint32_t bits,
                     std::uint32_t freeCount, bool ownStructures);
    bool changeStarted = false;
    bool writeFailed = false;
    bool damaged = false;
    /// Byte offset of inode `number`'s record (number valid, its group usable).
    std::uint64_t inodeOffset(std::uint32_t number) const;
    /// The transfers of flush: one run of changed blocks, the table, the superblock.
    std::int32_t writeRun(std::uint64_t first, const std::vector<const std::uint8_t*>& blocks);
    /// writeBlocks; `updateCache` lets cached copies of the blocks take the bytes written.
    std::int32_t writeBlocks(const void* buffer, std::uint64_t block, std::int32_t length, bool updateCache);
    std::int32_t storeDescriptors();
    /// Writes `image` as the superblock (with its checksum): 0 or the write's error.
    std::int32_t storeSuperblock(const Superblock& image);
    std::int32_t storeSuperblock() { return storeSuperblock(superblock); }
    /// One device transfer at a byte offset; a failure with s_errors 2 turns the volume read-only.
    std::int32_t transfer(void* buffer, std::uint64_t offset, std::int32_t length, bool toDisk);
};

/// The names of the incompatible, then the read-only compatible feature bits given, as
/// mke2fs -O spells them (the number of a bit without a name), separated by ", ".
std::string featureNames(std::uint32_t incompatible, std::uint32_t readOnlyCompatible);

/// The number of nested resolve calls running now (process-wide; 0 between operations).
extern std::int32_t lookupDepth;

/// Sets the lowest clear bit below `count` in `bitmap` (bit k is bit k % 8 of byte k / 8)
/// and returns its number, or -1 when every counting bit is set.
std::int32_t claimFirstZeroBit(std::uint8_t* bitmap, std::uint32_t count);

/// Splits `path` at its last '/': parent text up to and including it ("/" when there is
/// none) and the name after it. false when either does not fit its buffer.
bool splitPath(const char* path, char* parent, std::size_t parentSize, const char** name);

/// An inline folder's data as its parts: the parent's inode number (its first 4 bytes, in
/// place of "." and "..") and up to two record chains, the rest of i_block and the value of
/// system.data; each chain is laid out like one directory block of its own length.
struct InlineFolder {
    std::uint32_t parent = 0;
    struct Chain {
        std::size_t offset = 0; ///< into the data
        std::size_t length = 0;
    } chains[2];
};
/// false when the data is too short to hold the parent's number.
bool splitInlineFolder(const std::vector<std::uint8_t>& data, InlineFolder& folder);

} // namespace ext2bridge
