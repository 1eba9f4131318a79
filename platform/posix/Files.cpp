// Placeholder so the tree links while the real implementation is written.
#include "platform/Platform.h"
namespace platform {
Handle createFile(const char*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) { return invalidHandle; }
bool readFile(Handle, void*, std::uint32_t, std::uint32_t*) { return false; }
bool writeFile(Handle, const void*, std::uint32_t, std::uint32_t*) { return false; }
bool setFilePointer(Handle, std::int64_t, int, std::int64_t*) { return false; }
bool getFileSize(Handle, std::uint64_t*) { return false; }
bool getFileTime(Handle, FileTime*, FileTime*, FileTime*) { return false; }
bool setFileTime(Handle, const FileTime*, const FileTime*, const FileTime*) { return false; }
bool closeHandle(Handle) { return false; }
bool deleteFile(const char*) { return false; }
std::uint32_t getLastError() { return 0; }
void setLastError(std::uint32_t) {}
} // namespace platform
