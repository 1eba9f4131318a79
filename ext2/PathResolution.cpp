// Placeholder so the tree links while the real implementation is written.
#include "ext2/Ext2FileSystem.h"
namespace ext2bridge {
std::int32_t lookupDepth = 0;
std::int32_t Ext2FileSystem::resolve(std::uint32_t, const char*, bool) { return -err::noEntry; }
bool splitPath(const char*, char*, std::size_t, const char**) { return false; }
} // namespace ext2bridge
