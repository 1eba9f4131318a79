// The GUID partition table. The header at LBA 1 is checked whole (signature, revision,
// header size, header CRC32, its own LBA, the usable range, an entry size that is a
// multiple of 128, at most 1024 entries, an entry array inside the disk and off the
// usable range, the array's CRC32); when it or its array fails, the backup header at the
// disk's last LBA is read the same way. With neither valid the disk shows nothing.
//
// Entry k (from 0) is partition number k + 1. Listed: the Linux data types (Linux
// filesystem and the root, /home, /srv and /var types of the discoverable-partitions
// list). An entry that does not lie inside the disk and the usable range is skipped.
#include "disk/DiskLayout.h"

#include "disk/Crc32.h"
#include "disk/ByteOrder.h"

#include <algorithm>
#include <cstring>

namespace ext2bridge {
namespace {

using Guid = std::array<std::uint8_t, 16>;

constexpr int hexValue(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c - 'a' + 10;
}

/// A GUID as written ("0FC63DAF-8483-4772-8E79-3D69D8477DE4") in its on-disk byte order:
/// the first three groups little-endian, the last two as they stand.
constexpr Guid guid(const char (&text)[37]) {
    Guid g{};
    std::uint8_t plain[16] = {};
    int n = 0;
    for (int i = 0; i < 36 && n < 16; ++i) {
        if (text[i] == '-')
            continue;
        plain[n] = std::uint8_t(hexValue(text[i]) << 4 | hexValue(text[i + 1]));
        ++n;
        ++i;
    }
    constexpr int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i)
        g[std::size_t(i)] = plain[order[i]];
    return g;
}

constexpr Guid linuxTypes[] = {
    guid("0FC63DAF-8483-4772-8E79-3D69D8477DE4"), // Linux filesystem data
    guid("933AC7E1-2EB4-4F13-B844-0E14E2AEF915"), // /home
    guid("3B8F8425-20E0-4F3B-907F-1A25A76F98E8"), // /srv
    guid("4D21B016-B534-45C2-A9FB-5C16E091FD2D"), // /var
    guid("44479540-F297-41B2-9AF7-D131D5F0458A"), // root, x86
    guid("4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709"), // root, x86-64
    guid("69DAD710-2CE4-4E3C-B16C-21A1D49ABED3"), // root, 32-bit ARM
    guid("B921B045-1DF0-41C3-AF44-4C6F280D3FAE"), // root, 64-bit ARM
    guid("993D8D3D-F80E-4225-855A-9DAF8ED7EA97"), // root, Itanium
    guid("60D5A7FE-8E7D-435C-B714-3DD8162144E1"), // root, 32-bit RISC-V
    guid("72EC70A6-CF74-40E6-BD49-4BDA08E8F224"), // root, 64-bit RISC-V
};

constexpr std::uint8_t gptSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
constexpr std::uint32_t minHeaderSize = 92;
constexpr std::uint32_t maxEntrySize = 4096;

/// The header at LBA 1 (and its backup at the last LBA); the rest of its sector is zeros.
struct GptHeader {
    std::uint8_t signature[8];
    Le32 revision;
    Le32 headerSize;
    Le32 headerCrc;
    Le32 reserved;
    Le64 myLba;
    Le64 alternateLba;
    Le64 firstUsableLba;
    Le64 lastUsableLba;
    std::uint8_t diskGuid[16];
    Le64 entriesLba;
    Le32 entryCount;
    Le32 entrySize;
    Le32 entriesCrc;
};
static_assert(sizeof(GptHeader) == minHeaderSize && offsetof(GptHeader, headerCrc) == 16 &&
              offsetof(GptHeader, entriesLba) == 72);

/// The start of one entry of the array (entries are entrySize bytes, at least 128).
struct GptEntry {
    std::uint8_t typeGuid[16];
    std::uint8_t uniqueGuid[16];
    Le64 firstLba;
    Le64 lastLba;
};
static_assert(sizeof(GptEntry) == 48 && offsetof(GptEntry, lastLba) == 40);

struct Header {
    std::uint64_t firstUsable = 0;
    std::uint64_t lastUsable = 0;
    Guid diskGuid{};
    std::uint32_t entryCount = 0;
    std::uint32_t entrySize = 0;
};

/// Reads and checks the header at `lba` and its entry array: true with both in hand.
bool loadTable(SectorReader& disk, std::uint64_t lba, std::uint64_t diskSectors, Header& h, AlignedBytes& array) {
    const std::uint32_t ss = disk.sectorSize();
    AlignedBytes sector(ss);
    if (!sector.data() || disk.readSectors(sector.data(), lba, 1) < 0)
        return false;
    std::uint8_t* s = sector.data();
    GptHeader header = loadRecord<GptHeader>(s);
    if (std::memcmp(header.signature, gptSignature, sizeof gptSignature) != 0)
        return false;
    if (header.revision.get() >> 16 != 1) // revision 1.x
        return false;
    const std::uint32_t headerSize = header.headerSize.get();
    if (headerSize < minHeaderSize || headerSize > ss)
        return false;
    // The CRC covers the header with its own field zeroed.
    const std::uint32_t headerCrc = header.headerCrc.get();
    header.headerCrc.set(0);
    storeRecord(s, header);
    if (crc32(s, headerSize) != headerCrc)
        return false;
    if (header.myLba.get() != lba)
        return false;
    h.firstUsable = header.firstUsableLba.get();
    h.lastUsable = header.lastUsableLba.get();
    std::memcpy(h.diskGuid.data(), header.diskGuid, 16);
    const std::uint64_t arrayLba = header.entriesLba.get();
    h.entryCount = header.entryCount.get();
    h.entrySize = header.entrySize.get();
    const std::uint32_t arrayCrc = header.entriesCrc.get();
    if (h.firstUsable > h.lastUsable || h.lastUsable >= diskSectors || h.firstUsable < 2)
        return false;
    if (h.entrySize < 128 || h.entrySize % 128 != 0 || h.entrySize > maxEntrySize || h.entryCount > maxGptEntries)
        return false;
    const std::uint64_t arrayBytes = std::uint64_t(h.entryCount) * h.entrySize;
    const std::uint64_t arraySectors = (arrayBytes + ss - 1) / ss;
    const SectorRange arrayRange{arrayLba, arrayLba + arraySectors};
    if (arrayLba < 1 || arrayRange.end > diskSectors || arrayRange.overlaps(SectorRange{lba, lba + 1}) ||
        arrayRange.overlaps(SectorRange{h.firstUsable, h.lastUsable + 1}))
        return false;
    array = AlignedBytes(std::size_t(std::max<std::uint64_t>(arraySectors, 1) * ss));
    if (!array.data())
        return false;
    if (arraySectors > 0 && disk.readSectors(array.data(), arrayLba, std::uint32_t(arraySectors)) < 0)
        return false;
    return crc32(array.data(), std::size_t(arrayBytes)) == arrayCrc;
}

bool isLinuxType(const Guid& type) {
    return std::find(std::begin(linuxTypes), std::end(linuxTypes), type) != std::end(linuxTypes);
}

} // namespace

void readGptLayout(SectorReader& disk, DiskLayout& layout) {
    layout.identity.kind = TableKind::gpt;
    const std::uint64_t n = layout.diskSectors;
    if (n < 3)
        return;
    Header h;
    AlignedBytes array;
    if (!loadTable(disk, 1, n, h, array) && !loadTable(disk, n - 1, n, h, array))
        return;
    layout.identity.gptGuid = h.diskGuid;

    std::vector<SectorRange> used; // every non-empty entry, listed or not
    for (std::uint32_t k = 0; k < h.entryCount; ++k) {
        const GptEntry e = loadRecord<GptEntry>(array.data() + std::size_t(k) * h.entrySize);
        Guid type;
        std::memcpy(type.data(), e.typeGuid, 16);
        if (type == Guid{})
            continue;
        const std::uint64_t first = e.firstLba.get();
        const std::uint64_t last = e.lastLba.get();
        if (first > last || first < h.firstUsable || last > h.lastUsable)
            continue;
        used.push_back(SectorRange{first, last + 1});
        if (k + 1 > std::uint32_t(maxPartitionNumber))
            continue;
        DiskPartition p;
        p.number = int(k + 1);
        p.firstSector = first;
        p.sectorCount = last - first + 1;
        p.typeGuid = type;
        p.linux = isLinuxType(type);
        p.openable = p.linux;
        layout.partitions.push_back(p);
    }
    for (DiskPartition& p : layout.partitions) {
        std::vector<SectorRange> others;
        const SectorRange own{p.firstSector, p.firstSector + p.sectorCount};
        bool skippedSelf = false;
        for (const SectorRange& r : used) {
            if (!skippedSelf && r.first == own.first && r.end == own.end) {
                skippedSelf = true;
                continue;
            }
            others.push_back(r);
        }
        checkBounds(p, n, others);
    }
}

} // namespace ext2bridge
