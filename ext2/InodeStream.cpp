// Placeholder so the tree links while the real implementation is written.
#include "ext2/InodeStream.h"
#include "ext2/Ext2FileSystem.h"
namespace ext2bridge {
InodeStream::InodeStream(Ext2FileSystem& fs, std::uint32_t number, bool canWrite)
    : blockSize(fs.blockSize), blockShift(fs.blockShift), fileSystem(fs), inodeNumber(number), writable(canWrite) {}
InodeStream::~InodeStream() = default;
std::int32_t InodeStream::read(void*, std::int32_t) { return -err::io; }
std::int32_t InodeStream::write(const void*, std::int32_t) { return -err::io; }
std::int64_t InodeStream::seek(std::int64_t, std::int32_t) { return -err::invalid; }
std::int32_t InodeStream::chown(std::int32_t, std::int32_t) { return -err::readOnly; }
std::int32_t InodeStream::chmod(std::int32_t) { return -err::readOnly; }
std::int32_t InodeStream::truncate() { return -err::readOnly; }
std::int32_t InodeStream::stat(StatInfo&) { return -err::io; }
std::int32_t InodeStream::close() { isOpen = false; return 0; }
} // namespace ext2bridge
