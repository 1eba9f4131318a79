// A whole drive as a sector device: sector s lives at byte s * 512 of the drive's
// FileStream. Sector indices are not compared with the drive's size; what lies past the
// end is the platform's to refuse.
#include "disk/DiskDevice.h"

#include "disk/PartitionTable.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace ext2bridge {

DiskDevice::DiskDevice(int drive) {
    position = 0;
    sizeInSectors = 0;
    sectorSize = sectorBytes;
    sectorShift = std::countr_zero(std::uint32_t(sectorSize));
    char path[32];
    formatDrivePath(drive, path, sizeof path);
    stream_ = std::make_unique<FileStream>(path, FileStream::flagRead | FileStream::flagWrite);
    if (std::int32_t code = stream_->error(); code != 0) {
        state_ = -code;
        return;
    }
    state_ = 1;
    // A failed seek to the end leaves a meaningless size; nothing here seeks from the end.
    std::uint64_t bytes = std::uint64_t(stream_->seek(0, 2));
    (void)stream_->seek(0, 0);
    sizeInSectors = bytes >> sectorShift;
}

std::int32_t DiskDevice::seekToSector(std::uint64_t sector) {
    if (state_ <= 0)
        return state_;
    if (sector > std::uint64_t(INT64_MAX) / std::uint64_t(sectorBytes))
        return -err::invalid;
    if (std::int64_t at = stream_->seek(std::int64_t(sector * sectorBytes), 0); at < 0)
        return std::int32_t(at);
    return 0;
}

std::int32_t DiskDevice::readSector(void *buffer, std::uint64_t sector) {
    if (std::int32_t rc = seekToSector(sector); rc < 0)
        return rc;
    // A short read counts as success; the bytes it did not deliver read as zeros, never
    // as whatever the caller's buffer held before.
    std::int32_t rc = stream_->read(buffer, sectorBytes);
    if (rc < 0)
        return rc;
    std::memset(static_cast<std::uint8_t *>(buffer) + rc, 0, std::size_t(sectorBytes - rc));
    return 0;
}

std::int32_t DiskDevice::writeSector(const void *buffer, std::uint64_t sector) {
    if (std::int32_t rc = seekToSector(sector); rc < 0)
        return rc;
    if (std::int32_t rc = stream_->write(buffer, sectorBytes); rc < 0)
        return rc;
    return 0;
}

} // namespace ext2bridge
