// Damaged volumes: a small populated image, one damage applied (debugfs field changes or
// byte patches), then mount, the whole read walk, the write script and a walk after a new
// mount, all over a volume held in memory. Every walk must end (quickly), the engine may
// take no more heap than a small multiple of the volume, nothing may be written outside a
// buffer, and where the damage lies on a walked path its listing or read ends in an error.
#include "ext2/Ext2FileSystem.h"
#include "fuzz/MemoryDevice.h"
#include "fuzz/VolumeWalk.h"
#include "fuzz/WriteScript.h"
#include "robustness/RobustnessSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

using namespace robustness;
using namespace ext2bridge;
using namespace ext2bridge::harness;

namespace {

struct Damage {
    const char* name;
    /// debugfs -w requests; $B(path,k) is file block k of path, $IND(path) its
    /// single-indirect block, $I(path) its inode number.
    std::vector<const char*> requests;
    /// Byte patches "BLOCKEXPR OFFSET WIDTH VALUE" (WIDTH 1, 2 or 4; "fill32" as WIDTH
    /// fills the whole block with the value); BLOCKEXPR as above, or a plain number.
    std::vector<const char*> patches;
    /// A path whose listing (folder) or read (file) must end in an error, or "".
    const char* failingPath;
    /// The volume damaged: ext2, or ext4 (extent-mapped files, among them /keep/frag with
    /// a tree of depth 1; $LEAF(path) is the leaf block below its root).
    bool ext4 = false;
};

void PrintTo(const Damage& value, std::ostream* os) { *os << value.name; }

constexpr int imageKiB = 512;

class RobustnessDamagedVolume : public ::testing::TestWithParam<Damage> {
protected:
    /// The populated volume a damage is applied to: ext2, or ext4 with one more file whose
    /// twelve one-block extents need a leaf below the root.
    std::string makeDamageVolume(const Damage& d, const std::string& tree) {
        makeTree(tree);
        if (!d.ext4)
            return makeVolume(dir, "volume.img", tree, imageKiB, "-b 1024 -I 128 -N 64 -O ^resize_inode");
        auto r = run("set -e; for i in $(seq 0 11); do printf 'block %02d' $i | dd of=" + quote(tree + "/keep/frag") +
                     " bs=1024 seek=$((2 * i)) conv=notrunc status=none; done");
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return makeVolume(dir, "volume.img", tree, imageKiB, "-b 1024 -I 256 -N 64 -O ^resize_inode,^has_journal",
                          "ext4");
    }

    std::string image;
    testsupport::TempDir dir;

    std::string expand(const std::string& text) {
        std::string out = text;
        std::smatch m;
        while (std::regex_search(out, m, std::regex(R"(\$B\(([^,]+),(\d+)\))"))) {
            long long b = debugfsNumber(image, "bmap " + m[1].str() + " " + m[2].str());
            out = m.prefix().str() + std::to_string(b) + m.suffix().str();
        }
        while (std::regex_search(out, m, std::regex(R"(\$IND\(([^)]+)\))"))) {
            auto r = run("(debugfs -R " + quote("stat " + m[1].str()) + " " + quote(image) + " 2>/dev/null)");
            std::smatch b;
            EXPECT_TRUE(std::regex_search(r.output, b, std::regex(R"(\(IND\):(\d+))"))) << r.output;
            out = m.prefix().str() + b[1].str() + m.suffix().str();
        }
        while (std::regex_search(out, m, std::regex(R"(\$LEAF\(([^)]+)\))"))) {
            auto r = run("(debugfs -R " + quote("ex " + m[1].str()) + " " + quote(image) + " 2>/dev/null)");
            std::smatch b;
            EXPECT_TRUE(std::regex_search(r.output, b, std::regex(R"(\n\s*0/\s*1\s+\d+/\s*\d+\s+\d+\s+-\s+\d+\s+(\d+))")))
                << r.output;
            out = m.prefix().str() + b[1].str() + m.suffix().str();
        }
        while (std::regex_search(out, m, std::regex(R"(\$I\(([^)]+)\))"))) {
            auto r = run("(debugfs -R " + quote("stat " + m[1].str()) + " " + quote(image) + " 2>/dev/null)");
            std::smatch b;
            EXPECT_TRUE(std::regex_search(r.output, b, std::regex(R"(Inode: (\d+))"))) << r.output;
            out = m.prefix().str() + b[1].str() + m.suffix().str();
        }
        return out;
    }

    void applyDamage(const Damage& d) {
        std::vector<std::string> requests;
        for (const char* r : d.requests)
            requests.push_back(expand(r));
        std::vector<std::string> patches;
        for (const char* p : d.patches)
            patches.push_back(expand(p)); // block numbers come from the undamaged image
        if (!requests.empty()) {
            auto r = debugfsWrite(image, requests);
            ASSERT_EQ(r.exitCode, 0) << r.output;
        }
        auto bytes = loadBytes(image);
        for (const auto& p : patches) {
            std::istringstream in(p);
            long long block, offset;
            std::string width, valueText;
            in >> block >> offset >> width >> valueText;
            ASSERT_TRUE(in && block > 0) << p;
            const unsigned long long value = std::stoull(valueText, nullptr, 0); // decimal or 0x...
            std::size_t at = std::size_t(block) * 1024 + std::size_t(offset);
            ASSERT_LT(at + 4, bytes->size()) << p;
            if (width == "fill32") {
                for (std::size_t i = std::size_t(block) * 1024; i < std::size_t(block + 1) * 1024; i += 4)
                    storeLe32(bytes->data() + i, std::uint32_t(value));
                continue;
            }
            for (int i = 0; i < std::stoi(width); ++i)
                (*bytes)[at + std::size_t(i)] = std::uint8_t(value >> (8 * i));
        }
        saveBytes(image, *bytes);
    }
};

/// Lists a folder or reads a file to its end: the first error met, or 0.
std::int32_t listOrRead(Ext2FileSystem& fs, const char* path) {
    StatInfo st;
    if (std::int32_t rc = fs.lstat(path, st); rc != 0)
        return rc < 0 ? rc : -rc;
    if ((st.mode & 0xF000) == 0x4000) {
        auto it = fs.openDir(path);
        if (it->error() != 0)
            return -it->error();
        DirEntryInfo e;
        std::int32_t rc;
        for (int n = 0; (rc = it->next(e)) > 0 && n < 1000000; ++n) {
        }
        it->close();
        return rc;
    }
    auto stream = fs.open(path, 0);
    if (stream->error() != 0)
        return -stream->error();
    std::vector<std::uint8_t> buffer(65536);
    std::int32_t rc;
    std::uint64_t total = 0;
    while ((rc = stream->read(buffer.data(), std::int32_t(buffer.size()))) > 0 && total < (64u << 20))
        total += std::uint64_t(rc);
    stream->close();
    return rc;
}

TEST_P(RobustnessDamagedVolume, WalksEndAndStayWithinBounds) {
    const Damage& d = GetParam();
    std::string tree = dir.file("tree");
    image = makeDamageVolume(d, tree);
    applyDamage(d);
    if (HasFatalFailure())
        return;
    auto bytes = loadBytes(image);
    const std::int64_t volumeBytes = std::int64_t(bytes->size());

    HeapMeter heap;
    auto started = std::chrono::steady_clock::now();
    heap.start();
    std::int32_t mounted;
    WalkResult walk, after;
    std::string scriptFault;
    {
        auto probe = std::make_shared<DeviceProbe>();
        Ext2FileSystem fs(std::make_unique<MemoryDevice>(bytes, probe));
        mounted = fs.mount();
        if (mounted == 0) {
            walk = walkVolume(fs);
            scriptFault = runWriteScript(fs, walk);
        }
    }
    {
        Ext2FileSystem fs(std::make_unique<MemoryDevice>(bytes, std::make_shared<DeviceProbe>()));
        if (fs.mount() == 0)
            after = walkVolume(fs);
    }
    heap.stop();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::cout << "[ damage   ] " << d.name << ": mount " << mounted << ", " << walk.entries << " entries, "
              << walk.errors << " errors, heap peak " << heap.peak() / 1024
              << " KiB (largest block " << heap.largest() / 1024 << " KiB), " << seconds << " s\n";
    EXPECT_FALSE(walk.engineFault()) << walk.fault;
    EXPECT_FALSE(after.engineFault()) << after.fault;
    EXPECT_EQ(scriptFault, "");
    EXPECT_EQ(lookupDepth, 0);
    EXPECT_LT(seconds, 30.0) << "the walks took too long";
    if (HeapMeter::available()) {
        // The test's own walk keeps a few small buffers; the engine reads folders whole
        // (bounded by the volume) and holds at most a few blocks besides.
        EXPECT_LE(heap.largest(), volumeBytes + 65536) << "one allocation larger than the volume";
        EXPECT_LE(heap.peak(), 4 * volumeBytes + (1 << 20)) << "heap beyond a small multiple of the volume";
    }
}

// Listing the damaged folder or reading the damaged file ends in an error, not in a
// silently short or made-up result.
class RobustnessDamagedPath : public RobustnessDamagedVolume {};

TEST_P(RobustnessDamagedPath, ListingOrReadEndsInAnError) {
    const Damage& d = GetParam();
    std::string tree = dir.file("tree");
    image = makeDamageVolume(d, tree);
    applyDamage(d);
    if (HasFatalFailure())
        return;
    auto bytes = loadBytes(image);
    Ext2FileSystem fs(std::make_unique<MemoryDevice>(bytes, std::make_shared<DeviceProbe>()));
    ASSERT_EQ(fs.mount(), 0);
    EXPECT_LT(listOrRead(fs, d.failingPath), 0) << d.failingPath << " lists or reads without an error";
    EXPECT_EQ(lookupDepth, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Damages, RobustnessDamagedVolume,
    ::testing::Values(
        // Folders.
        Damage{"folder_size_4GiB", {"sif /docs size 0xFFFFFFFF"}, {}, "/docs"},
        Damage{"folder_size_beyond_volume", {"sif /docs size 0x200000"}, {}, "/docs"},
        Damage{"folder_block_twice", {"sif /keep block[1] $B(/keep,0)", "sif /keep size 2048"}, {}, ""},
        Damage{"folder_block_is_inode_table", {"sif /docs block[0] 5"}, {}, ""},
        Damage{"folder_block_beyond_volume", {"sif /docs block[0] 0x7FFFFFFF"}, {}, "/docs"},
        Damage{"rec_len_zero", {}, {"$B(/keep,0) 4 2 0"}, ""},
        Damage{"rec_len_below_header", {}, {"$B(/keep,0) 16 2 6"}, ""},
        Damage{"rec_len_unaligned", {}, {"$B(/keep,0) 4 2 13"}, ""},
        Damage{"rec_len_past_block", {}, {"$B(/keep,0) 16 2 0xFFFC"}, ""},
        Damage{"name_len_past_record", {}, {"$B(/keep,0) 6 1 255"}, ""},
        Damage{"entry_inode_beyond_count", {}, {"$B(/keep,0) 24 4 0xFFFFFFF0"}, ""},
        Damage{"dotdot_is_itself", {}, {"$B(/keep/sub,0) 12 4 $I(/keep/sub)"}, ""},
        Damage{"root_not_a_folder", {"sif <2> mode 0100644"}, {}, ""},
        Damage{"root_size_zero", {"sif <2> size 0"}, {}, ""},
        // Block maps.
        Damage{"indirect_points_at_itself", {}, {"$IND(/keep/b.bin) 0 fill32 $IND(/keep/b.bin)"}, ""},
        Damage{"double_indirect_loop_4GiB",
               {"sif /keep/b.bin block[DIND] $IND(/keep/b.bin)", "sif /keep/b.bin size 0xFFFFFFFF"},
               {"$IND(/keep/b.bin) 0 fill32 $IND(/keep/b.bin)"},
               ""},
        Damage{"triple_indirect_beyond_volume", {"sif /keep/b.bin block[TIND] 0xFFFFFFFF", "sif /keep/b.bin size 0xFFFFFFFF"}, {}, ""},
        Damage{"file_blocks_beyond_volume", {"sif /keep/a.bin block[0] 0xFFFFFF00"}, {}, "/keep/a.bin"},
        Damage{"file_size_4GiB_without_blocks", {"sif /hello size 0xFFFFFFFF"}, {}, ""},
        // Links.
        Damage{"slow_link_size_4GiB", {"sif /slow size 0xFFFFFFF0"}, {}, ""},
        Damage{"fast_link_size_beyond_inode", {"sif /fast size 200"}, {}, ""},
        Damage{"link_to_itself_through_folder", {"symlink /keep/loop /keep/loop/x"}, {}, ""},
        Damage{"link_chain_of_16", {"symlink /c1 c2", "symlink /c2 c3", "symlink /c3 c4", "symlink /c4 c5",
                                   "symlink /c5 c6", "symlink /c6 c7", "symlink /c7 c8", "symlink /c8 c9",
                                   "symlink /c9 c10", "symlink /c10 c11", "symlink /c11 c12", "symlink /c12 c13",
                                   "symlink /c13 c14", "symlink /c14 c15", "symlink /c15 c16", "symlink /c16 hello"},
               {}, ""},
        // Superblock and descriptors contradicting the sizes.
        Damage{"blocks_count_4G", {"ssv blocks_count 0xFFFFFFFF"}, {}, ""},
        Damage{"blocks_per_group_8", {"ssv blocks_per_group 8"}, {}, ""},
        Damage{"inodes_count_4G", {"ssv inodes_count 0xFFFFFFFF"}, {}, ""},
        Damage{"inodes_per_group_huge", {"ssv inodes_per_group 0xFFFFFF"}, {}, ""},
        Damage{"log_block_size_30", {"ssv log_block_size 30"}, {}, ""},
        Damage{"first_data_block_beyond", {"ssv first_data_block 100000"}, {}, ""},
        Damage{"inode_size_odd", {"ssv inode_size 129"}, {}, ""},
        Damage{"inode_table_beyond_volume", {"set_bg 0 inode_table 0xFFFFFF00"}, {}, ""},
        Damage{"bitmaps_on_superblock", {"set_bg 0 block_bitmap 1", "set_bg 0 inode_bitmap 1"}, {}, ""},
        Damage{"bitmaps_beyond_volume", {"set_bg 0 block_bitmap 0xFFFFFFF0", "set_bg 0 inode_bitmap 0xFFFFFFF0"}, {}, ""},
        Damage{"free_counts_lie", {"set_bg 0 free_blocks_count 0xFFFF", "ssv free_blocks_count 0xFFFFFFFF",
                                   "set_bg 0 free_inodes_count 0", "ssv free_inodes_count 0"},
               {}, ""},
        Damage{"bitmaps_full", {}, {"3 0 fill32 0xFFFFFFFF", "4 0 fill32 0xFFFFFFFF"}, ""}),
    [](const ::testing::TestParamInfo<Damage>& param) { return std::string(param.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Damages, RobustnessDamagedPath,
    ::testing::Values(
        Damage{"folder_block_beyond_volume", {"sif /docs block[0] 0x7FFFFFFF"}, {}, "/docs"},
        Damage{"file_blocks_beyond_volume", {"sif /keep/a.bin block[0] 0xFFFFFF00"}, {}, "/keep/a.bin"},
        Damage{"indirect_beyond_volume", {"sif /keep/b.bin block[IND] 0xFFFFFFF0"}, {}, "/keep/b.bin"},
        Damage{"inode_table_beyond_volume", {"set_bg 0 inode_table 0xFFFFFF00"}, {}, "/"}),
    [](const ::testing::TestParamInfo<Damage>& param) { return std::string(param.param.name); });

// A broken directory record (a rec_len of 0 included: only 65,536-byte blocks store a
// whole-block record so) and a folder larger than the volume are reported: the host
// learns that the listing is incomplete, and a removal never takes such a folder for empty.
INSTANTIATE_TEST_SUITE_P(
    DamagedFolders, RobustnessDamagedPath,
    ::testing::Values(
        Damage{"folder_size_4GiB", {"sif /docs size 0xFFFFFFFF"}, {}, "/docs"},
        Damage{"folder_size_beyond_volume", {"sif /docs size 0x200000"}, {}, "/docs"},
        Damage{"rec_len_zero", {}, {"$B(/keep,0) 16 2 0"}, "/keep"},
        Damage{"rec_len_below_header", {}, {"$B(/keep,0) 16 2 6"}, "/keep"},
        Damage{"rec_len_unaligned", {}, {"$B(/keep,0) 4 2 13"}, "/keep"},
        Damage{"rec_len_past_block", {}, {"$B(/keep,0) 16 2 0xFFFC"}, "/keep"},
        Damage{"name_len_past_record", {}, {"$B(/keep,0) 6 1 255"}, "/keep"}),
    [](const ::testing::TestParamInfo<Damage>& param) { return std::string(param.param.name); });

// Damaged extent trees (ext4): a node that fails its checks makes the reads through it
// fail, and nothing else; an unwritten extent reads as zeros.
INSTANTIATE_TEST_SUITE_P(
    ExtentDamages, RobustnessDamagedVolume,
    ::testing::Values(
        Damage{"extent_root_bad_magic", {"sif /keep/b.bin block[0] 0x0001F30B"}, {}, "/keep/b.bin", true},
        Damage{"extent_root_entries_above_max", {"sif /keep/b.bin block[0] 0x0005F30A"}, {}, "/keep/b.bin", true},
        Damage{"extent_root_depth_6", {"sif /keep/b.bin block[1] 0x00060004"}, {}, "/keep/b.bin", true},
        Damage{"extent_start_beyond_volume", {"sif /keep/b.bin block[5] 0xFFFFFF00"}, {}, "/keep/b.bin", true},
        Damage{"extent_start_48_bits", {"sif /keep/b.bin block[4] 0xFFFF0028"}, {}, "/keep/b.bin", true},
        Damage{"extent_unwritten", {"sif /keep/b.bin block[4] 0x00008028"}, {}, "", true},
        Damage{"extent_index_child_beyond_volume", {"sif /keep/frag block[4] 0xFFFFFF00"}, {}, "/keep/frag", true},
        Damage{"extent_index_child_is_inode_table", {"sif /keep/frag block[4] 5"}, {}, "/keep/frag", true},
        Damage{"extent_leaf_garbage", {}, {"$LEAF(/keep/frag) 0 fill32 0x12345678"}, "/keep/frag", true},
        Damage{"extent_leaf_claims_depth_1", {}, {"$LEAF(/keep/frag) 6 2 1"}, "/keep/frag", true},
        Damage{"extent_leaf_max_past_block", {}, {"$LEAF(/keep/frag) 4 2 200"}, "/keep/frag", true},
        Damage{"extent_leaf_out_of_order", {}, {"$LEAF(/keep/frag) 24 4 0"}, "/keep/frag", true},
        Damage{"extent_leaf_outside_its_range", {}, {"$LEAF(/keep/frag) 12 4 1000"}, "/keep/frag", true},
        Damage{"extent_folder_root_bad_magic", {"sif /docs block[0] 0x0001F30B"}, {}, "/docs", true},
        Damage{"extent_folder_past_volume", {"sif /docs block[5] 0x7FFFFFFF"}, {}, "/docs", true}),
    [](const ::testing::TestParamInfo<Damage>& param) { return std::string(param.param.name); });

INSTANTIATE_TEST_SUITE_P(
    ExtentDamages, RobustnessDamagedPath,
    ::testing::Values(
        Damage{"extent_root_bad_magic", {"sif /keep/b.bin block[0] 0x0001F30B"}, {}, "/keep/b.bin", true},
        Damage{"extent_root_entries_above_max", {"sif /keep/b.bin block[0] 0x0005F30A"}, {}, "/keep/b.bin", true},
        Damage{"extent_root_depth_6", {"sif /keep/b.bin block[1] 0x00060004"}, {}, "/keep/b.bin", true},
        Damage{"extent_start_beyond_volume", {"sif /keep/b.bin block[5] 0xFFFFFF00"}, {}, "/keep/b.bin", true},
        Damage{"extent_index_child_beyond_volume", {"sif /keep/frag block[4] 0xFFFFFF00"}, {}, "/keep/frag", true},
        Damage{"extent_index_child_is_inode_table", {"sif /keep/frag block[4] 5"}, {}, "/keep/frag", true},
        Damage{"extent_leaf_garbage", {}, {"$LEAF(/keep/frag) 0 fill32 0x12345678"}, "/keep/frag", true},
        Damage{"extent_leaf_claims_depth_1", {}, {"$LEAF(/keep/frag) 6 2 1"}, "/keep/frag", true},
        Damage{"extent_leaf_max_past_block", {}, {"$LEAF(/keep/frag) 4 2 200"}, "/keep/frag", true},
        Damage{"extent_leaf_out_of_order", {}, {"$LEAF(/keep/frag) 24 4 0"}, "/keep/frag", true},
        Damage{"extent_leaf_outside_its_range", {}, {"$LEAF(/keep/frag) 12 4 1000"}, "/keep/frag", true},
        Damage{"extent_folder_root_bad_magic", {"sif /docs block[0] 0x0001F30B"}, {}, "/docs", true},
        Damage{"extent_folder_past_volume", {"sif /docs block[5] 0x7FFFFFFF"}, {}, "/docs", true}),
    [](const ::testing::TestParamInfo<Damage>& param) { return std::string(param.param.name); });

} // namespace
