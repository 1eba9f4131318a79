// Byte-granular access at a 64-bit position to a drive or a partition. The medium is
// always moved in whole 512-byte sectors; SectorDevice turns byte requests into sector
// transfers (partial sectors through one scratch sector, partial writes as
// read-modify-write) for both DiskDevice and PartitionDevice.
#pragma once

#include "disk/ErrorNumber.h"

#include <cstdint>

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
};

/// The shared byte-level read, write and seek over readSector/writeSector.
class SectorDevice : public BlockDevice {
public:
    std::int32_t read(void* buffer, std::int32_t length) override;
    std::int32_t write(const void* buffer, std::int32_t length) override;
    std::int64_t seek(std::int64_t offset, std::int32_t whence) override;
    /// One whole sector into `buffer`: 0, or a negative error number.
    [[nodiscard]] virtual std::int32_t readSector(void* buffer, std::uint64_t sector) = 0;
    /// One whole sector from `buffer`: 0, or a negative error number.
    [[nodiscard]] virtual std::int32_t writeSector(const void* buffer, std::uint64_t sector) = 0;

protected:
    std::uint64_t position = 0;
    std::int32_t sectorSize = 512;
    std::int32_t sectorShift = 9;
    std::uint64_t sizeInSectors = 0;
};

} // namespace ext2bridge
