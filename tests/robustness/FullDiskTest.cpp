// Full disks: files and folders are copied into a tiny volume through the host's entry
// points until a request fails. A copy that no longer fits returns 4 (write error), a
// folder that no longer fits fails; the volume is e2fsck-clean at that moment (the free
// counts of superblock and descriptors are exact), and removing everything that was copied
// gives every block and inode back: the free counts equal those of the empty volume.
#include "disk/MappedDrive.h"
#include "plugin/HostApi.h"
#include "robustness/RobustnessSupport.h"

#include <gtest/gtest.h>

#include <iostream>
#include <ostream>
#include <string>
#include <vector>

using namespace robustness;
using testsupport::DiskImage;
using testsupport::PartitionSpec;
using testsupport::TempDir;

namespace {

struct FullCase {
    const char* name;
    int blockSize;
    int sizeKiB;
    int inodes;      ///< mke2fs -N
    int fileBytes;   ///< size of each copied file
    int filesPerDir; ///< a folder is made before every this many files
};

void PrintTo(const FullCase& value, std::ostream* os) { *os << value.name; }

struct FreeCounts {
    long long blocks = -1, inodes = -1;
    bool operator==(const FreeCounts&) const = default;
};

FreeCounts freeCounts(const DiskImage& image) {
    auto r = run("dumpe2fs -h " + quote(image.device(1)) + " 2>/dev/null");
    FreeCounts c;
    std::smatch m;
    if (std::regex_search(r.output, m, std::regex(R"(Free blocks:\s+(\d+))")))
        c.blocks = std::stoll(m[1]);
    if (std::regex_search(r.output, m, std::regex(R"(Free inodes:\s+(\d+))")))
        c.inodes = std::stoll(m[1]);
    return c;
}

class RobustnessFullDisk : public ::testing::TestWithParam<FullCase> {};

TEST_P(RobustnessFullDisk, FailsWithWriteErrorAndGivesEverythingBack) {
    const FullCase& c = GetParam();
    FsInit(3, &noProgress, nullptr, &answerNo);
    TempDir dir;
    DiskImage image = DiskImage::create(
        dir.file("disk.img"),
        {PartitionSpec{std::uint64_t(c.sizeKiB), "83",
                       "-b " + std::to_string(c.blockSize) + " -I 128 -N " + std::to_string(c.inodes) +
                           " -m 0 -O ^resize_inode",
                       ""}});
    const FreeCounts empty = freeCounts(image);
    ASSERT_GT(empty.blocks, 0);
    std::string local = dir.file("local.bin");
    ASSERT_EQ(run("head -c " + std::to_string(c.fileBytes) + " /dev/urandom > " + quote(local)).exitCode, 0);

    ext2bridge::disktest::MappedDrive drive(0, image.path());
    std::vector<std::string> files, folders;
    std::string folder = "\\hda1";
    int failedPut = -1;
    bool folderFailed = false;
    for (int i = 0; i < 5000 && failedPut < 0 && !folderFailed; ++i) {
        if (i % c.filesPerDir == 0) {
            std::string path = "\\hda1\\folder" + std::to_string(i);
            std::vector<char> buffer(path.begin(), path.end());
            buffer.push_back('\0');
            if (FsMkDir(buffer.data()) != 1) {
                folderFailed = true;
                break;
            }
            folders.push_back(path);
            folder = path;
        }
        std::string path = folder + "\\file" + std::to_string(i) + ".bin";
        std::vector<char> remote(path.begin(), path.end());
        remote.push_back('\0');
        std::vector<char> localName(local.begin(), local.end());
        localName.push_back('\0');
        int rc = FsPutFile(localName.data(), remote.data(), 0);
        if (rc != 0)
            failedPut = rc;
        files.push_back(path); // the failed one too: it may have been left in part
    }
    ASSERT_TRUE(failedPut >= 0 || folderFailed) << "the volume never filled";
    if (failedPut >= 0) {
        EXPECT_EQ(failedPut, ext2bridge::host::fileWriteError);
    }
    auto full = image.fsck(1);
    EXPECT_EQ(full.exitCode, 0) << "after the failed request:\n" << full.output;
    const FreeCounts atFull = freeCounts(image);
    std::cout << "[ full     ] " << c.name << ": " << files.size() << " files, " << folders.size() << " folders; "
              << (failedPut >= 0 ? "copy failed with " + std::to_string(failedPut) : std::string("folder failed"))
              << "; free blocks " << atFull.blocks << " of " << empty.blocks << ", free inodes " << atFull.inodes
              << " of " << empty.inodes << "\n";

    // The failed copy may leave its partly written file (it is not removed), never more.
    if (failedPut >= 0) {
        std::string inner = files.back().substr(5);
        for (char& ch : inner)
            if (ch == '\\')
                ch = '/';
        auto stat = image.debugfs(1, "stat " + inner).output;
        std::smatch m;
        if (std::regex_search(stat, m, std::regex(R"(Size: (\d+))"))) {
            EXPECT_LE(std::stoll(m[1]), c.fileBytes);
        }
    }

    // Everything goes again.
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        std::vector<char> remote(it->begin(), it->end());
        remote.push_back('\0');
        FsDeleteFile(remote.data());
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        std::vector<char> remote(it->begin(), it->end());
        remote.push_back('\0');
        EXPECT_EQ(FsRemoveDir(remote.data()), 1) << *it;
    }
    auto after = image.fsck(1);
    EXPECT_EQ(after.exitCode, 0) << "after removing everything:\n" << after.output;
    EXPECT_EQ(freeCounts(image), empty) << "blocks or inodes not given back";
    auto ls = image.debugfs(1, "ls -p /").output;
    EXPECT_EQ(ls.find("folder"), std::string::npos) << ls;
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, RobustnessFullDisk,
    ::testing::Values(FullCase{"blocks_1k", 1024, 512, 128, 7000, 8},
                      FullCase{"blocks_4k", 4096, 2048, 128, 30000, 8},
                      FullCase{"inodes_1k", 1024, 512, 24, 1500, 3},
                      FullCase{"folders_1k", 1024, 256, 64, 100, 1},
                      FullCase{"one_big_file_1k", 1024, 256, 32, 400000, 100},
                      FullCase{"one_big_file_4k", 4096, 1024, 32, 1500000, 100}),
    [](const ::testing::TestParamInfo<FullCase>& param) { return std::string(param.param.name); });

} // namespace
