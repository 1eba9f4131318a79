// Placeholder so the tree links while the real implementation is written.
#include "ext2/Ext2FileSystem.h"
#include "ext2/InodeStream.h"
namespace ext2bridge {
std::int32_t InodeStream::writeBlock(const void*, std::uint32_t) { return -err::readOnly; }
std::int64_t InodeStream::allocateBlock(std::uint32_t) { return -err::noSpace; }
void InodeStream::freeBlock(std::int64_t) {}
void InodeStream::freeSingleIndirect(IndirectBlock&, std::uint32_t, bool) {}
void InodeStream::freeDoubleIndirect(IndirectBlock&, std::uint32_t, bool) {}
void InodeStream::freeTripleIndirect(IndirectBlock&, std::uint32_t, bool) {}
void InodeStream::freeAllBlocks(bool) {}
} // namespace ext2bridge
