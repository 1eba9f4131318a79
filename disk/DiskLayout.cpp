// Which parser reads a drive's table: sector 0 decides. Without the 0x55 0xAA signature
// the drive has no table; an MBR holding a protective entry (type 0xEE, alone or in a
// hybrid MBR beside other entries) leads to the GUID partition table; any other MBR is
// read with its logical partitions. Also the bounds check shared by both formats.
#include "disk/DiskLayout.h"

#include "disk/MbrRecord.h"

namespace ext2bridge {
namespace {

constexpr std::uint8_t protectiveType = 0xEE;

/// A SectorDevice seen through the parsers' reader interface.
class DeviceReader final : public SectorReader {
public:
    explicit DeviceReader(SectorDevice& device) : device_(device) {}
    std::uint32_t sectorSize() const override { return std::uint32_t(device_.bytesPerSector()); }
    std::uint64_t sectorCount() const override { return device_.sectors(); }
    std::int32_t readSectors(void* buffer, std::uint64_t first, std::uint32_t count) override {
        return device_.readSectors(buffer, first, count);
    }

private:
    SectorDevice& device_;
};

} // namespace

const DiskPartition* DiskLayout::find(int number) const {
    for (const DiskPartition& p : partitions)
        if (p.number == number)
            return &p;
    return nullptr;
}

std::int32_t readDiskLayout(SectorReader& disk, DiskLayout& layout) {
    layout = DiskLayout{};
    layout.sectorSize = disk.sectorSize();
    layout.diskSectors = disk.sectorCount();
    if (layout.sectorSize < 512)
        return -err::invalid;
    AlignedBytes sector0(layout.sectorSize);
    if (!sector0.data())
        return -err::io;
    if (std::int32_t rc = disk.readSectors(sector0.data(), 0, 1); rc < 0)
        return rc;
    const std::uint8_t* s = sector0.data();
    if (!mbrSigned(s))
        return 0;
    layout.identity.mbrSignature = loadLe32(s + mbrSignatureOffset);
    for (int slot = 0; slot < 4; ++slot)
        if (mbrEntry(s, slot).partitionType == protectiveType) {
            readGptLayout(disk, layout);
            return 0;
        }
    readMbrLayout(disk, s, layout);
    return 0;
}

std::int32_t readDiskLayout(SectorDevice& disk, DiskLayout& layout) {
    DeviceReader reader(disk);
    return readDiskLayout(reader, layout);
}

void checkBounds(DiskPartition& partition, std::uint64_t diskSectors, const std::vector<SectorRange>& others) {
    const SectorRange own{partition.firstSector, partition.firstSector + partition.sectorCount};
    bool trusted = partition.firstSector != 0 && own.end >= own.first && own.end <= diskSectors;
    for (const SectorRange& other : others)
        if (own.overlaps(other))
            trusted = false;
    partition.boundsTrusted = trusted;
}

} // namespace ext2bridge
