// Placeholder so the tree links while the real implementation is written.
#include "platform/Platform.h"
namespace platform {
std::int64_t currentUnixTime() { return 0; }
bool fileTimeToSystemTime(const FileTime*, SystemTime*) { return false; }
bool systemTimeToFileTime(const SystemTime*, FileTime*) { return false; }
bool fileTimeToLocalFileTime(const FileTime*, FileTime*) { return false; }
bool localFileTimeToFileTime(const FileTime*, FileTime*) { return false; }
} // namespace platform
