// One primary partition of a drive as a sector device; nothing outside it is touched.
#pragma once

#include "disk/DiskDevice.h"

#include <memory>

namespace ext2bridge {

class PartitionDevice final : public SectorDevice {
public:
    /// Takes ownership of `disk`; cannot fail.
    PartitionDevice(std::unique_ptr<DiskDevice> disk, std::uint64_t startSector, std::uint64_t sectorCount);
    std::int32_t readSector(void* buffer, std::uint64_t sector) override;
    std::int32_t writeSector(const void* buffer, std::uint64_t sector) override;
    std::uint64_t sectorCount() const { return sectorCount_; }

private:
    std::unique_ptr<DiskDevice> disk_;
    std::uint64_t startSector_;
    std::uint64_t sectorCount_;
};

/// Partition `partitionNumber` (1..4) of `drive`, owned by the caller; null when the drive
/// cannot be opened or read or has no partition table.
std::unique_ptr<PartitionDevice> openPartition(int drive, int partitionNumber);

} // namespace ext2bridge
