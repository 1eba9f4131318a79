// The MBR partition table of a physical drive: sector 0 read through the platform, its
// signature checked, its four primary entries copied out. Nothing is ever written here.
#pragma once

#include "ext2/OnDisk.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ext2bridge {

/// One 16-byte primary entry as it stands in sector 0 (offset 446 + 16 * slot).
struct PartitionEntry {
    std::uint8_t bootIndicator;
    std::uint8_t firstChs[3];
    std::uint8_t partitionType; ///< 0x83: Linux
    std::uint8_t lastChs[3];
    Le32 firstSector;           ///< LBA of the first sector
    Le32 sectorCount;           ///< length in 512-byte sectors
};
static_assert(sizeof(PartitionEntry) == 16 && offsetof(PartitionEntry, firstSector) == 8);

inline constexpr int sectorBytes = 512;
inline constexpr int partitionTableOffset = 446;
inline constexpr int mbrSignatureOffset = 440; ///< the 32-bit disk signature
inline constexpr std::uint8_t linuxPartitionType = 0x83;

/// The four entries of one table, owned by the caller of copyPartitionTable.
struct PartitionTable {
    PartitionEntry entries[4];
};
static_assert(sizeof(PartitionTable) == 64);

/// Writes "\\.\PhysicalDriveN" into `out` (at least 32 bytes).
void formatDrivePath(int drive, char* out, std::size_t outSize);

/// Reads sector 0 of `drive` into `buffer` (512 bytes, zero-filled first): 0, or the
/// platform's own (positive) error code of the failed open or read.
[[nodiscard]] std::uint32_t readBootSector(int drive, std::uint8_t* buffer);

/// The four entries of a sector-0 image, or null when the 0x55 0xAA signature is missing.
std::unique_ptr<PartitionTable> copyPartitionTable(const std::uint8_t* sector0);

/// Frees a copy made by copyPartitionTable.
void releasePartitionTable(std::unique_ptr<PartitionTable> table);

} // namespace ext2bridge
