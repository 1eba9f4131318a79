// The byte-level read and write over whole-sector runs: which runs move, in which order,
// straight or through the bounce buffer, and where the position ends up.
#include "disk/BlockDevice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ext2bridge {
namespace {

/// A sector device in memory that records every run it is asked to move.
class RecordingDevice final : public SectorDevice {
  public:
    struct Op {
        char kind; // 'r' or 'w'
        std::uint64_t sector;
        std::uint32_t count;
        const void *buffer;
    };

    explicit RecordingDevice(std::uint64_t sectors, std::uint32_t sectorBytes = 512) {
        setSectorSize(sectorBytes);
        bytes.resize(sectors * sectorBytes);
        sizeInSectors = sectors;
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = std::uint8_t(i * 7 + i / 512);
    }
    std::int32_t readSectors(void *buffer, std::uint64_t first, std::uint32_t count) override {
        ops.push_back({'r', first, count, buffer});
        if (failAt == ops.size())
            return -23;
        std::memcpy(buffer, bytes.data() + first * std::uint64_t(sectorSize), std::size_t(count) * std::size_t(sectorSize));
        return 0;
    }
    std::int32_t writeSectors(const void *buffer, std::uint64_t first, std::uint32_t count) override {
        ops.push_back({'w', first, count, buffer});
        if (failAt == ops.size())
            return -23;
        std::memcpy(bytes.data() + first * std::uint64_t(sectorSize), buffer, std::size_t(count) * std::size_t(sectorSize));
        return 0;
    }
    std::uint64_t where() const { return position; }

    std::vector<std::uint8_t> bytes;
    std::vector<Op> ops;
    std::size_t failAt = 0; ///< 1-based index of the operation that fails; 0 none
};

/// "r0+3s w1+2d": kind, first sector, count, and s (bounce buffer) or d (straight
/// into/from the caller's buffer).
std::string trace(const RecordingDevice &dev, const void *buffer, std::size_t length) {
    std::string out;
    auto *lo = static_cast<const std::uint8_t *>(buffer);
    for (const auto &op : dev.ops) {
        auto *p = static_cast<const std::uint8_t *>(op.buffer);
        bool direct = p >= lo && p < lo + length;
        out += (out.empty() ? "" : " ") + std::string(1, op.kind) + std::to_string(op.sector) + "+" +
               std::to_string(op.count) + (direct ? "d" : "s");
    }
    return out;
}

/// Every run reaches the medium from a buffer aligned to the sector size.
void expectAlignedBuffers(const RecordingDevice &dev) {
    for (const auto &op : dev.ops)
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(op.buffer) % std::uintptr_t(dev.bytesPerSector()), 0u)
            << op.kind << op.sector;
}

struct SplitCase {
    const char *name;
    std::uint64_t position;
    std::int32_t length;
    const char *readTrace;
    const char *writeTrace;
};

class DiskSectorSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(DiskSectorSplit, ReadDeliversExactBytesThroughTheExpectedRuns) {
    const SplitCase &c = GetParam();
    RecordingDevice dev(8);
    AlignedBytes out(std::size_t(c.length) + 1);
    std::memset(out.data(), 0xEE, out.size());
    ASSERT_EQ(dev.seek(std::int64_t(c.position), 0), std::int64_t(c.position));
    EXPECT_EQ(dev.read(out.data(), c.length), c.length);
    EXPECT_EQ(trace(dev, out.data(), out.size()), c.readTrace);
    EXPECT_EQ(dev.where(), c.position + std::uint64_t(c.length));
    EXPECT_EQ(0, std::memcmp(out.data(), dev.bytes.data() + c.position, std::size_t(c.length)));
    EXPECT_EQ(out.data()[std::size_t(c.length)], 0xEE) << "wrote past the request";
    expectAlignedBuffers(dev);
}

TEST_P(DiskSectorSplit, WriteReplacesExactlyTheRequestedBytes) {
    const SplitCase &c = GetParam();
    RecordingDevice dev(8);
    std::vector<std::uint8_t> expected = dev.bytes;
    AlignedBytes in(std::size_t(c.length) + 1);
    for (std::size_t i = 0; i < std::size_t(c.length); ++i)
        in.data()[i] = std::uint8_t(0xA0 ^ i);
    if (c.length > 0)
        std::memcpy(expected.data() + c.position, in.data(), std::size_t(c.length));
    ASSERT_EQ(dev.seek(std::int64_t(c.position), 0), std::int64_t(c.position));
    EXPECT_EQ(dev.write(in.data(), c.length), c.length);
    EXPECT_EQ(trace(dev, in.data(), std::size_t(c.length)), c.writeTrace);
    EXPECT_EQ(dev.where(), c.position + std::uint64_t(c.length));
    EXPECT_EQ(dev.bytes, expected);
    expectAlignedBuffers(dev);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiskSectorSplit,
    ::testing::Values(SplitCase{"InsideOneSector", 100, 50, "r0+1s", "r0+1s w0+1s"},
                      SplitCase{"HeadMiddleTail", 100, 1000, "r0+3s", "r0+1s r2+1s w0+3s"},
                      SplitCase{"HeadAndTail", 100, 450, "r0+2s", "r0+1s r1+1s w0+2s"},
                      SplitCase{"AlignedWholeSectors", 512, 1024, "r1+2d", "w1+2d"},
                      SplitCase{"AcrossABoundary", 510, 10, "r0+2s", "r0+1s r1+1s w0+2s"},
                      SplitCase{"AlignedStartPartialEnd", 1024, 600, "r2+2s", "r3+1s w2+2s"},
                      SplitCase{"PartialStartAlignedEnd", 1000, 536, "r1+2s", "r1+1s w1+2s"},
                      SplitCase{"ZeroLength", 512, 0, "", ""},
                      SplitCase{"ZeroLengthUnaligned", 700, 0, "", ""}),
    [](const ::testing::TestParamInfo<SplitCase> &p) { return std::string(p.param.name); });

TEST(DiskSectorDevice, LongRequestsMoveInRunsOfAtMostOneMiB) {
    // 3 MiB on 4096-byte sectors: straight in one run when aligned (the drive splits it),
    // else through the bounce buffer in three pieces, partial sectors only at the ends.
    const std::int32_t length = 3 << 20;
    RecordingDevice dev(1024, 4096);
    AlignedBytes buffer(std::size_t(length) + 4096);
    ASSERT_EQ(dev.read(buffer.data(), length), length);
    EXPECT_EQ(trace(dev, buffer.data(), buffer.size()), "r0+768d");

    dev.ops.clear();
    ASSERT_EQ(dev.seek(1000, 0), 1000);
    ASSERT_EQ(dev.read(buffer.data(), length), length);
    EXPECT_EQ(trace(dev, buffer.data(), buffer.size()), "r0+256s r256+256s r512+256s r768+1s");
    EXPECT_EQ(0, std::memcmp(buffer.data(), dev.bytes.data() + 1000, std::size_t(length)));

    // A caller's buffer off the sector alignment goes through the bounce buffer too.
    dev.ops.clear();
    ASSERT_EQ(dev.seek(4096, 0), 4096);
    ASSERT_EQ(dev.write(buffer.data() + 8, length), length);
    EXPECT_EQ(trace(dev, buffer.data(), buffer.size()), "w1+256s w257+256s w513+256s");
    EXPECT_EQ(0, std::memcmp(buffer.data() + 8, dev.bytes.data() + 4096, std::size_t(length)));

    dev.ops.clear();
    ASSERT_EQ(dev.seek(4096 + 100, 0), 4096 + 100);
    ASSERT_EQ(dev.write(buffer.data(), 2 << 20), 2 << 20);
    EXPECT_EQ(trace(dev, buffer.data(), buffer.size()), "r1+1s w1+256s w257+256s r513+1s w513+1s");
    EXPECT_EQ(0, std::memcmp(buffer.data(), dev.bytes.data() + 4096 + 100, std::size_t(2 << 20)));
    expectAlignedBuffers(dev);
}

TEST(DiskSectorDevice, FailureStopsAtOnceAndKeepsThePosition) {
    // Fail each run of a head-middle-tail write in turn: head read, tail read, the write.
    for (std::size_t failAt = 1; failAt <= 3; ++failAt) {
        RecordingDevice dev(8);
        dev.failAt = failAt;
        std::vector<std::uint8_t> before = dev.bytes;
        std::vector<std::uint8_t> in(1000, 0x5A);
        ASSERT_EQ(dev.seek(100, 0), 100);
        EXPECT_EQ(dev.write(in.data(), 1000), -23) << failAt;
        EXPECT_EQ(dev.ops.size(), failAt);
        EXPECT_EQ(dev.where(), 100u);
        EXPECT_EQ(dev.bytes, before);
    }
    RecordingDevice dev(8);
    dev.failAt = 1;
    std::vector<std::uint8_t> out(1000);
    ASSERT_EQ(dev.seek(100, 0), 100);
    EXPECT_EQ(dev.read(out.data(), 1000), -23);
    EXPECT_EQ(dev.ops.size(), 1u);
    EXPECT_EQ(dev.where(), 100u);
}

TEST(DiskSectorDevice, SeekWhence) {
    RecordingDevice dev(2048);
    EXPECT_EQ(dev.seek(0, 2), 1048576);
    EXPECT_EQ(dev.seek(-512, 2), 1048576 - 512);
    EXPECT_EQ(dev.seek(100, 0), 100);
    EXPECT_EQ(dev.seek(28, 1), 128);
    EXPECT_EQ(dev.seek(-28, 1), 100);
    EXPECT_EQ(dev.seek(5, 3), -err::invalid);
    EXPECT_EQ(dev.seek(5, -1), -err::invalid);
    EXPECT_EQ(dev.where(), 100u);
    // No bound: a position past the end may be set.
    EXPECT_EQ(dev.seek(1 << 30, 0), 1 << 30);
    EXPECT_TRUE(dev.ops.empty());
}

} // namespace
} // namespace ext2bridge
