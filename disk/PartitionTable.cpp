// Placeholder so the tree links while the real implementation is written.
#include "disk/PartitionTable.h"
namespace ext2bridge {
void formatDrivePath(int, char* out, std::size_t n) { if (n) out[0] = 0; }
std::uint32_t readBootSector(int, std::uint8_t*) { return 2; }
std::unique_ptr<PartitionTable> copyPartitionTable(const std::uint8_t*) { return nullptr; }
void releasePartitionTable(std::unique_ptr<PartitionTable>) {}
} // namespace ext2bridge
