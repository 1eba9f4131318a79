// The boot record of a drive (sector 0) and of every extended boot record: four 16-byte
// partition entries from byte 446, the 0x55 0xAA signature at byte 510 and, in sector 0,
// the 32-bit disk signature at byte 440. Nothing is ever written to one.
#pragma once

#include "disk/ByteOrder.h"

#include <cstddef>
#include <cstdint>

namespace ext2bridge {

/// One partition entry as it stands in a boot record.
struct MbrEntry {
    std::uint8_t bootIndicator;
    std::uint8_t firstChs[3]; ///< carried, never read: the LBA fields rule
    std::uint8_t partitionType;
    std::uint8_t lastChs[3];
    Le32 firstSector; ///< relative to the record's reference point
    Le32 sectorCount;
};
static_assert(sizeof(MbrEntry) == 16 && offsetof(MbrEntry, partitionType) == 4 && offsetof(MbrEntry, firstSector) == 8);

inline constexpr int mbrEntriesOffset = 446;
inline constexpr int mbrSignatureOffset = 440;
inline constexpr std::uint8_t linuxPartitionType = 0x83;

/// Entry `slot` (0..3) of the 512-byte boot record `record`.
inline MbrEntry mbrEntry(const std::uint8_t* record, int slot) {
    return loadRecord<MbrEntry>(record + mbrEntriesOffset + std::size_t(16) * std::size_t(slot));
}
/// Whether the record ends with the 0x55 0xAA signature.
inline bool mbrSigned(const std::uint8_t* record) { return record[510] == 0x55 && record[511] == 0xAA; }

} // namespace ext2bridge
