// The partitions of one drive, whatever its table: one parser per format (MbrLayout.cpp
// for the primary entries and the chains of extended boot records, GptLayout.cpp for
// GUID partition tables) filling one common result. The root listing shows the Linux
// partitions of a DiskLayout, openPartition opens one of them, and the identity lets a
// later call recognise the disk it listed.
//
// All sector numbers count the drive's logical sectors (512 or 4096 bytes).
#pragma once

#include "disk/BlockDevice.h"

#include <array>
#include <cstdint>
#include <vector>

namespace ext2bridge {

/// Highest partition number a name can carry (hdX1 .. hdX128).
inline constexpr int maxPartitionNumber = 128;
/// Links an extended-boot-record chain may have at most.
inline constexpr int maxLogicalLinks = 128;
/// Entries a GPT header may declare at most.
inline constexpr std::uint32_t maxGptEntries = 1024;

enum class TableKind : std::uint8_t {
    none, ///< no 0x55 0xAA signature: nothing here
    mbr,  ///< MBR primaries, with the logical partitions of its extended entries
    gpt,  ///< a protective or hybrid MBR leading to a GUID partition table
};

/// What identifies a disk independently of its drive number.
struct DiskIdentity {
    TableKind kind = TableKind::none;
    std::uint32_t mbrSignature = 0;            ///< the 32-bit disk signature at byte 440 of sector 0
    std::array<std::uint8_t, 16> gptGuid = {}; ///< the GPT disk GUID as stored (gpt only)

    bool operator==(const DiskIdentity&) const = default;
};

/// One numbered partition of a drive.
struct DiskPartition {
    int number = 0;                 ///< 1..128; its name is hdXN
    std::uint64_t firstSector = 0;  ///< in logical sectors of the drive
    std::uint64_t sectorCount = 0;  ///< length in logical sectors
    bool linux = false;             ///< listed: MBR type 0x83, or a GPT Linux data type
    /// Whether the table lets this partition be opened: any MBR primary slot (as the
    /// type is left to mounting), Linux logical and GPT partitions only.
    bool openable = false;
    /// Written only when its bounds can be trusted: false when it starts at sector 0,
    /// reaches past the end of the disk, or overlaps another entry or a boot record of
    /// the table; such a partition mounts read-only.
    bool boundsTrusted = true;
    std::uint8_t mbrType = 0;                   ///< MBR partition type (mbr only)
    std::array<std::uint8_t, 16> typeGuid = {}; ///< GPT type GUID as stored (gpt only)
};

struct DiskLayout {
    DiskIdentity identity;
    std::uint32_t sectorSize = 512;
    std::uint64_t diskSectors = 0;
    /// In number order; MBR primaries 1..4 always (empty slots too), logicals from 5 in
    /// chain order, GPT entries by entry number (empty and invalid entries left out).
    std::vector<DiskPartition> partitions;

    /// The partition numbered `number`, or null.
    const DiskPartition* find(int number) const;
};

/// Reads whole sectors for the parsers; DiskDevice, or memory in the fuzz target.
class SectorReader {
public:
    virtual ~SectorReader() = default;
    virtual std::uint32_t sectorSize() const = 0;
    virtual std::uint64_t sectorCount() const = 0;
    /// `count` sectors from `first` into `buffer` (sectorSize * count bytes, aligned to
    /// the sector size): 0, or a negative error number.
    virtual std::int32_t readSectors(void* buffer, std::uint64_t first, std::uint32_t count) = 0;
};

/// Parses the partition table of a drive: 0, or the negative error of the read of its
/// first sector. A damaged table yields what was valid before the damage, never a fault.
std::int32_t readDiskLayout(SectorReader& disk, DiskLayout& layout);
/// The same over an open sector device (a DiskDevice).
std::int32_t readDiskLayout(SectorDevice& disk, DiskLayout& layout);

/// The format parsers, given sector 0 (one whole sector) already read.
void readMbrLayout(SectorReader& disk, const std::uint8_t* sector0, DiskLayout& layout);
void readGptLayout(SectorReader& disk, DiskLayout& layout);

/// A run of sectors [first, end).
struct SectorRange {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    bool overlaps(const SectorRange& other) const { return first < other.end && other.first < end; }
};

/// Clears `boundsTrusted` of `partition` when it starts at sector 0, reaches past the end
/// of the disk or overlaps one of `others` (the table's other entries and boot records).
void checkBounds(DiskPartition& partition, std::uint64_t diskSectors, const std::vector<SectorRange>& others);

} // namespace ext2bridge
