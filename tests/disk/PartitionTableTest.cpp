// The MBR of a drive: signature check, entry offsets, unsigned fields, and reading
// sector 0 through the platform's drive stand-in.
#include "disk/PartitionTable.h"
#include "disk/MappedDrive.h"
#include "support/TestImage.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace ext2bridge {
namespace {

using Sector = std::array<std::uint8_t, 512>;

// The two signature bytes are all that copyPartitionTable asks for, so the zeroed rest counts as a
// table of four empty entries.
Sector signedSector() {
    Sector s{};
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

// Slots run from 0 to 3. Slot 3 fills bytes 494 to 509 and ends right before the signature; a slot
// of 4 would write over it. Bytes of the entry not set here keep what the sector held.
void putEntry(Sector &s, int slot, std::uint8_t type, std::uint32_t first, std::uint32_t count) {
    std::uint8_t *e = s.data() + 446 + 16 * slot;
    e[0] = 0x80;
    e[1] = 0xFE; // CHS fields are carried, never read
    e[4] = type;
    storeLe32(e + 8, first);
    storeLe32(e + 12, count);
}

struct SignatureCase {
    const char *name;
    std::uint8_t at510;
    std::uint8_t at511;
    bool table;
};

class DiskPartitionSignature : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(DiskPartitionSignature, TableOnlyWithTheSignatureInOrder) {
    Sector s{};
    // A plausible entry is present in each case, so the result depends on the two signature bytes
    // alone. The entry ends at byte 461 and does not touch them.
    putEntry(s, 0, 0x83, 2048, 4096);
    s[510] = GetParam().at510;
    s[511] = GetParam().at511;
    EXPECT_EQ(copyPartitionTable(s.data()) != nullptr, GetParam().table);
}

INSTANTIATE_TEST_SUITE_P(Cases, DiskPartitionSignature,
                         ::testing::Values(SignatureCase{"Present", 0x55, 0xAA, true},
                                           SignatureCase{"Swapped", 0xAA, 0x55, false},
                                           SignatureCase{"Missing", 0x00, 0x00, false},
                                           SignatureCase{"HalfPresent", 0x55, 0x00, false}),
                         [](const ::testing::TestParamInfo<SignatureCase> &p) {
                             return std::string(p.param.name);
                         });

TEST(DiskPartitionTable, AllZeroEntriesGiveFourEmptyEntries) {
    Sector s = signedSector();
    auto table = copyPartitionTable(s.data());
    ASSERT_NE(table, nullptr);
    for (const PartitionEntry &e : table->entries) {
        EXPECT_EQ(e.partitionType, 0);
        EXPECT_EQ(e.firstSector.get(), 0u);
        EXPECT_EQ(e.sectorCount.get(), 0u);
    }
    // Ownership is handed over by the move, so table must not be used after this call.
    releasePartitionTable(std::move(table));
}

// The values sit at the edges on purpose: a count of zero, the largest count, and a first sector
// of 0xFFFFFFFF whose sum with 42 would overflow 32 bits. The copy must keep them as they are, so
// range checks are left to the caller.
TEST(DiskPartitionTable, EntriesComeFromBytes446To509Unfiltered) {
    Sector s = signedSector();
    std::memset(s.data(), 0xCC, 446); // boot code is not examined
    putEntry(s, 0, 0x07, 63, 1000);
    // 0x01020304 has four different bytes, stored as 04 03 02 01, so a field read in the wrong
    // byte order cannot pass.
    putEntry(s, 1, 0x83, 0x01020304, 0xFFFFFFFF);
    putEntry(s, 2, 0x05, 7, 0);
    putEntry(s, 3, 0x83, 0xFFFFFFFF, 42);
    auto table = copyPartitionTable(s.data());
    ASSERT_NE(table, nullptr);
    // The table has the same layout as the 64 bytes on disk, so its fields may not be reordered or
    // padded.
    EXPECT_EQ(0, std::memcmp(table.get(), s.data() + 446, 64));
    EXPECT_EQ(table->entries[0].partitionType, 0x07);
    EXPECT_EQ(table->entries[0].firstSector.get(), 63u);
    EXPECT_EQ(table->entries[1].partitionType, 0x83);
    EXPECT_EQ(table->entries[1].firstSector.get(), 0x01020304u);
    // Widening to 64 bits makes the sign visible: a signed field would turn into
    // 18446744073709551615 here.
    EXPECT_EQ(std::uint64_t(table->entries[1].sectorCount.get()), 4294967295ULL); // unsigned, not -1
    EXPECT_EQ(table->entries[2].sectorCount.get(), 0u);
    EXPECT_EQ(table->entries[3].firstSector.get(), 0xFFFFFFFFu);
    EXPECT_EQ(table->entries[3].sectorCount.get(), 42u);
    EXPECT_EQ(table->entries[3].bootIndicator, 0x80);
}

TEST(DiskPartitionTable, DrivePathFormat) {
    char path[32];
    formatDrivePath(0, path, sizeof path);
    EXPECT_STREQ(path, "\\\\.\\PhysicalDrive0");
    formatDrivePath(-2147483647 - 1, path, sizeof path);
    EXPECT_STREQ(path, "\\\\.\\PhysicalDrive-2147483648");
    EXPECT_EQ(std::strlen(path), 28u);
}

TEST(DiskPartitionTable, ReadBootSectorThroughAMappedDrive) {
    testsupport::TempDir dir;
    Sector s = signedSector();
    putEntry(s, 1, 0x83, 2048, 8192);
    testsupport::writeFile(dir.file("disk.img"), std::string(s.begin(), s.end()) + std::string(4096, '\0'));
    disktest::MappedDrive mapped(3, dir.file("disk.img"));

    Sector buffer;
    // The filler differs from the sector's contents, so comparing the whole buffer shows that each
    // of the 512 bytes was replaced.
    buffer.fill(0x77);
    ASSERT_EQ(readBootSector(3, buffer.data()), 0u);
    EXPECT_EQ(buffer, s);
    // Unmapped drives do not exist.
    EXPECT_EQ(readBootSector(4, buffer.data()), 2u);
    // Numbers 8 and -1 give the same code 2 as the unmapped drive 4, so a caller that tries drive
    // numbers in turn has one result to check for.
    EXPECT_EQ(readBootSector(8, buffer.data()), 2u);
    EXPECT_EQ(readBootSector(-1, buffer.data()), 2u);
}

TEST(DiskPartitionTable, ShortReadStillSucceedsWithoutStaleBytes) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("tiny.img"), std::string(100, '\x11'));
    disktest::MappedDrive mapped(5, dir.file("tiny.img"));
    Sector buffer = signedSector(); // stale signature from an earlier read
    // Only 100 bytes exist, yet the call returns 0 and the rest of the buffer becomes zero. Were
    // bytes 510 and 511 left alone, the old 55 AA would make this sector pass as a partition
    // table.
    ASSERT_EQ(readBootSector(5, buffer.data()), 0u);
    EXPECT_EQ(buffer[99], 0x11);
    EXPECT_EQ(buffer[100], 0);
    EXPECT_EQ(buffer[510], 0);
    EXPECT_EQ(copyPartitionTable(buffer.data()), nullptr);
}

TEST(DiskPartitionTable, ReadFailureIsThePlatformCode) {
    testsupport::TempDir dir;
    Sector s = signedSector();
    testsupport::writeFile(dir.file("disk.img"), std::string(s.begin(), s.end()));
    disktest::MappedDrive mapped(6, dir.file("disk.img"));
    // The fault is set after mapping and hits the first read; the destructor of mapped switches it
    // off again.
    platform::setDriveFaults(platform::FaultKind::nthRead, 1);
    Sector buffer;
    // The code comes back positive, unlike DiskDevice, which negates it. The access count of 1
    // below shows that the failed read is counted and not tried again.
    EXPECT_EQ(readBootSector(6, buffer.data()), platform::errorCrc);
    EXPECT_EQ(platform::driveAccessCount(1), 1);
}

} // namespace
} // namespace ext2bridge
