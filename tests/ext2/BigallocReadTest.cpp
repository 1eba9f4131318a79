// Volumes allocated in clusters (bigalloc): blocks per group are clusters per group times
// the cluster's blocks, and with 1 KiB blocks the data starts at block 0 while the
// superblock and the descriptors stay in blocks 1 and 2. Such a volume lists and reads
// as debugfs shows it, in every group, and is never written.
#include "ext2/EngineHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace ext2test;
using namespace ext2bridge;

namespace {

struct BigallocKind {
    const char* name;
    const char* options; ///< mke2fs options after -t ext4 -O bigalloc
    std::uint64_t sizeKiB;
    std::int32_t clusterShift;
};

class BigallocRead : public ::testing::TestWithParam<BigallocKind> {};

std::string patterned(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = char((i * 2654435761u + seed) >> 13);
    return bytes;
}

TEST_P(BigallocRead, ListsAndReadsEveryGroupAndStaysUnwritten) {
    const BigallocKind& kind = GetParam();
    TempDir dir;
    // Files of every size class (in the inode's own extents, past one cluster, across groups).
    shell(dir, "mkdir -p tree/sub/deeper && echo small > tree/small && ln -s small tree/link");
    const std::string big = patterned(std::size_t(kind.sizeKiB) * 1024 / 3, 7);
    writeFile(dir.file("tree/big"), big);
    for (int i = 0; i < 40; ++i)
        writeFile(dir.file("tree/sub/f" + std::to_string(i)), patterned(std::size_t(i) * 3001, unsigned(i)));
    writeFile(dir.file("tree/sub/deeper/last"), "last\n");
    DiskImage image = makeDisk(dir, kind.sizeKiB, std::string("-O bigalloc -N 256 ") + kind.options,
                               dir.file("tree"), "ext4");
    ASSERT_NE(image.debugfs(1, "stats").output.find("bigalloc"), std::string::npos);
    expectClean(image);
    const std::string before = image.checksum();
    {
        auto fs = mounted(image);
        EXPECT_FALSE(fs->writable);
        EXPECT_EQ(fs->clusterShift, kind.clusterShift);
        for (const char* folder : {"/", "/sub", "/sub/deeper"}) {
            std::vector<std::string> names;
            auto it = fs->openDir(folder);
            ASSERT_EQ(it->error(), 0) << folder;
            DirEntryInfo e;
            while (it->next(e) > 0)
                if (std::string(e.name) != "." && std::string(e.name) != "..")
                    names.push_back(e.name);
            it->close();
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, debugfsNames(image, folder)) << folder;
        }
        for (const std::string path : {"/small", "/big", "/sub/f0", "/sub/f1", "/sub/f39", "/sub/deeper/last"}) {
            auto s = fs->open(path.c_str(), 0);
            ASSERT_TRUE(s && s->error() == 0) << path;
            std::string bytes(std::size_t(kind.sizeKiB) * 1024, '\0');
            const std::int32_t got = s->read(bytes.data(), std::int32_t(bytes.size()));
            ASSERT_GE(got, 0) << path;
            bytes.resize(std::size_t(got));
            EXPECT_TRUE(bytes == debugfsContents(image, dir, path)) << path;
        }
        char target[16] = {};
        EXPECT_EQ(fs->readlink("/link", target, sizeof target), 0);
        EXPECT_STREQ(target, "small");
        EXPECT_EQ(fs->mkdir("/new"), -30);
        EXPECT_EQ(fs->unlink("/small"), -30);
    }
    EXPECT_EQ(image.checksum(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BigallocRead,
    ::testing::Values(BigallocKind{"Blocks1kClusters16k", "-b 1024 -C 16384", 16384, 4},
                      // 16 MiB groups: the data spans three groups
                      BigallocKind{"Blocks1kClusters2kThreeGroups", "-b 1024 -C 2048", 40960, 1},
                      BigallocKind{"Blocks4kClusters64k", "-b 4096 -C 65536", 32768, 4},
                      BigallocKind{"Blocks2kClusters8kNoJournal", "-b 2048 -C 8192 -O ^has_journal", 16384, 2}),
    [](const ::testing::TestParamInfo<BigallocKind>& p) { return std::string(p.param.name); });

} // namespace
