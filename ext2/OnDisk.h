// Every on-disk record of ext2, in one place. Fields are little-endian byte arrays (Le16,
// Le32 of disk/ByteOrder.h), so a record is copied in and out of a block buffer with
// memcpy and never reached by casting a buffer pointer; static_asserts pin the layout.
#pragma once

#include "disk/ByteOrder.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ext2bridge {

/// The superblock: 1024 bytes at byte 1024 of the partition. Bytes the engine does not
/// interpret are carried in the image and written back as read.
struct Superblock {
    Le32 s_inodes_count;
    Le32 s_blocks_count;
    Le32 s_r_blocks_count;
    Le32 s_free_blocks_count;
    Le32 s_free_inodes_count;
    Le32 s_first_data_block;
    Le32 s_log_block_size;
    Le32 s_log_frag_size;   ///< under bigalloc: log2 of the cluster size, less 10
    Le32 s_blocks_per_group;
    Le32 s_frags_per_group; ///< under bigalloc: clusters per group (bits of a block bitmap)
    Le32 s_inodes_per_group;
    Le32 s_mtime;
    Le32 s_wtime;
    Le16 s_mnt_count;
    Le16 s_max_mnt_count;
    Le16 s_magic;
    Le16 s_state;
    Le16 s_errors;
    Le16 s_minor_rev_level;
    Le32 s_lastcheck;
    Le32 s_checkinterval;
    Le32 s_creator_os;
    Le32 s_rev_level;
    Le16 s_def_resuid;
    Le16 s_def_resgid;
    Le32 s_first_ino;
    Le16 s_inode_size;
    Le16 s_block_group_nr;
    Le32 s_feature_compat;
    Le32 s_feature_incompat;
    Le32 s_feature_ro_compat;
    std::uint8_t s_uuid[16];
    std::uint8_t s_volume_name[16];
    std::uint8_t s_last_mounted[64];
    Le32 s_algorithm_usage_bitmap;
    std::uint8_t s_prealloc_blocks;
    std::uint8_t s_prealloc_dir_blocks;
    Le16 s_reserved_gdt_blocks;
    std::uint8_t s_journal_uuid[16];
    Le32 s_journal_inum;
    Le32 s_journal_dev;
    Le32 s_last_orphan;
    Le32 s_hash_seed[4];
    std::uint8_t s_def_hash_version;
    std::uint8_t s_jnl_backup_type;
    Le16 s_desc_size; ///< bytes per group descriptor on 64-bit volumes
    Le32 s_default_mount_opts;
    Le32 s_first_meta_bg; ///< first descriptor block placed by the meta-group layout
    Le32 s_mkfs_time;
    Le32 s_jnl_blocks[17];
    Le32 s_blocks_count_hi;
    Le32 s_r_blocks_count_hi;
    Le32 s_free_blocks_count_hi;
    Le16 s_min_extra_isize;
    Le16 s_want_extra_isize;
    Le32 s_flags;
    Le16 s_raid_stride;
    Le16 s_mmp_interval;
    std::uint8_t s_mmp_block[8];
    Le32 s_raid_stripe_width;
    std::uint8_t s_log_groups_per_flex;
    std::uint8_t s_checksum_type; ///< 1: crc32c
    std::uint8_t s_encryption_level;
    std::uint8_t s_reserved_pad;
    Le64 s_kbytes_written;
    Le32 s_snapshot_inum;
    Le32 s_snapshot_id;
    Le64 s_snapshot_r_blocks_count;
    Le32 s_snapshot_list;
    Le32 s_error_count;
    Le32 s_first_error_time;
    Le32 s_first_error_ino;
    Le64 s_first_error_block;
    std::uint8_t s_first_error_func[32];
    Le32 s_first_error_line;
    Le32 s_last_error_time;
    Le32 s_last_error_ino;
    Le32 s_last_error_line;
    Le64 s_last_error_block;
    std::uint8_t s_last_error_func[32];
    std::uint8_t s_mount_opts[64];
    Le32 s_usr_quota_inum;
    Le32 s_grp_quota_inum;
    Le32 s_overhead_clusters;
    Le32 s_backup_bgs[2]; ///< the only groups with backups under sparse_super2
    std::uint8_t s_encrypt_algos[4];
    std::uint8_t s_encrypt_pw_salt[16];
    Le32 s_lpf_ino;
    Le32 s_prj_quota_inum;
    Le32 s_checksum_seed; ///< crc32c(~0, s_uuid) kept here under metadata_csum_seed
    std::uint8_t s_wtime_hi;
    std::uint8_t s_mtime_hi;
    std::uint8_t s_mkfs_time_hi;
    std::uint8_t s_lastcheck_hi;
    std::uint8_t s_first_error_time_hi;
    std::uint8_t s_last_error_time_hi;
    std::uint8_t s_first_error_errcode;
    std::uint8_t s_last_error_errcode;
    Le16 s_encoding; ///< casefold: 1 is utf8
    Le16 s_encoding_flags;
    Le32 s_orphan_file_inum;
    Le32 s_reserved[94];
    Le32 s_checksum; ///< crc32c of the bytes before it, under metadata_csum
};
static_assert(sizeof(Superblock) == 1024);
static_assert(offsetof(Superblock, s_reserved_gdt_blocks) == 0xCE && offsetof(Superblock, s_journal_inum) == 0xE0);
static_assert(offsetof(Superblock, s_hash_seed) == 0xEC && offsetof(Superblock, s_kbytes_written) == 0x178);
static_assert(offsetof(Superblock, s_checksum_seed) == 0x270 && offsetof(Superblock, s_encoding) == 0x27C);
static_assert(offsetof(Superblock, s_orphan_file_inum) == 0x280 && offsetof(Superblock, s_checksum) == 0x3FC);
static_assert(offsetof(Superblock, s_desc_size) == 0xFE && offsetof(Superblock, s_first_meta_bg) == 0x104);
static_assert(offsetof(Superblock, s_blocks_count_hi) == 0x150 && offsetof(Superblock, s_log_groups_per_flex) == 0x174);
static_assert(offsetof(Superblock, s_backup_bgs) == 0x24C);
static_assert(offsetof(Superblock, s_magic) == 56 && offsetof(Superblock, s_errors) == 60);
static_assert(offsetof(Superblock, s_inode_size) == 88 && offsetof(Superblock, s_feature_incompat) == 96);
static_assert(offsetof(Superblock, s_feature_ro_compat) == 100);

inline constexpr std::uint16_t ext2Magic = 0xEF53;
inline constexpr std::uint32_t superblockOffset = 1024;
inline constexpr std::uint16_t errorsRemountReadOnly = 2;

inline constexpr std::uint32_t compatDirIndex = 0x0020;
inline constexpr std::uint32_t compatSparseSuper2 = 0x0200;

inline constexpr std::uint32_t incompatCompression = 0x0001;
inline constexpr std::uint32_t incompatFiletype = 0x0002;
inline constexpr std::uint32_t incompatRecover = 0x0004;
inline constexpr std::uint32_t incompatJournalDevice = 0x0008;
inline constexpr std::uint32_t incompatMetaBg = 0x0010;
inline constexpr std::uint32_t incompatExtents = 0x0040;
inline constexpr std::uint32_t incompat64Bit = 0x0080;
inline constexpr std::uint32_t incompatMmp = 0x0100;
inline constexpr std::uint32_t incompatFlexBg = 0x0200;
inline constexpr std::uint32_t incompatDirData = 0x1000;
inline constexpr std::uint32_t incompatCsumSeed = 0x2000;
inline constexpr std::uint32_t incompatLargeDir = 0x4000;
inline constexpr std::uint32_t incompatInlineData = 0x8000;
inline constexpr std::uint32_t incompatEncrypt = 0x10000;
inline constexpr std::uint32_t incompatCasefold = 0x20000;
/// Incompatible features this engine reads; every one but filetype makes the volume read-only.
inline constexpr std::uint32_t incompatReadable = incompatFiletype | incompatRecover | incompatMetaBg |
                                                  incompatExtents | incompat64Bit | incompatMmp | incompatFlexBg |
                                                  incompatCsumSeed | incompatLargeDir | incompatInlineData |
                                                  incompatEncrypt | incompatCasefold;
inline constexpr std::uint32_t roCompatSparseSuper = 0x0001;
inline constexpr std::uint32_t roCompatLargeFile = 0x0002;
inline constexpr std::uint32_t roCompatHugeFile = 0x0008;
inline constexpr std::uint32_t roCompatGdtCsum = 0x0010;      ///< uninit_bg: crc16 descriptor checksums
inline constexpr std::uint32_t roCompatDirNlink = 0x0020;
inline constexpr std::uint32_t roCompatExtraIsize = 0x0040;
/// Blocks are allocated in clusters of 2^n blocks; a block bitmap's bit stands for one cluster.
inline constexpr std::uint32_t roCompatBigalloc = 0x0200;
inline constexpr std::uint32_t roCompatMetadataCsum = 0x0400; ///< crc32c checksums on all metadata

/// Where the superblock's checksum lies: crc32c of the bytes before it.
inline constexpr std::size_t superblockChecksumAt = offsetof(Superblock, s_checksum);

/// The largest block number a volume may have: extents and 64-bit descriptors hold 48 bits.
inline constexpr std::uint64_t maxBlockNumber = (std::uint64_t(1) << 48) - 1;

/// One entry of the group-descriptor table. ext2 entries are the first 32 bytes; a 64-bit
/// volume's entries are s_desc_size bytes and carry the high halves after them (bytes of a
/// longer entry beyond these 64 are not interpreted).
struct GroupDescriptor {
    Le32 bg_block_bitmap;
    Le32 bg_inode_bitmap;
    Le32 bg_inode_table;
    Le16 bg_free_blocks_count;
    Le16 bg_free_inodes_count;
    Le16 bg_used_dirs_count;
    Le16 bg_flags; ///< inode table zeroed, block and inode bitmaps not initialised
    Le32 bg_exclude_bitmap_lo;
    Le16 bg_block_bitmap_csum_lo;
    Le16 bg_inode_bitmap_csum_lo;
    Le16 bg_itable_unused; ///< inodes at the table's end never used
    Le16 bg_checksum;      ///< crc16 (gdt_csum) or the low half of crc32c (metadata_csum)
    Le32 bg_block_bitmap_hi;
    Le32 bg_inode_bitmap_hi;
    Le32 bg_inode_table_hi;
    Le16 bg_free_blocks_count_hi;
    Le16 bg_free_inodes_count_hi;
    Le16 bg_used_dirs_count_hi;
    Le16 bg_itable_unused_hi;
    Le32 bg_exclude_bitmap_hi;
    Le16 bg_block_bitmap_csum_hi;
    Le16 bg_inode_bitmap_csum_hi;
    Le32 bg_reserved;
};
static_assert(sizeof(GroupDescriptor) == 64 && offsetof(GroupDescriptor, bg_used_dirs_count) == 16);
static_assert(offsetof(GroupDescriptor, bg_itable_unused) == 0x1C && offsetof(GroupDescriptor, bg_checksum) == 0x1E);
static_assert(offsetof(GroupDescriptor, bg_itable_unused_hi) == 0x32 && offsetof(GroupDescriptor, bg_reserved) == 0x3C);
static_assert(offsetof(GroupDescriptor, bg_block_bitmap_hi) == 32 && offsetof(GroupDescriptor, bg_inode_table_hi) == 40);
// bg_flags bits.
inline constexpr std::uint16_t groupInodesUninit = 0x1;
inline constexpr std::uint16_t groupBlocksUninit = 0x2;
inline constexpr std::uint16_t groupTableZeroed = 0x4;
/// Bytes of an ext2 group descriptor (and of a 64-bit volume's without high halves).
inline constexpr std::uint32_t classicDescriptorSize = 32;
inline constexpr std::uint32_t maxDescriptorSize = 1024;

/// The first 128 bytes of an inode record (the part the engine interprets).
struct InodeRecord {
    Le16 i_mode;
    Le16 i_uid;
    Le32 i_size;
    Le32 i_atime;
    Le32 i_ctime;
    Le32 i_mtime;
    Le32 i_dtime;
    Le16 i_gid;
    Le16 i_links_count;
    Le32 i_blocks;
    Le32 i_flags;
    Le32 i_osd1;
    Le32 i_block[15];
    Le32 i_generation;
    Le32 i_file_acl;
    Le32 i_dir_acl; ///< high 32 bits of the size of a regular file on a large-file volume
    Le32 i_faddr;
    // Linux's osd2.
    Le16 l_i_blocks_high;
    Le16 l_i_file_acl_high;
    Le16 l_i_uid_high;
    Le16 l_i_gid_high;
    Le16 l_i_checksum_lo;
    Le16 l_i_reserved;
};
static_assert(sizeof(InodeRecord) == 128 && offsetof(InodeRecord, l_i_blocks_high) == 116);
static_assert(offsetof(InodeRecord, i_block) == 40 && offsetof(InodeRecord, i_file_acl) == 104);
static_assert(offsetof(InodeRecord, i_dir_acl) == 108);

inline constexpr int directBlocks = 12;
inline constexpr int singleIndirectSlot = 12;
inline constexpr int doubleIndirectSlot = 13;
inline constexpr int tripleIndirectSlot = 14;
inline constexpr int blockAreaBytes = 60; ///< the i_block area; a fast link's target lives here
inline constexpr std::uint32_t rootInode = 2;
inline constexpr std::uint32_t badBlocksInode = 1; ///< the bad-block list
inline constexpr std::uint32_t maxFolderLinks = 32000; ///< ext2's link limit: a folder at it takes no subfolder

// i_flags bits.
inline constexpr std::uint32_t encryptedFlag = 0x800;          ///< data and link text are ciphertext
inline constexpr std::uint32_t indexedDirectoryFlag = 0x1000; ///< hashed directory index
inline constexpr std::uint32_t hugeFileFlag = 0x40000;        ///< i_blocks counts file-system blocks
inline constexpr std::uint32_t extentsFlag = 0x80000;         ///< i_block holds an extent tree
inline constexpr std::uint32_t inlineDataFlag = 0x10000000;   ///< data in i_block and system.data
inline constexpr std::uint32_t casefoldFlag = 0x40000000;     ///< names compared case-folded (casefold)
/// s_encoding of a casefold volume whose names are UTF-8 folded as Unicode defines.
inline constexpr std::uint16_t encodingUtf8 = 1;

/// The fixed start of the extra inode space (bytes 128 on, i_extra_isize of them): a field
/// is present only when i_extra_isize reaches past its end.
struct InodeExtra {
    Le16 i_extra_isize;
    Le16 i_checksum_hi;
    Le32 i_ctime_extra; ///< epoch bits (low 2) and nanoseconds (upper 30)
    Le32 i_mtime_extra;
    Le32 i_atime_extra;
    Le32 i_crtime;
    Le32 i_crtime_extra;
    Le32 i_version_hi;
    Le32 i_projid;
};
static_assert(sizeof(InodeExtra) == 32 && offsetof(InodeExtra, i_crtime) == 16);
/// Where an inode record's checksum halves lie (bytes of the whole record).
inline constexpr int inodeChecksumLowAt = int(offsetof(InodeRecord, l_i_checksum_lo));
inline constexpr int inodeChecksumHighAt = int(sizeof(InodeRecord) + offsetof(InodeExtra, i_checksum_hi));
inline constexpr int inodeChecksumHighExtra = 4; ///< i_extra_isize that covers i_checksum_hi

// File-type bits of i_mode.
inline constexpr std::uint32_t modeTypeMask = 0xF000;
inline constexpr std::uint32_t modeFifo = 0x1000;
inline constexpr std::uint32_t modeCharDevice = 0x2000;
inline constexpr std::uint32_t modeDirectory = 0x4000;
inline constexpr std::uint32_t modeBlockDevice = 0x6000;
inline constexpr std::uint32_t modeRegular = 0x8000;
inline constexpr std::uint32_t modeSymlink = 0xA000;
inline constexpr std::uint32_t modeSocket = 0xC000;

/// Header of a directory entry; the name's bytes follow it.
struct Ext2DirEntry {
    Le32 inode;
    Le16 rec_len;
    std::uint8_t name_len;
    std::uint8_t file_type;
};
static_assert(sizeof(Ext2DirEntry) == 8);

inline constexpr int dirEntryHeaderBytes = 8;
inline constexpr int maxNameLength = 255;
/// Bytes read whenever an entry is examined: header, longest name and a terminating zero.
inline constexpr int dirEntryWindow = 264;

/// Room a record needs for a name of `nameLength` bytes: header plus name, rounded up to 4.
constexpr int dirRecordLength(int nameLength) { return (nameLength + 11) & ~3; }

// File-type codes of directory entries.
inline constexpr std::uint8_t typeRegular = 1;
inline constexpr std::uint8_t typeDirectory = 2;
inline constexpr std::uint8_t typeCharDevice = 3;
inline constexpr std::uint8_t typeBlockDevice = 4;
inline constexpr std::uint8_t typeFifo = 5;
inline constexpr std::uint8_t typeSocket = 6;
inline constexpr std::uint8_t typeSymlink = 7;

/// File-type bits of i_mode for a directory-entry type code (0 for an unknown code).
constexpr std::uint32_t modeForTypeCode(int code) {
    switch (code) {
    case typeRegular: return modeRegular;
    case typeDirectory: return modeDirectory;
    case typeCharDevice: return modeCharDevice;
    case typeBlockDevice: return modeBlockDevice;
    case typeFifo: return modeFifo;
    case typeSocket: return modeSocket;
    case typeSymlink: return modeSymlink;
    default: return 0;
    }
}

/// Directory-entry type code for the file-type bits of a mode (0 for unknown).
constexpr std::uint8_t typeCodeForMode(std::uint32_t mode) {
    switch (mode & modeTypeMask) {
    case modeRegular: return typeRegular;
    case modeDirectory: return typeDirectory;
    case modeCharDevice: return typeCharDevice;
    case modeBlockDevice: return typeBlockDevice;
    case modeFifo: return typeFifo;
    case modeSocket: return typeSocket;
    case modeSymlink: return typeSymlink;
    default: return 0;
    }
}

/// Header of an extended-attribute block (i_file_acl names one), also the 4-byte header
/// of the attributes kept in an inode's extra space.
inline constexpr std::uint32_t xattrMagic = 0xEA020000;
struct XattrBlockHeader {
    Le32 h_magic;
    Le32 h_refcount;
    Le32 h_blocks;
    Le32 h_hash;
    Le32 h_checksum;
    Le32 h_reserved[3];
};
static_assert(sizeof(XattrBlockHeader) == 32);
inline constexpr int xattrChecksumOffset = int(offsetof(XattrBlockHeader, h_checksum));

// The 12-byte entry that ends each folder block of a metadata_csum volume: an unused
// record (inode 0, rec_len 12, name_len 0, file type 0xDE) whose last 4 bytes are the
// block's checksum. Index nodes end instead in 8 bytes after their entry limit: a reserved
// word and the checksum.
inline constexpr int folderTailBytes = 12;
inline constexpr std::uint8_t folderTailType = 0xDE;
inline constexpr int indexTailBytes = 8;

/// One extended-attribute entry; its name (e_name_len bytes) follows, padded to 4 bytes.
/// In an inode, e_value_offs counts from the first entry. A zero 32-bit word ends the list.
struct XattrEntry {
    std::uint8_t e_name_len;
    std::uint8_t e_name_index;
    Le16 e_value_offs;
    Le32 e_value_inum;
    Le32 e_value_size;
    Le32 e_hash;
};
static_assert(sizeof(XattrEntry) == 16);
inline constexpr std::uint8_t xattrIndexSystem = 7;

// The extent tree: every node (the 60-byte i_block area, or a whole block) starts with a
// header followed by eh_max 12-byte entries, index entries above the leaves.
struct ExtentHeader {
    Le16 eh_magic;
    Le16 eh_entries;
    Le16 eh_max;
    Le16 eh_depth;
    Le32 eh_generation;
};
struct ExtentIndex {
    Le32 ei_block; ///< first file block the child covers
    Le32 ei_leaf_lo;
    Le16 ei_leaf_hi;
    Le16 ei_unused;
};
struct Extent {
    Le32 ee_block; ///< first file block
    Le16 ee_len;   ///< blocks; above 32768 an unwritten extent of ee_len - 32768 blocks
    Le16 ee_start_hi;
    Le32 ee_start_lo;
};
static_assert(sizeof(ExtentHeader) == 12 && sizeof(ExtentIndex) == 12 && sizeof(Extent) == 12);
inline constexpr std::uint16_t extentMagic = 0xF30A;
inline constexpr std::uint16_t maxExtentDepth = 5;
inline constexpr std::uint32_t maxInitializedExtent = 32768;

} // namespace ext2bridge
