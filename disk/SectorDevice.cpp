// Byte-granular read, write and seek over whole-sector runs, shared by drives and
// partitions. A request covers the sectors from the one holding its first byte to the
// one holding its last. When it starts and ends on sector boundaries and the caller's
// buffer is sector-aligned, the whole run moves straight between that buffer and the
// medium in one readSectors/writeSectors (the drive splits it into transfers of at most
// 1 MiB). Otherwise it moves through the bounce buffer in pieces of at most 1 MiB; a
// write first reads the partial sectors at its two ends, so a partial write is a
// read-modify-write. Within one call no sector is read or written twice, and the position
// moves only when the whole request succeeds.
#include "disk/BlockDevice.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace ext2bridge {

AlignedBytes::AlignedBytes(std::size_t size) {
    auto* p = static_cast<std::uint8_t*>(::operator new(size, std::align_val_t(bounceAlignment), std::nothrow));
    if (!p)
        return;
    std::memset(p, 0, size);
    bytes_.reset(p);
    size_ = size;
}

void AlignedBytes::Free::operator()(std::uint8_t* p) const {
    ::operator delete(p, std::align_val_t(bounceAlignment));
}

void SectorDevice::setSectorSize(std::uint32_t bytes) {
    if (bytes < 512 || bytes > 65536 || !std::has_single_bit(bytes))
        bytes = 512;
    sectorSize = std::int32_t(bytes);
    sectorShift = std::countr_zero(bytes);
}

std::uint8_t* SectorDevice::bounce(std::size_t bytes) {
    bytes = std::min(bytes, std::size_t(maxTransferBytes));
    if (bounce_.data() && bounce_.size() >= bytes)
        return bounce_.data();
    bounce_ = AlignedBytes(bytes);
    return bounce_.data();
}

std::int32_t SectorDevice::readSector(void* buffer, std::uint64_t sector) {
    if (sectorAligned(buffer))
        return readSectors(buffer, sector, 1);
    std::uint8_t* scratch = bounce(std::size_t(sectorSize));
    if (!scratch)
        return -err::io;
    if (std::int32_t rc = readSectors(scratch, sector, 1); rc < 0)
        return rc;
    std::memcpy(buffer, scratch, std::size_t(sectorSize));
    return 0;
}

std::int32_t SectorDevice::writeSector(const void* buffer, std::uint64_t sector) {
    if (sectorAligned(buffer))
        return writeSectors(buffer, sector, 1);
    std::uint8_t* scratch = bounce(std::size_t(sectorSize));
    if (!scratch)
        return -err::io;
    std::memcpy(scratch, buffer, std::size_t(sectorSize));
    return writeSectors(scratch, sector, 1);
}

namespace {

/// The sectors a byte request covers and how it lies on them.
struct Span {
    std::uint64_t start = 0;       ///< first byte
    std::uint64_t end = 0;         ///< one past the last byte
    std::uint64_t firstSector = 0; ///< holds `start`
    std::uint64_t endSector = 0;   ///< one past the sector holding the last byte
    bool whole = false;            ///< starts and ends on sector boundaries
};

/// False when the request would run past the 64-bit range.
bool span(std::uint64_t position, std::int32_t length, std::int32_t shift, Span& out) {
    const std::uint64_t size = std::uint64_t(1) << shift;
    out.start = position;
    out.end = position + std::uint64_t(length);
    if (out.end < out.start || out.end > UINT64_MAX - size)
        return false;
    out.firstSector = out.start >> shift;
    out.endSector = (out.end + size - 1) >> shift;
    out.whole = ((out.start | out.end) & (size - 1)) == 0;
    return true;
}

/// Bytes of the largest piece a span moves through the bounce buffer.
std::size_t piecesBytes(const Span& s, std::uint64_t sectorBytes) {
    return std::size_t(std::min((s.endSector - s.firstSector) * sectorBytes, std::uint64_t(maxTransferBytes)));
}

} // namespace

std::int32_t SectorDevice::read(void* buffer, std::int32_t length) {
    if (length < 0)
        return -err::invalid;
    Span s;
    if (!span(position, length, sectorShift, s))
        return -err::invalid; // the request would wrap around the 64-bit range
    if (length == 0)
        return 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    if (s.whole && sectorAligned(buffer)) {
        if (std::int32_t rc = readSectors(out, s.firstSector, std::uint32_t(s.endSector - s.firstSector)); rc < 0)
            return rc;
        position = s.end;
        return length;
    }
    const std::uint64_t size = std::uint64_t(sectorSize);
    const std::uint64_t perPiece = std::uint64_t(maxTransferBytes) >> sectorShift;
    std::uint8_t* scratch = bounce(piecesBytes(s, size));
    if (!scratch)
        return -err::io;
    for (std::uint64_t sector = s.firstSector; sector < s.endSector;) {
        const std::uint64_t n = std::min(perPiece, s.endSector - sector);
        if (std::int32_t rc = readSectors(scratch, sector, std::uint32_t(n)); rc < 0)
            return rc;
        const std::uint64_t pieceStart = sector * size;
        const std::uint64_t from = std::max(pieceStart, s.start);
        const std::uint64_t to = std::min(pieceStart + n * size, s.end);
        std::memcpy(out + (from - s.start), scratch + (from - pieceStart), std::size_t(to - from));
        sector += n;
    }
    position = s.end;
    return length;
}

std::int32_t SectorDevice::write(const void* buffer, std::int32_t length) {
    if (length < 0)
        return -err::invalid;
    Span s;
    if (!span(position, length, sectorShift, s))
        return -err::invalid;
    if (length == 0)
        return 0;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    if (s.whole && sectorAligned(buffer)) {
        if (std::int32_t rc = writeSectors(in, s.firstSector, std::uint32_t(s.endSector - s.firstSector)); rc < 0)
            return rc;
        position = s.end;
        return length;
    }
    const std::uint64_t size = std::uint64_t(sectorSize);
    const std::uint64_t perPiece = std::uint64_t(maxTransferBytes) >> sectorShift;
    std::uint8_t* scratch = bounce(piecesBytes(s, size));
    if (!scratch)
        return -err::io;
    for (std::uint64_t sector = s.firstSector; sector < s.endSector;) {
        const std::uint64_t n = std::min(perPiece, s.endSector - sector);
        const std::uint64_t pieceStart = sector * size;
        const std::uint64_t pieceEnd = pieceStart + n * size;
        // The partial sectors at the request's ends keep the bytes around it.
        const bool partialHead = s.start > pieceStart;
        const bool partialTail = s.end < pieceEnd;
        if (partialHead)
            if (std::int32_t rc = readSectors(scratch, sector, 1); rc < 0)
                return rc;
        if (partialTail && !(partialHead && n == 1))
            if (std::int32_t rc = readSectors(scratch + (n - 1) * size, sector + n - 1, 1); rc < 0)
                return rc;
        const std::uint64_t from = std::max(pieceStart, s.start);
        const std::uint64_t to = std::min(pieceEnd, s.end);
        std::memcpy(scratch + (from - pieceStart), in + (from - s.start), std::size_t(to - from));
        if (std::int32_t rc = writeSectors(scratch, sector, std::uint32_t(n)); rc < 0)
            return rc;
        sector += n;
    }
    position = s.end;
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
