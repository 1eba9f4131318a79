// Placeholder so the tree links while the real implementation is written.
#include "plugin/PluginPath.h"
namespace ext2bridge {
void toSlashes(char*) {}
void toBackslashes(char*) {}
int parsePluginPath(const char*, int*, int*) { return 0; }
int splitPluginPath(const char*, int*, int*, char*) { return 0; }
std::unique_ptr<FileSystem> mountPluginPath(const char*, char*, int*, int*) { return nullptr; }
bool copyText(char*, std::size_t, const char*) { return false; }
void unixTimeToFileTime(std::int32_t, platform::FileTime* out) { *out = {}; }
void fileTimeToUnixTime(std::int64_t, std::int64_t* out) { *out = 0; }
} // namespace ext2bridge
