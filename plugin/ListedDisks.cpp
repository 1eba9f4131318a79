// The records of listed partitions and the check before every change (see ListedDisks.h).
#include "plugin/ListedDisks.h"

#include "ext2/Ext2FileSystem.h"

#include <cstring>
#include <map>
#include <utility>

namespace ext2bridge {

namespace {

/// Where the MBR keeps its 32-bit disk signature.
constexpr std::size_t diskSignatureOffset = 440;

struct Record {
    PartitionIdentity identity;
    bool uuidKnown = false;
    std::array<std::uint8_t, 16> uuid{};
};

std::map<std::pair<int, int>, Record> records;

} // namespace

PartitionIdentity primaryIdentity(const std::uint8_t* sector0, const PartitionEntry& entry) {
    return {loadLe32(sector0 + diskSignatureOffset), entry.firstSector.get(), entry.sectorCount.get()};
}

bool readPartitionIdentity(int drive, int partition, PartitionIdentity& identity) {
    std::uint8_t sector[sectorBytes];
    if (partition < 1 || partition > 4 || readBootSector(drive, sector) != 0)
        return false;
    std::unique_ptr<PartitionTable> table = copyPartitionTable(sector);
    if (!table)
        return false;
    identity = primaryIdentity(sector, table->entries[partition - 1]);
    releasePartitionTable(std::move(table));
    return true;
}

void forgetListedPartitions() { records.clear(); }

void recordListedPartition(int drive, int partition, const PartitionIdentity& identity) {
    records[{drive, partition}] = Record{identity, false, {}};
}

namespace {

bool volumeUuid(FileSystem& fileSystem, std::array<std::uint8_t, 16>& uuid) {
    auto* volume = dynamic_cast<Ext2FileSystem*>(&fileSystem);
    if (!volume)
        return false;
    std::memcpy(uuid.data(), volume->superblock.s_uuid, uuid.size());
    return true;
}

} // namespace

void noteMountedVolume(int drive, int partition, FileSystem& fileSystem) {
    auto it = records.find({drive, partition});
    if (it == records.end() || it->second.uuidKnown)
        return;
    it->second.uuidKnown = volumeUuid(fileSystem, it->second.uuid);
}

bool stillTheListedPartition(int drive, int partition, FileSystem& fileSystem) {
    auto it = records.find({drive, partition});
    if (it == records.end())
        return true;
    const Record& record = it->second;
    PartitionIdentity now;
    if (!readPartitionIdentity(drive, partition, now) || !(now == record.identity))
        return false;
    std::array<std::uint8_t, 16> uuid;
    if (!volumeUuid(fileSystem, uuid))
        return false;
    return !record.uuidKnown || record.uuid == uuid;
}

} // namespace ext2bridge
