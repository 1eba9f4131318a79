// Volumes whose journal needs recovery, with transactions written by debugfs (jo, jw, jc):
// the engine must show each one as e2fsck leaves a copy of it after its replay (names and
// every file's bytes), stay read-only, and leave the image byte for byte as it was. Each
// transaction is made by changing the volume with debugfs, journaling every block that
// change touched and putting the old blocks back, so that only a replay shows the change.
#include "ext2/Ext2Fixture.h"

#include "disk/Crc32.h"
#include "ext2/Ext2FileSystem.h"
#include "ext2/JournalWriter.h"
#include "ext2/OnDisk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace ext2test;
using namespace ext2bridge;

namespace {

constexpr std::size_t journalStartAt = 28;
constexpr std::size_t journalSequenceAt = 24;
constexpr std::size_t journalChecksumAt = 0xFC;

/// One transaction: debugfs requests that make the change on the volume, a file whose data
/// block 0 gets new bytes in place, the data block of a file to revoke, and whether the
/// commit block is written.
struct Step {
    std::vector<std::string> requests;
    std::string rewrite;      ///< path whose first data block is rewritten
    std::string rewriteBytes;
    std::string revoke;       ///< path whose first data block this transaction revokes
    bool commit = true;
};

struct ReplayCase {
    const char* name;
    const char* fsType;
    const char* mkfsOptions;
    const char* journalOptions; ///< of debugfs jo
    std::vector<Step> steps;
    std::uint32_t writeAt = 0; ///< when set: debugfs writes the log from this journal block
    std::uint32_t moveTo = 0;  ///< when set: the log is then moved to begin here, wrapping at the end
    /// Paths the replayed copy holds ("path=bytes" also pins the bytes): proof that e2fsck
    /// replayed what the case means it to.
    std::vector<std::string> expected;
    /// Done to the written log: "" (nothing), "commitChecksum2" (the second commit's checksum
    /// broken), "oldChecksum" (every commit carries the older whole-transaction checksum),
    /// "oldChecksumBroken2" (so, with a data block of the second transaction changed).
    const char* logChange = "";
};

void PrintTo(const ReplayCase& c, std::ostream* os) { *os << c.name; }

/// The volume's tree: path -> "dir", or "file:" and its bytes, or "link:" and its target.
using Tree = std::map<std::string, std::string>;

void walkVolume(Ext2FileSystem& fs, const std::string& path, Tree& tree) {
    auto it = fs.openDir(path.empty() ? "/" : path.c_str());
    ASSERT_EQ(it->error(), 0) << path;
    DirEntryInfo e;
    std::vector<std::string> names;
    while (it->next(e) > 0)
        if (std::string(e.name) != "." && std::string(e.name) != "..")
            names.push_back(e.name);
    it->close();
    for (const std::string& name : names) {
        const std::string child = path + "/" + name;
        StatInfo info;
        ASSERT_EQ(fs.lstat(child.c_str(), info), 0) << child;
        if ((info.mode & modeTypeMask) == modeDirectory) {
            tree[child] = "dir";
            walkVolume(fs, child, tree);
        } else if ((info.mode & modeTypeMask) == modeSymlink) {
            char target[4096] = {};
            ASSERT_GE(fs.readlink(child.c_str(), target, sizeof target), 0) << child;
            tree[child] = std::string("link:") + target;
        } else {
            auto stream = fs.open(child.c_str(), 0);
            std::string bytes;
            char buffer[65536];
            std::int32_t n;
            while ((n = stream->read(buffer, sizeof buffer)) > 0)
                bytes.append(buffer, std::size_t(n));
            ASSERT_EQ(n, 0) << child;
            tree[child] = "file:" + bytes;
        }
    }
}

Tree treeOfDirectory(const std::string& root) {
    Tree tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string name = "/" + std::filesystem::relative(entry.path(), root).string();
        if (entry.is_symlink())
            tree[name] = "link:" + std::filesystem::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            tree[name] = "dir";
        else
            tree[name] = "file:" + readFile(entry.path().string());
    }
    return tree;
}

/// Writes `bytes` over the partition's bytes from `offset` in the image file.
void patchImage(const DiskImage& image, std::uint64_t offset, const std::string& bytes) {
    patchPartition(image, offset, bytes);
}

/// The volume block of each journal block, from debugfs's "(first-last):from-to" runs
/// (indirect blocks, "(IND):n", are not journal blocks).
std::vector<std::uint64_t> journalBlocks(const DiskImage& image) {
    const std::string listed = image.debugfs(1, "stat <8>").output;
    static const std::regex run(R"(\((\d+)(?:-(\d+))?\):(\d+))");
    std::vector<std::uint64_t> blocks;
    for (auto it = std::sregex_iterator(listed.begin(), listed.end(), run); it != std::sregex_iterator(); ++it) {
        const std::uint64_t first = std::stoull((*it)[1]);
        const std::uint64_t last = (*it)[2].matched ? std::stoull((*it)[2]) : first;
        if (first != blocks.size())
            break;
        for (std::uint64_t k = first; k <= last; ++k)
            blocks.push_back(std::stoull((*it)[3]) + (k - first));
    }
    return blocks;
}

/// The journal superblock with a new s_start and s_sequence (its checksum kept right).
void setLogStart(const DiskImage& image, std::uint32_t blockSize, std::uint32_t start, std::uint32_t sequence) {
    const std::uint64_t at = journalBlocks(image).at(0) * blockSize;
    std::string sb = readPartition(image, at, 1024);
    auto* p = reinterpret_cast<std::uint8_t*>(sb.data());
    storeBe32(p + journalStartAt, start);
    storeBe32(p + journalSequenceAt, sequence);
    if (loadBe32(p + 40) & 0x18) {
        storeBe32(p + journalChecksumAt, 0);
        storeBe32(p + journalChecksumAt, crc32c(0xFFFFFFFFu, p, 1024));
    }
    patchImage(image, at, sb);
}

/// Moves the log's `count` blocks from journal block `from` on so that it begins at `to`,
/// wrapping after the journal's last block to its block 1, and points s_start there.
void moveLog(const DiskImage& image, std::uint32_t blockSize, std::uint32_t from, std::uint32_t count, std::uint32_t to,
             std::uint32_t sequence) {
    const std::vector<std::uint64_t> blocks = journalBlocks(image);
    std::vector<std::string> log;
    for (std::uint32_t i = 0; i < count; ++i)
        log.push_back(readPartition(image, blocks.at(from + i) * blockSize, blockSize));
    for (std::uint32_t i = 0; i < count; ++i)
        patchImage(image, blocks.at(from + i) * blockSize, std::string(blockSize, '\0'));
    std::uint32_t position = to;
    for (std::uint32_t i = 0; i < count; ++i) {
        patchImage(image, blocks.at(position) * blockSize, log[i]);
        position = position + 1 >= blocks.size() ? 1 : position + 1;
    }
    setLogStart(image, blockSize, to, sequence);
}

/// Journal block numbers of logdump's "type T (...) at block N" lines, in log order.
std::vector<std::uint32_t> logBlocksOfType(const DiskImage& image, int type) {
    const std::string dump = image.debugfs(1, "logdump").output;
    static const std::regex line(R"(type (\d+) \([a-z ]+\) at block (\d+))");
    std::vector<std::uint32_t> found;
    for (auto it = std::sregex_iterator(dump.begin(), dump.end(), line); it != std::sregex_iterator(); ++it)
        if (std::stoi((*it)[1]) == type)
            found.push_back(std::uint32_t(std::stoul((*it)[2])));
    return found;
}

void changeLog(const DiskImage& image, std::uint32_t blockSize, const std::string& kind) {
    if (kind.empty())
        return;
    const std::vector<std::uint64_t> blocks = journalBlocks(image);
    const std::vector<std::uint32_t> commits = logBlocksOfType(image, 2);
    ASSERT_GE(commits.size(), 2u);
    auto flipByte = [&](std::uint32_t journalBlock, std::size_t at) {
        const std::uint64_t offset = blocks.at(journalBlock) * blockSize + at;
        patchImage(image, offset, std::string(1, char(readPartition(image, offset, 1)[0] ^ 0x5A)));
    };
    if (kind == "commitChecksum2") {
        flipByte(commits[1], 16);
        return;
    }
    // The older checksum: CRC-32 (MSB first) of each transaction's descriptor and data
    // blocks, in its commit block, with the journal's compat bit for it.
    if (kind == "oldChecksumBroken2")
        flipByte(commits[0] + 2, 100); // the second transaction's first data block
    std::uint32_t first = logBlocksOfType(image, 1).at(0);
    for (std::uint32_t commit : commits) {
        std::uint32_t crc = 0xFFFFFFFFu;
        for (std::uint32_t b = first; b < commit; ++b) {
            const std::string bytes = readPartition(image, blocks.at(b) * blockSize, blockSize);
            crc = crc32MsbFirst(crc, reinterpret_cast<const std::uint8_t*>(bytes.data()), blockSize);
        }
        std::string fields(8, '\0');
        fields[0] = 1; // CRC-32
        fields[1] = 4;
        storeBe32(reinterpret_cast<std::uint8_t*>(fields.data()) + 4, crc);
        patchImage(image, blocks.at(commit) * blockSize + 12, fields);
        first = commit + 1;
    }
    if (kind == "oldChecksumBroken2")
        flipByte(commits[0] + 2, 100); // back, after its checksum was taken: now it differs again
    const std::uint64_t compatAt = blocks.at(0) * blockSize + 36;
    patchImage(image, compatAt, std::string("\0\0\0\1", 4));
}

class JournalReplayView : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(JournalReplayView, ShowsWhatTheReplayLeavesAndWritesNothing) {
    const ReplayCase& c = GetParam();
    TempDir dir;
    shell(dir, "mkdir -p tree/docs && echo old-j > tree/j.txt && echo old-r > tree/r.txt && "
               "seq 1 3000 > tree/docs/long.txt && echo keep > tree/docs/keep.txt");
    DiskImage image = makeDisk(dir, 8192, c.mkfsOptions, dir.file("tree"), c.fsType);
    const std::uint32_t blockSize = std::string(c.mkfsOptions).find("4096") != std::string::npos ? 4096 : 1024;
    const std::uint64_t partitionBytes = image.sizeBytes(1);
    const std::string start = readPartition(image, 0, std::size_t(partitionBytes));
    writeFile(dir.file("host"), "made on the host\n");

    // Each step changes the volume; the blocks it touched become its transaction.
    std::string script = std::string("jo ") + c.journalOptions + "\n";
    int index = 0;
    for (const Step& step : c.steps) {
        std::string revoke;
        if (!step.revoke.empty())
            revoke = std::to_string(debugfsNumber(image, "bmap " + step.revoke + " 0"));
        const std::string before = readPartition(image, 0, std::size_t(partitionBytes));
        if (!step.rewrite.empty()) {
            const long long block = debugfsNumber(image, "bmap " + step.rewrite + " 0");
            ASSERT_GT(block, 0);
            std::string bytes = step.rewriteBytes;
            bytes.resize(blockSize, '\0');
            patchImage(image, std::uint64_t(block) * blockSize, bytes);
        }
        std::vector<std::string> requests;
        for (std::string r : step.requests) {
            if (std::size_t at = r.find("{host}"); at != std::string::npos)
                r.replace(at, 6, dir.file("host"));
            requests.push_back(r);
        }
        if (!requests.empty()) {
            ASSERT_EQ(image.debugfsWrite(1, requests).exitCode, 0);
        }
        const std::string after = readPartition(image, 0, std::size_t(partitionBytes));
        std::string list, content;
        for (std::uint64_t b = 0; b * blockSize < partitionBytes; ++b) {
            if (before.compare(b * blockSize, blockSize, after, b * blockSize, blockSize) == 0)
                continue;
            list += (list.empty() ? "" : ",") + std::to_string(b);
            content += after.substr(b * blockSize, blockSize);
        }
        const std::string file = dir.file("step" + std::to_string(index++));
        writeFile(file, content);
        std::string request = "jw";
        if (!list.empty())
            request += " -b " + list;
        if (!revoke.empty())
            request += " -r " + revoke;
        if (!step.commit)
            request += " -c";
        script += request + " " + (list.empty() ? std::string("/dev/null") : file) + "\n";
    }
    script += "jc\n";
    patchImage(image, 0, start);
    if (c.writeAt != 0)
        setLogStart(image, blockSize, c.writeAt, 7);
    writeFile(dir.file("script"), script);
    CommandResult journaled = run("debugfs -w -f " + quote(dir.file("script")) + " " + quote(image.device(1)));
    ASSERT_EQ(journaled.exitCode, 0) << journaled.output;
    ASSERT_EQ(journaled.output.find("journal_write:"), std::string::npos) << journaled.output;
    if (c.moveTo != 0) {
        // debugfs never wraps the log: what it wrote is moved to where it must wrap.
        const std::uint32_t count = std::uint32_t(journalBlocks(image).size()) - c.writeAt;
        moveLog(image, blockSize, c.writeAt, count, c.moveTo, 7);
    }
    changeLog(image, blockSize, c.logChange);
    const std::uint32_t logStart = c.moveTo ? c.moveTo : c.writeAt ? c.writeAt : 1;
    ASSERT_NE(image.debugfs(1, "logdump").output.find("Journal starts at block " + std::to_string(logStart) + ","),
              std::string::npos);

    // The oracle: e2fsck replays a copy of the partition (on its own: after a replay
    // e2fsck opens its device again without the offset).
    const std::string copyDevice = dir.file("replayed.img");
    shell(dir, "dd status=none conv=sparse bs=512 if=" + quote(image.path()) + " of=" + quote(copyDevice) +
                   " skip=" + std::to_string(image.startSector(1)) + " count=" + std::to_string(image.sectorCount(1)));
    CommandResult fixed = run("e2fsck -fy " + quote(copyDevice));
    ASSERT_LE(fixed.exitCode, 1) << fixed.output;
    CommandResult clean = run("e2fsck -fn " + quote(copyDevice));
    ASSERT_EQ(clean.exitCode, 0) << clean.output;
    shell(dir, "mkdir expected && debugfs -R " + quote("rdump / " + dir.file("expected")) + " " + quote(copyDevice));
    // The replayed superblock: its free counts, as the last committed copy has them.
    const std::string summary = run("dumpe2fs -h " + quote(copyDevice)).output;
    auto countOf = [&](const std::string& field) {
        const std::size_t at = summary.find(field + ":");
        return at == std::string::npos ? -1ll : std::stoll(summary.substr(summary.find_first_not_of(' ', at + field.size() + 1)));
    };
    Tree expected = treeOfDirectory(dir.file("expected"));
    expected.erase("/lost+found");
    for (const std::string& want : c.expected) {
        const std::size_t equals = want.find('=');
        const std::string name = want.substr(0, equals);
        ASSERT_TRUE(expected.count(name)) << name << " missing after e2fsck's replay:\n" << fixed.output;
        if (equals != std::string::npos) {
            EXPECT_EQ(expected[name], "file:" + want.substr(equals + 1)) << name;
        }
    }

    const std::string before = image.checksum();
    {
        auto fs = mounted(image);
        EXPECT_FALSE(fs->writable);
        EXPECT_EQ(fs->mountNotice().rfind("volume needs journal recovery; shown as replayed", 0), 0u)
            << fs->mountNotice();
        Tree shown;
        walkVolume(*fs, "", shown);
        shown.erase("/lost+found");
        EXPECT_EQ(shown, expected);
        EXPECT_EQ(fs->superblock.s_free_inodes_count.get(), countOf("Free inodes"));
        EXPECT_LT(fs->mkdir("/new"), 0);
    }
    EXPECT_EQ(image.checksum(), before) << "the volume was written";
}

// The change the replay shows: j.txt gets new bytes and becomes k.txt.
Step renameWithNewData() { return Step{{"ln j.txt k.txt", "unlink j.txt"}, "j.txt", "new-k\n", "", true}; }

const std::vector<Step> severalSteps = {
    renameWithNewData(),
    Step{{"mkdir made", "write {host} made/host"}, "", "", "", true},
    Step{{"rm r.txt", "ln docs/keep.txt kept", "sif docs/keep.txt links_count 2"}, "docs/long.txt", "rewritten-long\n",
         "", true},
};

// A revoke in a later transaction cancels the earlier copy of that block: r.txt keeps
// its old bytes although transaction 1 holds new ones.
const std::vector<Step> revokedSteps = {
    Step{{"ln j.txt k.txt", "unlink j.txt"}, "r.txt", "never-shown\n", "", true},
    Step{{}, "", "", "r.txt", true},
};

// The last transaction has no commit block: only the first is applied.
const std::vector<Step> tornSteps = {
    renameWithNewData(),
    Step{{"rm r.txt", "mkdir torn"}, "", "", "", false},
};

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalReplayView,
    ::testing::Values(
        ReplayCase{"ext3OneTransaction32BitTags", "ext3", "-b 1024", "", {renameWithNewData()}, 0, 0, {"/k.txt=new-k\n"}},
        ReplayCase{"ext4OneTransaction64BitTags", "ext4", "-b 1024", "", {renameWithNewData()}, 0, 0, {"/k.txt=new-k\n"}},
        ReplayCase{"ext4ChecksumV3", "ext4", "-b 1024", "-c", {renameWithNewData()}, 0, 0, {"/k.txt=new-k\n"}},
        ReplayCase{"ext4ChecksumV2", "ext4", "-b 1024", "-c -v 2", {renameWithNewData()}, 0, 0, {"/k.txt=new-k\n"}},
        ReplayCase{"ext3ChecksumV3", "ext3", "-b 1024", "-c", {renameWithNewData()}, 0, 0, {"/k.txt=new-k\n"}},
        ReplayCase{"ext3ChecksumV2", "ext3", "-b 1024", "-c -v 2", {renameWithNewData()}, 0, 0, {"/k.txt=new-k\n"}},
        ReplayCase{"ext4SeveralTransactions", "ext4", "-b 1024", "-c", severalSteps, 0, 0,
                   {"/k.txt", "/made/host", "/kept"}},
        ReplayCase{"ext3SeveralTransactions", "ext3", "-b 1024", "", severalSteps, 0, 0, {"/k.txt", "/made/host", "/kept"}},
        ReplayCase{"ext4RevokedBlock", "ext4", "-b 1024", "-c", revokedSteps, 0, 0, {"/k.txt", "/r.txt=old-r\n"}},
        ReplayCase{"ext3RevokedBlock", "ext3", "-b 1024", "", revokedSteps, 0, 0, {"/k.txt", "/r.txt=old-r\n"}},
        ReplayCase{"ext4TornLastTransaction", "ext4", "-b 1024", "-c", tornSteps, 0, 0, {"/k.txt", "/r.txt"}},
        ReplayCase{"ext3TornLastTransaction", "ext3", "-b 1024", "", tornSteps, 0, 0, {"/k.txt", "/r.txt"}},
        ReplayCase{"ext4LogFromTheMiddle", "ext4", "-b 1024", "-c", severalSteps, 600, 0, {"/k.txt", "/made/host"}},
        ReplayCase{"ext4WrappedAround", "ext4", "-b 1024", "-c", severalSteps, 900, 1015, {"/k.txt", "/made/host"}},
        ReplayCase{"ext3WrappedAround", "ext3", "-b 1024", "", severalSteps, 900, 1015, {"/k.txt", "/made/host"}},
        // With 4 KiB blocks the superblock lives in block 0, and changes journal it.
        ReplayCase{"ext4Blocks4KiB", "ext4", "-b 4096", "-c", severalSteps, 0, 0, {"/k.txt", "/made/host", "/kept"}},
        // The first transaction that does not verify ends the replay.
        ReplayCase{"ext4BrokenCommitChecksum", "ext4", "-b 1024", "-c", severalSteps, 0, 0, {"/k.txt", "/r.txt"},
                   "commitChecksum2"},
        ReplayCase{"ext3OldCommitChecksum", "ext3", "-b 1024", "", severalSteps, 0, 0, {"/k.txt", "/made/host", "/kept"},
                   "oldChecksum"},
        ReplayCase{"ext3OldCommitChecksumBroken", "ext3", "-b 1024", "", severalSteps, 0, 0, {"/k.txt", "/r.txt"},
                   "oldChecksumBroken2"}),
    [](const ::testing::TestParamInfo<ReplayCase>& param) { return std::string(param.param.name); });

} // namespace

namespace {

/// An ext4 volume whose journal holds one committed transaction renaming j.txt to k.txt.
DiskImage renamedInJournal(const TempDir& dir, const std::string& mkfsOptions) {
    shell(dir, "mkdir -p tree && echo old-j > tree/j.txt");
    DiskImage image = makeDisk(dir, 8192, mkfsOptions, dir.file("tree"), "ext4");
    const long long root = debugfsNumber(image, "bmap / 0");
    EXPECT_GT(root, 0);
    const std::string before = readPartition(image, std::uint64_t(root) * 1024, 1024);
    EXPECT_EQ(image.debugfsWrite(1, {"ln j.txt k.txt", "unlink j.txt"}).exitCode, 0);
    writeFile(dir.file("block"), readPartition(image, std::uint64_t(root) * 1024, 1024));
    patchPartition(image, std::uint64_t(root) * 1024, before);
    EXPECT_EQ(image.debugfsWrite(1, {"jo -c", "jw -b " + std::to_string(root) + " " + dir.file("block"), "jc"}).exitCode,
              0);
    return image;
}

struct NoticeCase {
    const char* name;
    const char* mkfsOptions;
    std::size_t patchAt;   ///< byte of the journal superblock changed (with its checksum kept right)
    std::uint32_t bits;    ///< big-endian bits set in the word there
    bool fastCommitHead;   ///< a fast commit that follows the log is put into the fast-commit area
    const char* notice;
    const char* shown;     ///< the name the root shows
};

void PrintTo(const NoticeCase& c, std::ostream* os) { *os << c.name; }

class JournalNotice : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(JournalNotice, SaysWhatIsShown) {
    const NoticeCase& c = GetParam();
    TempDir dir;
    DiskImage image = renamedInJournal(dir, c.mkfsOptions);
    const std::vector<std::uint64_t> blocks = journalBlocks(image);
    ASSERT_FALSE(blocks.empty());
    std::string sb = readPartition(image, blocks[0] * 1024, 1024);
    auto* p = reinterpret_cast<std::uint8_t*>(sb.data());
    if (c.patchAt != 0)
        storeBe32(p + c.patchAt, loadBe32(p + c.patchAt) | c.bits);
    storeBe32(p + journalChecksumAt, 0);
    storeBe32(p + journalChecksumAt, crc32c(0xFFFFFFFFu, p, 1024));
    patchPartition(image, blocks[0] * 1024, sb);
    if (c.fastCommitHead) {
        const std::uint32_t fastBlocks = loadBe32(p + 84);
        ASSERT_GT(fastBlocks, 0u);
        const std::uint64_t firstFast = loadBe32(p + 16) - fastBlocks + 1;
        // A head record (tag 9, 8 bytes) naming transaction 2, the one after the log's last.
        std::string head = le(9, 2) + le(8, 2) + le(0, 4) + le(2, 4);
        patchPartition(image, blocks.at(firstFast) * 1024, head);
    }
    const std::string before = image.checksum();
    {
        auto fs = mounted(image);
        EXPECT_FALSE(fs->writable);
        EXPECT_EQ(fs->mountNotice(), c.notice);
        EXPECT_GT(fs->resolvePath(c.shown, false), 0) << c.shown;
    }
    EXPECT_EQ(image.checksum(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalNotice,
    ::testing::Values(
        NoticeCase{"replayed", "-b 1024", 0, 0, false, "volume needs journal recovery; shown as replayed", "/k.txt"},
        // The kernel sets the journal's fast-commit feature while it runs such a volume.
        NoticeCase{"fastCommitNotReplayed", "-b 1024 -O fast_commit", 40, 0x20, true,
                   "volume needs journal recovery; shown as replayed (its fast-commit area is not replayed)", "/k.txt"},
        NoticeCase{"emptyFastCommitArea", "-b 1024 -O fast_commit", 40, 0x20, false,
                   "volume needs journal recovery; shown as replayed", "/k.txt"},
        NoticeCase{"unknownJournalFeature", "-b 1024", 40, 0x80000000u, false,
                   "volume needs journal recovery, but its journal cannot be read; shown as on disk", "/j.txt"},
        NoticeCase{"journalLongerThanItsInode", "-b 1024", 16, 0x10000000u, false,
                   "volume needs journal recovery, but its journal cannot be read; shown as on disk", "/j.txt"}),
    [](const ::testing::TestParamInfo<NoticeCase>& param) { return std::string(param.param.name); });

} // namespace

// --- the journal writer ------------------------------------------------------------------

namespace {

struct WriterCase {
    const char* name;
    const char* fsType;
    const char* journalOptions; ///< debugfs jo options that set the journal's checksum features ("-" for none)
    bool oldChecksum;           ///< the journal asks for the older whole-transaction checksum
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

/// The writer over partition 1 of `image`: the journal's blocks as debugfs lists them,
/// reads and writes straight to the image file, flushes counted.
JournalTarget targetOf(const DiskImage& image, std::uint64_t volumeBlocks, int& flushes) {
    JournalTarget target;
    target.source.blockSize = 1024;
    target.source.volumeBlocks = volumeBlocks;
    const std::vector<std::uint64_t> blocks = journalBlocks(image);
    for (std::uint64_t i = 0; i < blocks.size(); ++i) {
        auto& e = target.source.extents;
        if (!e.empty() && e.back().at + e.back().count == blocks[i])
            ++e.back().count;
        else
            e.push_back({i, blocks[i], 1});
    }
    target.source.readBlock = [&image](std::uint64_t block, std::uint8_t* out) -> std::int32_t {
        const std::string bytes = readPartition(image, block * 1024, 1024);
        std::memcpy(out, bytes.data(), 1024);
        return 1024;
    };
    target.writeBlock = [&image](std::uint64_t block, const std::uint8_t* bytes) -> std::int32_t {
        patchPartition(image, block * 1024, std::string(reinterpret_cast<const char*>(bytes), 1024));
        return 1024;
    };
    target.flush = [&flushes] {
        ++flushes;
        return 0;
    };
    return target;
}

/// The tree of partition 1 as debugfs extracts it from a copy replayed by e2fsck -fy
/// (which must leave it clean).
Tree replayedTree(const TempDir& dir, const DiskImage& image, const std::string& name) {
    const std::string copy = dir.file(name + ".img");
    run("dd status=none conv=sparse bs=512 if=" + quote(image.path()) + " of=" + quote(copy) +
        " skip=" + std::to_string(image.startSector(1)) + " count=" + std::to_string(image.sectorCount(1)));
    CommandResult fixed = run("e2fsck -fy " + quote(copy));
    EXPECT_LE(fixed.exitCode, 1) << fixed.output;
    CommandResult clean = run("e2fsck -fn " + quote(copy));
    EXPECT_EQ(clean.exitCode, 0) << clean.output;
    run("mkdir " + quote(dir.file(name)) + " && debugfs -R " + quote("rdump / " + dir.file(name)) + " " + quote(copy));
    Tree tree = treeOfDirectory(dir.file(name));
    tree.erase("/lost+found");
    return tree;
}

class JournalWriting : public ::testing::TestWithParam<WriterCase> {};

// The change's blocks go into the journal only; e2fsck's replay of a copy and this
// engine's reading of the volume must both show the change, and after the checkpoint
// and markEmpty the volume is clean with an empty journal.
TEST_P(JournalWriting, ReplayShowsTheLoggedChangeWhole) {
    const WriterCase& c = GetParam();
    TempDir dir;
    shell(dir, "mkdir -p tree/docs && echo old-j > tree/j.txt && seq 1 2000 > tree/docs/long.txt");
    writeFile(dir.file("host"), "made on the host\n");
    DiskImage image = makeDisk(dir, 8192, "-b 1024", dir.file("tree"), c.fsType);
    if (std::string(c.journalOptions) != "-") {
        ASSERT_EQ(image.debugfsWrite(1, {std::string("jo ") + c.journalOptions, "jc"}).exitCode, 0);
    }
    if (c.oldChecksum) {
        const std::uint64_t at = journalBlocks(image).at(0) * 1024 + 36;
        patchPartition(image, at, std::string("\0\0\0\1", 4));
    }
    const std::uint64_t volumeBlocks = image.sizeBytes(1) / 1024;
    const std::size_t bytes = std::size_t(image.sizeBytes(1));

    // The change, made by debugfs; its blocks are kept and the old ones put back.
    const std::string before = readPartition(image, 0, bytes);
    ASSERT_EQ(image.debugfsWrite(1, {"ln j.txt k.txt", "unlink j.txt", "mkdir made",
                                     "write " + dir.file("host") + " made/host", "rm docs/long.txt"})
                  .exitCode,
              0);
    const std::string after = readPartition(image, 0, bytes);
    Tree changed;
    {
        auto fs = mounted(image);
        walkVolume(*fs, "", changed);
        changed.erase("/lost+found");
    }
    ASSERT_TRUE(changed.count("/made/host") && changed.count("/k.txt") && !changed.count("/docs/long.txt"));
    std::vector<LoggedBlock> logged;
    for (std::uint64_t b = 0; b * 1024 < bytes; ++b)
        if (before.compare(b * 1024, 1024, after, b * 1024, 1024) != 0)
            logged.push_back({b, reinterpret_cast<const std::uint8_t*>(after.data()) + b * 1024});
    ASSERT_GT(logged.size(), 3u);
    patchPartition(image, 0, before);

    int flushes = 0;
    JournalWriter writer(targetOf(image, volumeBlocks, flushes));
    ASSERT_EQ(writer.open(), 0);
    const std::uint32_t sequence = writer.nextSequence();
    // Larger than the journal: refused with nothing written.
    const std::string untouched = image.checksum();
    std::vector<LoggedBlock> tooMany(1100, LoggedBlock{0, logged[0].bytes});
    for (std::size_t i = 0; i < tooMany.size(); ++i)
        tooMany[i].home = i;
    EXPECT_EQ(writer.logTransaction(tooMany, 1), -err::noSpace);
    EXPECT_EQ(image.checksum(), untouched);

    ASSERT_EQ(writer.logTransaction(logged, 1767225600), 0);
    EXPECT_EQ(writer.nextSequence(), sequence + 1);
    EXPECT_GE(flushes, 3);
    ASSERT_EQ(image.debugfsWrite(1, {"feature needs_recovery"}).exitCode, 0);
    EXPECT_NE(image.debugfs(1, "logdump").output.find("Found expected sequence " + std::to_string(sequence) +
                                                      ", type 2 (commit block)"),
              std::string::npos);

    EXPECT_EQ(replayedTree(dir, image, "replayed"), changed);
    {
        auto fs = mounted(image);
        EXPECT_FALSE(fs->writable);
        Tree shown;
        walkVolume(*fs, "", shown);
        shown.erase("/lost+found");
        EXPECT_EQ(shown, changed);
    }

    // The checkpoint: the home blocks, then the journal is empty again.
    for (const LoggedBlock& b : logged)
        patchPartition(image, b.home * 1024, std::string(reinterpret_cast<const char*>(b.bytes), 1024));
    ASSERT_EQ(writer.markEmpty(), 0);
    ASSERT_EQ(image.debugfsWrite(1, {"feature -needs_recovery"}).exitCode, 0);
    expectClean(image);
    EXPECT_NE(run("dumpe2fs -h " + quote(image.device(1))).output.find("Journal start:            0"), std::string::npos);
    auto fs = mounted(image);
    EXPECT_TRUE(fs->mountNotice().empty()) << fs->mountNotice();
    Tree shown;
    walkVolume(*fs, "", shown);
    shown.erase("/lost+found");
    EXPECT_EQ(shown, changed);
}

INSTANTIATE_TEST_SUITE_P(Cases, JournalWriting,
                         ::testing::Values(WriterCase{"ext3Tags32", "ext3", "-", false},
                                           WriterCase{"ext4Tags64", "ext4", "-", false},
                                           WriterCase{"ext4ChecksumV3", "ext4", "-c", false},
                                           WriterCase{"ext4ChecksumV2", "ext4", "-c -v 2", false},
                                           WriterCase{"ext3ChecksumV3", "ext3", "-c", false},
                                           WriterCase{"ext3OldChecksum", "ext3", "-", true}),
                         [](const ::testing::TestParamInfo<WriterCase>& param) { return std::string(param.param.name); });

} // namespace
