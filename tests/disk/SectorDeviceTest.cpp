// The byte-level read and write over whole sectors: which sectors move, in which order,
// straight or through the scratch sector, and where the position ends up.
#include "disk/BlockDevice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ext2bridge {
namespace {

/// A sector device in memory that records every sector operation.
class RecordingDevice final : public SectorDevice {
  public:
    struct Op {
        char kind; // 'r' or 'w'
        std::uint64_t sector;
        const void *buffer;
    };

    explicit RecordingDevice(std::uint64_t sectors) : bytes(sectors * 512) {
        sizeInSectors = sectors;
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = std::uint8_t(i * 7 + i / 512);
    }
    std::int32_t readSector(void *buffer, std::uint64_t sector) override {
        ops.push_back({'r', sector, buffer});
        if (failAt == ops.size())
            return -23;
        std::memcpy(buffer, bytes.data() + sector * 512, 512);
        return 0;
    }
    std::int32_t writeSector(const void *buffer, std::uint64_t sector) override {
        ops.push_back({'w', sector, buffer});
        if (failAt == ops.size())
            return -23;
        std::memcpy(bytes.data() + sector * 512, buffer, 512);
        return 0;
    }
    std::uint64_t where() const { return position; }

    std::vector<std::uint8_t> bytes;
    std::vector<Op> ops;
    std::size_t failAt = 0; ///< 1-based index of the operation that fails; 0 none
};

/// "r0s r1d": kind, sector, and s (scratch) or d (straight into/from the caller's buffer).
std::string trace(const RecordingDevice &dev, const void *buffer, std::size_t length) {
    std::string out;
    auto *lo = static_cast<const std::uint8_t *>(buffer);
    for (const auto &op : dev.ops) {
        auto *p = static_cast<const std::uint8_t *>(op.buffer);
        bool direct = p >= lo && p < lo + length;
        out += (out.empty() ? "" : " ") + std::string(1, op.kind) + std::to_string(op.sector) +
               (direct ? "d" : "s");
    }
    return out;
}

struct SplitCase {
    const char *name;
    std::uint64_t position;
    std::int32_t length;
    const char *readTrace;
    const char *writeTrace;
};

class DiskSectorSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(DiskSectorSplit, ReadDeliversExactBytesThroughTheExpectedSectors) {
    const SplitCase &c = GetParam();
    RecordingDevice dev(8);
    std::vector<std::uint8_t> out(std::size_t(c.length) + 1, 0xEE);
    ASSERT_EQ(dev.seek(std::int64_t(c.position), 0), std::int64_t(c.position));
    EXPECT_EQ(dev.read(out.data(), c.length), c.length);
    EXPECT_EQ(trace(dev, out.data(), out.size()), c.readTrace);
    EXPECT_EQ(dev.where(), c.position + std::uint64_t(c.length));
    EXPECT_EQ(0, std::memcmp(out.data(), dev.bytes.data() + c.position, std::size_t(c.length)));
    EXPECT_EQ(out[std::size_t(c.length)], 0xEE) << "wrote past the request";
    // Both partial sectors share the one scratch sector.
    const void *scratch = nullptr;
    for (const auto &op : dev.ops) {
        if (op.buffer >= out.data() && op.buffer < out.data() + out.size())
            continue;
        if (scratch) {
            EXPECT_EQ(op.buffer, scratch);
        }
        scratch = op.buffer;
    }
}

TEST_P(DiskSectorSplit, WriteReplacesExactlyTheRequestedBytes) {
    const SplitCase &c = GetParam();
    RecordingDevice dev(8);
    std::vector<std::uint8_t> expected = dev.bytes;
    std::vector<std::uint8_t> in(std::size_t(c.length));
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = std::uint8_t(0xA0 ^ i);
    if (!in.empty())
        std::memcpy(expected.data() + c.position, in.data(), in.size());
    ASSERT_EQ(dev.seek(std::int64_t(c.position), 0), std::int64_t(c.position));
    EXPECT_EQ(dev.write(in.data(), c.length), c.length);
    EXPECT_EQ(trace(dev, in.data(), in.size()), c.writeTrace);
    EXPECT_EQ(dev.where(), c.position + std::uint64_t(c.length));
    EXPECT_EQ(dev.bytes, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiskSectorSplit,
    ::testing::Values(SplitCase{"InsideOneSector", 100, 50, "r0s", "r0s w0s"},
                      SplitCase{"HeadMiddleTail", 100, 1000, "r0s r1d r2s", "r0s w0s w1d r2s w2s"},
                      SplitCase{"HeadAndTail", 100, 450, "r0s r1s", "r0s w0s r1s w1s"},
                      SplitCase{"AlignedWholeSectors", 512, 1024, "r1d r2d", "w1d w2d"},
                      SplitCase{"AcrossABoundary", 510, 10, "r0s r1s", "r0s w0s r1s w1s"},
                      SplitCase{"AlignedStartPartialEnd", 1024, 600, "r2d r3s", "w2d r3s w3s"},
                      SplitCase{"PartialStartAlignedEnd", 1000, 536, "r1s r2d", "r1s w1s w2d"},
                      SplitCase{"ZeroLength", 512, 0, "", ""},
                      SplitCase{"ZeroLengthUnaligned", 700, 0, "r1s", "r1s w1s"}),
    [](const ::testing::TestParamInfo<SplitCase> &p) { return std::string(p.param.name); });

TEST(DiskSectorDevice, FailureStopsAtOnceAndKeepsThePosition) {
    // Fail each sector operation of a head-middle-tail write in turn.
    for (std::size_t failAt = 1; failAt <= 5; ++failAt) {
        RecordingDevice dev(8);
        dev.failAt = failAt;
        std::vector<std::uint8_t> in(1000, 0x5A);
        ASSERT_EQ(dev.seek(100, 0), 100);
        EXPECT_EQ(dev.write(in.data(), 1000), -23) << failAt;
        EXPECT_EQ(dev.ops.size(), failAt);
        EXPECT_EQ(dev.where(), 100u);
    }
    for (std::size_t failAt = 1; failAt <= 3; ++failAt) {
        RecordingDevice dev(8);
        dev.failAt = failAt;
        std::vector<std::uint8_t> out(1000);
        ASSERT_EQ(dev.seek(100, 0), 100);
        EXPECT_EQ(dev.read(out.data(), 1000), -23) << failAt;
        EXPECT_EQ(dev.ops.size(), failAt);
        EXPECT_EQ(dev.where(), 100u);
    }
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
