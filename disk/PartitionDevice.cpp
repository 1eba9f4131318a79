// Placeholder so the tree links while the real implementation is written.
#include "disk/PartitionDevice.h"
namespace ext2bridge {
PartitionDevice::PartitionDevice(std::unique_ptr<DiskDevice> disk, std::uint64_t start, std::uint64_t count)
    : disk_(std::move(disk)), startSector_(start), sectorCount_(count) {}
std::int32_t PartitionDevice::readSector(void*, std::uint64_t) { return -err::io; }
std::int32_t PartitionDevice::writeSector(const void*, std::uint64_t) { return -err::io; }
std::unique_ptr<PartitionDevice> openPartition(int, int) { return nullptr; }
} // namespace ext2bridge
