// Byte-granular read, write and seek over whole-sector transfers, shared by drives and
// partitions. A request is split into a partial head sector, whole middle sectors that
// move straight between the caller's buffer and the medium, and a partial tail sector.
// Partial sectors pass through one scratch sector (taken at most once per call); a
// partial write reads the sector, patches it and writes it back. Within one call no
// sector is touched twice, and the position moves only when the whole request succeeds.
#include "disk/BlockDevice.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace ext2bridge {
namespace {

/// The one scratch sector of a call, allocated on first use.
class Scratch {
  public:
    explicit Scratch(std::int32_t size) : size_(std::size_t(size)) {}
    std::uint8_t *get() {
        if (!bytes_)
            bytes_ = std::make_unique<std::uint8_t[]>(size_);
        return bytes_.get();
    }

  private:
    std::size_t size_;
    std::unique_ptr<std::uint8_t[]> bytes_;
};

} // namespace

std::int32_t SectorDevice::read(void *buffer, std::int32_t length) {
    if (length < 0)
        return -err::invalid;
    const std::uint64_t size = std::uint64_t(sectorSize);
    const std::uint64_t start = position;
    const std::uint64_t end = start + std::uint64_t(length);
    if (end < start)
        return -err::invalid; // the request would wrap around the 64-bit range
    const std::uint64_t alignedEnd = end & ~(size - 1);
    auto *out = static_cast<std::uint8_t *>(buffer);
    Scratch scratch(sectorSize);
    std::uint64_t cursor = start;

    if (std::uint64_t within = start & (size - 1); within != 0) {
        if (std::int32_t rc = readSector(scratch.get(), start >> sectorShift); rc < 0)
            return rc;
        std::uint64_t n = std::min<std::uint64_t>(std::uint64_t(length), size - within);
        if (n != 0) // a zero-length request may come with no buffer at all
            std::memcpy(out, scratch.get() + within, std::size_t(n));
        cursor += n;
        out += n;
    }
    for (; cursor < alignedEnd; cursor += size, out += size)
        if (std::int32_t rc = readSector(out, cursor >> sectorShift); rc < 0)
            return rc;
    if (alignedEnd < end && cursor < end) {
        if (std::int32_t rc = readSector(scratch.get(), alignedEnd >> sectorShift); rc < 0)
            return rc;
        std::memcpy(out, scratch.get(), std::size_t(end - alignedEnd));
    }
    position = end;
    return length;
}

std::int32_t SectorDevice::write(const void *buffer, std::int32_t length) {
    if (length < 0)
        return -err::invalid;
    const std::uint64_t size = std::uint64_t(sectorSize);
    const std::uint64_t start = position;
    const std::uint64_t end = start + std::uint64_t(length);
    if (end < start)
        return -err::invalid;
    const std::uint64_t alignedEnd = end & ~(size - 1);
    const auto *in = static_cast<const std::uint8_t *>(buffer);
    Scratch scratch(sectorSize);
    std::uint64_t cursor = start;

    if (std::uint64_t within = start & (size - 1); within != 0) {
        std::uint64_t sector = start >> sectorShift;
        if (std::int32_t rc = readSector(scratch.get(), sector); rc < 0)
            return rc;
        std::uint64_t n = std::min<std::uint64_t>(std::uint64_t(length), size - within);
        if (n != 0)
            std::memcpy(scratch.get() + within, in, std::size_t(n));
        if (std::int32_t rc = writeSector(scratch.get(), sector); rc < 0)
            return rc;
        cursor += n;
        in += n;
    }
    for (; cursor < alignedEnd; cursor += size, in += size)
        if (std::int32_t rc = writeSector(in, cursor >> sectorShift); rc < 0)
            return rc;
    if (alignedEnd < end && cursor < end) {
        std::uint64_t sector = alignedEnd >> sectorShift;
        if (std::int32_t rc = readSector(scratch.get(), sector); rc < 0)
            return rc;
        std::memcpy(scratch.get(), in, std::size_t(end - alignedEnd));
        if (std::int32_t rc = writeSector(scratch.get(), sector); rc < 0)
            return rc;
    }
    position = end;
    return length;
}

std::int64_t SectorDevice::seek(std::int64_t offset, std::int32_t whence) {
    // No bound applies: the sector operations decide what a transfer out there does.
    switch (whence) {
    case 0:
        position = std::uint64_t(offset);
        break;
    case 1:
        position += std::uint64_t(offset);
        break;
    case 2:
        position = (sizeInSectors << sectorShift) + std::uint64_t(offset);
        break;
    default:
        return -err::invalid;
    }
    return std::int64_t(position);
}

} // namespace ext2bridge
