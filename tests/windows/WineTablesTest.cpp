// GPT disks and logical partitions through the real Windows DLL under wine: the root
// lists what the native module lists, a copy out returns the bytes, a copy in lands
// inside its partition (e2fsck clean, debugfs reads it back, nothing outside changed).
#include "windows/WindowsBuild.h"

#include <gtest/gtest.h>

using namespace wintest;

namespace {

// Each case partitions a disk image, puts an ext2 with one small text file into chosen partitions
// and attaches it as drive 1, hence the hdb names. The root listing is taken from both the native
// and the wine host, while the copies run under wine alone and are judged by the known text, the
// raw image bytes and the ext2 tools. The steps share one image, so their order counts: the copy
// in comes last, between two readings of the whole image.
struct TableCase {
    const char* name;
    const char* makeTable;     ///< "{}" is the image
    std::vector<int> formatted; ///< partitions that get an ext2 with the sample tree
    const char* rootListing;   ///< what the native module lists, name and size per line
    int target;                ///< the partition copied into and out of
};

class WineTables : public ::testing::TestWithParam<std::tuple<const char*, TableCase>> {};

TEST_P(WineTables, ListCopyOutAndCopyInLikeNative) {
    const char* arch = std::get<0>(GetParam());
    const TableCase& c = std::get<1>(GetParam());
    std::string why;
    std::optional<WindowsBuild> build = findWindowsBuild(arch, &why);
    if (!build)
        GTEST_SKIP() << why;
    if (!wineMissing().empty())
        GTEST_SKIP() << wineMissing();

    TempDir dir;
    std::string tree = dir.file("tree");
    run("mkdir -p " + quote(tree));
    std::string text = "inside hda" + std::to_string(c.target) + "\n";
    writeFile(tree + "/hello.txt", text);
    TableSpec tableSpec;
    tableSpec.makeTable = c.makeTable;
    for (int n : c.formatted) {
        PartitionSpec fs;
        fs.mkfsOptions = "-b 1024";
        fs.populateFrom = tree;
        tableSpec.format.emplace_back(n, fs);
    }
    DiskImage image = DiskImage::createWithTable(dir.file("disk.img"), tableSpec);
    std::vector<std::pair<int, std::string>> drives = {{1, image.path()}};

    HostRun native = runNativeHost(drives, {"ls", "\\"});
    HostRun wine = runWineHost(*build, drives, {"ls", "\\"});
    // The native listing is held to fixed text first, so a mistake shared by both builds cannot
    // pass as agreement.
    EXPECT_EQ(native.out, c.rootListing);
    EXPECT_EQ(wine.exitCode, native.exitCode);
    EXPECT_EQ(wine.out, native.out);

    const std::string partition = "\\hdb" + std::to_string(c.target);
    HostRun got = runWineHost(*build, drives, {"get", partition + "\\hello.txt", windowsPath(dir.file("out.txt"))});
    EXPECT_EQ(got.exitCode, 0) << got.err;
    EXPECT_EQ(readFile(dir.file("out.txt")), text);

    std::string payload(200000, '\0');
    // 13 is odd, so the pattern (5, 18, 31, ...) runs through all 256 byte values before
    // repeating, including 0, 10 and 13, which text-mode handling would alter.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = char((i * 13 + 5) & 0xFF);
    writeFile(dir.file("in.bin"), payload);
    // Read right before the put, so a difference found below comes from that request.
    std::string all = readFile(image.path());
    const std::size_t start = std::size_t(image.startByte(c.target));
    const std::size_t end = start + std::size_t(image.sizeBytes(c.target));
    HostRun put = runWineHost(*build, drives, {"put", windowsPath(dir.file("in.bin")), partition + "\\in.bin"});
    EXPECT_EQ(put.exitCode, 0) << put.err;
    std::string after = readFile(image.path());
    // Only bytes in [start, end) may differ; the partition table, gaps and neighbouring partitions
    // lie outside. The second comparison also fails if the image changed length.
    EXPECT_TRUE(after.compare(0, start, all, 0, start) == 0) << "bytes before the partition changed";
    EXPECT_TRUE(after.compare(end, std::string::npos, all, end) == 0) << "bytes after the partition changed";
    CommandResult fsck = image.fsck(c.target);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    // debugfs reads the file without the module, so matching mistakes in its writing and reading
    // cannot cancel out.
    image.debugfs(c.target, "dump /in.bin " + dir.file("back.bin"));
    EXPECT_EQ(readFile(dir.file("back.bin")), payload);
}

// Gpt's partition 3 holds an ext2 yet is absent from the expected listing: its type code decides,
// not its content. Sizes are in bytes, 4 MiB being 4194304.
const TableCase tableCases[] = {
    {"Gpt",
     "sgdisk -n 1:0:+1M -t 1:ef00 -n 2:0:+4M -t 2:8300 -n 3:0:+4M -t 3:0700 -n 4:0:+4M -t 4:8302 {} >/dev/null",
     {2, 3, 4},
     "hdb2\td\t4194304\t040000\t-\nhdb4\td\t4194304\t040000\t-\n",
     4},
    {"Logical",
     "printf 'label: dos\\np1 : size=4MiB, type=83\\np2 : size=16MiB, type=5\\np5 : size=4MiB, type=83\\n"
     "p6 : size=2MiB, type=82\\np7 : size=4MiB, type=83\\n' | sfdisk -q --no-reread --no-tell-kernel {}",
     {1, 5, 7},
     "hdb1\td\t4194304\t040000\t-\nhdb5\td\t4194304\t040000\t-\nhdb7\td\t4194304\t040000\t-\n",
     7},
};

INSTANTIATE_TEST_SUITE_P(Arch, WineTables,
                         ::testing::Combine(::testing::Values("i686", "x86_64"), ::testing::ValuesIn(tableCases)),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, TableCase>>& p) {
                             // Gives names such as i686_Gpt; gtest accepts only letters, digits
                             // and underscores here, and each name must be unique.
                             return std::string(std::get<0>(p.param)) + "_" + std::get<1>(p.param).name;
                         });

} // namespace
