// One partition of a drive (an MBR primary or logical partition, or a GPT entry) as a
// sector device in the drive's sector size; nothing outside it is touched.
#pragma once

#include "disk/DiskDevice.h"
#include "disk/DiskLayout.h"

#include <memory>

namespace ext2bridge {

class PartitionDevice final : public SectorDevice {
public:
    /// Takes ownership of `disk`; cannot fail. `boundsTrusted` false makes it read-only.
    PartitionDevice(std::unique_ptr<DiskDevice> disk, std::uint64_t startSector, std::uint64_t sectorCount,
                    bool boundsTrusted = true);
    std::int32_t readSectors(void* buffer, std::uint64_t first, std::uint32_t count) override;
    std::int32_t writeSectors(const void* buffer, std::uint64_t first, std::uint32_t count) override;
    /// Read-only when the drive is, or when the table gives bounds that cannot be trusted.
    bool readOnly() const override { return !boundsTrusted_ || disk_->readOnly(); }
    /// A call that only reads says so first; then bounds that cannot be trusted; then the drive's reason.
    ReadOnlyReason readOnlyReason() const override {
        const ReadOnlyReason drive = disk_->readOnlyReason();
        return drive != ReadOnlyReason::readingCall && !boundsTrusted_ ? ReadOnlyReason::untrustedBounds : drive;
    }
    std::uint64_t startSector() const { return startSector_; }
    std::uint64_t sectorCount() const { return sectorCount_; }
    /// The identity of the disk this partition was opened on (set by openPartition).
    const DiskIdentity& diskIdentity() const { return identity_; }
    void setDiskIdentity(const DiskIdentity& identity) { identity_ = identity; }

private:
    std::unique_ptr<DiskDevice> disk_;
    std::uint64_t startSector_;
    std::uint64_t sectorCount_;
    bool boundsTrusted_;
    DiskIdentity identity_;
};

/// Partition `partitionNumber` (1..128) of `drive`, owned by the caller; null when the
/// drive cannot be opened or read, has no table, or has no such openable partition. When
/// the drive itself does not open, `openFailure` (if given) receives the negated platform
/// error of its open.
std::unique_ptr<PartitionDevice> openPartition(int drive, int partitionNumber, DriveOpen mode = DriveOpen::change,
                                               std::int32_t* openFailure = nullptr);

} // namespace ext2bridge
