// One partition as a sector device over its drive. Partition sector s is drive sector
// startSector + s; a run of partition sectors is one run of drive sectors. Nothing
// outside the partition is ever touched: a read past the end delivers zeros, a write
// there fails (after the part inside has been written).
#include "disk/PartitionDevice.h"

#include <algorithm>
#include <cstring>

namespace ext2bridge {

PartitionDevice::PartitionDevice(std::unique_ptr<DiskDevice> disk, std::uint64_t startSector,
                                 std::uint64_t sectorCount, bool boundsTrusted)
    : disk_(std::move(disk)), startSector_(startSector), sectorCount_(sectorCount), boundsTrusted_(boundsTrusted) {
    setSectorSize(std::uint32_t(disk_->bytesPerSector()));
    sizeInSectors = sectorCount;
}

namespace {

/// How many of `count` sectors from `first` lie inside a partition of `size` sectors.
std::uint32_t sectorsInside(std::uint64_t first, std::uint32_t count, std::uint64_t size) {
    if (first >= size)
        return 0;
    return std::uint32_t(std::min<std::uint64_t>(count, size - first));
}

/// Drive sector of partition sector `s`, or false when it would not fit.
bool driveSector(std::uint64_t startSector, std::uint64_t s, std::int32_t shift, std::uint64_t& out) {
    out = startSector + s;
    return out >= startSector && out <= (std::uint64_t(INT64_MAX) >> shift);
}

} // namespace

std::int32_t PartitionDevice::readSectors(void* buffer, std::uint64_t first, std::uint32_t count) {
    const std::uint32_t inside = sectorsInside(first, count, sectorCount_);
    if (inside > 0) {
        std::uint64_t at = 0;
        if (!driveSector(startSector_, first, sectorShift, at))
            return -err::invalid;
        if (std::int32_t rc = disk_->readSectors(buffer, at, inside); rc < 0)
            return rc;
    }
    // Past the end: success without touching the drive, and defined bytes.
    std::memset(static_cast<std::uint8_t*>(buffer) + (std::size_t(inside) << sectorShift), 0,
                std::size_t(count - inside) << sectorShift);
    return 0;
}

std::int32_t PartitionDevice::writeSectors(const void* buffer, std::uint64_t first, std::uint32_t count) {
    if (!boundsTrusted_)
        return -err::readOnly;
    const std::uint32_t inside = sectorsInside(first, count, sectorCount_);
    if (inside > 0) {
        std::uint64_t at = 0;
        if (!driveSector(startSector_, first, sectorShift, at))
            return -err::invalid;
        if (std::int32_t rc = disk_->writeSectors(buffer, at, inside); rc < 0)
            return rc;
    }
    // Past the end nothing is written, and the caller learns that its data did not land.
    return inside == count ? 0 : -err::io;
}

std::unique_ptr<PartitionDevice> openPartition(int drive, int partitionNumber, DriveOpen mode,
                                               std::int32_t* openFailure) {
    if (partitionNumber < 1 || partitionNumber > maxPartitionNumber)
        return nullptr;
    auto disk = std::make_unique<DiskDevice>(drive, mode);
    if (disk->state() < 0) {
        if (openFailure)
            *openFailure = disk->state();
        return nullptr;
    }
    DiskLayout layout;
    if (readDiskLayout(*disk, layout) < 0 || layout.identity.kind == TableKind::none)
        return nullptr;
    const DiskPartition* entry = layout.find(partitionNumber);
    if (!entry || !entry->openable)
        return nullptr;
    auto partition = std::make_unique<PartitionDevice>(std::move(disk), entry->firstSector, entry->sectorCount,
                                                       entry->boundsTrusted);
    partition->setDiskIdentity(layout.identity);
    return partition;
}

} // namespace ext2bridge
