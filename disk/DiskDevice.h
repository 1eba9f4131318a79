// A whole physical drive (or the image standing for it) as a sector device, in the
// drive's own logical sector size.
#pragma once

#include "disk/BlockDevice.h"
#include "disk/DriveLock.h"
#include "disk/FileStream.h"

#include <cstddef>
#include <memory>

namespace ext2bridge {

/// How a call opens a drive: `read` for listing and copying out (read access only);
/// `change` for reading and writing, which holds the drive's change lock (DriveLock.h)
/// and falls back to reading only when writing is denied or another process kept the
/// lock for the whole wait (the device then reports readOnly, and why).
enum class DriveOpen { read, change };

/// Writes "\\.\PhysicalDriveN" into `out` (at least 32 bytes).
void formatDrivePath(int drive, char* out, std::size_t outSize);

class DiskDevice final : public SectorDevice {
public:
    /// Opens drive `drive` (shared with other openers); check state() afterwards.
    explicit DiskDevice(int drive, DriveOpen mode = DriveOpen::change);
    std::int32_t readSectors(void* buffer, std::uint64_t first, std::uint32_t count) override;
    std::int32_t writeSectors(const void* buffer, std::uint64_t first, std::uint32_t count) override;
    bool readOnly() const override { return readOnly_ != ReadOnlyReason::none; }
    ReadOnlyReason readOnlyReason() const override { return readOnly_; }
    /// 1 when usable, else the negated platform error of the open.
    std::int32_t state() const { return state_; }

private:
    /// Positions the drive at `sector`: 0, the negative state, or a seek error.
    std::int32_t seekToSector(std::uint64_t sector);

    /// Held from before the drive is opened for a change until the device goes.
    DriveLock lock_;
    std::unique_ptr<FileStream> stream_;
    std::int32_t state_ = 0;
    ReadOnlyReason readOnly_ = ReadOnlyReason::none;
};

} // namespace ext2bridge
