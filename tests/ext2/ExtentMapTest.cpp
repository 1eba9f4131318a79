// The extent map over nodes built byte by byte: which nodes are refused, and what lookups
// and the visit find through a root, index nodes and leaves held in a small volume in
// memory (1 KiB blocks), including holes, unwritten extents and a damaged child whose
// range alone fails.
#include "ext2/ExtentMap.h"

#include "ext2/Ext2FileSystem.h"
#include "ext2/InodeImage.h"
#include "fuzz/MemoryDevice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

using namespace ext2bridge;

namespace {

/// A node as bytes: header, then entries of (a, b, c) = index (first, child) or leaf
/// (first, length, start).
struct Entry {
    std::uint32_t first;
    std::uint32_t length; ///< leaves only
    std::uint64_t target; ///< child block or first volume block
};

std::vector<std::uint8_t> node(std::size_t size, std::uint16_t depth, const std::vector<Entry>& entries,
                               std::uint16_t max = 0, std::uint16_t magic = extentMagic) {
    std::vector<std::uint8_t> bytes(size, 0);
    ExtentHeader h{};
    h.eh_magic.set(magic);
    h.eh_entries.set(std::uint16_t(entries.size()));
    h.eh_max.set(max != 0 ? max : std::uint16_t((size - 12) / 12));
    h.eh_depth.set(depth);
    storeRecord(bytes.data(), h);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::uint8_t* at = bytes.data() + 12 + 12 * i;
        if (depth > 0) {
            ExtentIndex e{};
            e.ei_block.set(entries[i].first);
            e.ei_leaf_lo.set(std::uint32_t(entries[i].target));
            e.ei_leaf_hi.set(std::uint16_t(entries[i].target >> 32));
            storeRecord(at, e);
        } else {
            Extent e{};
            e.ee_block.set(entries[i].first);
            e.ee_len.set(std::uint16_t(entries[i].length));
            e.ee_start_lo.set(std::uint32_t(entries[i].target));
            e.ee_start_hi.set(std::uint16_t(entries[i].target >> 32));
            storeRecord(at, e);
        }
    }
    return bytes;
}

/// An inode record whose i_block area is `root`.
InodeImage inodeWith(const std::vector<std::uint8_t>& root) {
    InodeImage inode;
    std::memcpy(inode.blockArea(), root.data(), blockAreaBytes);
    inode.rec.i_flags.set(extentsFlag);
    return inode;
}

constexpr std::uint64_t noLimit = ~std::uint64_t(0);

struct NodeCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    int depth; ///< expected depth, -1 for a root
    BlockRange range;
    bool valid;
};

void PrintTo(const NodeCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint64_t volumeBlocks = 1000;

class ExtentNodeCheck : public ::testing::TestWithParam<NodeCase> {};

TEST_P(ExtentNodeCheck, AcceptsOnlySoundNodes) {
    const NodeCase& c = GetParam();
    EXPECT_EQ(extentNodeValid(c.bytes.data(), c.bytes.size(), c.depth, c.range, volumeBlocks), c.valid);
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, ExtentNodeCheck,
    ::testing::Values(
        NodeCase{"emptyRootLeaf", node(60, 0, {}), -1, {}, true},
        NodeCase{"rootLeafInOrder", node(60, 0, {{0, 4, 100}, {4, 2, 300}, {10, 32768 + 5, 400}}), -1, {}, true},
        NodeCase{"badMagic", node(60, 0, {{0, 1, 100}}, 0, 0xF30B), -1, {}, false},
        NodeCase{"entriesAboveMax", node(60, 0, {{0, 1, 100}, {1, 1, 101}}, 1), -1, {}, false},
        NodeCase{"maxZero", node(60, 0, {}, 0xFFFF), -1, {}, false},
        NodeCase{"maxBeyondRoot", node(60, 0, {{0, 1, 100}}, 5), -1, {}, false},
        NodeCase{"maxFitsBlock", node(1024, 0, {{0, 1, 100}}, 84), 0, {}, true},
        NodeCase{"maxBeyondBlock", node(1024, 0, {{0, 1, 100}}, 85), 0, {}, false},
        NodeCase{"depthSix", node(60, 6, {{0, 0, 5}}), -1, {}, false},
        NodeCase{"depthFiveRoot", node(60, 5, {{0, 0, 5}}), -1, {}, true},
        NodeCase{"depthNotOneLess", node(1024, 1, {{0, 0, 5}}), 0, {}, false},
        NodeCase{"indexWithoutEntries", node(60, 1, {}), -1, {}, false},
        NodeCase{"indexOutOfOrder", node(60, 1, {{8, 0, 5}, {8, 0, 6}}), -1, {}, false},
        NodeCase{"indexChildZero", node(60, 1, {{0, 0, 0}}), -1, {}, false},
        NodeCase{"indexChildPastVolume", node(60, 1, {{0, 0, volumeBlocks}}), -1, {}, false},
        NodeCase{"indexChild48Bit", node(60, 1, {{0, 0, std::uint64_t(1) << 40}}), -1, {}, false},
        NodeCase{"indexBelowRange", node(1024, 1, {{9, 0, 5}}), 1, {10, 20}, false},
        NodeCase{"indexAtRangeEnd", node(1024, 1, {{10, 0, 5}, {20, 0, 6}}), 1, {10, 20}, false},
        NodeCase{"leafOverlap", node(60, 0, {{0, 4, 100}, {3, 1, 200}}), -1, {}, false},
        NodeCase{"leafLengthZero", node(60, 0, {{0, 0, 100}}), -1, {}, false},
        NodeCase{"leafUnwrittenOneBlock", node(60, 0, {{0, 32769, 100}}), -1, {}, true},
        NodeCase{"leafWritten32768PastVolume", node(60, 0, {{0, 32768, 100}}), -1, {}, false},
        NodeCase{"leafStartZero", node(60, 0, {{0, 1, 0}}), -1, {}, false},
        NodeCase{"leafPastVolume", node(60, 0, {{0, 10, volumeBlocks - 5}}), -1, {}, false},
        NodeCase{"leafEndsAtVolume", node(60, 0, {{0, 5, volumeBlocks - 5}}), -1, {}, true},
        NodeCase{"leafPastRange", node(1024, 0, {{15, 6, 100}}), 0, {10, 20}, false},
        NodeCase{"leafPast32Bits", node(60, 0, {{0xFFFFFFF0u, 32, 100}}), -1, {}, false},
        NodeCase{"tooShortForHeader", std::vector<std::uint8_t>(8, 0), -1, {}, false}),
    [](const ::testing::TestParamInfo<NodeCase>& p) { return std::string(p.param.name); });

/// A 1 KiB-block volume of `volumeBlocks` blocks in memory, with nodes placed in it.
class ExtentVolume : public ::testing::Test {
protected:
    void SetUp() override {
        bytes = std::make_shared<std::vector<std::uint8_t>>(volumeBlocks * 1024, 0);
        probe = std::make_shared<harness::DeviceProbe>();
    }
    void place(std::uint64_t block, const std::vector<std::uint8_t>& content) {
        std::copy(content.begin(), content.end(), bytes->begin() + std::ptrdiff_t(block * 1024));
    }
    std::unique_ptr<Ext2FileSystem> volume() {
        auto fs = std::make_unique<Ext2FileSystem>(std::make_unique<harness::MemoryDevice>(bytes, probe));
        fs->blockSize = 1024;
        fs->blockShift = 10;
        fs->blocksCount = volumeBlocks;
        fs->partitionBytes = volumeBlocks * 1024;
        return fs;
    }
    std::shared_ptr<std::vector<std::uint8_t>> bytes;
    std::shared_ptr<harness::DeviceProbe> probe;
};

struct Expected {
    std::uint32_t k;
    std::int32_t result;
    std::uint64_t block;
    std::uint64_t count;
};

void expectLookups(ExtentMap& tree, const std::vector<Expected>& cases) {
    for (const Expected& e : cases) {
        BlockRun run;
        EXPECT_EQ(tree.lookup(e.k, noLimit, run), e.result) << "block " << e.k;
        if (e.result == 0 && tree.lookup(e.k, noLimit, run) == 0) {
            EXPECT_EQ(run.block, e.block) << "block " << e.k;
            EXPECT_EQ(run.count, e.count) << "block " << e.k;
        }
    }
}

TEST_F(ExtentVolume, RootLeafGivesRunsHolesAndUnwrittenZeros) {
    auto fs = volume();
    auto root = node(60, 0, {{2, 4, 100}, {6, 32768 + 3, 200}, {20, 1, 300}});
    ExtentMap tree(*fs, inodeWith(root));
    expectLookups(tree, {
                            {0, 0, 0, 2},                       // hole before the first extent
                            {2, 0, 100, 4},                     // a run of four
                            {5, 0, 103, 1},                     // its last block
                            {6, 0, 0, 3},                       // unwritten: zeros
                            {9, 0, 0, 11},                      // hole up to block 20
                            {20, 0, 300, 1},                    // the last extent
                            {21, 0, 0, (std::uint64_t(1) << 32) - 21}, // past the end: a hole
                        });
    EXPECT_EQ(probe->reads, 0u);
}

TEST_F(ExtentVolume, IndexNodesLeadToLeavesAndABadChildFailsOnlyItsRange) {
    // Depth 2: root -> two index blocks (10, 11) -> leaves (20, 21, 22); leaf 22 is damaged.
    place(10, node(1024, 1, {{0, 0, 20}, {100, 0, 21}}));
    place(11, node(1024, 1, {{1000, 0, 22}}));
    place(20, node(1024, 0, {{0, 10, 500}, {50, 5, 600}}));
    place(21, node(1024, 0, {{100, 8, 700}}));
    auto bad = node(1024, 0, {{1000, 4, 800}});
    bad[0] = 0; // magic gone
    place(22, bad);
    auto fs = volume();
    auto root = node(60, 2, {{0, 0, 10}, {1000, 0, 11}});
    ExtentMap tree(*fs, inodeWith(root));
    expectLookups(tree, {
                            {0, 0, 500, 10},
                            {9, 0, 509, 1},
                            {10, 0, 0, 40},  // hole inside the first leaf
                            {52, 0, 602, 3},
                            {55, 0, 0, 45},  // hole up to the next leaf's range
                            {100, 0, 700, 8},
                            {108, 0, 0, 892}, // up to the second index block's range
                            {1000, -5, 0, 0}, // through the damaged leaf
                            {5000, -5, 0, 0},
                            {3, 0, 503, 7},   // and the sound ranges still read
                        });
    std::vector<std::uint64_t> starts;
    EXPECT_EQ(tree.visitExtents([&](std::uint32_t, std::uint32_t, std::uint64_t start, bool) { starts.push_back(start); }),
              -5);
    EXPECT_EQ(starts, (std::vector<std::uint64_t>{500, 600, 700}));
    // The BlockMap visit: data runs, then each node block after the blocks it lists.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    EXPECT_EQ(tree.visit([&](std::uint64_t first, std::uint64_t count, bool mapBlock) {
        runs.emplace_back(first, mapBlock ? 0 : count);
    }),
              -5);
    EXPECT_EQ(runs, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                        {500, 10}, {600, 5}, {20, 0}, {700, 8}, {21, 0}, {10, 0}, {22, 0}, {11, 0}}));
    // A lookup never gives more than it is asked for.
    BlockRun limited;
    EXPECT_EQ(tree.lookup(2, 3, limited), 0);
    EXPECT_EQ(limited.block, 502u);
    EXPECT_EQ(limited.count, 3u);
    EXPECT_EQ(tree.lookup(std::uint64_t(1) << 32, 7, limited), 0);
    EXPECT_EQ(limited.block, 0u);
    EXPECT_EQ(limited.count, 7u);
    // Written blocks are rewritten in place; a hole would need the tree changed: refused.
    EXPECT_EQ(tree.mapForWrite(0, 1, limited), 0);
    EXPECT_EQ(limited.block, 500u);
    EXPECT_EQ(limited.count, 1u);
    EXPECT_FALSE(limited.fresh);
    EXPECT_EQ(tree.mapForWrite(std::uint64_t(1) << 32, 1, limited), -30);
    EXPECT_EQ(limited.block, 0u);
}

TEST_F(ExtentVolume, ChildrenAreCheckedAgainstTheirParentsRange) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> child;
        std::uint32_t k;
        std::int32_t result;
    } cases[] = {
        {"sound", node(1024, 0, {{10, 5, 100}}), 12, 0},
        {"extentBeforeItsRange", node(1024, 0, {{5, 10, 100}}), 12, -5},
        {"extentPastItsRange", node(1024, 0, {{15, 10, 100}}), 16, -5},
        {"depthNotOneLess", node(1024, 1, {{10, 0, 30}}), 12, -5},
        {"maxPastBlock", node(1024, 0, {{10, 5, 100}}, 90), 12, -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        place(30, c.child);
        auto fs = volume();
        auto root = node(60, 1, {{10, 0, 30}, {20, 0, 31}});
        ExtentMap tree(*fs, inodeWith(root));
        BlockRun run;
        EXPECT_EQ(tree.lookup(c.k, noLimit, run), c.result);
        EXPECT_EQ(tree.lookup(5, noLimit, run), 0) << "before the first index entry lies a hole";
        EXPECT_EQ(run.block, 0u);
        EXPECT_EQ(run.count, 5u);
    }
}

TEST_F(ExtentVolume, UnreadableChildAndLoopsEndInErrors) {
    // The child's read fails: the range errs and the next lookup reads again.
    place(10, node(1024, 0, {{0, 2, 100}}));
    auto fs = volume();
    auto root = node(60, 1, {{0, 0, 10}});
    ExtentMap tree(*fs, inodeWith(root));
    probe->fault = harness::DeviceProbe::Fault::nth;
    probe->faultAt = probe->accesses + 1;
    BlockRun run;
    EXPECT_EQ(tree.lookup(0, noLimit, run), -5);
    EXPECT_EQ(tree.lookup(1, noLimit, run), 0);
    EXPECT_EQ(run.block, 101u);
    // The level cache keeps the leaf: further lookups in it read nothing.
    const std::uint64_t reads = probe->reads;
    EXPECT_EQ(tree.lookup(0, noLimit, run), 0);
    EXPECT_EQ(probe->reads, reads);

    // An index node that names itself: depth must fall at each level, so the walk ends.
    place(40, node(1024, 1, {{0, 0, 40}}));
    auto root2 = node(60, 2, {{0, 0, 40}});
    ExtentMap loop(*fs, inodeWith(root2));
    EXPECT_EQ(loop.lookup(0, noLimit, run), -5);
    EXPECT_EQ(loop.visitExtents([](std::uint32_t, std::uint32_t, std::uint64_t, bool) {}), -5);
}

} // namespace
