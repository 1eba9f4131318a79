// Which disk a listed partition was on. Windows renumbers physical drives when USB disks
// and card readers come and go, so a panel still showing \hdc1\... could otherwise write
// to another disk. Listing the root records, per listed partition, the identity of its
// disk (the MBR's 32-bit disk signature), its first sector and its size; the first mount
// of it adds the volume's s_uuid (the volume the user then sees). Every change checks that
// the drive it is about to write still holds that disk, partition and volume, and is
// refused when not. Reads show what is there now. A partition the root listing never
// showed has no record and is not checked. The disk's identity is the one its partition
// table gives (DiskLayout.h): the MBR's disk signature, or the GPT disk GUID.
// The records are module-wide, guarded by the module lock.
#pragma once

#include "disk/DiskLayout.h"
#include "ext2/FileSystem.h"

#include <array>
#include <cstdint>

namespace ext2bridge {

/// What identifies one partition of one disk, independently of the drive number.
struct PartitionIdentity {
    DiskIdentity disk;
    std::uint64_t firstSector = 0; ///< in the drive's logical sectors
    std::uint64_t sectorCount = 0;

    bool operator==(const PartitionIdentity&) const = default;
};

/// The identity of `partition` of the disk `layout` describes.
PartitionIdentity partitionIdentity(const DiskLayout& layout, const DiskPartition& partition);

/// The identity of partition `partition` of what drive `drive` holds now; false when the
/// drive or the partition cannot be read.
bool readPartitionIdentity(int drive, int partition, PartitionIdentity& identity);

/// Drops every record: the root is being listed anew.
void forgetListedPartitions();
/// Records a partition the root listing shows.
void recordListedPartition(int drive, int partition, const PartitionIdentity& identity);

/// A volume of a listed partition was mounted: its s_uuid joins the record when the record
/// has none yet. Reads nothing from the drive.
void noteMountedVolume(int drive, int partition, FileSystem& fileSystem);

/// Whether a change may go to `partition` of `drive` mounted as `fileSystem`: true when
/// there is no record of it, or when disk, bounds and (once known) the volume's s_uuid are
/// those recorded.
bool stillTheListedPartition(int drive, int partition, FileSystem& fileSystem);

} // namespace ext2bridge
