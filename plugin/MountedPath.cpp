// Placeholder so the tree links while the real implementation is written.
#include "plugin/MountedPath.h"
namespace ext2bridge {
MountedPath::MountedPath(const char*) {}
MountedPath::~MountedPath() = default;
std::int32_t MountedPath::makeDirectory() { return -1; }
std::int32_t MountedPath::removeEntry() { return -1; }
std::int32_t MountedPath::renameTo(const char*) { return -1; }
std::int32_t MountedPath::openForRead(std::uint64_t*) { return -1; }
std::int32_t MountedPath::createForWrite() { return -1; }
std::int32_t MountedPath::closeStream() { return 0; }
int MountedPath::readChunk(void*, std::int32_t, std::int32_t*) { return 0; }
int MountedPath::writeChunk(const void*, std::int32_t, std::int32_t*) { return 0; }
int MountedPath::makeSymlink(const char*) { return 0; }
int MountedPath::readLinkTarget(char*) { return 0; }
int MountedPath::changeMode(std::uint32_t) { return 0; }
int MountedPath::applyAttributes(platform::FileTime, std::int32_t, std::int32_t, std::int32_t) { return 0; }
int MountedPath::queryAttributes(platform::FileTime*, std::uint16_t*, std::uint16_t*, std::uint16_t*) { return 0; }
int removePath(const char*) { return 0; }
} // namespace ext2bridge
