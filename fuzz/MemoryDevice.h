// A partition held in memory, for the fuzz targets and the robustness tests. It is a
// SectorDevice, so the engine reaches it through the same byte-to-sector logic as a real
// partition. Every byte request (read or write) is one access: accesses are counted and
// can be made to fail, once or from some point on, to walk the engine's error paths the
// way a dying disk does. Sectors past the end read as zeros and writes there are dropped,
// as on a partition.
#pragma once

#include "disk/BlockDevice.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace ext2bridge::harness {

/// Counters and fault plan shared between a device and the test that made it (the device
/// itself is owned by the file system once mounted).
struct DeviceProbe {
    enum class Fault { none, nth, fromNth };
    Fault fault = Fault::none;
    std::uint64_t faultAt = 0;      ///< access number (from 1) of the first failing access
    std::int32_t faultError = -5;   ///< what a failed access returns
    std::uint64_t accesses = 0;     ///< reads and writes together
    std::uint64_t reads = 0;
    std::uint64_t writes = 0;
    std::uint64_t bytesRead = 0;
    std::uint64_t bytesWritten = 0;
    std::uint64_t failed = 0;       ///< accesses refused by the fault plan

    /// Counts one access; true when it is to fail.
    bool count() {
        ++accesses;
        bool fail = (fault == Fault::nth && accesses == faultAt) || (fault == Fault::fromNth && accesses >= faultAt);
        if (fail)
            ++failed;
        return fail;
    }
    void reset() { *this = DeviceProbe{}; }
};

class MemoryDevice final : public SectorDevice {
public:
    /// `bytes` is shared with the creator, who reads the result back after the volume is gone.
    MemoryDevice(std::shared_ptr<std::vector<std::uint8_t>> bytes, std::shared_ptr<DeviceProbe> probe)
        : bytes_(std::move(bytes)), probe_(std::move(probe)) {
        bytes_->resize((bytes_->size() + 511) / 512 * 512, 0);
        sizeInSectors = bytes_->size() / 512;
    }

    std::int32_t read(void* buffer, std::int32_t length) override {
        if (probe_->count())
            return probe_->faultError;
        ++probe_->reads;
        probe_->bytesRead += length > 0 ? std::uint64_t(length) : 0;
        return SectorDevice::read(buffer, length);
    }
    std::int32_t write(const void* buffer, std::int32_t length) override {
        if (probe_->count())
            return probe_->faultError;
        ++probe_->writes;
        probe_->bytesWritten += length > 0 ? std::uint64_t(length) : 0;
        return SectorDevice::write(buffer, length);
    }
    std::int32_t readSectors(void* buffer, std::uint64_t first, std::uint32_t count) override {
        auto* out = static_cast<std::uint8_t*>(buffer);
        for (std::uint32_t k = 0; k < count; ++k, out += 512) {
            if (first + k >= sizeInSectors)
                std::memset(out, 0, 512);
            else
                std::memcpy(out, bytes_->data() + (first + k) * 512, 512);
        }
        return 0;
    }
    std::int32_t writeSectors(const void* buffer, std::uint64_t first, std::uint32_t count) override {
        const auto* in = static_cast<const std::uint8_t*>(buffer);
        for (std::uint32_t k = 0; k < count; ++k, in += 512)
            if (first + k < sizeInSectors)
                std::memcpy(bytes_->data() + (first + k) * 512, in, 512);
        return 0;
    }

private:
    std::shared_ptr<std::vector<std::uint8_t>> bytes_;
    std::shared_ptr<DeviceProbe> probe_;
};

} // namespace ext2bridge::harness
