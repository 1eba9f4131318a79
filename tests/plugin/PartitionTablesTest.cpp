// The disks people have, through the module's exported functions: GPT disks (also with
// a broken primary header), logical partitions, 4,096-byte sectors, partitions whose
// bounds cannot be trusted, drives that may only be read or not opened at all. Every
// write is checked with e2fsck and debugfs, and the bytes outside the written partition
// must not change.
#include "plugin/FsHostRunner.h"
#include "plugin/HostApi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <sstream>

using namespace plugintest;
namespace host = ext2bridge::host;

namespace {

/// Name -> size of every root entry fshost lists.
std::map<std::string, std::uint64_t> rootEntries(const HostResult& r) {
    // Each line is split at blanks into name, kind and size. A line without a readable size counts
    // as 0, and a repeated name would keep only its last size.
    std::map<std::string, std::uint64_t> out;
    for (const std::string& line : lines(r.out)) {
        std::istringstream fields(line);
        std::string name, kind;
        std::uint64_t size = 0;
        fields >> name >> kind >> size;
        out[name] = size;
    }
    return out;
}

/// A tree for mke2fs -d: a small text and a 300 KiB file of varied bytes.
std::string makeTree(const TempDir& dir, const std::string& name, const std::string& text) {
    std::string root = dir.file(name);
    run("mkdir -p " + quote(root));
    writeFile(root + "/hello.txt", text);
    // The factor 131 alone would repeat every 256 bytes, so i / 4096 shifts the pattern by one for
    // each 4 KiB: byte 0 is 0, byte 4096 is 1. A 4 KiB block read from the wrong place therefore
    // shows. With 1 KiB blocks the file takes 300 of them, more than the 12 direct and 256 singly
    // indirect ones of ext2, so double indirection is read as well.
    std::string big(300 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = char((i * 131 + i / 4096) & 0xFF);
    writeFile(root + "/big.bin", big);
    return root;
}

/// The image's bytes outside partition `number`.
std::string outside(const DiskImage& image, int number) {
    // The two pieces hold the partition tables, the gaps and the other partitions. As the tail
    // runs to the end of the file, a change in the image's length shows too.
    std::string all = readFile(image.path());
    return all.substr(0, std::size_t(image.startByte(number))) +
           all.substr(std::size_t(image.startByte(number) + image.sizeBytes(number)));
}

/// Copies a local file into partition `number` at the end of its space and checks the
/// result with e2fsck and debugfs; nothing outside the partition may change.
void putAndCheck(const DiskImage& image, int number, const std::vector<std::string>& hostOptions, const TempDir& dir) {
    // The partition number shifts the pattern, so payloads for different partitions differ: the
    // one for hda2 starts 2, 9, 16, the one for hda4 starts 4, 11, 18.
    std::string payload(900 * 1024, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = char((i * 7 + number) & 0xFF);
    std::string local = dir.file("payload" + std::to_string(number));
    writeFile(local, payload);
    // Taken before the host runs, as the reference for the last check.
    std::string before = outside(image, number);
    // Options for fshost come before the command word, so the argument list starts with them.
    std::vector<std::string> args = hostOptions;
    for (const char* word : {"put", local.c_str()})
        args.push_back(word);
    args.push_back("\\hda" + std::to_string(number) + "\\payload.bin");
    HostResult r = runHost(image.path(), args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    CommandResult fsck = image.fsck(number);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    std::string back = dir.file("back" + std::to_string(number));
    // debugfs reads the copy back instead of the module, so a mistake the module makes alike in
    // writing and reading cannot cancel out. The dump goes to a file, which keeps the content
    // apart from the messages of debugfs.
    CommandResult dump = image.debugfs(number, "dump /payload.bin " + back);
    EXPECT_EQ(readFile(back), payload) << dump.output;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both multi-megabyte strings on a
    // mismatch.
    EXPECT_TRUE(outside(image, number) == before) << "bytes outside hda" << number << " changed";
}

// Five GPT entries, of which 2, 3 and 4 get a filesystem. Entry 3 holds a real ext2 under the type
// code for Windows data, so if it stays unlisted, its type is the reason and not its content.
TableSpec gptSpec(const TempDir& dir) {
    TableSpec tableSpec;
    tableSpec.makeTable = "sgdisk -n 1:0:+1M -t 1:ef00 -n 2:0:+6M -t 2:8300 -n 3:0:+6M -t 3:0700 "
                     "-n 4:0:+6M -t 4:8302 -n 5:0:+2M -t 5:8200 {} >/dev/null";
    PartitionSpec linuxFs;
    linuxFs.populateFrom = makeTree(dir, "two", "on the Linux filesystem\n");
    PartitionSpec windows;
    windows.populateFrom = makeTree(dir, "three", "an ext2 in a Windows partition\n");
    PartitionSpec home;
    home.mkfsOptions = "-b 1024";
    home.populateFrom = makeTree(dir, "four", "in /home\n");
    tableSpec.format = {{2, linuxFs}, {3, windows}, {4, home}};
    return tableSpec;
}

TEST(PartitionTables, GptListsItsLinuxEntriesAndTransfersStayInside) {
    TempDir dir;
    DiskImage image = DiskImage::createWithTable(dir.file("gpt.img"), gptSpec(dir));
    // The whole map is compared, so entries 1, 3 and 5 must be absent, not just 2 and 4 present.
    std::map<std::string, std::uint64_t> expected = {{"hda2", image.sizeBytes(2)}, {"hda4", image.sizeBytes(4)}};
    EXPECT_EQ(rootEntries(runHost(image.path(), {"ls", "\\"})), expected);

    HostResult got = runHost(image.path(), {"get", "\\hda4\\hello.txt", dir.file("hello")});
    EXPECT_EQ(got.exitCode, 0) << got.err;
    EXPECT_EQ(readFile(dir.file("hello")), "in /home\n");
    got = runHost(image.path(), {"get", "\\hda2\\big.bin", dir.file("big")});
    EXPECT_EQ(got.exitCode, 0) << got.err;
    EXPECT_EQ(readFile(dir.file("big")), readFile(dir.file("two/big.bin")));
    // The Windows partition is neither listed nor reachable by its number.
    EXPECT_NE(runHost(image.path(), {"ls", "\\hda3"}).exitCode, 0);

    putAndCheck(image, 2, {}, dir);
    putAndCheck(image, 4, {}, dir);

    // With the primary header gone the backup gives the same partitions.
    std::fstream f(image.path(), std::ios::in | std::ios::out | std::ios::binary);
    // The primary GPT header is in sector 1, which is byte 512 here. Only that sector is cleared;
    // the entry array behind it and the backup at the end of the disk stay.
    f.seekp(512);
    f.write(std::string(512, '\0').data(), 512);
    // Closing flushes the zeros to the file before fshost opens it.
    f.close();
    EXPECT_EQ(rootEntries(runHost(image.path(), {"ls", "\\"})), expected);
    // This file was put there by putAndCheck above, so the comparison needs that call to have come
    // first.
    got = runHost(image.path(), {"get", "\\hda4\\payload.bin", dir.file("again")});
    EXPECT_EQ(got.exitCode, 0) << got.err;
    EXPECT_EQ(readFile(dir.file("again")), readFile(dir.file("payload4")));
}

TEST(PartitionTables, GptCountedInFourKiBSectors) {
    TempDir dir;
    TableSpec tableSpec;
    tableSpec.sectorSize = 4096;
    // fdisk: a GPT of 4 KiB sectors with EFI, Linux filesystem and Microsoft basic data.
    tableSpec.makeTable = "printf 'g\\nn\\n1\\n\\n+4M\\nt\\n1\\nn\\n2\\n\\n+8M\\nn\\n3\\n\\n+4M\\nt\\n3\\n11\\nw\\n' | "
                     "fdisk -b 4096 {} >/dev/null";
    PartitionSpec linuxFs;
    linuxFs.mkfsOptions = "-b 1024";
    linuxFs.populateFrom = makeTree(dir, "two", "on 4 KiB sectors\n");
    PartitionSpec windows;
    windows.populateFrom = makeTree(dir, "three", "not listed\n");
    tableSpec.format = {{2, linuxFs}, {3, windows}};
    DiskImage image = DiskImage::createWithTable(dir.file("gpt4k.img"), tableSpec);
    // Checks the setup before the module is asked: 8 MiB are 2048 sectors of 4,096 bytes. Counted
    // as 512-byte sectors the same entry would come out as 1 MiB.
    ASSERT_EQ(image.sizeBytes(2), 8u << 20);
    // Gives drive 0 its sector size; every fshost call on this image needs the option, including
    // those inside putAndCheck.
    const std::vector<std::string> options = {"--sector-size", "0=4096"};
    std::vector<std::string> ls = options;
    ls.insert(ls.end(), {"ls", "\\"});
    EXPECT_EQ(rootEntries(runHost(image.path(), ls)), (std::map<std::string, std::uint64_t>{{"hda2", 8u << 20}}));
    std::vector<std::string> get = options;
    get.insert(get.end(), {"get", "\\hda2\\big.bin", dir.file("big")});
    HostResult got = runHost(image.path(), get);
    EXPECT_EQ(got.exitCode, 0) << got.err;
    EXPECT_EQ(readFile(dir.file("big")), readFile(dir.file("two/big.bin")));
    putAndCheck(image, 2, options, dir);
}

// An MBR disk with primary hda1, extended hda2 and the logical partitions hda5 to hda7, since
// logical numbers start at 5. Number 6 gets type 82, is not formatted and is not expected in
// listings, but it still uses up its number: the partition after it must remain hda7.
TableSpec logicalSpec(const TempDir& dir, std::uint32_t sectorSize) {
    TableSpec tableSpec;
    tableSpec.sectorSize = sectorSize;
    // fdisk writes tables counted in either sector size (this sfdisk cannot for images).
    tableSpec.makeTable = "printf 'o\\nn\\np\\n1\\n\\n+4M\\nn\\ne\\n2\\n\\n+20M\\nn\\nl\\n\\n+4M\\nn\\nl\\n\\n+2M\\n"
                     "t\\n6\\n82\\nn\\nl\\n\\n+5M\\nw\\n' | fdisk -b " +
                     std::to_string(sectorSize) + " {} >/dev/null";
    PartitionSpec primary;
    primary.populateFrom = makeTree(dir, "one", "primary\n");
    PartitionSpec first;
    first.mkfsOptions = "-b 1024"; // 1 KiB blocks, also on 4 KiB sectors
    first.populateFrom = makeTree(dir, "five", "first logical\n");
    PartitionSpec third;
    third.mkfsOptions = "-b 4096";
    third.populateFrom = makeTree(dir, "seven", "third logical\n");
    tableSpec.format = {{1, primary}, {5, first}, {7, third}};
    return tableSpec;
}

struct SectorCase {
    // Becomes part of the gtest name, so it may hold only letters, digits and underscores.
    const char* name;
    std::uint32_t sectorSize;
};

class PartitionTablesLogical : public ::testing::TestWithParam<SectorCase> {};

TEST_P(PartitionTablesLogical, LogicalPartitionsListAndTakeCopies) {
    const std::uint32_t sectorSize = GetParam().sectorSize;
    TempDir dir;
    DiskImage image = DiskImage::createWithTable(dir.file("logical.img"), logicalSpec(dir, sectorSize));
    std::vector<std::string> options;
    // The 512-byte case passes no option and so also covers the default sector size.
    if (sectorSize != 512)
        options = {"--sector-size", "0=" + std::to_string(sectorSize)};
    // Puts the drive options in front of a command. The list is taken by value, so each call
    // extends its own copy.
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), options.begin(), options.end());
        return args;
    };
    std::map<std::string, std::uint64_t> expected = {
        {"hda1", image.sizeBytes(1)}, {"hda5", image.sizeBytes(5)}, {"hda7", image.sizeBytes(7)}};
    EXPECT_EQ(rootEntries(runHost(image.path(), with({"ls", "\\"}))), expected);
    // The size asked of fdisk for the last logical partition, the same 5 MiB whether counted as
    // 10240 sectors of 512 bytes or 1280 of 4,096.
    EXPECT_EQ(image.sizeBytes(7), 5u << 20);
    for (auto [number, text] : {std::pair<int, const char*>{5, "first logical\n"}, {7, "third logical\n"}}) {
        std::string local = dir.file("hello" + std::to_string(number));
        HostResult got = runHost(image.path(), with({"get", "\\hda" + std::to_string(number) + "\\hello.txt", local}));
        EXPECT_EQ(got.exitCode, 0) << got.err;
        EXPECT_EQ(readFile(local), text);
    }
    // The records that chain logical partitions lie in the gaps between them, so the comparison of
    // outside bytes covers them as well. Each put starts from the image the previous one left.
    putAndCheck(image, 5, options, dir);
    putAndCheck(image, 7, options, dir);
    putAndCheck(image, 1, options, dir);
}

INSTANTIATE_TEST_SUITE_P(Sectors, PartitionTablesLogical,
                         ::testing::Values(SectorCase{"Of512Bytes", 512}, SectorCase{"Of4096Bytes", 4096}),
                         [](const ::testing::TestParamInfo<SectorCase>& p) { return std::string(p.param.name); });

TEST(PartitionTables, FourKiBSectorsMoveOnlyWholeAlignedSectors) {
    // In process, so that the stand-in's count of refused transfers can be read.
    TempDir dir;
    DiskImage image = DiskImage::createWithTable(dir.file("4k.img"), logicalSpec(dir, 4096));
    DriveMapping mapped(0, image.path());
    ASSERT_TRUE(platform::setDriveSectorSize(0, 4096));
    // Faults are off before the first access, so none is injected into the transfers below.
    platform::setDriveFaults(platform::FaultKind::off, 0);
    host::FindData data{};
    char root[] = "\\";
    void* handle = FsFindFirst(root, &data);
    // FsFindFirst reports failure as a handle of -1, not as null.
    ASSERT_NE(handle, reinterpret_cast<void*>(std::intptr_t(-1)));
    FsFindClose(handle);
    char remote[] = "\\hda5\\big.bin";
    std::string local = dir.file("big");
    EXPECT_EQ(FsGetFile(remote, local.data(), 0, nullptr), host::fileOk);
    EXPECT_EQ(readFile(local), readFile(dir.file("five/big.bin")));
    char target[] = "\\hda5\\copy.bin";
    // Sends back the file just fetched, so a read and a write both pass through the drive with
    // 4,096-byte sectors.
    EXPECT_EQ(FsPutFile(local.data(), target, 0), host::fileOk);
    // These two counts must be above zero, or the zero expected below would also hold if nothing
    // had been counted at all.
    EXPECT_GT(platform::driveAccessCount(1), 0);
    EXPECT_GT(platform::driveAccessCount(2), 0);
    EXPECT_EQ(platform::driveAccessCount(4), 0) << "a transfer that was not whole aligned sectors";
    CommandResult fsck = image.fsck(5);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
}

struct ReadOnlyCase {
    const char* name;
    // The position gives the partition number: the first entry is hda1. First and count are in
    // 512-byte sectors.
    std::vector<std::array<std::uint32_t, 3>> entries; ///< type, first, count
    int target;                                       ///< the partition written
    std::vector<std::string> options;                 ///< fshost options for the drive
};

class PartitionTablesReadOnly : public ::testing::TestWithParam<ReadOnlyCase> {};

// Builds the disk by hand, filesystem first and partition table afterwards, because the cases need
// tables with bounds that contradict each other or the disk. The finished image is kept in memory
// as the reference for the last check.
TEST_P(PartitionTablesReadOnly, APutFailsAndNoByteOfTheDiskChanges) {
    const ReadOnlyCase& c = GetParam();
    TempDir dir;
    const std::uint64_t diskSectors = 40960;
    std::string path = dir.file("disk.img");
    run("truncate -s " + std::to_string(diskSectors * 512) + " " + quote(path));
    // Targets count from 1, the entries from 0.
    const auto& e = c.entries[std::size_t(c.target - 1)];
    // The filesystem must fit the real disk even where the entry does not: for first 2048 and
    // count 65536 the end 67584 is cut to 40960, leaving 38912 sectors, or 19456 KiB at two
    // sectors per KiB.
    std::uint64_t fsKiB = (std::min<std::uint64_t>(std::uint64_t(e[1]) + e[2], diskSectors) - e[1]) / 2;
    CommandResult r = run("mke2fs -q -F -t ext2 -b 1024 -E offset=" + std::to_string(std::uint64_t(e[1]) * 512) +
                          " -d " + quote(makeTree(dir, "tree", "hand made\n")) + " " + quote(path) + " " +
                          std::to_string(fsKiB) + "k");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Read only after mke2fs is done, so that the table written below goes on top. For a partition
    // from sector 0 this does the filesystem no harm, since ext2 leaves its first 1024 bytes free
    // for boot data.
    std::string disk = readFile(path);
    for (std::size_t slot = 0; slot < c.entries.size(); ++slot) {
        // The MBR table starts at byte 446 with 16 bytes per entry, so the second entry is at 462.
        // Byte 4 is the type, bytes 8 to 11 are the first sector and 12 to 15 the count.
        char* p = disk.data() + 446 + 16 * slot;
        p[4] = char(c.entries[slot][0]);
        for (int k = 0; k < 4; ++k) {
            // Stored low byte first: 16384, which is 0x4000, becomes 00 40 00 00.
            p[8 + k] = char(c.entries[slot][1] >> 8 * k);
            p[12 + k] = char(c.entries[slot][2] >> 8 * k);
        }
    }
    // The signature 55 AA at the end of the sector marks it as holding a partition table.
    disk[510] = char(0x55);
    disk[511] = char(0xAA);
    writeFile(path, disk);

    const std::string name = "\\hda" + std::to_string(c.target);
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), c.options.begin(), c.options.end());
        return args;
    };
    // Still listed and read.
    EXPECT_EQ(rootEntries(runHost(path, with({"ls", "\\"}))).count(name.substr(1)), 1u);
    HostResult got = runHost(path, with({"get", name + "\\hello.txt", dir.file("hello")}));
    EXPECT_EQ(got.exitCode, 0) << got.err;
    EXPECT_EQ(readFile(dir.file("hello")), "hand made\n");
    // Never written.
    writeFile(dir.file("local"), std::string(70000, 'w'));
    // The exit code of a put is compared with the module's own result, so the failure must be
    // reported as a write error and not as some other one.
    EXPECT_EQ(runHost(path, with({"put", dir.file("local"), name + "\\new.bin"})).exitCode, host::fileWriteError);
    EXPECT_EQ(runHost(path, with({"mkdir", name + "\\folder"})).exitCode, 1); // FsMkDir failed
    // Covers the whole disk, so a put or mkdir that wrote something before it failed is caught
    // too.
    EXPECT_TRUE(readFile(path) == disk) << "the disk changed";
}

// In both overlap cases the first entry ends at 2048 + 16384 = 18432, which is 2048 sectors past
// the start of the second. In NeighbourOfAnOverlap the other entry has a type that is not Linux,
// so entries that are not listed must count for the overlap as well. The last two cases have sound
// bounds, which leaves the drive's access as the only reason to refuse.
INSTANTIATE_TEST_SUITE_P(
    Cases, PartitionTablesReadOnly,
    ::testing::Values(
        ReadOnlyCase{"StartsAtSectorZero", {{0x83, 0, 16384}}, 1, {}},
        ReadOnlyCase{"OverlapsItsNeighbour", {{0x83, 2048, 16384}, {0x83, 16384, 16384}}, 2, {}},
        ReadOnlyCase{"NeighbourOfAnOverlap", {{0x83, 2048, 16384}, {0x07, 16384, 16384}}, 1, {}},
        ReadOnlyCase{"ReachesPastTheDiskEnd", {{0x83, 2048, 65536}}, 1, {}},
        ReadOnlyCase{"DriveMayOnlyBeRead", {{0x83, 2048, 16384}}, 1, {"--drive-access", "0=read-only"}},
        ReadOnlyCase{"WriteProtectedMedium", {{0x83, 2048, 16384}}, 1, {"--drive-access", "0=write-protected"}}),
    [](const ::testing::TestParamInfo<ReadOnlyCase>& p) { return std::string(p.param.name); });

TEST(PartitionTables, FailedListingsSayWhy) {
    TempDir dir;
    PartitionSpec linuxFs;
    DiskImage image = DiskImage::create(dir.file("disk.img"), {linuxFs});
    // Collects every such line, so comparing with a list of one also checks that the failure is
    // reported just once.
    auto lastError = [](const HostResult& r) { return linesStartingWith(r.err, "FsFindFirst failed: last error "); };

    // No drive at all: nothing to list, no message.
    HostResult none = runHost(std::vector<std::pair<int, std::string>>{}, {"ls", "\\"});
    EXPECT_EQ(lastError(none), (std::vector<std::string>{"FsFindFirst failed: last error 18"}));
    EXPECT_TRUE(linesStartingWith(none.err, "log ").empty());
    // The image has one partition, so \hda2 names none. A missing partition and a missing folder
    // both give 3, path not found.
    EXPECT_EQ(lastError(runHost(image.path(), {"ls", "\\hda2"})),
              (std::vector<std::string>{"FsFindFirst failed: last error 3"}));
    EXPECT_EQ(lastError(runHost(image.path(), {"ls", "\\hda1\\missing"})),
              (std::vector<std::string>{"FsFindFirst failed: last error 3"}));

    // Every drive refuses access: the failure says so, and the host's log gets one line.
    HostResult denied = runHost(image.path(), {"--drive-access", "0=denied", "ls", "\\"});
    EXPECT_EQ(lastError(denied), (std::vector<std::string>{"FsFindFirst failed: last error 5"}));
    std::vector<std::string> log = linesStartingWith(denied.err, "log ");
    ASSERT_EQ(log.size(), 1u) << denied.err;
    EXPECT_NE(log[0].find("administrator"), std::string::npos);
    // A path on the refused drive must also give 5: the partition cannot be looked up, so 3 would
    // wrongly say that it does not exist.
    EXPECT_EQ(lastError(runHost(image.path(), {"--drive-access", "0=denied", "ls", "\\hda1"})),
              (std::vector<std::string>{"FsFindFirst failed: last error 5"}));

    // One drive that opens is enough for a listing without complaint.
    HostResult mixed = runHost({{0, image.path()}, {25, image.path()}}, {"--drive-access", "0=denied", "ls", "\\"});
    EXPECT_EQ(rootEntries(mixed), (std::map<std::string, std::uint64_t>{{"hdz1", image.sectorCount(1) * 512}}));
    EXPECT_TRUE(linesStartingWith(mixed.err, "log ").empty());
}

} // namespace
