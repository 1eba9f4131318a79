/*
 * Computes, checks and stores the checksums of on-disk metadata, working on buffers the caller
 * supplies and doing no disk access. The constructor picks the scheme from the superblock's
 * feature bits: CRC32C for metadata in general, or CRC16 for group descriptors alone. Each kind of
 * structure has a check and a seal that share one calculation, so what is sealed later verifies.
 * Where the scheme doesn't apply, checks pass and seals change nothing. Sealing comes after the
 * last change to a structure, and bitmaps are sealed before their group descriptor, because their
 * checksums are stored inside it.
 */
#include "ext2/Checksums.h"

#include "disk/Crc32.h"

#include <algorithm>

namespace ext2bridge {

namespace {

// Hashed in place of a checksum field, so that the result doesn't depend on what the field holds
// at the moment.
constexpr std::uint8_t zeros[4] = {};
constexpr std::size_t descriptorChecksumAt = offsetof(GroupDescriptor, bg_checksum);
constexpr std::size_t blockBitmapLowAt = offsetof(GroupDescriptor, bg_block_bitmap_csum_lo);
constexpr std::size_t inodeBitmapLowAt = offsetof(GroupDescriptor, bg_inode_bitmap_csum_lo);
constexpr std::size_t blockBitmapHighAt = offsetof(GroupDescriptor, bg_block_bitmap_csum_hi);
constexpr std::size_t inodeBitmapHighAt = offsetof(GroupDescriptor, bg_inode_bitmap_csum_hi);
constexpr std::size_t extentHeaderBytes = sizeof(ExtentHeader);
constexpr std::size_t rootInfoLengthAt = 24 + 5; // info_length in the root information after ".."

// Hashes the word in little-endian byte order, which makes the result the same on every host.
std::uint32_t crcOfWord(std::uint32_t crc, std::uint32_t word) {
    std::uint8_t bytes[4];
    storeLe32(bytes, word);
    return crc32c(crc, bytes, 4);
}

/// A record length as a 64 KiB block stores its full length (0 or 65535).
std::uint32_t recordLength(const std::uint8_t* at, std::uint32_t blockSize) {
    const std::uint32_t length = loadLe16(at);
    if (blockSize >= 65536 && (length == 0 || length == 65535))
        return 65536;
    return length;
}

} // namespace

VolumeChecksums::VolumeChecksums(const Superblock& superblock, std::uint32_t blockSize, std::uint32_t descriptorSize,
                                 std::uint32_t inodeSize)
    : blockSize_(blockSize), descriptorSize_(descriptorSize), inodeSize_(inodeSize) {
    const std::uint32_t roCompat = superblock.s_feature_ro_compat.get();
    // The metadata feature wins when both bits are set, so the two schemes are never mixed on one
    // volume.
    if (roCompat & roCompatMetadataCsum) {
        scheme_ = Scheme::metadataCrc32c;
        // A seed stored in the superblock lets the volume's UUID change without every checksum
        // having to be rewritten; otherwise the seed is derived from the UUID.
        seed_ = (superblock.s_feature_incompat.get() & incompatCsumSeed) ? superblock.s_checksum_seed.get()
                                                                        : crc32c(0xFFFFFFFFu, superblock.s_uuid, 16);
    } else if (roCompat & roCompatGdtCsum) {
        scheme_ = Scheme::groupCrc16;
        crc16Seed_ = crc16(0xFFFF, superblock.s_uuid, 16);
    }
}

// --- superblock ---------------------------------------------------------------------------

bool VolumeChecksums::superblockValid(const std::uint8_t* raw) const {
    if (!metadata())
        return true;
    // Type 1 is CRC32C. The calculation starts from all ones and not from seed_, as the seed
    // itself comes out of the superblock.
    return raw[offsetof(Superblock, s_checksum_type)] == 1 &&
           loadLe32(raw + superblockChecksumAt) == crc32c(0xFFFFFFFFu, raw, superblockChecksumAt);
}

void VolumeChecksums::sealSuperblock(std::uint8_t* raw) const {
    if (metadata())
        storeLe32(raw + superblockChecksumAt, crc32c(0xFFFFFFFFu, raw, superblockChecksumAt));
}

// --- group descriptors ----------------------------------------------------------------------

std::uint16_t VolumeChecksums::descriptorChecksum(std::uint32_t group, const std::uint8_t* entry) const {
    // The group number is part of the sum, so a valid descriptor found in another group's slot
    // fails the check.
    std::uint8_t number[4];
    storeLe32(number, group);
    const std::size_t rest = descriptorChecksumAt + 2;
    // The maximum keeps size - rest from wrapping below zero. A 32-byte descriptor ends right
    // after its checksum and adds nothing here; a 64-byte one adds its upper 32 bytes.
    const std::size_t size = std::max<std::size_t>(descriptorSize_, rest);
    if (metadata()) {
        std::uint32_t crc = crc32c(seed_, number, 4);
        crc = crc32c(crc, entry, descriptorChecksumAt);
        // CRC32C hashes two zeros in place of the field, while the CRC16 branch below leaves the
        // field out. The difference belongs to the disk format, so the branches can't be merged.
        crc = crc32c(crc, zeros, 2);
        crc = crc32c(crc, entry + rest, size - rest);
        return std::uint16_t(crc & 0xFFFF);
    }
    std::uint16_t crc = crc16(crc16Seed_, number, 4);
    crc = crc16(crc, entry, descriptorChecksumAt);
    return crc16(crc, entry + rest, size - rest);
}

bool VolumeChecksums::descriptorValid(std::uint32_t group, const std::uint8_t* entry) const {
    return !descriptors() || loadLe16(entry + descriptorChecksumAt) == descriptorChecksum(group, entry);
}

// Must run after sealBlockBitmap and sealInodeBitmap, which write into the same entry and so make
// an earlier descriptor checksum stale.
void VolumeChecksums::sealDescriptor(std::uint32_t group, std::uint8_t* entry) const {
    if (descriptors())
        storeLe16(entry + descriptorChecksumAt, descriptorChecksum(group, entry));
}

// --- bitmaps --------------------------------------------------------------------------------

namespace {

bool bitmapValid(const VolumeChecksums& c, const std::uint8_t* entry, std::size_t lowAt, std::size_t highAt,
                 std::uint32_t descriptorSize, const std::uint8_t* bitmap, std::uint32_t bits) {
    if (!c.metadata())
        return true;
    // Only the bytes that carry bits count, not the whole block: 8192 inodes per group hash 1024
    // bytes, even in a 4096-byte block.
    const std::uint32_t crc = crc32c(c.seed(), bitmap, bits / 8);
    if (loadLe16(entry + lowAt) != (crc & 0xFFFF))
        return false;
    // A short descriptor has no room for the upper half, so only the low 16 bits can be compared.
    return descriptorSize < highAt + 2 || loadLe16(entry + highAt) == crc >> 16;
}

// Reads the bitmap but writes to the group descriptor entry.
void sealBitmap(const VolumeChecksums& c, std::uint8_t* entry, std::size_t lowAt, std::size_t highAt,
                std::uint32_t descriptorSize, const std::uint8_t* bitmap, std::uint32_t bits) {
    if (!c.metadata())
        return;
    const std::uint32_t crc = crc32c(c.seed(), bitmap, bits / 8);
    storeLe16(entry + lowAt, std::uint16_t(crc & 0xFFFF));
    if (descriptorSize >= highAt + 2)
        storeLe16(entry + highAt, std::uint16_t(crc >> 16));
}

} // namespace

bool VolumeChecksums::blockBitmapValid(const std::uint8_t* entry, const std::uint8_t* bitmap, std::uint32_t bits) const {
    return bitmapValid(*this, entry, blockBitmapLowAt, blockBitmapHighAt, descriptorSize_, bitmap, bits);
}

void VolumeChecksums::sealBlockBitmap(std::uint8_t* entry, const std::uint8_t* bitmap, std::uint32_t bits) const {
    sealBitmap(*this, entry, blockBitmapLowAt, blockBitmapHighAt, descriptorSize_, bitmap, bits);
}

bool VolumeChecksums::inodeBitmapValid(const std::uint8_t* entry, const std::uint8_t* bitmap, std::uint32_t bits) const {
    return bitmapValid(*this, entry, inodeBitmapLowAt, inodeBitmapHighAt, descriptorSize_, bitmap, bits);
}

void VolumeChecksums::sealInodeBitmap(std::uint8_t* entry, const std::uint8_t* bitmap, std::uint32_t bits) const {
    sealBitmap(*this, entry, inodeBitmapLowAt, inodeBitmapHighAt, descriptorSize_, bitmap, bits);
}

// --- inode records --------------------------------------------------------------------------

std::uint32_t VolumeChecksums::inodeSeed(std::uint32_t number, std::uint32_t generation) const {
    // The generation ties the seed to one use of an inode number: blocks left from an earlier file
    // with the same number don't verify. In ext4 this seed also serves the file's extent, folder
    // and index blocks.
    return crcOfWord(crcOfWord(seed_, number), generation);
}

// Sets wide when the record has room for the upper half of the checksum; both callers need it to
// know whether to use 16 or 32 bits.
std::uint32_t VolumeChecksums::inodeChecksum(std::uint32_t number, const std::uint8_t* record, bool& wide) const {
    const std::uint32_t generation = loadLe32(record + offsetof(InodeRecord, i_generation));
    std::uint32_t crc = inodeSeed(number, generation);
    crc = crc32c(crc, record, inodeChecksumLowAt);
    crc = crc32c(crc, zeros, 2);
    crc = crc32c(crc, record + inodeChecksumLowAt + 2, sizeof(InodeRecord) - inodeChecksumLowAt - 2);
    wide = false;
    if (inodeSize_ > sizeof(InodeRecord)) {
        // The extra size decides what the bytes at the high field are. If it reaches far enough
        // they are the checksum and count as zeros; otherwise they are ordinary content and are
        // hashed as found. In a 256-byte record the sum covers the full 256 bytes either way.
        const std::uint32_t extra = loadLe16(record + sizeof(InodeRecord) + offsetof(InodeExtra, i_extra_isize));
        std::size_t at = inodeChecksumHighAt;
        crc = crc32c(crc, record + sizeof(InodeRecord), at - sizeof(InodeRecord));
        if (extra >= inodeChecksumHighExtra) {
            wide = true;
            crc = crc32c(crc, zeros, 2);
            at += 2;
        }
        crc = crc32c(crc, record + at, inodeSize_ - at);
    }
    return crc;
}

bool VolumeChecksums::inodeValid(std::uint32_t number, const std::uint8_t* record) const {
    if (!metadata())
        return true;
    bool wide = false;
    const std::uint32_t crc = inodeChecksum(number, record, wide);
    std::uint32_t stored = loadLe16(record + inodeChecksumLowAt);
    if (wide)
        stored |= std::uint32_t(loadLe16(record + inodeChecksumHighAt)) << 16;
    // Without the upper half the computed value is cut to 16 bits too, or it could hardly ever
    // equal the stored one.
    return stored == (wide ? crc : crc & 0xFFFF);
}

void VolumeChecksums::sealInode(std::uint32_t number, std::uint8_t* record) const {
    if (!metadata())
        return;
    bool wide = false;
    // The old checksum needn't be cleared first, since the calculation puts zeros in its place.
    const std::uint32_t crc = inodeChecksum(number, record, wide);
    storeLe16(record + inodeChecksumLowAt, std::uint16_t(crc & 0xFFFF));
    if (wide)
        storeLe16(record + inodeChecksumHighAt, std::uint16_t(crc >> 16));
}

// --- extent blocks ----------------------------------------------------------------------------

namespace {

/// Where an extent node's checksum goes (after its entry limit), or 0 when it does not fit.
std::size_t extentTailAt(const std::uint8_t* block, std::uint32_t blockSize) {
    // Entries take 12 bytes, like the header. In a 4096-byte block a limit of 340 puts the
    // checksum at 12 + 4080 = 4092, which just fits; 341 gives 4104 and is refused. The limit
    // comes from the block itself, so this test also bounds the later reads.
    const std::size_t at = extentHeaderBytes + std::size_t(loadLe16(block + offsetof(ExtentHeader, eh_max))) * 12;
    return loadLe16(block) == extentMagic && at + 4 <= blockSize ? at : 0;
}

} // namespace

bool VolumeChecksums::extentBlockValid(std::uint32_t seed, const std::uint8_t* block) const {
    if (!metadata())
        return true;
    const std::size_t at = extentTailAt(block, blockSize_);
    // The sum runs up to the entry limit, not the entry count, so changing even an unused slot
    // calls for a new seal.
    return at != 0 && loadLe32(block + at) == crc32c(seed, block, at);
}

bool VolumeChecksums::sealExtentBlock(std::uint32_t seed, std::uint8_t* block) const {
    if (!metadata())
        return true;
    const std::size_t at = extentTailAt(block, blockSize_);
    // False means that the block was left unsealed.
    if (at == 0)
        return false;
    storeLe32(block + at, crc32c(seed, block, at));
    return true;
}

// --- folder blocks ----------------------------------------------------------------------------

bool VolumeChecksums::hasFolderTail(const std::uint8_t* block) const {
    // The tail is shaped like an unused directory entry, with inode 0, a record length and no
    // name, so code that knows nothing of checksums steps over it.
    const std::uint8_t* tail = block + blockSize_ - folderTailBytes;
    return loadLe32(tail) == 0 && loadLe16(tail + 4) == folderTailBytes && tail[6] == 0 && tail[7] == folderTailType;
}

bool VolumeChecksums::folderBlockValid(std::uint32_t seed, const std::uint8_t* block) const {
    if (!metadata())
        return true;
    return hasFolderTail(block) &&
           loadLe32(block + blockSize_ - 4) == crc32c(seed, block, blockSize_ - folderTailBytes);
}

bool VolumeChecksums::sealFolderBlock(std::uint32_t seed, std::uint8_t* block) const {
    if (!metadata())
        return true;
    // A tail is never created here: whoever lays out the block must have reserved one at its end.
    if (!hasFolderTail(block))
        return false;
    storeLe32(block + blockSize_ - 4, crc32c(seed, block, blockSize_ - folderTailBytes));
    return true;
}

// --- index nodes ------------------------------------------------------------------------------

std::size_t VolumeChecksums::indexCountAt(const std::uint8_t* block) const {
    // Finds the limit and count pair by recognising the two node shapes. An inner node starts with
    // one empty entry spanning the block, so its pair follows at 8.
    const std::uint32_t first = recordLength(block + 4, blockSize_);
    if (first == blockSize_ && loadLe32(block) == 0)
        return 8;
    // The root keeps "." (12 bytes) and a ".." entry that claims the rest of the block, 4084 bytes
    // of 4096. The 8 bytes of root information at 24 put the pair at 32.
    if (first == 12 && recordLength(block + 12 + 4, blockSize_) == blockSize_ - 12 &&
        block[rootInfoLengthAt] == 8 && loadLe32(block + 24) == 0)
        return 32;
    return 0;
}

bool VolumeChecksums::indexTail(std::uint32_t seed, const std::uint8_t* block, std::size_t& checksumAt,
                                std::uint32_t& crc) const {
    const std::size_t countAt = indexCountAt(block);
    if (countAt == 0)
        return false;
    const std::size_t limit = loadLe16(block + countAt);
    const std::size_t count = loadLe16(block + countAt + 2);
    // The pair occupies the first 8-byte slot, so the limit includes it. A root with limit 507 has
    // its tail at 32 + 4056 = 4088, the last 8 bytes of a 4096-byte block.
    const std::size_t tailAt = countAt + limit * 8;
    // Both numbers come from the block; this test keeps the hashing below within it.
    if (count > limit || tailAt + indexTailBytes > blockSize_)
        return false;
    // Only slots in use are hashed, so leftovers between count and limit don't matter. With the
    // pair at 32 and a count of 2, the first 48 bytes are covered, followed by the tail's first
    // word and zeros for its checksum.
    crc = crc32c(seed, block, countAt + count * 8);
    crc = crc32c(crc, block + tailAt, 4);
    crc = crc32c(crc, zeros, 4);
    checksumAt = tailAt + 4;
    return true;
}

bool VolumeChecksums::indexNodeValid(std::uint32_t seed, const std::uint8_t* block) const {
    if (!metadata())
        return true;
    std::size_t checksumAt = 0;
    std::uint32_t crc = 0;
    return indexTail(seed, block, checksumAt, crc) && loadLe32(block + checksumAt) == crc;
}

bool VolumeChecksums::sealIndexNode(std::uint32_t seed, std::uint8_t* block) const {
    if (!metadata())
        return true;
    std::size_t checksumAt = 0;
    std::uint32_t crc = 0;
    // Checked before the store, so a block that isn't a well-formed index node stays untouched.
    if (!indexTail(seed, block, checksumAt, crc))
        return false;
    storeLe32(block + checksumAt, crc);
    return true;
}

// --- attribute blocks -------------------------------------------------------------------------

namespace {

// The block's own 64-bit number goes into the sum, so contents copied to another block must be
// sealed again. Both callers pass the volume's seed and not an inode's, because several inodes may
// share one attribute block.
std::uint32_t attributeChecksum(std::uint32_t seed, std::uint64_t blockNumber, const std::uint8_t* block,
                                std::uint32_t blockSize) {
    std::uint8_t number[8];
    storeLe32(number, std::uint32_t(blockNumber));
    storeLe32(number + 4, std::uint32_t(blockNumber >> 32));
    std::uint32_t crc = crc32c(seed, number, 8);
    crc = crc32c(crc, block, xattrChecksumOffset);
    crc = crc32c(crc, zeros, 4);
    return crc32c(crc, block + xattrChecksumOffset + 4, blockSize - xattrChecksumOffset - 4);
}

} // namespace

bool VolumeChecksums::attributeBlockValid(std::uint64_t blockNumber, const std::uint8_t* block) const {
    return !metadata() || loadLe32(block + xattrChecksumOffset) == attributeChecksum(seed_, blockNumber, block, blockSize_);
}

void VolumeChecksums::sealAttributeBlock(std::uint64_t blockNumber, std::uint8_t* block) const {
    if (metadata())
        storeLe32(block + xattrChecksumOffset, attributeChecksum(seed_, blockNumber, block, blockSize_));
}

} // namespace ext2bridge
