// Placeholder so the tree links while the real implementation is written.
#include "plugin/MountedPath.h"
namespace ext2bridge {
std::uint32_t MountedPath::followFolderLink(char*, std::size_t) { return 0; }
} // namespace ext2bridge
