// Listings: the root (one folder per Linux partition of every drive) and the folders
// inside a partition, checked field by field through the find-data record in process
// and line by line through the test host.
#include "plugin/FsHostRunner.h"
#include "plugin/HostApi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

using namespace plugintest;
using ext2bridge::host::FindData;

namespace {

void* const failedFind = reinterpret_cast<void*>(std::intptr_t(-1));

std::uint64_t fileTimeOf(const platform::FileTime& t) { return (std::uint64_t(t.high) << 32) | t.low; }
std::uint64_t fileTimeOfUnix(long long t) { return std::uint64_t((t + 11644473600LL) * 10000000LL); }
std::uint64_t sizeOf(const FindData& d) { return (std::uint64_t(d.sizeHigh) << 32) | d.sizeLow; }

/// Every entry of one listing in order; `ok` false when FsFindFirst failed.
std::vector<FindData> listAll(const std::string& path, bool* ok = nullptr) {
    std::vector<FindData> out;
    std::string buffer = path;
    FindData data{};
    void* handle = FsFindFirst(buffer.data(), &data);
    if (ok)
        *ok = handle != failedFind;
    if (handle == failedFind)
        return out;
    do {
        out.push_back(data);
        data = FindData{};
    } while (FsFindNext(handle, &data));
    // After the last entry FsFindNext keeps answering 0.
    EXPECT_EQ(FsFindNext(handle, &data), 0);
    EXPECT_EQ(FsFindNext(handle, &data), 0);
    EXPECT_EQ(FsFindClose(handle), 0);
    return out;
}

std::map<std::string, FindData> byName(const std::vector<FindData>& entries) {
    std::map<std::string, FindData> out;
    for (const FindData& d : entries)
        out[d.fileName] = d;
    return out;
}

/// Byte offset in the image of the first block of `path` on partition 1 (1 KiB blocks),
/// 0 when debugfs names none.
std::uint64_t firstBlockAt(const DiskImage& disk, const std::string& path) {
    long long block = 0;
    for (const std::string& line : lines(disk.debugfs(1, "bmap " + path + " 0").output))
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
            block = std::stoll(line);
    return block > 0 ? disk.startSector(1) * 512 + std::uint64_t(block) * 1024 : 0;
}

/// Writes a raw partition-table slot into sector 0 of an image.
void patchSlot(const std::string& image, int slot, std::uint8_t type, std::uint32_t first, std::uint32_t count) {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    std::uint8_t entry[16] = {};
    entry[4] = type;
    for (int i = 0; i < 4; ++i) {
        entry[8 + i] = std::uint8_t(first >> 8 * i);
        entry[12 + i] = std::uint8_t(count >> 8 * i);
    }
    f.seekp(446 + 16 * slot);
    f.write(reinterpret_cast<const char*>(entry), sizeof entry);
}

} // namespace

TEST(RootListing, LinuxSlotsOfEveryDriveNamedBySlot) {
    TempDir dir;
    // Drive 1 (hdb): slots 1 and 2 empty, Linux in slot 3, a non-Linux partition in slot 4.
    PartitionSpec empty;
    empty.type = "";
    PartitionSpec linux;
    linux.sizeKiB = 2048;
    linux.format = false;
    PartitionSpec other;
    other.sizeKiB = 1024;
    other.type = "7";
    DiskImage second = DiskImage::create(dir.file("hdb.img"), {empty, empty, linux, other});
    // Drive 0 (hda): an 8 GiB Linux partition (sparse), and in slot 2 a Linux entry of 0 sectors.
    PartitionSpec huge;
    huge.sizeKiB = 8ull * 1024 * 1024;
    huge.format = false;
    DiskImage first = DiskImage::create(dir.file("hda.img"), {huge});
    patchSlot(first.path(), 1, 0x83, 0, 0);
    // Drive 2 has no partition-table signature, drive 3 cannot be opened.
    writeFile(dir.file("blank.img"), std::string(4096, '\0'));

    DriveMapping a(0, first.path()), b(1, second.path()), c(2, dir.file("blank.img")), d(3, dir.file("missing.img"));
    bool ok = false;
    std::vector<FindData> entries = listAll("\\", &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_STREQ(entries[0].fileName, "hda1");
    EXPECT_STREQ(entries[1].fileName, "hda2");
    EXPECT_STREQ(entries[2].fileName, "hdb3");
    EXPECT_EQ(sizeOf(entries[0]), 8589934592ull);
    EXPECT_EQ(entries[0].sizeHigh, 2u);
    EXPECT_EQ(entries[0].sizeLow, 0u);
    EXPECT_EQ(sizeOf(entries[1]), 0u);
    EXPECT_EQ(sizeOf(entries[2]), 2048u * 1024);
    for (const FindData& e : entries) {
        EXPECT_EQ(e.attributes, 0x80000010u) << e.fileName;
        EXPECT_EQ(e.reserved0, 0x4000u) << e.fileName;
        for (const auto& t : {e.creationTime, e.lastAccessTime, e.lastWriteTime}) {
            EXPECT_EQ(t.high, 0xFFFFFFFFu) << e.fileName;
            EXPECT_EQ(t.low, 0xFFFFFFFEu) << e.fileName;
        }
    }

    HostResult r = runHost({{0, first.path()}, {1, second.path()}, {2, dir.file("blank.img")}}, {"ls", "/"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "hda1\td\t8589934592\t040000\t-\n"
                     "hda2\td\t0\t040000\t-\n"
                     "hdb3\td\t2097152\t040000\t-\n");
}

TEST(RootListing, NoLinuxPartitionMeansNothingToList) {
    TempDir dir;
    PartitionSpec other;
    other.sizeKiB = 1024;
    other.type = "7";
    DiskImage disk = DiskImage::create(dir.file("disk.img"), {other});
    DriveMapping a(0, disk.path());
    bool ok = true;
    listAll("\\", &ok);
    EXPECT_FALSE(ok);
    HostResult r = runHost(disk.path(), {"ls", "\\"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
}

class PartitionListing : public ::testing::Test {
protected:
    static constexpr long long fileTime = 1234567890; // 2009-02-13T23:31:30Z

    void SetUp() override {
        std::string tree = dir.file("tree");
        run("mkdir -p " + quote(tree + "/empty") + " " + quote(tree + "/sub/deeper"));
        writeFile(tree + "/file1000", std::string(1000, 'x'));
        run("chmod 0644 " + quote(tree + "/file1000"));
        writeFile(tree + "/zero", "z");
        writeFile(tree + "/big", "b");
        writeFile(tree + "/back\\slash", "escaped");
        writeFile(tree + "/sub/deeper/leaf", "leaf");
        // Enough entries that the folder's inode takes more than one block.
        for (int i = 0; i < 60; ++i)
            writeFile(tree + "/sub/entry-with-a-longish-name-" + std::to_string(i), "e");
        run("ln -s /usr/share " + quote(tree + "/link10"));
        for (const char* name : {"file1000", "link10", "big", "sub", "empty", "back\\slash"})
            touchAt(tree + "/" + name, fileTime);
        touchAt(tree + "/zero", 0);
        PartitionSpec slot;
        slot.sizeKiB = 4096;
        slot.mkfsOptions = "-b 1024";
        slot.populateFrom = tree;
        disk = DiskImage::create(dir.file("disk.img"), {slot});
        // A file of more than 4 GiB: only its size field says so.
        CommandResult r = disk.debugfsWrite(1, {"sif /big size 5000000000"});
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }

    TempDir dir;
    DiskImage disk;
};

TEST_F(PartitionListing, EntriesCarryModeSizeAndTime) {
    DriveMapping a(0, disk.path());
    bool ok = false;
    std::vector<FindData> entries = listAll("\\hda1", &ok);
    ASSERT_TRUE(ok);
    auto named = byName(entries);
    // ".." is listed, "." never; a name with a backslash is listed with it escaped.
    EXPECT_EQ(named.count(".."), 1u);
    EXPECT_EQ(named.count("."), 0u);
    EXPECT_EQ(named.count("back\\slash"), 0u);
    EXPECT_EQ(entries.size(), 9u); // .., lost+found, empty, sub, file1000, zero, big, link10, back%5Cslash
    for (const char* name : {"lost+found", "empty", "sub", "file1000", "zero", "big", "link10", "back%5Cslash"})
        EXPECT_EQ(named.count(name), 1u) << name;

    const FindData& file = named["file1000"];
    EXPECT_EQ(sizeOf(file), 1000u);
    EXPECT_EQ(file.attributes, 0x80000000u);
    EXPECT_EQ(file.reserved0, 0x81A4u);
    for (const auto& t : {file.creationTime, file.lastAccessTime, file.lastWriteTime})
        EXPECT_EQ(fileTimeOf(t), fileTimeOfUnix(fileTime));

    const FindData& link = named["link10"];
    EXPECT_EQ(link.attributes, 0x80000000u);
    EXPECT_EQ(sizeOf(link), 10u);
    EXPECT_EQ(link.reserved0 & 0xF000u, 0xA000u);

    const FindData& sub = named["sub"];
    EXPECT_EQ(sub.attributes, 0x80000010u);
    EXPECT_EQ(sizeOf(sub), 0u);
    EXPECT_EQ(sub.reserved0 & 0xF000u, 0x4000u);

    EXPECT_EQ(fileTimeOf(named["zero"].lastWriteTime), 116444736000000000ull);
    EXPECT_EQ(sizeOf(named["big"]), 5000000000ull);
    EXPECT_EQ(named["big"].sizeHigh, 1u);

    std::vector<FindData> empty = listAll("\\hda1\\empty", &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_STREQ(empty[0].fileName, "..");
    EXPECT_EQ(empty[0].attributes, 0x80000010u);

    // Separators may be mixed and a trailing one is accepted.
    EXPECT_EQ(listAll("/hda1/sub\\deeper/", &ok).size(), 2u);
    EXPECT_TRUE(ok);
}

TEST_F(PartitionListing, UnlistablePathsFail) {
    DriveMapping a(0, disk.path());
    for (const char* path : {"\\hda1\\missing", "\\hda1\\file1000", "\\hda2", "\\hdb1", "\\hda1\\sub\\missing\\x"}) {
        bool ok = true;
        listAll(path, &ok);
        EXPECT_FALSE(ok) << path;
    }
}

TEST_F(PartitionListing, HostPrintsOneLinePerEntryAndFindsRecursively) {
    HostResult r = runHost(disk.path(), {"ls", "/hda1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> out = lines(r.out);
    auto has = [&](const std::string& line) { return std::find(out.begin(), out.end(), line) != out.end(); };
    EXPECT_TRUE(has("file1000\t-\t1000\t100644\t2009-02-13T23:31:30Z")) << r.out;
    EXPECT_TRUE(has("link10\t-\t10\t120777\t2009-02-13T23:31:30Z")) << r.out;
    EXPECT_TRUE(has("zero\t-\t1\t100644\t1970-01-01T00:00:00Z")) << r.out;
    EXPECT_TRUE(has("big\t-\t5000000000\t100644\t2009-02-13T23:31:30Z")) << r.out;
    EXPECT_TRUE(has("empty\td\t0\t040755\t2009-02-13T23:31:30Z")) << r.out;

    EXPECT_EQ(runHost(disk.path(), {"ls", "/hda1/missing"}).exitCode, 1);

    r = runHost(disk.path(), {"find", "/hda1/sub"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    out = lines(r.out);
    EXPECT_EQ(out.size(), 62u); // deeper, its leaf, and 60 entries
    auto startsWith = [&](const std::string& prefix) {
        return std::any_of(out.begin(), out.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(startsWith("\\hda1\\sub\\deeper\td\t0\t040755\t")) << r.out;
    EXPECT_TRUE(startsWith("\\hda1\\sub\\deeper\\leaf\t-\t4\t100644\t")) << r.out;
    for (const std::string& line : out)
        EXPECT_EQ(line.find("\\..\t"), std::string::npos) << line;
}

// Damaged folders: one whose record chain breaks fails its listing with a read error
// instead of showing part of it, and takes no change; folders hard-linked into themselves or into their own
// subtree are never shown as subfolders, so a recursive walk of the host ends.
TEST(PartitionListingDamage, BrokenChainsFailAndCyclesAreNotFolders) {
    TempDir dir;
    const std::string tree = dir.file("tree");
    run("mkdir -p " + quote(tree + "/a/b/c") + " " + quote(tree + "/broken"));
    for (const char* name : {"one", "two", "three", "four"})
        writeFile(tree + "/broken/" + name, name);
    writeFile(tree + "/a/b/c/leaf", "leaf");
    PartitionSpec slot;
    slot.sizeKiB = 4096;
    slot.mkfsOptions = "-b 1024";
    slot.populateFrom = tree;
    DiskImage disk = DiskImage::create(dir.file("disk.img"), {slot});
    // debugfs "link" adds a name for an inode without changing its counts: /a holds itself
    // twice, /a/b/c holds /a and itself.
    CommandResult r = disk.debugfsWrite(1, {"link /a /a/self", "link /a /a/again", "link /a /a/b/c/up",
                                            "link /a/b/c /a/b/c/here"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The fourth record of /broken gets a length that is not a multiple of 4.
    const std::uint64_t at = firstBlockAt(disk, "/broken");
    ASSERT_GT(at, 0u);
    std::fstream image(disk.path(), std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes(1024, '\0');
    image.seekg(std::streamoff(at));
    image.read(bytes.data(), 1024);
    std::size_t offset = 0;
    for (int i = 0; i < 3; ++i)
        offset += std::size_t(std::uint8_t(bytes[offset + 4]) | std::uint8_t(bytes[offset + 5]) << 8);
    ASSERT_LT(offset, 1000u);
    image.seekp(std::streamoff(at + offset + 4));
    image.put(char(13));
    image.close();

    DriveMapping mapped(0, disk.path());
    bool ok = true;
    platform::setLastError(0);
    EXPECT_TRUE(listAll("\\hda1\\broken", &ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_EQ(platform::getLastError(), platform::errorReadFault);

    // Changes into and out of the broken folder are refused with the write error and
    // write nothing but the superblock's mark that the volume has errors (after which it
    // mounts read-only until it is checked).
    writeFile(dir.file("local"), "local");
    const std::string before = disk.bytesOutsideSuperblock(1);
    EXPECT_EQ(disk.superblockState(1), 1);
    EXPECT_EQ(runHost(disk.path(), {"put", dir.file("local"), "/hda1/broken/new"}).exitCode, 4);
    EXPECT_EQ(disk.superblockState(1), 3);
    EXPECT_EQ(runHost(disk.path(), {"mv", "/hda1/a/b/c/leaf", "/hda1/broken/leaf"}).exitCode, 4);
    EXPECT_EQ(runHost(disk.path(), {"mv", "/hda1/broken/one", "/hda1/one"}).exitCode, 4);
    EXPECT_EQ(runHost(disk.path(), {"mkdir", "/hda1/broken/new"}).exitCode, 1);
    EXPECT_EQ(runHost(disk.path(), {"rm", "/hda1/broken/one"}).exitCode, 1);
    EXPECT_EQ(disk.bytesOutsideSuperblock(1), before);

    auto folders = [&](const std::string& path) {
        std::vector<std::string> names;
        bool listed = false;
        for (const FindData& d : listAll(path, &listed))
            if (d.attributes & 0x10)
                names.emplace_back(d.fileName);
        EXPECT_TRUE(listed) << path;
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_EQ(folders("\\hda1\\a"), (std::vector<std::string>{"..", "b"}));
    EXPECT_EQ(folders("\\hda1\\a\\b\\c"), (std::vector<std::string>{".."}));
    // A path through a hard-linked name is still listed; its own loops are not shown.
    EXPECT_EQ(folders("\\hda1\\a\\b\\c\\up\\b"), (std::vector<std::string>{".."}));

    // A recursive walk as the host makes it, bounded here so that a regression fails
    // instead of running for ever: it ends by itself, well inside the bound.
    std::vector<std::string> walked;
    int deepest = 0;
    std::function<void(const std::string&, int)> walk = [&](const std::string& path, int depth) {
        deepest = std::max(deepest, depth);
        if (depth > 8 || walked.size() > 200)
            return;
        bool listed = false;
        for (const FindData& d : listAll(path, &listed)) {
            const std::string name = d.fileName;
            if (name == "..")
                continue;
            walked.push_back(path + "\\" + name);
            if (d.attributes & 0x10)
                walk(walked.back(), depth + 1);
        }
    };
    walk("\\hda1", 0);
    EXPECT_LE(deepest, 4);
    std::sort(walked.begin(), walked.end());
    EXPECT_TRUE(std::binary_search(walked.begin(), walked.end(), "\\hda1\\a\\b\\c\\leaf"));
    EXPECT_FALSE(std::binary_search(walked.begin(), walked.end(), "\\hda1\\a\\self"));
}

// A folder with a hashed index hands its entries out in hash order, scattered over the
// inode table; the listing still reads each table block once and in runs, not one read
// per block. Measured against a listing of a three-entry folder on the same volume.
TEST(PartitionListingCost, HashedFolderReadsItsTableInRuns) {
    TempDir dir;
    const std::string tree = dir.file("tree");
    run("mkdir -p " + quote(tree + "/many") + " " + quote(tree + "/few"));
    run("cd " + quote(tree + "/many") + " && seq -f 'entry-%04g' 1 1500 | xargs touch");
    run("cd " + quote(tree + "/few") + " && touch a b c");
    PartitionSpec slot;
    slot.sizeKiB = 8192;
    slot.mkfsOptions = "-b 1024 -I 128 -N 2048 -O dir_index";
    slot.populateFrom = tree;
    DiskImage disk = DiskImage::create(dir.file("disk.img"), {slot});
    // e2fsck -D builds the index mke2fs -d leaves out.
    run("e2fsck -fyD " + quote(disk.device(1)) + " >/dev/null 2>&1");
    ASSERT_NE(disk.debugfs(1, "htree /many").output.find("Root node"), std::string::npos) << "no index";
    ASSERT_EQ(disk.fsck(1).exitCode, 0);

    DriveMapping a(0, disk.path());
    auto readsOf = [](const std::string& path, std::size_t* entries) {
        platform::setDriveFaults(platform::FaultKind::off, 0);
        bool ok = false;
        *entries = listAll(path, &ok).size();
        EXPECT_TRUE(ok) << path;
        return platform::driveAccessCount(1);
    };
    std::size_t few = 0;
    std::size_t many = 0;
    const std::int64_t base = readsOf("\\hda1\\few", &few);
    const std::int64_t reads = readsOf("\\hda1\\many", &many);
    EXPECT_EQ(few, 4u);
    EXPECT_EQ(many, 1501u);
    // 1500 records of 128 bytes fill 188 table blocks, read 16 at a time; the folder's
    // blocks, laid out in one piece, come in runs of 16 too.
    const std::string stat = disk.debugfs(1, "stat /many").output;
    const std::size_t at = stat.find("Blockcount: ");
    ASSERT_NE(at, std::string::npos) << stat;
    const std::int64_t folderBlocks = std::stoll(stat.substr(at + 12)) / 2;
    EXPECT_LE(reads - base, (folderBlocks + 15) / 16 + 188 / 16 + 3) << "folder blocks " << folderBlocks;

    // An entry whose inode number lies beyond the volume's inodes is left out; the others
    // keep the folder's order.
    const std::uint64_t blockAt = firstBlockAt(disk, "/few");
    ASSERT_GT(blockAt, 0u);
    std::fstream image(disk.path(), std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes(1024, '\0');
    image.seekg(std::streamoff(blockAt));
    image.read(bytes.data(), 1024);
    std::vector<std::string> order;
    for (std::size_t offset = 0; offset + 8 < bytes.size();) {
        const std::size_t length = std::uint8_t(bytes[offset + 4]) | std::uint8_t(bytes[offset + 5]) << 8;
        const std::string name = bytes.substr(offset + 8, std::uint8_t(bytes[offset + 6]));
        if (name == "b") {
            image.seekp(std::streamoff(blockAt + offset));
            image.write("\x88\x13\0\0", 4); // inode 5000 of 2048
        } else if (name != ".") {
            order.push_back(name);
        }
        ASSERT_GE(length, 12u);
        offset += length;
    }
    image.close();
    ASSERT_EQ(order.size(), 3u); // .., a, c as the folder holds them
    std::vector<std::string> shown;
    for (const FindData& d : listAll("\\hda1\\few"))
        shown.emplace_back(d.fileName);
    EXPECT_EQ(shown, order);
}

namespace {

/// Folder blocks of 4 KiB holding one record per name, each naming inode `inode` as a
/// folder: written as a file's data that debugfs then makes a folder, since mke2fs -d would
/// take half a minute to insert tens of thousands of names.
std::string folderBlocks(const std::vector<std::string>& names, std::uint32_t inode = 11) {
    constexpr std::size_t blockSize = 4096;
    std::string blocks;
    std::size_t lastAt = 0;
    for (const std::string& name : names) {
        const std::size_t length = (8 + name.size() + 3) / 4 * 4;
        if (blocks.size() % blockSize + length > blockSize)
            blocks.resize((blocks.size() + blockSize - 1) / blockSize * blockSize, '\0');
        if (blocks.size() % blockSize == 0 && !blocks.empty()) {
            // The last record of the block before takes the rest of it.
            const std::size_t rest = blocks.size() - lastAt;
            blocks[lastAt + 4] = char(rest & 0xFF);
            blocks[lastAt + 5] = char(rest >> 8);
        }
        lastAt = blocks.size();
        std::string record(length, '\0');
        for (int i = 0; i < 4; ++i)
            record[std::size_t(i)] = char(inode >> 8 * i);
        record[4] = char(length & 0xFF);
        record[5] = char(length >> 8);
        record[6] = char(name.size());
        record[7] = 2; // a folder
        record.replace(8, name.size(), name);
        blocks += record;
    }
    const std::size_t end = (blocks.size() + blockSize - 1) / blockSize * blockSize;
    const std::size_t rest = end - lastAt;
    blocks.resize(end, '\0');
    blocks[lastAt + 4] = char(rest & 0xFF);
    blocks[lastAt + 5] = char(rest >> 8);
    return blocks;
}

/// An image whose folder `folder` (made with its parents) holds exactly `names`.
DiskImage folderImage(TempDir& dir, const std::string& folder, const std::vector<std::string>& names) {
    const std::string tree = dir.file("tree");
    run("mkdir -p " + quote(tree + folder.substr(0, folder.rfind('/'))));
    writeFile(tree + "/blob", folderBlocks(names));
    PartitionSpec slot;
    slot.sizeKiB = 32768;
    slot.mkfsOptions = "-b 4096";
    slot.populateFrom = tree;
    DiskImage disk = DiskImage::create(dir.file("disk.img"), {slot});
    CommandResult r = disk.debugfsWrite(1, {"sif /blob mode 040755", "sif /blob mtime 1000000000",
                                            "sif /blob ctime 1000000000", "link /blob " + folder, "unlink /blob"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return disk;
}

std::vector<std::string> numberedNames(int count) {
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "e%06d", i);
        names.emplace_back(name);
    }
    return names;
}

/// The lines the module sent to the host's log while one is alive.
class LogCapture {
public:
    LogCapture() {
        lines().clear();
        FsInit(9, &noProgress, &onLog, &answerNo);
    }
    ~LogCapture() { FsInit(9, &noProgress, nullptr, &answerNo); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    static std::vector<std::string>& lines() {
        static std::vector<std::string> captured;
        return captured;
    }

private:
    static int HOST_CALL noProgress(int, char*, char*, int) { return 0; }
    static int HOST_CALL answerNo(int, int, char*, char*, char*, int) { return 0; }
    static void HOST_CALL onLog(int, int, char* text) { lines().emplace_back(text); }
};

} // namespace

// A folder of more entries than a page of the listing holds is listed whole, page after
// page, each entry once and in the folder's order.
class HugeFolder : public ::testing::TestWithParam<int> {};

TEST_P(HugeFolder, IsListedWholeInItsOrder) {
    TempDir dir;
    const std::vector<std::string> names = numberedNames(GetParam());
    DiskImage disk = folderImage(dir, "/huge", names);
    DriveMapping a(0, disk.path());
    LogCapture log;
    bool ok = false;
    std::vector<FindData> entries = listAll("\\hda1\\huge", &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(entries.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        ASSERT_EQ(entries[i].fileName, names[i]) << i;
    EXPECT_TRUE(LogCapture::lines().empty()) << LogCapture::lines().front();
}

INSTANTIATE_TEST_SUITE_P(Sizes, HugeFolder, ::testing::Values(16384, 16385, 32800, 100000),
                         [](const ::testing::TestParamInfo<int>& param) {
                             return "Entries" + std::to_string(param.param);
                         });

// A folder that changes between two pages of its listing (here through the module itself),
// a drive that is gone by then, or a block of a later page that breaks the chain rules ends the listing there, and the log says why and how far
// it went: never a silent cut.
TEST(HugeFolderBetweenPages, AChangeOrALostDriveEndsTheListingWithALogLine) {
    struct Case {
        const char* what;
        std::function<void(const DiskImage&)> between;
        const char* why;
    } cases[] = {
        {"a folder made in it",
         [](const DiskImage&) {
             char folder[] = "\\hda1\\huge\\newfolder";
             EXPECT_EQ(FsMkDir(folder), 1);
         },
         "the folder changed while it was listed; list it again to see all of it."},
        {"the drive unplugged", [](const DiskImage&) { platform::mapDrive(0, nullptr); },
         "the rest of the folder could not be read."},
        {"a later block's chain broken",
         [](const DiskImage& disk) {
             long long block = 0;
             for (const std::string& line : lines(disk.debugfs(1, "bmap /huge 150").output))
                 if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
                     block = std::stoll(line);
             ASSERT_GT(block, 0);
             std::fstream image(disk.path(), std::ios::in | std::ios::out | std::ios::binary);
             image.seekp(std::streamoff(disk.startSector(1) * 512 + std::uint64_t(block) * 4096 + 4));
             image.write("\0\0", 2); // rec_len 0
         },
         "the rest of the folder could not be read."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        DiskImage disk = folderImage(dir, "/huge", numberedNames(40000));
        DriveMapping a(0, disk.path());
        LogCapture log;
        FindData data{};
        char path[] = "\\hda1\\huge";
        void* handle = FsFindFirst(path, &data);
        ASSERT_NE(handle, failedFind);
        c.between(disk);
        std::size_t listed = 1;
        while (FsFindNext(handle, &data))
            ++listed;
        EXPECT_EQ(FsFindNext(handle, &data), 0);
        EXPECT_EQ(FsFindClose(handle), 0);
        EXPECT_LT(listed, 40000u);
        ASSERT_EQ(LogCapture::lines().size(), 1u);
        EXPECT_EQ(LogCapture::lines()[0],
                  "\\hda1\\huge: the listing stopped after " + std::to_string(listed) + " entries: " + c.why);
    }
}

// Names the host cannot be given are passed over, and the log says how many: a name with
// a slash (only a damaged folder holds one), a name whose shown form is past the host's
// 259 characters, and one whose path would be past the 518 the host can hand back.
TEST(UnreachableNames, AreCountedInOneLogLine) {
    TempDir dir;
    const std::string a250(250, 'a'), b250(250, 'b');
    const std::string folder = "/" + a250 + "/" + b250 + "/few";
    // "\hda1\" + 250 + "\" + 250 + "\few\" is 512 characters: a name of 6 makes a path of
    // 518, one of 7 a path with no room for a folder's separator.
    DiskImage disk = folderImage(dir, folder,
                                 {"x", "sl/ash", "y", std::string(90, '\xe9'), "two/sl/ashes", "six666", "seven77"});
    DriveMapping map(0, disk.path());
    LogCapture log;
    std::string shownFolder = "\\hda1\\" + a250 + "\\" + b250 + "\\few";
    bool ok = false;
    std::vector<FindData> entries = listAll(shownFolder, &ok);
    ASSERT_TRUE(ok);
    std::vector<std::string> shown;
    for (const FindData& d : entries)
        shown.emplace_back(d.fileName);
    EXPECT_EQ(shown, (std::vector<std::string>{"x", "y", "six666"}));
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    EXPECT_EQ(LogCapture::lines()[0],
              shownFolder + ": 4 names are not listed: 2 too long for the host's names or paths, 2 holding a slash.");

    // A name the host cannot be given is not listed in a listing that stops early either,
    // and the log still says so.
    LogCapture::lines().clear();
    FindData data{};
    std::string path = shownFolder;
    void* handle = FsFindFirst(path.data(), &data);
    ASSERT_NE(handle, failedFind);
    EXPECT_EQ(FsFindClose(handle), 0);
    EXPECT_EQ(LogCapture::lines().size(), 1u);
}
