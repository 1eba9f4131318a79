// The records of listed partitions and the check before every change (see ListedDisks.h).
#include "plugin/ListedDisks.h"

#include "disk/DiskDevice.h"
#include "ext2/Ext2FileSystem.h"

#include <cstring>
#include <map>
#include <utility>

namespace ext2bridge {

namespace {

// The uuid bytes mean nothing until uuidKnown is set; a fresh record holds only what the partition
// table gave.
struct Record {
    PartitionIdentity identity;
    bool uuidKnown = false;
    std::array<std::uint8_t, 16> uuid{};
};

// Keyed by drive index and partition number, so the root's entry hdc1 is found under {2, 1}.
std::map<std::pair<int, int>, Record> records;

} // namespace

PartitionIdentity partitionIdentity(const DiskLayout& layout, const DiskPartition& partition) {
    return {layout.identity, partition.firstSector, partition.sectorCount};
}

bool readPartitionIdentity(int drive, int partition, PartitionIdentity& identity) {
    DiskDevice disk(drive, DriveOpen::read);
    DiskLayout layout;
    // The layout is read only when the open succeeded; on any failure the caller's identity stays
    // untouched.
    if (disk.state() < 0 || readDiskLayout(disk, layout) < 0)
        return false;
    const DiskPartition* entry = layout.find(partition);
    if (!entry)
        return false;
    identity = partitionIdentity(layout, *entry);
    return true;
}

void forgetListedPartitions() { records.clear(); }

void recordListedPartition(int drive, int partition, const PartitionIdentity& identity) {
    // Replaces the whole record, so a uuid learned earlier is dropped and the next noted mount
    // supplies it again.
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
    // The first uuid stays: overwriting it on later mounts would let a swapped volume pass
    // stillTheListedPartition.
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
    // Opens the drive anew and reads its table now, since the mounted file system cannot tell
    // whether the partition's bounds still match.
    if (!readPartitionIdentity(drive, partition, now) || !(now == record.identity))
        return false;
    std::array<std::uint8_t, 16> uuid;
    if (!volumeUuid(fileSystem, uuid))
        return false;
    // Until a mount has been noted, disk and bounds alone decide.
    return !record.uuidKnown || record.uuid == uuid;
}

} // namespace ext2bridge
