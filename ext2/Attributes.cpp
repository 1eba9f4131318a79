// Placeholder so the tree links while the real implementation is written.
#include "ext2/Ext2FileSystem.h"
namespace ext2bridge {
std::int32_t Ext2FileSystem::lstat(const char*, StatInfo&) { return -err::noEntry; }
std::int32_t Ext2FileSystem::readlink(const char*, char*, std::uint32_t) { return -err::invalid; }
std::int32_t Ext2FileSystem::chmod(const char*, std::int32_t) { return -err::perm; }
std::int32_t Ext2FileSystem::chown(const char*, std::int32_t, std::int32_t) { return -err::perm; }
std::int32_t Ext2FileSystem::setAttributes(const char*, std::int64_t, std::int32_t, std::int32_t, std::int32_t) { return -err::perm; }
} // namespace ext2bridge
