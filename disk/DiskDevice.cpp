// A whole drive as a sector device: sector s lives at byte s * sectorSize of the drive's
// FileStream, where sectorSize is the drive's logical sector size. Each run of sectors
// is one positioning and one read or write per MiB. Sector indices are not compared with
// the drive's size; what lies past the end is the platform's to refuse.
#include "disk/DiskDevice.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace ext2bridge {

void formatDrivePath(int drive, char* out, std::size_t outSize) {
    if (outSize == 0)
        return;
    std::snprintf(out, outSize, "\\\\.\\PhysicalDrive%d", drive);
}

DiskDevice::DiskDevice(int drive, DriveOpen mode) {
    char path[32];
    formatDrivePath(drive, path, sizeof path);
    if (mode == DriveOpen::change) {
        // The lock comes first: everything read from the drive for this change is read
        // while no other process can change it. Without the lock the drive is only read.
        lock_ = DriveLock(drive);
        if (!lock_.held()) {
            mode = DriveOpen::read;
            readOnly_ = lock_.failure() == platform::errorLockViolation ? ReadOnlyReason::driveBusy
                                                                         : ReadOnlyReason::deviceRefuses;
        }
    }
    const int readWrite = FileStream::flagRead | FileStream::flagWrite;
    stream_ = std::make_unique<FileStream>(path, mode == DriveOpen::read ? FileStream::flagRead : readWrite);
    if (mode == DriveOpen::read && readOnly_ == ReadOnlyReason::none)
        readOnly_ = ReadOnlyReason::readingCall;
    if (mode == DriveOpen::change && stream_->error() == std::int32_t(platform::errorAccessDenied)) {
        // Writing is denied but reading may still be allowed: the volume is then only read.
        auto reading = std::make_unique<FileStream>(path, FileStream::flagRead);
        if (reading->error() == 0) {
            stream_ = std::move(reading);
            readOnly_ = ReadOnlyReason::writeDenied;
        }
    }
    if (std::int32_t code = stream_->error(); code != 0) {
        state_ = -code;
        return;
    }
    state_ = 1;
    if (readOnly_ == ReadOnlyReason::none && !platform::driveIsWritable(stream_->handle()))
        readOnly_ = ReadOnlyReason::writeProtected;
    setSectorSize(platform::driveSectorSize(stream_->handle()));
    std::uint64_t bytes = 0;
    if (!platform::getFileSize(stream_->handle(), &bytes)) {
        // A failed seek to the end leaves a meaningless size; nothing here seeks from the end.
        bytes = std::uint64_t(stream_->seek(0, 2));
        (void)stream_->seek(0, 0);
    }
    sizeInSectors = bytes >> sectorShift;
}

std::int32_t DiskDevice::seekToSector(std::uint64_t sector) {
    if (state_ <= 0)
        return state_;
    if (sector > std::uint64_t(INT64_MAX) >> sectorShift)
        return -err::invalid;
    if (std::int64_t at = stream_->seek(std::int64_t(sector << sectorShift), 0); at < 0)
        return std::int32_t(at);
    return 0;
}

std::int32_t DiskDevice::readSectors(void* buffer, std::uint64_t first, std::uint32_t count) {
    if (state_ <= 0)
        return state_;
    if (!sectorAligned(buffer))
        return -err::invalid;
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::uint32_t perTransfer = std::uint32_t(maxTransferBytes >> sectorShift);
    while (count > 0) {
        const std::uint32_t n = std::min(count, perTransfer);
        if (std::int32_t rc = seekToSector(first); rc < 0)
            return rc;
        const std::int32_t bytes = std::int32_t(n << sectorShift);
        // A short read counts as success; the bytes it did not deliver read as zeros, never
        // as whatever the caller's buffer held before.
        std::int32_t rc = stream_->read(out, bytes);
        if (rc < 0)
            return rc;
        std::memset(out + rc, 0, std::size_t(bytes - rc));
        out += bytes;
        first += n;
        count -= n;
    }
    return 0;
}

std::int32_t DiskDevice::writeSectors(const void* buffer, std::uint64_t first, std::uint32_t count) {
    if (state_ <= 0)
        return state_;
    if (readOnly())
        return -err::readOnly;
    if (!sectorAligned(buffer))
        return -err::invalid;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    const std::uint32_t perTransfer = std::uint32_t(maxTransferBytes >> sectorShift);
    while (count > 0) {
        const std::uint32_t n = std::min(count, perTransfer);
        if (std::int32_t rc = seekToSector(first); rc < 0)
            return rc;
        const std::int32_t bytes = std::int32_t(n << sectorShift);
        if (std::int32_t rc = stream_->write(in, bytes); rc < 0)
            return rc;
        in += bytes;
        first += n;
        count -= n;
    }
    return 0;
}

} // namespace ext2bridge
