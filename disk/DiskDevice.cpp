// Placeholder so the tree links while the real implementation is written.
#include "disk/DiskDevice.h"
namespace ext2bridge {
DiskDevice::DiskDevice(int) : state_(-2) {}
std::int32_t DiskDevice::readSector(void*, std::uint64_t) { return state_; }
std::int32_t DiskDevice::writeSector(const void*, std::uint64_t) { return state_; }
} // namespace ext2bridge
