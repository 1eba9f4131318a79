// Every on-disk record of ext2, in one place. Fields are little-endian byte arrays
// (Le16, Le32), so a record is copied in and out of a block buffer with memcpy and
// never reached by casting a buffer pointer; static_asserts pin the layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ext2bridge {

struct Le16 {
    std::uint8_t b[2];
    constexpr std::uint16_t get() const { return std::uint16_t(b[0] | b[1] << 8); }
    constexpr void set(std::uint16_t v) {
        b[0] = std::uint8_t(v);
        b[1] = std::uint8_t(v >> 8);
    }
};

struct Le32 {
    std::uint8_t b[4];
    constexpr std::uint32_t get() const {
        return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
               std::uint32_t(b[3]) << 24;
    }
    constexpr void set(std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[i] = std::uint8_t(v >> 8 * i);
    }
};
static_assert(sizeof(Le16) == 2 && sizeof(Le32) == 4 && alignof(Le32) == 1);

/// Little-endian 32-bit value at byte `offset` of a buffer.
inline std::uint32_t loadLe32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline void storeLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(v >> 8 * i);
}
inline std::uint16_t loadLe16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
inline void storeLe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}

/// Copies a record out of / into a byte buffer (records are byte arrays: no alignment).
template <class T> T loadRecord(const std::uint8_t* p) {
    T t;
    std::memcpy(&t, p, sizeof(T));
    return t;
}
template <class T> void storeRecord(std::uint8_t* p, const T& t) { std::memcpy(p, &t, sizeof(T)); }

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
    Le32 s_log_frag_size;
    Le32 s_blocks_per_group;
    Le32 s_frags_per_group;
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
    std::uint8_t s_rest[820];
};
static_assert(sizeof(Superblock) == 1024);
static_assert(offsetof(Superblock, s_magic) == 56 && offsetof(Superblock, s_errors) == 60);
static_assert(offsetof(Superblock, s_inode_size) == 88 && offsetof(Superblock, s_feature_incompat) == 96);
static_assert(offsetof(Superblock, s_feature_ro_compat) == 100);

inline constexpr std::uint16_t ext2Magic = 0xEF53;
inline constexpr std::uint32_t superblockOffset = 1024;
inline constexpr std::uint16_t errorsRemountReadOnly = 2;

inline constexpr std::uint32_t incompatFiletype = 0x0002;
inline constexpr std::uint32_t incompatRecover = 0x0004;
inline constexpr std::uint32_t roCompatSparseSuper = 0x0001;
inline constexpr std::uint32_t roCompatLargeFile = 0x0002;

/// One 32-byte entry of the group-descriptor table.
struct GroupDescriptor {
    Le32 bg_block_bitmap;
    Le32 bg_inode_bitmap;
    Le32 bg_inode_table;
    Le16 bg_free_blocks_count;
    Le16 bg_free_inodes_count;
    Le16 bg_used_dirs_count;
    Le16 bg_pad;
    std::uint8_t bg_reserved[12];
};
static_assert(sizeof(GroupDescriptor) == 32 && offsetof(GroupDescriptor, bg_used_dirs_count) == 16);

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
    std::uint8_t osd2[12];
};
static_assert(sizeof(InodeRecord) == 128);
static_assert(offsetof(InodeRecord, i_block) == 40 && offsetof(InodeRecord, i_file_acl) == 104);
static_assert(offsetof(InodeRecord, i_dir_acl) == 108);

inline constexpr int directBlocks = 12;
inline constexpr int singleIndirectSlot = 12;
inline constexpr int doubleIndirectSlot = 13;
inline constexpr int tripleIndirectSlot = 14;
inline constexpr int blockAreaBytes = 60; ///< the i_block area; a fast link's target lives here
inline constexpr std::uint32_t rootInode = 2;
inline constexpr std::uint32_t indexedDirectoryFlag = 0x1000; ///< i_flags: hashed directory index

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

/// Header of an extended-attribute block (i_file_acl names one).
inline constexpr std::uint32_t xattrMagic = 0xEA020000;
inline constexpr int xattrRefcountOffset = 4;

} // namespace ext2bridge
