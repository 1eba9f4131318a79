// One primary partition as a sector device over its drive. Partition sector s is drive
// sector startSector + s, reached through the drive's byte-level seek and read/write
// (aligned and one sector long, so exactly one drive sector moves). Nothing outside the
// partition is ever touched: a read past the end delivers zeros, a write there fails.
#include "disk/PartitionDevice.h"

#include "disk/PartitionTable.h"

#include <cstring>

namespace ext2bridge {

PartitionDevice::PartitionDevice(std::unique_ptr<DiskDevice> disk, std::uint64_t startSector,
                                 std::uint64_t sectorCount)
    : disk_(std::move(disk)), startSector_(startSector), sectorCount_(sectorCount) {
    sizeInSectors = sectorCount;
}

namespace {

/// Byte offset on the drive of partition sector `s`, or -1 when it would not fit.
std::int64_t driveOffset(std::uint64_t startSector, std::uint64_t s) {
    std::uint64_t sector = startSector + s;
    if (sector < startSector || sector > std::uint64_t(INT64_MAX) / std::uint64_t(sectorBytes))
        return -1;
    return std::int64_t(sector * sectorBytes);
}

} // namespace

std::int32_t PartitionDevice::readSector(void *buffer, std::uint64_t sector) {
    if (sector >= sectorCount_) {
        // Past the end: success without touching the drive, and defined bytes.
        std::memset(buffer, 0, std::size_t(sectorBytes));
        return 0;
    }
    std::int64_t offset = driveOffset(startSector_, sector);
    if (offset < 0)
        return -err::invalid;
    if (std::int64_t at = disk_->seek(offset, 0); at < 0)
        return std::int32_t(at);
    if (std::int32_t rc = disk_->read(buffer, sectorBytes); rc < 0)
        return rc;
    return 0;
}

std::int32_t PartitionDevice::writeSector(const void *buffer, std::uint64_t sector) {
    // Past the end nothing is written, and the caller learns that its data did not land.
    if (sector >= sectorCount_)
        return -err::io;
    std::int64_t offset = driveOffset(startSector_, sector);
    if (offset < 0)
        return -err::invalid;
    if (std::int64_t at = disk_->seek(offset, 0); at < 0)
        return std::int32_t(at);
    if (std::int32_t rc = disk_->write(buffer, sectorBytes); rc < 0)
        return rc;
    return 0;
}

std::unique_ptr<PartitionDevice> openPartition(int drive, int partitionNumber) {
    if (partitionNumber < 1 || partitionNumber > 4)
        return nullptr;
    auto disk = std::make_unique<DiskDevice>(drive);
    if (disk->state() < 0)
        return nullptr;
    // The drive is opened a second time here while `disk` holds it; both opens share.
    std::uint8_t sector0[sectorBytes];
    if (readBootSector(drive, sector0) != 0)
        return nullptr;
    std::unique_ptr<PartitionTable> table = copyPartitionTable(sector0);
    if (!table)
        return nullptr;
    // The type is not examined: mounting rejects what is not ext2.
    const PartitionEntry &entry = table->entries[partitionNumber - 1];
    auto partition = std::make_unique<PartitionDevice>(
        std::move(disk), std::uint64_t(entry.firstSector.get()), std::uint64_t(entry.sectorCount.get()));
    releasePartitionTable(std::move(table));
    return partition;
}

} // namespace ext2bridge
