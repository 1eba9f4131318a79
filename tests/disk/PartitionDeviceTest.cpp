// Drives and partitions as sector devices over mapped images: where partition sectors
// land on the drive, what happens at and past a partition's end, and openPartition over
// real partitioned images.
#include "disk/DiskDevice.h"
#include "disk/PartitionDevice.h"
#include "disk/MappedDrive.h"
#include "ext2/OnDisk.h"
#include "support/TestImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace ext2bridge {
namespace {

using disktest::MappedDrive;

/// A 200-sector image whose sector k starts with k (LE32) and is filled with k & 0xFF.
std::string stampedImage(const testsupport::TempDir &dir) {
    std::string bytes(200 * 512, '\0');
    for (std::uint32_t k = 0; k < 200; ++k) {
        // The fill goes first and the number over its first four bytes; the other way round the
        // fill would wipe the number out. Sector 163 thus reads A3 00 00 00, then A3 up to its
        // end, so a test can tell sectors apart by the number or by a single later byte.
        std::memset(&bytes[k * 512], int(k & 0xFF), 512);
        storeLe32(reinterpret_cast<std::uint8_t *>(&bytes[k * 512]), k);
    }
    std::string path = dir.file("stamped.img");
    testsupport::writeFile(path, bytes);
    return path;
}

TEST(DiskDiskDevice, DrivePathFormat) {
    char path[32];
    formatDrivePath(0, path, sizeof path);
    EXPECT_STREQ(path, "\\\\.\\PhysicalDrive0");
    // The lowest int gives the longest path: 4 characters of prefix, 13 of PhysicalDrive and 11 of
    // signed number make 28, so with the terminator 29 of the 32 bytes are used. It is spelled as
    // a subtraction because 2147483648 does not fit an int.
    formatDrivePath(-2147483647 - 1, path, sizeof path);
    EXPECT_STREQ(path, "\\\\.\\PhysicalDrive-2147483648");
    EXPECT_EQ(std::strlen(path), 28u);
}

TEST(DiskDiskDevice, UnmappedDriveCarriesTheOpenError) {
    // Unmapping first keeps the result independent of what an earlier test left on drive 7. The
    // open error 2 is then kept negated as the state, and both sector calls hand back that same
    // value.
    platform::mapDrive(7, nullptr);
    DiskDevice disk(7);
    EXPECT_EQ(disk.state(), -2);
    std::uint8_t sector[512] = {};
    EXPECT_EQ(disk.readSector(sector, 0), -2);
    EXPECT_EQ(disk.writeSector(sector, 0), -2);
    EXPECT_EQ(disk.seek(0, 2), 0); // size stays 0
    EXPECT_EQ(openPartition(7, 1), nullptr);
}

TEST(DiskDiskDevice, SectorsAtTheirByteOffsets) {
    testsupport::TempDir dir;
    MappedDrive mapped(2, stampedImage(dir));
    DiskDevice disk(2);
    ASSERT_EQ(disk.state(), 1);
    EXPECT_EQ(disk.seek(0, 2), 200 * 512);
    std::uint8_t sector[512];
    ASSERT_EQ(disk.readSector(sector, 199), 0);
    EXPECT_EQ(loadLe32(sector), 199u);
    // Not bounded here: the drive refuses what lies past its end.
    EXPECT_EQ(disk.writeSector(sector, 200), -std::int32_t(platform::errorSectorNotFound));
    // End of file: an empty, successful read that leaves zeros, not the buffer's old bytes.
    std::memset(sector, 0xAB, sizeof sector);
    EXPECT_EQ(disk.readSector(sector, 500), 0);
    EXPECT_EQ(std::count(sector, sector + 512, 0), 512);
}

// The partition covers drive sectors 63 to 162 of the 200, which leaves stamped sectors on both
// sides, so an access that strays over either edge shows up by its number.
class DiskPartitionBounds : public ::testing::Test {
  protected:
    // The order matters: the image must exist before it is mapped, and the drive must be mapped
    // before the device opens it. A failed ASSERT here leaves part null, and gtest then skips the
    // test body.
    void SetUp() override {
        image = stampedImage(dir);
        mapped = std::make_unique<MappedDrive>(2, image);
        auto disk = std::make_unique<DiskDevice>(2);
        ASSERT_EQ(disk->state(), 1);
        part = std::make_unique<PartitionDevice>(std::move(disk), 63, 100);
    }
    // Members are destroyed in reverse order, so the device goes first, then the mapping, and the
    // directory holding the image last. Keep part declared after mapped, and mapped after dir.
    testsupport::TempDir dir;
    std::string image;
    std::unique_ptr<MappedDrive> mapped;
    std::unique_ptr<PartitionDevice> part;
};

TEST_F(DiskPartitionBounds, SectorsAreShiftedByTheStart) {
    std::uint8_t sector[512];
    // The last sector of the partition is drive sector 63 + 99 = 162.
    ASSERT_EQ(part->readSector(sector, 99), 0);
    EXPECT_EQ(loadLe32(sector), 162u);
    ASSERT_EQ(part->readSector(sector, 0), 0);
    EXPECT_EQ(loadLe32(sector), 63u);
    EXPECT_EQ(part->seek(0, 2), 100 * 512);
    // Byte-level access goes through the same mapping.
    std::uint8_t bytes[8];
    // Starting 4 bytes into the sector skips its LE32 number, so the byte checked below is the
    // fill value 162.
    ASSERT_EQ(part->seek(99 * 512 + 4, 0), 99 * 512 + 4);
    ASSERT_EQ(part->read(bytes, 8), 8);
    EXPECT_EQ(bytes[0], 162);
}

TEST_F(DiskPartitionBounds, PastTheEndReadsZerosAndWritesFail) {
    std::string before = testsupport::fileChecksum(image);
    platform::setDriveFaults(platform::FaultKind::off, 0);
    std::uint8_t sector[512];
    std::memset(sector, 0x99, sizeof sector);
    EXPECT_EQ(part->readSector(sector, 100), 0);
    EXPECT_EQ(sector[0], 0);
    EXPECT_EQ(sector[511], 0);
    std::memset(sector, 0x99, sizeof sector);
    EXPECT_EQ(part->writeSector(sector, 100), -err::io);
    // The largest sector number catches a bound checked only after adding the start: that sum
    // wraps round to 62, a real drive sector in front of the partition.
    EXPECT_EQ(part->writeSector(sector, ~std::uint64_t(0)), -err::io);
    // Kind 1 counts platform reads and kind 2 writes. Both stay at zero because sectors past the
    // end are answered by the partition device without going to the drive.
    EXPECT_EQ(platform::driveAccessCount(1), 0);
    EXPECT_EQ(platform::driveAccessCount(2), 0);

    // A byte-level write that straddles the end writes the inside sector, then fails.
    std::vector<std::uint8_t> two(1024, 0x42);
    ASSERT_EQ(part->seek(99 * 512, 0), 99 * 512);
    // The 1024 bytes cover partition sectors 99 and 100, and only the first exists. The call
    // reports the error rather than a short count of 512, although sector 99 has been changed by
    // then.
    EXPECT_EQ(part->write(two.data(), 1024), -err::io);
    EXPECT_EQ(part->seek(0, 1), 99 * 512); // position kept
    // A read straddling the end gets the last sector and zeros after it.
    std::vector<std::uint8_t> got(1024, 0x99);
    // No seek is needed: the failed write left the position at sector 99, so this read covers the
    // same two sectors.
    EXPECT_EQ(part->read(got.data(), 1024), 1024);
    EXPECT_EQ(got[0], 0x42);
    EXPECT_EQ(got[512], 0);
    part.reset();
    // Drive sector 163, just past the partition, is untouched.
    std::string after = testsupport::readFile(image);
    EXPECT_EQ(loadLe32(reinterpret_cast<const std::uint8_t *>(&after[163 * 512])), 163u);
    EXPECT_EQ(std::uint8_t(after[163 * 512 + 100]), 163);
    // Partition sector 99 is drive sector 162, which holds the new bytes despite the error
    // returned.
    EXPECT_EQ(std::uint8_t(after[162 * 512]), 0x42);
}

TEST(DiskOpenPartition, OverARealPartitionedImage) {
    testsupport::TempDir dir;
    testsupport::PartitionSpec ext2;
    ext2.sizeKiB = 2048;
    ext2.mkfsOptions = "-b 1024";
    testsupport::PartitionSpec other;
    other.sizeKiB = 512;
    other.type = "7";
    other.format = false;
    testsupport::PartitionSpec empty;
    empty.type = "";
    // Slots follow the order of this list and are numbered from 1: ext2 is partition 1, the empty
    // slot 2 and the type 7 partition 3.
    auto image = testsupport::DiskImage::create(dir.file("disk.img"), {ext2, empty, other});
    MappedDrive mapped(1, image.path());

    auto part = openPartition(1, 1);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->sectorCount(), image.sectorCount(1));
    EXPECT_EQ(part->seek(0, 2), std::int64_t(image.sectorCount(1) * 512));
    std::uint8_t magic[2];
    // The ext2 superblock starts at byte 1024 of the partition and its magic number sits 56 bytes
    // in, stored low byte first as 53 EF.
    ASSERT_EQ(part->seek(1024 + 56, 0), 1024 + 56);
    ASSERT_EQ(part->read(magic, 2), 2);
    EXPECT_EQ(magic[0] | magic[1] << 8, 0xEF53);

    // The type is not examined; an empty slot opens as an empty partition.
    auto third = openPartition(1, 3);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->sectorCount(), image.sectorCount(3));
    auto second = openPartition(1, 2);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->sectorCount(), 0u);

    // An unaligned write inside one sector: the volume label, read back by e2fsprogs.
    const char label[16] = "relabelled";
    // The volume name lies 120 bytes into the superblock. Byte 1144 falls in sector 2 at offset
    // 120, so the 16 bytes can only be written by reading that sector, patching it and writing it
    // back. The label array is padded with zeros to the full field.
    ASSERT_EQ(part->seek(1024 + 120, 0), 1024 + 120);
    ASSERT_EQ(part->write(label, 16), 16);
    // The partitions are released before the e2fsprogs tools open the same image.
    part.reset();
    third.reset();
    second.reset();
    EXPECT_EQ(image.fsck(1).exitCode, 0) << image.fsck(1).output;
    EXPECT_NE(image.debugfs(1, "stats").output.find("Filesystem volume name:   relabelled"),
              std::string::npos);
}

TEST(DiskOpenPartition, NoneWithoutSignatureOrDrive) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("blank.img"), std::string(64 * 512, '\0'));
    MappedDrive mapped(1, dir.file("blank.img"));
    EXPECT_EQ(openPartition(1, 1), nullptr);
    EXPECT_EQ(openPartition(6, 1), nullptr); // unmapped
}

struct TransferCase {
    const char *name;
    std::uint32_t sectorSize;
    bool write;
    std::uint64_t offset; ///< inside the partition
    std::int32_t length;
    std::size_t bufferShift; ///< bytes off the buffer's page alignment
    std::int64_t reads;      ///< platform read calls
    std::int64_t writes;     ///< platform write calls
};

class DiskTransfers : public ::testing::TestWithParam<TransferCase> {};

TEST_P(DiskTransfers, EachRunOfSectorsIsOneCallPerMiB) {
    const TransferCase &c = GetParam();
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("disk.img"), std::string(8u << 20, '\x3C'));
    MappedDrive mapped(2, dir.file("disk.img"));
    // The sector size must be set before the DiskDevice is made, since the device is expected to
    // report it right after opening.
    ASSERT_TRUE(platform::setDriveSectorSize(2, c.sectorSize));
    auto disk = std::make_unique<DiskDevice>(2);
    ASSERT_EQ(disk->state(), 1);
    ASSERT_EQ(disk->bytesPerSector(), std::int32_t(c.sectorSize));
    // Start and length are given in sectors but come to the same bytes for either size: 16 sectors
    // of 512 or 2 of 4096 both start at byte 8192, and the length is 6 MiB.
    PartitionDevice part(std::move(disk), 4096 / c.sectorSize * 2, (6u << 20) / c.sectorSize);
    AlignedBytes buffer(std::size_t(c.length) + c.bufferShift);
    std::memset(buffer.data(), 0x5A, buffer.size());
    // This comes after the device is open, so the counts checked below cover the transfer alone.
    platform::setDriveFaults(platform::FaultKind::off, 0);
    ASSERT_EQ(part.seek(std::int64_t(c.offset), 0), std::int64_t(c.offset));
    std::uint8_t *at = buffer.data() + c.bufferShift;
    EXPECT_EQ(c.write ? part.write(at, c.length) : part.read(at, c.length), c.length);
    EXPECT_EQ(platform::driveAccessCount(1), c.reads);
    EXPECT_EQ(platform::driveAccessCount(2), c.writes);
    EXPECT_EQ(platform::driveAccessCount(4), 0) << "a transfer of partial or unaligned sectors";
    if (c.write) {
        std::string image = testsupport::readFile(dir.file("disk.img"));
        std::uint64_t start = 8192 + c.offset;
        EXPECT_EQ(image.substr(start, std::size_t(c.length)), std::string(std::size_t(c.length), '\x5A'));
        // The neighbouring bytes must keep the image's fill, which shows that partly covered
        // sectors were merged and not overwritten whole.
        EXPECT_EQ(image[start - 1], '\x3C');
        EXPECT_EQ(image[start + std::size_t(c.length)], '\x3C');
    }
}

// For UnalignedWrite2MiB, bytes 100 to 2 MiB + 99 touch 4097 sectors of 512. The first and last
// are only partly covered, so each is read (2 reads), and the runs of 2048, 2048 and 1 sectors
// make 3 writes. HalfSectorWrites covers half of two 4096-byte sectors: 2 reads, then one write
// for both.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiskTransfers,
    ::testing::Values(TransferCase{"AlignedRead3MiB", 512, false, 0, 3 << 20, 0, 3, 0},
                      TransferCase{"UnalignedRead3MiB", 512, false, 100, 3 << 20, 0, 4, 0},
                      TransferCase{"ReadIntoAnOddBuffer", 4096, false, 4096, 1 << 20, 8, 1, 0},
                      TransferCase{"BlockInsideA4KiBSector", 4096, false, 1024, 1024, 0, 1, 0},
                      TransferCase{"AlignedWrite3MiB", 4096, true, 8192, 3 << 20, 0, 0, 3},
                      TransferCase{"UnalignedWrite2MiB", 512, true, 100, 2 << 20, 0, 2, 3},
                      TransferCase{"BlockWriteInsideA4KiBSector", 4096, true, 1024, 1024, 0, 1, 1},
                      TransferCase{"HalfSectorWrites", 4096, true, 2048, 4096, 0, 2, 1}),
    [](const ::testing::TestParamInfo<TransferCase> &p) { return std::string(p.param.name); });

} // namespace
} // namespace ext2bridge
