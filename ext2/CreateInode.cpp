// Placeholder so the tree links while the real implementation is written.
#include "ext2/Ext2FileSystem.h"
namespace ext2bridge {
std::int32_t Ext2FileSystem::createInode(const char*, int, std::uint16_t) { return -err::readOnly; }
} // namespace ext2bridge
