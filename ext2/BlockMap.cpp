// Placeholder so the tree links while the real implementation is written.
#include "ext2/Ext2FileSystem.h"
#include "ext2/InodeStream.h"
namespace ext2bridge {
std::int32_t Ext2FileSystem::readInodeData(std::uint8_t*, std::uint32_t, const InodeImage&) { return -err::io; }
std::int64_t InodeStream::lookupBlock(std::uint32_t) { return -err::io; }
std::int32_t InodeStream::readBlock(void*, std::uint32_t) { return -err::io; }
} // namespace ext2bridge
