// Placeholder so the tree links while the real implementation is written.
#include "disk/FileStream.h"
namespace ext2bridge {
FileStream::FileStream(const char*, int) : handle_(platform::invalidHandle), openError_(2) {}
FileStream::~FileStream() = default;
std::int32_t FileStream::read(void*, std::int32_t) { return -6; }
std::int32_t FileStream::write(const void*, std::int32_t) { return -6; }
std::int64_t FileStream::seek(std::int64_t, std::int32_t) { return -6; }
std::int32_t FileStream::error() { return std::int32_t(openError_); }
std::int32_t FileStream::close() { return 0; }
} // namespace ext2bridge
