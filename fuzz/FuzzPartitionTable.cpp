// Fuzz target: partition tables. The input is a whole disk (zeros past its end), read
// once with 512-byte and once with 4,096-byte sectors: an MBR with its chains of
// extended boot records, or a GPT with its backup. Whatever the bytes, the layout holds
// numbers 1..128 in rising order, every logical and GPT partition lies inside the disk,
// and a partition trusted for writing never starts at sector 0 nor passes the disk's end.
#include "disk/DiskLayout.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace ext2bridge;

namespace {

class InputDisk final : public SectorReader {
public:
    InputDisk(const std::uint8_t* data, std::size_t size, std::uint32_t sectorSize)
        : data_(data), size_(size), sectorSize_(sectorSize) {}
    std::uint32_t sectorSize() const override { return sectorSize_; }
    std::uint64_t sectorCount() const override { return (size_ + sectorSize_ - 1) / sectorSize_; }
    std::int32_t readSectors(void* buffer, std::uint64_t first, std::uint32_t count) override {
        if (reinterpret_cast<std::uintptr_t>(buffer) % sectorSize_ != 0)
            std::abort(); // the parsers read into sector-aligned buffers only
        auto* out = static_cast<std::uint8_t*>(buffer);
        const std::uint64_t bytes = std::uint64_t(count) * sectorSize_;
        std::memset(out, 0, std::size_t(bytes));
        const std::uint64_t from = first * sectorSize_;
        if (from < size_)
            std::memcpy(out, data_ + from, std::size_t(std::min<std::uint64_t>(bytes, size_ - from)));
        ++reads;
        return 0;
    }
    std::uint64_t reads = 0;

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::uint32_t sectorSize_;
};

void checkLayout(const std::uint8_t* data, std::size_t size, std::uint32_t sectorSize) {
    InputDisk disk(data, size, sectorSize);
    DiskLayout layout;
    if (readDiskLayout(disk, layout) != 0)
        std::abort(); // memory never fails a read
    bool signature = size >= 512 && data[510] == 0x55 && data[511] == 0xAA;
    if ((layout.identity.kind == TableKind::none) == signature)
        std::abort();
    // Sector 0, a header, its array and its backup, or 128 boot records at most.
    if (disk.reads > 4 + std::uint64_t(maxLogicalLinks) * 4)
        std::abort();
    int previous = 0;
    for (const DiskPartition& p : layout.partitions) {
        if (p.number <= previous || p.number > maxPartitionNumber)
            std::abort();
        previous = p.number;
        const bool primary = layout.identity.kind == TableKind::mbr && p.number <= 4;
        if (!primary && (p.sectorCount == 0 || p.firstSector == 0 || p.firstSector + p.sectorCount < p.firstSector ||
                         p.firstSector + p.sectorCount > layout.diskSectors))
            std::abort();
        if (p.boundsTrusted && (p.firstSector == 0 || p.firstSector + p.sectorCount > layout.diskSectors))
            std::abort();
        if (p.openable && !primary && !p.linux)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkLayout(data, size, 512);
    checkLayout(data, size, 4096);
    return 0;
}
