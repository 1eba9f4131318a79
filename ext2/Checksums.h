// The checksums of a volume's metadata, computed and checked on raw on-disk bytes.
// metadata_csum volumes checksum everything with crc32c from the volume's seed (the
// superblock's s_checksum_seed under metadata_csum_seed, else crc32c of the UUID):
//   superblock        crc32c(~0) of its bytes before s_checksum;
//   descriptor        low 16 bits over the group number, then the entry without bg_checksum;
//   block/inode bitmap over the bitmap's counting bytes, stored in the group's descriptor
//                     (low halves, high halves with 64-byte entries);
//   inode record      over its number and generation, then the whole record with its
//                     checksum fields as zeros (the high half only with room for it);
//   extent block      over the node up to its entry limit, in the 4 bytes that follow;
//   folder block      over the block before its 12-byte tail entry, in the tail;
//   index node        over the node up to its used entries and the tail's reserved word,
//                     in the tail after the entry limit;
//   attribute block   over its block number (64 bits), then the block without h_checksum.
// The records inside an inode's blocks (extent, folder and index blocks) start from the
// inode's seed: the volume's seed over the inode's number and generation.
// uninit_bg volumes without metadata_csum checksum only the descriptors, with crc16 over
// the UUID, the group number and the entry without bg_checksum.
#pragma once

#include "ext2/OnDisk.h"

#include <cstddef>
#include <cstdint>

namespace ext2bridge {

class VolumeChecksums {
public:
    enum class Scheme : std::uint8_t { none, groupCrc16, metadataCrc32c };

    VolumeChecksums() = default;
    /// The scheme and seed `superblock` names; geometry as the volume mounted it.
    VolumeChecksums(const Superblock& superblock, std::uint32_t blockSize, std::uint32_t descriptorSize,
                    std::uint32_t inodeSize);

    Scheme scheme() const { return scheme_; }
    bool metadata() const { return scheme_ == Scheme::metadataCrc32c; }
    bool descriptors() const { return scheme_ != Scheme::none; }
    std::uint32_t seed() const { return seed_; }

    // Superblock: 1024 raw bytes.
    bool superblockValid(const std::uint8_t* raw) const;
    void sealSuperblock(std::uint8_t* raw) const;

    // Group descriptors: one raw entry of descriptorSize bytes.
    std::uint16_t descriptorChecksum(std::uint32_t group, const std::uint8_t* entry) const;
    bool descriptorValid(std::uint32_t group, const std::uint8_t* entry) const;
    void sealDescriptor(std::uint32_t group, std::uint8_t* entry) const;

    // Bitmaps: their checksums live in the group's raw descriptor entry. `bits` is the
    // bitmap's size in bits (blocks or inodes per group).
    bool blockBitmapValid(const std::uint8_t* entry, const std::uint8_t* bitmap, std::uint32_t bits) const;
    void sealBlockBitmap(std::uint8_t* entry, const std::uint8_t* bitmap, std::uint32_t bits) const;
    bool inodeBitmapValid(const std::uint8_t* entry, const std::uint8_t* bitmap, std::uint32_t bits) const;
    void sealInodeBitmap(std::uint8_t* entry, const std::uint8_t* bitmap, std::uint32_t bits) const;

    // Inode records: inodeSize raw bytes of inode `number`.
    std::uint32_t inodeSeed(std::uint32_t number, std::uint32_t generation) const;
    bool inodeValid(std::uint32_t number, const std::uint8_t* record) const;
    void sealInode(std::uint32_t number, std::uint8_t* record) const;

    // Blocks an inode owns (`seed` from inodeSeed). Each returns false from seal, and
    // from valid, for a block whose layout leaves no place for a checksum (an extent
    // node whose entry limit fills the block, a folder block without its tail entry,
    // a block that is no index node).
    bool extentBlockValid(std::uint32_t seed, const std::uint8_t* block) const;
    bool sealExtentBlock(std::uint32_t seed, std::uint8_t* block) const;
    /// Whether the block ends in the 12-byte tail entry.
    bool hasFolderTail(const std::uint8_t* block) const;
    bool folderBlockValid(std::uint32_t seed, const std::uint8_t* block) const;
    bool sealFolderBlock(std::uint32_t seed, std::uint8_t* block) const;
    /// Whether the block is laid out as an index node (see below).
    bool isIndexNode(const std::uint8_t* block) const { return indexCountAt(block) != 0; }
    /// Index nodes, told apart by their layout: a folder's first block with "." and ".."
    /// and the root information before its entries, or an inner node after one empty
    /// record spanning the block.
    bool indexNodeValid(std::uint32_t seed, const std::uint8_t* block) const;
    bool sealIndexNode(std::uint32_t seed, std::uint8_t* block) const;

    // Attribute blocks.
    bool attributeBlockValid(std::uint64_t blockNumber, const std::uint8_t* block) const;
    void sealAttributeBlock(std::uint64_t blockNumber, std::uint8_t* block) const;

private:
    std::uint32_t inodeChecksum(std::uint32_t number, const std::uint8_t* record, bool& wide) const;
    /// Offset of the count/limit pair of an index node, or 0 when the block is none.
    std::size_t indexCountAt(const std::uint8_t* block) const;
    /// The checksum an index node's tail must hold and where it lies: false when the block
    /// is no index node or its count, limit and tail do not fit it.
    bool indexTail(std::uint32_t seed, const std::uint8_t* block, std::size_t& checksumAt, std::uint32_t& crc) const;

    Scheme scheme_ = Scheme::none;
    std::uint32_t seed_ = 0;
    std::uint16_t crc16Seed_ = 0;
    std::uint32_t blockSize_ = 1024;
    std::uint32_t descriptorSize_ = classicDescriptorSize;
    std::uint32_t inodeSize_ = 128;
};

} // namespace ext2bridge
