// Placeholder so the tree links while the real implementation is written.
#include "disk/ErrorStream.h"
#include "ext2/Ext2FileSystem.h"
namespace ext2bridge {
std::unique_ptr<Stream> Ext2FileSystem::open(const char*, std::int32_t) { return std::make_unique<ErrorStream>(err::noEntry); }
} // namespace ext2bridge
