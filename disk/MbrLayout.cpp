// The MBR: four primary entries (numbers 1..4 by slot) and, behind each extended entry
// (types 0x05, 0x0F, 0x85), a chain of extended boot records holding the logical
// partitions, numbered from 5 in chain order as Linux numbers them: every non-empty data
// entry of an EBR takes the next number, whatever its type.
//
// An EBR's data entries start relative to that EBR, its link to the next EBR relative to
// the start of the extended partition. The walk is bounded: at most 128 links, no EBR
// visited twice, every EBR and logical partition inside the extended partition and the
// disk. At the first fault the walk ends and keeps what it found before.
#include "disk/DiskLayout.h"

#include "disk/MbrRecord.h"

#include <algorithm>

namespace ext2bridge {
namespace {

bool isExtended(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

struct RawEntry {
    std::uint8_t type = 0;
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

RawEntry entryAt(const std::uint8_t* sector, int slot) {
    const MbrEntry e = mbrEntry(sector, slot);
    return RawEntry{e.partitionType, e.firstSector.get(), e.sectorCount.get()};
}

/// What the walk gathered beside the partitions themselves, for the bounds check.
struct Walk {
    std::vector<SectorRange> bootRecords;     ///< every EBR sector read
    std::vector<std::size_t> containerOf;     ///< per partition: its extended slot + 1, or 0
    int nextNumber = 5;
};

void walkChain(SectorReader& disk, const RawEntry& extended, int slot, DiskLayout& layout, Walk& walk) {
    const std::uint64_t base = extended.first;
    const std::uint64_t limit = std::min(base + extended.count, layout.diskSectors);
    AlignedBytes sector(layout.sectorSize);
    if (!sector.data() || base == 0)
        return;
    std::vector<std::uint64_t> visited;
    std::uint64_t ebr = base;
    while (visited.size() < std::size_t(maxLogicalLinks)) {
        if (ebr < base || ebr >= limit || std::find(visited.begin(), visited.end(), ebr) != visited.end())
            return;
        visited.push_back(ebr);
        if (disk.readSectors(sector.data(), ebr, 1) < 0)
            return;
        const std::uint8_t* s = sector.data();
        if (s[510] != 0x55 || s[511] != 0xAA)
            return;
        walk.bootRecords.push_back(SectorRange{ebr, ebr + 1});
        bool linked = false;
        std::uint64_t next = 0;
        for (int i = 0; i < 4; ++i) {
            RawEntry e = entryAt(s, i);
            if (e.count == 0)
                continue;
            if (isExtended(e.type)) {
                if (!linked) {
                    linked = true;
                    next = base + e.first;
                }
                continue;
            }
            const std::uint64_t first = ebr + e.first;
            const bool inside = e.first > 0 && first + e.count <= limit;
            if (!inside) {
                // Linux reads the third and fourth entries only when they make sense;
                // a bad first or second entry breaks the chain.
                if (i >= 2)
                    continue;
                return;
            }
            if (walk.nextNumber > maxPartitionNumber)
                return;
            DiskPartition p;
            p.number = walk.nextNumber++;
            p.firstSector = first;
            p.sectorCount = e.count;
            p.mbrType = e.type;
            p.linux = e.type == linuxPartitionType;
            p.openable = p.linux;
            layout.partitions.push_back(p);
            walk.containerOf.push_back(std::size_t(slot) + 1);
        }
        if (!linked)
            return;
        ebr = next;
    }
}

} // namespace

void readMbrLayout(SectorReader& disk, const std::uint8_t* sector0, DiskLayout& layout) {
    layout.identity.kind = TableKind::mbr;
    Walk walk;
    RawEntry primaries[4];
    for (int slot = 0; slot < 4; ++slot) {
        primaries[slot] = entryAt(sector0, slot);
        DiskPartition p;
        p.number = slot + 1;
        p.firstSector = primaries[slot].first;
        p.sectorCount = primaries[slot].count;
        p.mbrType = primaries[slot].type;
        p.linux = p.mbrType == linuxPartitionType;
        p.openable = true; // as ever: the type is left to mounting
        layout.partitions.push_back(p);
        walk.containerOf.push_back(0);
    }
    for (int slot = 0; slot < 4; ++slot)
        if (isExtended(primaries[slot].type) && primaries[slot].count > 0)
            walkChain(disk, primaries[slot], slot, layout, walk);

    // Bounds: each partition against every other non-empty one (a logical partition
    // against its own extended partition excepted) and against every boot record.
    for (std::size_t i = 0; i < layout.partitions.size(); ++i) {
        std::vector<SectorRange> others = walk.bootRecords;
        for (std::size_t j = 0; j < layout.partitions.size(); ++j) {
            const DiskPartition& other = layout.partitions[j];
            if (j == i || other.sectorCount == 0 || (other.number <= 4 && other.mbrType == 0))
                continue;
            if (walk.containerOf[i] == j + 1 || walk.containerOf[j] == i + 1)
                continue;
            others.push_back(SectorRange{other.firstSector, other.firstSector + other.sectorCount});
        }
        checkBounds(layout.partitions[i], layout.diskSectors, others);
    }
}

} // namespace ext2bridge
