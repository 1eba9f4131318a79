// Placeholder so the tree links while the real implementation is written.
#include "ext2/Ext2Directory.h"
#include "ext2/Ext2FileSystem.h"
namespace ext2bridge {
Ext2Directory::Ext2Directory(Ext2FileSystem& fs, std::uint32_t number) : InodeStream(fs, number, false) {}
std::int32_t Ext2Directory::next(DirEntryInfo&) { return 0; }
std::unique_ptr<DirIterator> Ext2FileSystem::openDir(const char*) { return std::make_unique<ErrorDirIterator>(err::noEntry); }
} // namespace ext2bridge
