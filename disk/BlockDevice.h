// Byte-granular access at a 64-bit position to a drive or a partition. The medium is
// always moved in whole logical sectors (512 or 4096 bytes, as the drive reports);
// SectorDevice turns byte requests into sector runs for both DiskDevice and
// PartitionDevice: every contiguous run of whole sectors is one transfer of up to 1 MiB,
// and partial sectors at the ends (or a caller's buffer that is not sector-aligned) pass
// through the device's one page-aligned bounce buffer, partial writes as
// read-modify-write.
#pragma once

#include "disk/ErrorNumber.h"
#include "disk/ReadOnlyReason.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ext2bridge {

class BlockDevice {
public:
    virtual ~BlockDevice() = default;
    /// Reads `length` bytes at the position: `length`, or a negative error number.
    [[nodiscard]] virtual std::int32_t read(void* buffer, std::int32_t length) = 0;
    /// Writes `length` bytes at the position: `length`, or a negative error number.
    [[nodiscard]] virtual std::int32_t write(const void* buffer, std::int32_t length) = 0;
    /// whence 0 start, 1 current, 2 end; the new position or a negative error number.
    virtual std::int64_t seek(std::int64_t offset, std::int32_t whence) { return -err::perm; }
    /// True when every write will be refused (a drive opened for reading only, a
    /// write-protected medium, a partition whose bounds cannot be trusted).
    virtual bool readOnly() const { return false; }
    /// Why every write will be refused; none when writes are taken.
    virtual ReadOnlyReason readOnlyReason() const {
        return readOnly() ? ReadOnlyReason::deviceRefuses : ReadOnlyReason::none;
    }
};

/// The longest single transfer with the medium.
inline constexpr std::int32_t maxTransferBytes = 1 << 20;
/// Alignment of the bounce buffer: a page, enough for any logical sector size.
inline constexpr std::size_t bounceAlignment = 4096;

/// Bytes aligned to bounceAlignment, for transfers with a drive; empty (null data) when
/// memory runs out. Zero-filled.
class AlignedBytes {
public:
    AlignedBytes() = default;
    explicit AlignedBytes(std::size_t size);
    std::uint8_t* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }

private:
    struct Free {
        void operator()(std::uint8_t* p) const;
    };
    std::unique_ptr<std::uint8_t, Free> bytes_;
    std::size_t size_ = 0;
};

/// The shared byte-level read, write and seek over whole-sector runs.
class SectorDevice : public BlockDevice {
public:
    std::int32_t read(void* buffer, std::int32_t length) override;
    std::int32_t write(const void* buffer, std::int32_t length) override;
    std::int64_t seek(std::int64_t offset, std::int32_t whence) override;
    /// `count` whole sectors from sector `first` into `buffer`, which is aligned to the
    /// sector size: 0, or a negative error number.
    [[nodiscard]] virtual std::int32_t readSectors(void* buffer, std::uint64_t first, std::uint32_t count) = 0;
    /// `count` whole sectors from `buffer` (aligned to the sector size) to sector `first`.
    [[nodiscard]] virtual std::int32_t writeSectors(const void* buffer, std::uint64_t first, std::uint32_t count) = 0;
    /// One whole sector into any buffer: 0, or a negative error number.
    [[nodiscard]] std::int32_t readSector(void* buffer, std::uint64_t sector);
    /// One whole sector from any buffer: 0, or a negative error number.
    [[nodiscard]] std::int32_t writeSector(const void* buffer, std::uint64_t sector);
    std::int32_t bytesPerSector() const { return sectorSize; }
    std::uint64_t sectors() const { return sizeInSectors; }

protected:
    /// Sets the sector size (a power of two from 512 to 65536; anything else gives 512).
    void setSectorSize(std::uint32_t bytes);
    bool sectorAligned(const void* buffer) const {
        return reinterpret_cast<std::uintptr_t>(buffer) % std::uintptr_t(sectorSize) == 0;
    }

    std::uint64_t position = 0;
    std::int32_t sectorSize = 512;
    std::int32_t sectorShift = 9;
    std::uint64_t sizeInSectors = 0;

private:
    /// The bounce buffer, at least `bytes` long (at most maxTransferBytes), or null when
    /// memory runs out. It lives as long as the device, that is for one call.
    std::uint8_t* bounce(std::size_t bytes);

    AlignedBytes bounce_;
};

} // namespace ext2bridge
