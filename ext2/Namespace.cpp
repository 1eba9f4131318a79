// Placeholder so the tree links while the real implementation is written.
#include "ext2/Ext2FileSystem.h"
namespace ext2bridge {
std::int32_t Ext2FileSystem::mkdir(const char*) { return -err::readOnly; }
std::int32_t Ext2FileSystem::rmdir(const char*) { return -err::readOnly; }
std::int32_t Ext2FileSystem::unlink(const char*) { return -err::readOnly; }
std::int32_t Ext2FileSystem::rename(const char*, const char*) { return -err::readOnly; }
std::int32_t Ext2FileSystem::link(const char*, const char*) { return -err::readOnly; }
std::int32_t Ext2FileSystem::symlink(const char*, const char*) { return -err::readOnly; }
} // namespace ext2bridge
