// Placeholder so the tree links while the real implementation is written.
#include "disk/BlockDevice.h"
namespace ext2bridge {
std::int32_t SectorDevice::read(void*, std::int32_t) { return -err::io; }
std::int32_t SectorDevice::write(const void*, std::int32_t) { return -err::io; }
std::int64_t SectorDevice::seek(std::int64_t, std::int32_t) { return -err::invalid; }
} // namespace ext2bridge
