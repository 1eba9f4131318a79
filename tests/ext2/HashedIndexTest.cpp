// Hashed folder indexes, read: the directory hashes agree with debugfs's dx_hash for every
// version and byte signedness, with and without a seed; a lookup in an indexed folder (one
// or two index levels, signed or unsigned hashing) reads the few blocks the index names;
// a damaged index costs only time: every name is still found and a missing one is still
// missing.
#include "ext2/DirHash.h"
#include "ext2/EngineHelpers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <regex>

using namespace ext2test;
using namespace ext2bridge;

namespace {

TEST(DirHash, AgreesWithDebugfs) {
    std::mt19937 random(12);
    const char* seedText = "4a3f6c1e-9d2b-4e77-a1c5-0b8d2e6f9a13";
    // The seed as the superblock holds it: the UUID's bytes, read as little-endian words.
    DirHashSeed seeded;
    {
        const std::string hex = std::regex_replace(seedText, std::regex("-"), "");
        for (int i = 0; i < 16; ++i) {
            const auto byte = std::uint32_t(std::stoul(hex.substr(std::size_t(i) * 2, 2), nullptr, 16));
            seeded.words[i / 4] |= byte << (8 * (i % 4));
        }
    }
    for (std::size_t length : {1u, 3u, 4u, 15u, 16u, 17u, 31u, 32u, 33u, 64u, 100u, 255u}) {
        std::string name;
        for (std::size_t i = 0; i < length; ++i) {
            // Letters, digits and bytes above 0x7F, where signed and unsigned hashing differ.
            const unsigned pick = random() % 3;
            name.push_back(pick == 0 ? char('a' + random() % 26) : pick == 1 ? char('0' + random() % 10)
                                                                                : char(0x80 + random() % 0x80));
        }
        for (int version = 0; version < 6; ++version)
            for (bool withSeed : {false, true}) {
                std::string request = "dx_hash -h " + std::to_string(version) + (withSeed ? std::string(" -s ") + seedText : "") +
                                      " " + name;
                CommandResult r = run("debugfs -R " + quote(request) + " 2>/dev/null");
                std::smatch m;
                ASSERT_TRUE(std::regex_search(r.output, m, std::regex("is 0x([0-9a-f]+) \\(minor 0x([0-9a-f]+)\\)")))
                    << r.output;
                DirHashSeed seed = withSeed ? seeded : DirHashSeed{};
                seed.unsignedChars = version >= 3;
                std::uint32_t major = 0, minor = 0;
                ASSERT_TRUE(dirHash(DirHashVersion(version % 3), seed, name.data(), name.size(), major, &minor));
                EXPECT_EQ(major, std::stoul(m[1].str(), nullptr, 16)) << "version " << version << ", length " << length;
                EXPECT_EQ(minor, std::stoul(m[2].str(), nullptr, 16)) << "version " << version << ", length " << length;
            }
    }
}

struct IndexCase {
    const char* name;
    int entries;
    const char* mkfs;
    bool unsignedHash; ///< the volume hashes names as unsigned bytes
    int levelsBelowRoot;
};

void PrintTo(const IndexCase& value, std::ostream* os) { *os << value.name; }

class HashedLookup : public ::testing::TestWithParam<IndexCase> {
protected:
    void SetUp() override {
        const IndexCase& c = GetParam();
        shell(dir, "mkdir -p tree/big");
        for (int i = 1; i <= c.entries; ++i)
            std::ofstream(dir.file("tree") + nameOf(i)).put('x');
        image = makeDisk(dir, 16384, std::string(c.mkfs) + " -O dir_index", dir.file("tree"));
        if (c.unsignedHash) {
            ASSERT_EQ(image.debugfsWrite(1, {"ssv flags 2"}).exitCode, 0);
        }
        // e2fsck -D builds the index that mke2fs -d leaves out.
        run("e2fsck -fyD " + quote(image.device(1)) + " >/dev/null 2>&1");
        ASSERT_EQ(image.fsck(1).exitCode, 0);
        const std::string tree = image.debugfs(1, "htree /big").output;
        ASSERT_NE(tree.find("Indirect levels: " + std::to_string(c.levelsBelowRoot)), std::string::npos) << tree;
    }
    static std::string nameOf(int i) {
        char tail[8];
        std::snprintf(tail, sizeof tail, "\351\240%03d", i % 7);
        return "/big/name-" + std::to_string(i) + "-" + tail;
    }
    TempDir dir;
    DiskImage image;
};

TEST_P(HashedLookup, ReadsTheBlocksTheIndexNames) {
    const IndexCase& c = GetParam();
    FileBlockDevice* device = nullptr;
    auto fs = mounted(image, &device);
    const std::int32_t folderBlocks = std::stoi(debugfsStat(image, "/big")["blockcount"]) * 512 /
                                      std::stoi(std::regex_replace(c.mkfs, std::regex("-b (\\d+).*"), "$1"));
    for (int i = 1; i <= c.entries; i += c.entries / 40) {
        const int before = device->reads;
        StatInfo info;
        ASSERT_EQ(fs->lstat(nameOf(i).c_str(), info), 0) << nameOf(i);
        // The first lookup also reads the path's folders and the folder's map; after it,
        // the index levels and the leaf are a few blocks of a folder of many.
        EXPECT_LE(device->reads - before, c.levelsBelowRoot + (i == 1 ? 8 : 4))
            << nameOf(i) << " of " << folderBlocks << " blocks";
    }
    StatInfo info;
    EXPECT_EQ(fs->lstat("/big/no-such-name", info), -err::noEntry);
}

TEST_P(HashedLookup, ADamagedIndexCostsOnlyTime) {
    const IndexCase& c = GetParam();
    // The root's first index entry gets a count above its limit.
    const long long block = debugfsNumber(image, "bmap /big 0");
    ASSERT_GT(block, 0);
    const int blockSize = std::stoi(std::regex_replace(c.mkfs, std::regex("-b (\\d+).*"), "$1"));
    {
        std::fstream disk(image.path(), std::ios::in | std::ios::out | std::ios::binary);
        disk.seekp(std::streamoff(image.startByte(1) + std::uint64_t(block) * std::uint64_t(blockSize) + 32 + 2));
        disk.put(char(0xFF)).put(char(0x7F));
    }
    auto fs = mounted(image);
    for (int i = 1; i <= c.entries; i += c.entries / 20) {
        StatInfo info;
        EXPECT_EQ(fs->lstat(nameOf(i).c_str(), info), 0) << nameOf(i);
    }
    StatInfo info;
    EXPECT_EQ(fs->lstat("/big/no-such-name", info), -err::noEntry);
}

INSTANTIATE_TEST_SUITE_P(Indexes, HashedLookup,
                         ::testing::Values(IndexCase{"OneLevel4k", 1500, "-b 4096", false, 0},
                                           IndexCase{"TwoLevels1k", 9000, "-b 1024 -N 12000", false, 1},
                                           IndexCase{"Unsigned1k", 1500, "-b 1024", true, 0}),
                         [](const ::testing::TestParamInfo<IndexCase>& p) { return std::string(p.param.name); });

} // namespace
