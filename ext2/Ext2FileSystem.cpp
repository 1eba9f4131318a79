// Placeholder so the tree links while the real implementation is written.
#include "ext2/Ext2FileSystem.h"
namespace ext2bridge {
Ext2FileSystem::Ext2FileSystem(std::unique_ptr<BlockDevice> dev) : FileSystem(std::move(dev)) {}
Ext2FileSystem::~Ext2FileSystem() = default;
std::int32_t Ext2FileSystem::mount() { return -err::invalid; }
std::int32_t Ext2FileSystem::readBlocks(void*, std::uint32_t, std::int32_t) { return -err::io; }
std::int32_t Ext2FileSystem::writeBlocks(const void*, std::uint32_t, std::int32_t) { return -err::readOnly; }
std::unique_ptr<InodeImage> Ext2FileSystem::readInode(std::uint32_t) { return nullptr; }
std::int32_t Ext2FileSystem::writeInode(std::uint32_t, std::unique_ptr<InodeImage>) { return -err::readOnly; }
std::int32_t Ext2FileSystem::writeSuperblock() { return -err::readOnly; }
std::int32_t Ext2FileSystem::writeDescriptors() { return -err::readOnly; }
std::uint64_t Ext2FileSystem::maxDataBytes() const { return 0; }
bool Ext2FileSystem::isFastSymlink(const InodeImage&) const { return false; }
bool Ext2FileSystem::holdsBlockNumbers(const InodeImage&) const { return false; }
std::uint64_t Ext2FileSystem::fileSize(const InodeImage& i) const { return i.rec.i_size.get(); }
std::uint32_t Ext2FileSystem::blocksInGroup(std::uint32_t) const { return 0; }
} // namespace ext2bridge
