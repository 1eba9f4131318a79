// Partition tables of real disks made at test time (sgdisk, sfdisk, fdisk) and damaged
// copies of them: which partitions a drive has, under which numbers, with which bounds,
// and which of them may be written.
#include "disk/DiskLayout.h"
#include "disk/Crc32.h"
#include "disk/MappedDrive.h"
#include "disk/PartitionDevice.h"
#include "ext2/OnDisk.h"
#include "support/TestImage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace ext2bridge {
namespace {

using disktest::MappedDrive;
using testsupport::DiskImage;
using testsupport::TableSpec;
using testsupport::TempDir;

// Each test maps its image under this number and then asks for the layout and the partitions of
// the same number, so the two must stay equal.
constexpr int drive = 3;

/// EFI system, Linux filesystem, Microsoft basic data, Linux /home, Linux swap.
TableSpec gptSpec() {
    TableSpec tableSpec;
    tableSpec.makeTable = "sgdisk -n 1:0:+1M -t 1:ef00 -n 2:0:+6M -t 2:8300 -n 3:0:+6M -t 3:0700 "
                     "-n 4:0:+6M -t 4:8302 -n 5:0:+2M -t 5:8200 {} >/dev/null";
    // Partition 3 is formatted like the Linux ones although its type is Microsoft basic data, so a
    // test can show that the type, not the content, decides what opens. The swap entry gets no
    // file system.
    tableSpec.format = {{2, {}}, {3, {}}, {4, {}}};
    return tableSpec;
}

/// A Linux primary and an extended partition holding Linux, swap and Linux logicals.
TableSpec logicalSpec(std::uint32_t sectorSize = 512) {
    TableSpec tableSpec;
    tableSpec.sectorSize = sectorSize;
    if (sectorSize == 512) {
        // Partition 2 is the extended one, so 5, 6 and 7 lie inside its 20 MiB. Tests rely on this
        // order: swap sits between the two Linux logicals.
        tableSpec.makeTable = "printf 'label: dos\\np1 : size=4MiB, type=83\\np2 : size=20MiB, type=5\\n"
                         "p5 : size=4MiB, type=83\\np6 : size=2MiB, type=82\\np7 : size=4MiB, type=83\\n' | "
                         "sfdisk -q --no-reread --no-tell-kernel {}";
    } else {
        // This sfdisk cannot write a table counted in 4,096-byte sectors to an image; fdisk can.
        tableSpec.makeTable = "printf 'o\\nn\\np\\n1\\n\\n+4M\\nn\\ne\\n2\\n\\n+20M\\nn\\nl\\n\\n+4M\\nn\\nl\\n\\n+2M\\n"
                         "t\\n6\\n82\\nn\\nl\\n\\n+4M\\nw\\n' | fdisk -b " +
                         std::to_string(sectorSize) + " {} >/dev/null";
    }
    // Only the Linux partitions are formatted; 2 is the container of the logicals and 6 is swap.
    tableSpec.format = {{1, {}}, {5, {}}, {7, {}}};
    return tableSpec;
}

// Reads the table afresh through a device that lives only for this call, so damage has to be
// patched in before calling it. It uses EXPECT, since ASSERT cannot be used in a function that
// returns a value; after a failure the caller still gets a layout, perhaps an empty one.
DiskLayout layoutOf(int n) {
    DiskDevice disk(n, DriveOpen::read);
    EXPECT_EQ(disk.state(), 1);
    DiskLayout layout;
    EXPECT_EQ(readDiskLayout(disk, layout), 0);
    return layout;
}

// Keeps the order of the layout, so comparing with a literal list checks the order of the
// partitions as well as their numbers.
std::vector<int> linuxNumbers(const DiskLayout& layout) {
    std::vector<int> numbers;
    for (const DiskPartition& p : layout.partitions)
        if (p.linux)
            numbers.push_back(p.number);
    return numbers;
}

// Overwrites bytes in place. Opening for both input and output keeps the rest of the file; output
// alone would truncate the image.
void patch(const std::string& path, std::uint64_t offset, const std::string& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(offset));
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

// Loads the whole file for a small slice. An offset past the end throws, and a slice reaching over
// the end comes back shorter than n.
std::string bytesAt(const std::string& path, std::uint64_t offset, std::size_t n) {
    std::string all = testsupport::readFile(path);
    return all.substr(std::size_t(offset), n);
}

/// The GUID text of `sfdisk -d`'s label-id in on-disk byte order.
std::array<std::uint8_t, 16> guidBytes(const std::string& text) {
    // Without its four hyphens the text is 32 hex digits, two for each of the 16 bytes.
    std::string hex;
    for (char c : text)
        if (c != '-')
            hex += c;
    std::uint8_t plain[16];
    for (int i = 0; i < 16; ++i)
        plain[i] = std::uint8_t(std::stoi(hex.substr(std::size_t(2 * i), 2), nullptr, 16));
    // The first three GUID fields are stored little-endian and the last eight bytes as written:
    // 00112233-4455-6677-8899-AABBCCDDEEFF becomes 33 22 11 00 55 44 77 66 88 99 AA BB CC DD EE
    // FF.
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::array<std::uint8_t, 16> g{};
    for (int i = 0; i < 16; ++i)
        g[std::size_t(i)] = plain[order[i]];
    return g;
}

// Compares the layout with what the image itself reports. It also demands trusted bounds, so it
// suits only partitions that neither overlap nor leave the disk. A missing number ends this
// helper, but not the test that called it.
void expectBoundsOf(const DiskLayout& layout, const DiskImage& image, const std::vector<int>& numbers) {
    for (int n : numbers) {
        const DiskPartition* p = layout.find(n);
        ASSERT_NE(p, nullptr) << n;
        EXPECT_EQ(p->firstSector, image.startSector(n)) << n;
        EXPECT_EQ(p->sectorCount, image.sectorCount(n)) << n;
        EXPECT_TRUE(p->boundsTrusted) << n;
    }
}

TEST(DiskLayoutGpt, LinuxEntriesByNumberWithExactBoundsAndTheDiskGuid) {
    TempDir dir;
    DiskImage image = DiskImage::createWithTable(dir.file("gpt.img"), gptSpec());
    MappedDrive mapped(drive, image.path());
    DiskLayout layout = layoutOf(drive);
    EXPECT_EQ(layout.identity.kind, TableKind::gpt);
    // Types 8300 and 8302 both count as Linux; 3 is left out despite its ext2, and 5 is swap.
    EXPECT_EQ(linuxNumbers(layout), (std::vector<int>{2, 4}));
    expectBoundsOf(layout, image, {1, 2, 3, 4, 5});
    // Only the Linux data entries open; the Windows one holding an ext2 does not.
    EXPECT_TRUE(layout.find(2)->openable);
    EXPECT_FALSE(layout.find(3)->openable);
    EXPECT_EQ(openPartition(drive, 3), nullptr);
    // The table ends at entry 5, so this is a number with no partition behind it.
    EXPECT_EQ(openPartition(drive, 6), nullptr);

    testsupport::CommandResult dump = testsupport::run("sfdisk -d " + testsupport::quote(image.path()));
    std::size_t at = dump.output.find("label-id: ");
    ASSERT_NE(at, std::string::npos);
    // The label is 10 characters long and the GUID text 36. The check above matters because npos +
    // 10 wraps round to 9 and would cut out unrelated text.
    EXPECT_EQ(layout.identity.gptGuid, guidBytes(dump.output.substr(at + 10, 36)));
}

// One way of damaging a GPT image. The bytes are overwritten with 0x5A, starting at `offset`, or
// at the disk size minus `offset` when `fromEnd` is set; 512 from the end is thus the start of the
// last sector, where the backup header lies.
struct GptDamage {
    const char* name;
    std::uint64_t offset; ///< from the disk's start; UINT64_MAX-based values count from its end
    std::size_t length;
    bool fromEnd;
    bool listed; ///< the Linux entries are still found
};

class DiskLayoutGptDamage : public ::testing::TestWithParam<GptDamage> {};

TEST_P(DiskLayoutGptDamage, TheBackupStandsInForABrokenPrimary) {
    const GptDamage& c = GetParam();
    TempDir dir;
    DiskImage image = DiskImage::createWithTable(dir.file("gpt.img"), gptSpec());
    const std::uint64_t size = testsupport::readFile(image.path()).size();
    patch(image.path(), c.fromEnd ? size - c.offset : c.offset, std::string(c.length, '\x5A'));
    // This case needs a second patch, chosen by its name: the first one hits the backup header in
    // the last sector, this one clears the primary in sector 1. Renaming the case would leave the
    // primary intact.
    if (std::string(c.name) == "BothHeaders")
        patch(image.path(), 512, std::string(512, '\0'));
    MappedDrive mapped(drive, image.path());
    DiskLayout layout = layoutOf(drive);
    // Holds even when both headers are gone: sector 0 is untouched, and the disk must then count
    // as a GPT disk without partitions, not as an MBR disk.
    EXPECT_EQ(layout.identity.kind, TableKind::gpt);
    if (c.listed) {
        EXPECT_EQ(linuxNumbers(layout), (std::vector<int>{2, 4}));
        expectBoundsOf(layout, image, {2, 4});
    } else {
        EXPECT_TRUE(layout.partitions.empty());
    }
}

// The offsets assume 512-byte sectors and 128-byte entries. 1024 + 128 + 40 is the low byte of the
// last sector of entry 2, so that case leaves the primary header intact and only the CRC over the
// entry array no longer fits. "BackupOnly" leaves the primary whole, so the entries must still be
// found.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiskLayoutGptDamage,
    ::testing::Values(GptDamage{"PrimaryHeaderZeroed", 512, 512, false, true},
                      GptDamage{"PrimarySignature", 512, 1, false, true},
                      GptDamage{"PrimaryUsableRange", 512 + 40, 4, false, true},
                      GptDamage{"PrimaryEntryArray", 1024 + 128 + 40, 1, false, true},
                      GptDamage{"BackupOnly", 512, 1, true, true},
                      GptDamage{"BothHeaders", 512, 512, true, false}),
    [](const ::testing::TestParamInfo<GptDamage>& p) { return std::string(p.param.name); });

TEST(DiskLayoutGpt, HybridMbrIsReadAsGpt) {
    TempDir dir;
    TableSpec tableSpec = gptSpec();
    tableSpec.makeTable += " && sgdisk -h 2:4 {} >/dev/null";
    DiskImage image = DiskImage::createWithTable(dir.file("hybrid.img"), tableSpec);
    // The MBR now names partition 2 and 4 itself, beside the protective entry.
    std::string mbr = bytesAt(image.path(), 446, 64);
    // Counts the MBR slots in use: byte 4 of each 16-byte entry is its type, and 0 marks an empty
    // slot. At least three (the protective entry and two partitions) prove that the image really
    // is a hybrid before the layout is judged.
    int types = 0;
    for (int slot = 0; slot < 4; ++slot)
        types += mbr[std::size_t(16 * slot + 4)] != 0;
    ASSERT_GE(types, 3);
    MappedDrive mapped(drive, image.path());
    DiskLayout layout = layoutOf(drive);
    EXPECT_EQ(layout.identity.kind, TableKind::gpt);
    EXPECT_EQ(linuxNumbers(layout), (std::vector<int>{2, 4}));
}

/// Rewrites GPT entry `k` (0-based) of both tables with `edit` and fixes every CRC.
void editGptEntry(const std::string& path, int k, void (*edit)(std::uint8_t* entry)) {
    std::string disk = testsupport::readFile(path);
    auto* bytes = reinterpret_cast<std::uint8_t*>(disk.data());
    const std::uint64_t sectors = disk.size() / 512;
    // The primary header is in sector 1 and the backup in the last sector. Both are edited so that
    // the two copies agree and neither shows the old entry.
    for (std::uint64_t lba : {std::uint64_t(1), sectors - 1}) {
        std::uint8_t* header = bytes + lba * 512;
        // Each header names the start of its own entry array, so the backup's array is found
        // without assuming where it lies. For the primary with its array at sector 2 and 128-byte
        // entries, k = 3 is at byte 1024 + 384 = 1408.
        const std::uint64_t array = loadLe32(header + 72) | std::uint64_t(loadLe32(header + 76)) << 32;
        const std::uint32_t count = loadLe32(header + 80);
        const std::uint32_t size = loadLe32(header + 84);
        edit(bytes + array * 512 + std::size_t(k) * size);
        // The order matters: the array CRC is part of the header, so it must be stored before the
        // header CRC is computed.
        storeLe32(header + 88, crc32(bytes + array * 512, std::size_t(count) * size));
        // The header CRC is defined over a header whose own CRC field is zero, so the field is
        // cleared first.
        storeLe32(header + 16, 0);
        storeLe32(header + 16, crc32(header, loadLe32(header + 12)));
    }
    testsupport::writeFile(path, disk);
}

TEST(DiskLayoutGpt, EntriesOutsideTheUsableRangeAreSkippedAndOverlapsOnlyRead) {
    TempDir dir;
    DiskImage image = DiskImage::createWithTable(dir.file("gpt.img"), gptSpec());
    // Entry 4 (/home) now ends past the usable range; entry 2 reaches into entry 3.
    editGptEntry(image.path(), 3, [](std::uint8_t* e) { storeLe32(e + 40, 0xFFFFFF00u); });
    // Offset 40 holds the entry's last sector, so this lengthens partition 2 by 100 sectors
    // without moving its start.
    editGptEntry(image.path(), 1, [](std::uint8_t* e) { storeLe32(e + 40, loadLe32(e + 40) + 100); });
    MappedDrive mapped(drive, image.path());
    DiskLayout layout = layoutOf(drive);
    // An entry outside the usable range is dropped, not shortened to fit, while an overlapping one
    // stays listed.
    EXPECT_EQ(linuxNumbers(layout), (std::vector<int>{2}));
    EXPECT_EQ(layout.find(4), nullptr);
    ASSERT_NE(layout.find(2), nullptr);
    // Both sides of an overlap lose their trust, as either could overwrite the other; entry 1
    // touches neither and keeps it.
    EXPECT_FALSE(layout.find(2)->boundsTrusted);
    EXPECT_FALSE(layout.find(3)->boundsTrusted);
    EXPECT_TRUE(layout.find(1)->boundsTrusted);
    auto part = openPartition(drive, 2);
    ASSERT_NE(part, nullptr);
    // Lost trust does not stop a partition from being opened, only from being written.
    EXPECT_TRUE(part->readOnly());
}

TEST(DiskLayoutMbr, LogicalPartitionsTakeLinuxNumbersInChainOrder) {
    TempDir dir;
    DiskImage image = DiskImage::createWithTable(dir.file("logical.img"), logicalSpec());
    MappedDrive mapped(drive, image.path());
    DiskLayout layout = layoutOf(drive);
    EXPECT_EQ(layout.identity.kind, TableKind::mbr);
    // The disk signature is the little-endian number at byte 440 of the MBR. The temporary string
    // lives until the end of the whole expression, so the pointer into it stays valid for the
    // load.
    EXPECT_EQ(layout.identity.mbrSignature, loadLe32(reinterpret_cast<const std::uint8_t*>(
                                                bytesAt(image.path(), 440, 4).data())));
    // Logicals count from 5 even though primary slots 3 and 4 are empty. Swap uses up number 6, so
    // the Linux partition behind it is 7.
    EXPECT_EQ(linuxNumbers(layout), (std::vector<int>{1, 5, 7}));
    expectBoundsOf(layout, image, {1, 5, 6, 7});
    EXPECT_EQ(layout.find(6)->mbrType, 0x82);
    // The extended partition itself holds the boot records: never written.
    EXPECT_FALSE(layout.find(2)->boundsTrusted);
    EXPECT_EQ(openPartition(drive, 6), nullptr); // not Linux
    EXPECT_EQ(openPartition(drive, 8), nullptr);
}

/// The sector of the EBR that describes logical partition `number` (5 = the first).
std::uint64_t ebrSector(const std::string& path, int number) {
    std::string disk = testsupport::readFile(path);
    auto* bytes = reinterpret_cast<const std::uint8_t*>(disk.data());
    // Expects a 512-byte-sector image with the extended partition in the second MBR slot, as
    // logicalSpec makes it.
    std::uint64_t base = loadLe32(bytes + 446 + 16 + 8); // the extended entry, slot 2
    std::uint64_t ebr = base;
    // The link is the second entry of an EBR and counts from the start of the extended partition,
    // not from the EBR holding it. Number 5 takes no step and gives the base itself; 7 follows two
    // links.
    for (int n = 5; n < number; ++n)
        ebr = base + loadLe32(bytes + ebr * 512 + 446 + 16 + 8);
    return ebr;
}

// One fault in the chain of logicalSpec's image. A `link` of UINT32_MAX stands for the damaged
// EBR's own position, known only once the image exists. With `clearSignature` set, `link` is not
// used.
struct ChainDamage {
    const char* name;
    int at;             ///< the logical partition whose EBR is damaged
    std::uint32_t link; ///< new link start, relative to the extended partition
    bool clearSignature;
    std::vector<int> linux;
};

class DiskLayoutChain : public ::testing::TestWithParam<ChainDamage> {};

TEST_P(DiskLayoutChain, ABrokenChainListsWhatCameBeforeTheFault) {
    const ChainDamage& c = GetParam();
    TempDir dir;
    DiskImage image = DiskImage::createWithTable(dir.file("logical.img"), logicalSpec());
    const std::uint64_t ebr = ebrSector(image.path(), c.at);
    const std::uint64_t base = ebrSector(image.path(), 5);
    if (c.clearSignature) {
        patch(image.path(), ebr * 512 + 510, std::string(2, '\0'));
    } else {
        std::uint8_t link[4];
        // Links are relative to the extended partition, so the EBR's distance from the base makes
        // it point at itself.
        storeLe32(link, c.link == UINT32_MAX ? std::uint32_t(ebr - base) : c.link);
        patch(image.path(), ebr * 512 + 446 + 16 + 8, std::string(reinterpret_cast<char*>(link), 4));
    }
    MappedDrive mapped(drive, image.path());
    DiskLayout layout = layoutOf(drive);
    EXPECT_EQ(linuxNumbers(layout), c.linux);
}

// The extended partition has 20 MiB, or 40,960 sectors, so link 40960 is the first sector behind
// it. Partition 6 is swap and never shows in these lists; what each case proves is that 5 survives
// and 7 is not reached.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiskLayoutChain,
    ::testing::Values(ChainDamage{"LoopsBackToTheFirst", 6, 0, false, {1, 5}},
                      ChainDamage{"LinksToItself", 6, UINT32_MAX, false, {1, 5}},
                      ChainDamage{"LinksPastTheExtendedPartition", 5, 40960, false, {1, 5}},
                      ChainDamage{"LinksPastTheDisk", 5, 0x7FFFFFFF, false, {1, 5}},
                      ChainDamage{"RecordWithoutSignature", 6, 0, true, {1, 5}}),
    [](const ::testing::TestParamInfo<ChainDamage>& p) { return std::string(p.param.name); });

/// A raw disk: an MBR with one extended partition over the whole disk and a chain of
/// `links` EBRs, each followed by a one-sector logical partition.
std::string chainDisk(int links) {
    // Sector 0 is the MBR and sector 1 stays unused; two sectors follow for each link, and 8 spare
    // ones end the disk. 300 links make 610 sectors.
    const std::uint64_t sectors = 2 + 2 * std::uint64_t(links) + 8;
    std::string disk(sectors * 512, '\0');
    auto* b = reinterpret_cast<std::uint8_t*>(disk.data());
    // Fills one slot of a boot record and signs that sector, so each record written here is valid
    // after its first entry.
    auto entry = [&](std::uint64_t sector, int slot, std::uint8_t type, std::uint32_t first, std::uint32_t count) {
        std::uint8_t* e = b + sector * 512 + 446 + 16 * slot;
        e[4] = type;
        storeLe32(e + 8, first);
        storeLe32(e + 12, count);
        b[sector * 512 + 510] = 0x55;
        b[sector * 512 + 511] = 0xAA;
    };
    entry(0, 0, 0x0F, 2, std::uint32_t(sectors - 2));
    for (int k = 0; k < links; ++k) {
        std::uint64_t ebr = 2 + 2 * std::uint64_t(k);
        // A logical partition counts from its own EBR, so first sector 1 is the sector right
        // behind it.
        entry(ebr, 0, 0x83, 1, 1);
        // The next EBR is at ebr + 2, and links count from sector 2, where the extended partition
        // starts: the EBR at 2 stores 2 and leads to sector 4. The last EBR gets no link, which
        // ends the chain.
        if (k + 1 < links)
            entry(ebr, 1, 0x05, std::uint32_t(ebr + 2 - 2), 2);
    }
    return disk;
}

TEST(DiskLayoutMbr, AChainEndsAtPartition128) {
    TempDir dir;
    testsupport::writeFile(dir.file("chain.img"), chainDisk(300));
    MappedDrive mapped(drive, dir.file("chain.img"));
    DiskLayout layout = layoutOf(drive);
    std::vector<int> numbers = linuxNumbers(layout);
    // The chain has 300 links, far more than there are numbers, so the limit and not the end of
    // the chain stops the reading. Numbers 1 to 4 belong to the primaries.
    ASSERT_EQ(numbers.size(), std::size_t(maxPartitionNumber - 4));
    EXPECT_EQ(numbers.front(), 5);
    EXPECT_EQ(numbers.back(), maxPartitionNumber);
    auto last = openPartition(drive, maxPartitionNumber);
    ASSERT_NE(last, nullptr);
    // Number 128 is the logical with index 123, as 5 has index 0. Its EBR is at 2 + 2 * 123 = 248
    // and its data at 249.
    EXPECT_EQ(last->startSector(), 2u + 2 * 123 + 1);
}

/// Sector 0 with the given primaries, on a disk of `sectors` sectors.
std::string mbrDisk(std::uint64_t sectors, const std::vector<std::array<std::uint32_t, 3>>& entries) {
    std::string disk(sectors * 512, '\0');
    auto* b = reinterpret_cast<std::uint8_t*>(disk.data());
    // At most four entries fit: slot 3 ends at byte 510, where the signature begins.
    for (std::size_t slot = 0; slot < entries.size(); ++slot) {
        std::uint8_t* e = b + 446 + 16 * slot;
        e[4] = std::uint8_t(entries[slot][0]);
        storeLe32(e + 8, entries[slot][1]);
        storeLe32(e + 12, entries[slot][2]);
    }
    b[510] = 0x55;
    b[511] = 0xAA;
    return disk;
}

struct TrustCase {
    const char* name;
    std::vector<std::array<std::uint32_t, 3>> entries; ///< type, first, count
    std::vector<bool> trusted;                         ///< per slot
};

class DiskLayoutTrust : public ::testing::TestWithParam<TrustCase> {};

// Checks the flag in the layout and its effect on an opened partition together. Slots are used as
// indexes into the layout, so each entry must be listed, in table order. The type 0x07 partition
// of one case has to open too, read-only.
TEST_P(DiskLayoutTrust, UntrustedBoundsMakeAPartitionReadOnly) {
    const TrustCase& c = GetParam();
    TempDir dir;
    testsupport::writeFile(dir.file("mbr.img"), mbrDisk(4096, c.entries));
    MappedDrive mapped(drive, dir.file("mbr.img"));
    DiskLayout layout = layoutOf(drive);
    for (std::size_t slot = 0; slot < c.trusted.size(); ++slot) {
        EXPECT_EQ(layout.partitions[slot].boundsTrusted, c.trusted[slot]) << "slot " << slot + 1;
        auto part = openPartition(drive, int(slot + 1));
        ASSERT_NE(part, nullptr);
        EXPECT_EQ(part->readOnly(), !c.trusted[slot]);
    }
}

// The disk has 4096 sectors. 64 + 1000 = 1064, so the second partition may start there; a count of
// 1001 shares that one sector. 1064 + 3032 = 4096 just fits, 3033 is one too many. A partition
// from sector 0 would cover the table itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiskLayoutTrust,
    ::testing::Values(TrustCase{"Separate", {{0x83, 64, 1000}, {0x83, 1064, 1000}}, {true, true}},
                      TrustCase{"StartsAtSectorZero", {{0x83, 0, 1000}, {0x83, 1064, 1000}}, {false, true}},
                      TrustCase{"Overlapping", {{0x83, 64, 1001}, {0x83, 1064, 1000}}, {false, false}},
                      TrustCase{"OverlapsAnOtherType", {{0x07, 64, 2000}, {0x83, 1064, 1000}}, {false, false}},
                      TrustCase{"PastTheDiskEnd", {{0x83, 64, 1000}, {0x83, 1064, 3033}}, {true, false}},
                      TrustCase{"EndsAtTheDiskEnd", {{0x83, 64, 1000}, {0x83, 1064, 3032}}, {true, true}}),
    [](const ::testing::TestParamInfo<TrustCase>& p) { return std::string(p.param.name); });

TEST(DiskLayoutMbr, FourKiBSectorsCountTheTable) {
    TempDir dir;
    DiskImage image = DiskImage::createWithTable(dir.file("4k.img"), logicalSpec(4096));
    MappedDrive mapped(drive, image.path());
    // Must come after the mapping and before the layout is read, since the table counts in sectors
    // of this size.
    ASSERT_TRUE(platform::setDriveSectorSize(drive, 4096));
    DiskLayout layout = layoutOf(drive);
    EXPECT_EQ(layout.sectorSize, 4096u);
    EXPECT_EQ(linuxNumbers(layout), (std::vector<int>{1, 5, 7}));
    expectBoundsOf(layout, image, {1, 5, 6, 7});
    // Checks the image itself: 4 MiB is 1024 sectors of 4096 bytes, so the table really counts in
    // large sectors.
    EXPECT_EQ(image.sizeBytes(5), 4u << 20);
    // The image is drive 3; the neighbouring number must not have been touched.
    EXPECT_EQ(platform::driveAccessCount(4), 0);
}

struct BoundsCase {
    const char* name;
    // Default arguments are not part of a function pointer's type, so the sector size is always
    // passed, also to logicalSpec.
    TableSpec (*tableSpec)(std::uint32_t);
    std::vector<int> partitions;
};

// Gives gptSpec the signature that BoundsCase needs; the sector size is ignored.
TableSpec gptOf(std::uint32_t) { return gptSpec(); }

class DiskLayoutWrites : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(DiskLayoutWrites, NeverLeaveTheirPartition) {
    TempDir dir;
    DiskImage image = DiskImage::createWithTable(dir.file("disk.img"), GetParam().tableSpec(512));
    MappedDrive mapped(drive, image.path());
    for (int n : GetParam().partitions) {
        // Taken anew for each partition, because the image already holds what was written to the
        // ones before.
        const std::string before = testsupport::readFile(image.path());
        const std::uint64_t start = image.startByte(n);
        const std::uint64_t end = start + image.sizeBytes(n);
        auto part = openPartition(drive, n);
        ASSERT_NE(part, nullptr) << n;
        ASSERT_FALSE(part->readOnly()) << n;
        // The last 1000 bytes, then 1000 bytes straddling the end (refused past it).
        std::vector<std::uint8_t> bytes(1000, std::uint8_t(0xC0 + n));
        const std::int64_t size = std::int64_t(image.sizeBytes(n));
        ASSERT_EQ(part->seek(size - 1000, 0), size - 1000);
        EXPECT_EQ(part->write(bytes.data(), 1000), 1000) << n;
        ASSERT_EQ(part->seek(size - 500, 0), size - 500);
        // Half of these bytes would fit, yet the call must fail as a whole instead of reporting a
        // short write of 500.
        EXPECT_EQ(part->write(bytes.data(), 1000), -err::io) << n;
        // The partition is closed before the image is read again.
        part.reset();
        const std::string after = testsupport::readFile(image.path());
        // Everything before the partition and from its end on must be unchanged. Comparing inside
        // EXPECT_TRUE keeps a failure from printing whole disk images.
        EXPECT_TRUE(after.compare(0, std::size_t(start), before, 0, std::size_t(start)) == 0) << n;
        EXPECT_TRUE(after.compare(std::size_t(end), std::string::npos, before, std::size_t(end)) == 0) << n;
        EXPECT_EQ(after.substr(std::size_t(end - 1000), 1000), std::string(1000, char(0xC0 + n))) << n;
    }
}

// Lists the Linux partitions of each table; all of them must open writable for the test to run.
INSTANTIATE_TEST_SUITE_P(Tables, DiskLayoutWrites,
                         ::testing::Values(BoundsCase{"Gpt", gptOf, {2, 4}},
                                           BoundsCase{"Logical", logicalSpec, {1, 5, 7}}),
                         [](const ::testing::TestParamInfo<BoundsCase>& p) { return std::string(p.param.name); });

} // namespace
} // namespace ext2bridge
