// Fuzz target: the partition table of sector 0. Any 512 bytes give either no table or
// four entries copied out unchanged.
#include "disk/PartitionTable.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace ext2bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t sector[sectorBytes] = {};
    std::memcpy(sector, data, size < sizeof sector ? size : sizeof sector);
    auto table = copyPartitionTable(sector);
    bool signed0 = sector[510] == 0x55 && sector[511] == 0xAA;
    if (!signed0 && table)
        std::abort(); // a table without its signature
    if (table) {
        if (std::memcmp(table->entries, sector + partitionTableOffset, sizeof table->entries) != 0)
            std::abort(); // entries not copied as they stand
        std::uint64_t total = 0;
        for (const PartitionEntry& e : table->entries)
            total += std::uint64_t(e.firstSector.get()) + e.sectorCount.get();
        (void)total;
        releasePartitionTable(std::move(table));
    }
    return 0;
}
