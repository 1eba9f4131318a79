// A whole physical drive (or the image standing for it) as a sector device.
#pragma once

#include "disk/BlockDevice.h"
#include "disk/FileStream.h"

#include <memory>

namespace ext2bridge {

class DiskDevice final : public SectorDevice {
public:
    /// Opens drive `drive` for shared reading and writing; check state() afterwards.
    explicit DiskDevice(int drive);
    std::int32_t readSector(void* buffer, std::uint64_t sector) override;
    std::int32_t writeSector(const void* buffer, std::uint64_t sector) override;
    /// 1 when usable, else the negated platform error of the open.
    std::int32_t state() const { return state_; }

private:
    /// Positions the drive at `sector`: 0, the negative state, or a seek error.
    std::int32_t seekToSector(std::uint64_t sector);

    std::unique_ptr<FileStream> stream_;
    std::int32_t state_ = 0;
};

} // namespace ext2bridge
