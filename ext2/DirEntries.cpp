// Placeholder so the tree links while the real implementation is written.
#include "ext2/Ext2Directory.h"
#include "ext2/Ext2FileSystem.h"
namespace ext2bridge {
std::int32_t Ext2FileSystem::addDirEntry(std::uint32_t, std::uint32_t, const char*, int) { return -err::readOnly; }
std::int32_t Ext2FileSystem::removeDirEntry(std::uint32_t, const char*) { return -err::noEntry; }
void mkdirTemplate(std::uint8_t*, std::uint32_t, std::uint32_t, std::int32_t) {}
} // namespace ext2bridge
