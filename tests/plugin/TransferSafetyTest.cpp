// Transfers all or nothing: every copy (put, get, a move or copy across partitions and
// drives, a copy inside a partition) takes its target's name only when whole; a failure or
// a Cancel leaves the target as it was and no temporary beside it; an overwrite keeps the
// old target until then and never replaces a device node, FIFO or socket; a move keeps its
// source unless the copy is whole and still matches it, and copies nothing when it could
// not remove the source. Each case ends with e2fsck -fn clean and a debugfs read-back.
#include "plugin/ChangeChecks.h"
#include "plugin/FsHostRunner.h"
#include "plugin/HostApi.h"
#include "plugin/PluginContext.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

using namespace plugintest;

namespace {

constexpr std::size_t bigSize = 5 * 1024 * 1024; ///< twenty chunks: progress in 5 % steps
const std::string oldBytes = "old target bytes\n";

bool localExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

/// hda1: a tree with a big file, a folder, an old target, a device node, a FIFO and a
/// socket; hda2: an old target; hdb1: too small for the big file, with an old target.
class TransferSafety : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string tree = dir.file("tree");
        CommandResult r = run("set -e; cd " + quote(dir.path()) + "; mkdir -p tree/full tree/home tree/dev out; " +
                              "printf 'source data' > tree/src.txt; echo x > tree/full/x; " +
                              "printf " + quote(oldBytes) + " > tree/home/old.txt; " +
                              "python3 -c \"import socket; socket.socket(socket.AF_UNIX).bind('tree/dev/sock')\"");
        ASSERT_EQ(r.exitCode, 0) << r.output;
        writeFile(tree + "/big", patterned(bigSize));
        disk0 = DiskImage::create(dir.file("disk0.img"), {{16384, "83", "-b 1024", tree}, {16384, "83", "-b 1024", ""}});
        disk1 = DiskImage::create(dir.file("disk1.img"), {{3072, "83", "-b 1024", ""}});
        r = disk0.debugfsWrite(1, {"cd /dev", "mknod null c 1 3", "mknod fifo p"});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        for (const DiskImage* image : {&disk0, &disk1}) {
            writeFile(dir.file("old"), oldBytes);
            const int partition = image == &disk0 ? 2 : 1;
            r = image->debugfsWrite(partition, {"write " + dir.file("old") + " old"});
            ASSERT_EQ(r.exitCode, 0) << r.output;
        }
        writeFile(dir.file("big"), patterned(bigSize));
        writeFile(dir.file("out/old"), oldBytes);
        ASSERT_EQ(disk0.debugfs(1, "stat /dev/sock").output.find("Type: socket") != std::string::npos, true)
            << disk0.debugfs(1, "stat /dev/sock").output;
    }

    HostResult host(const std::vector<std::string>& arguments) {
        return runHost({{0, disk0.path()}, {1, disk1.path()}}, arguments);
    }

    const DiskImage& image(const std::string& plugin) const { return plugin.rfind("\\hdb", 0) == 0 ? disk1 : disk0; }
    static int partitionOf(const std::string& plugin) { return plugin[4] - '0'; }
    static std::string innerOf(const std::string& plugin) {
        std::string inner = plugin.substr(5);
        for (char& c : inner)
            if (c == '\\')
                c = '/';
        return inner;
    }
    /// The bytes under a plug-in path ("" when nothing is there) or a local path.
    std::string bytesAt(const std::string& path) {
        if (path.rfind("\\hd", 0) != 0)
            return localExists(path) ? readFile(path) : "";
        if (!statOf(image(path), partitionOf(path), innerOf(path)).found)
            return "";
        return contentOf(image(path), partitionOf(path), innerOf(path), dir);
    }
    /// No temporary is left in the folder of a plug-in or local path.
    void expectNoTemporaryBeside(const std::string& path) {
        const std::size_t cut = path.find_last_of(path.rfind("\\hd", 0) == 0 ? '\\' : '/');
        const std::string folder = path.substr(0, cut);
        std::string listing;
        if (path.rfind("\\hd", 0) == 0)
            listing = image(path).debugfs(partitionOf(path), "ls " + (cut <= 4 ? "/" : innerOf(folder))).output;
        else
            listing = run("ls -A " + quote(folder)).output;
        EXPECT_EQ(listing.find("ext2b-"), std::string::npos) << folder << "\n" << listing;
    }
    void expectClean() {
        for (int p : {1, 2}) {
            CommandResult fsck = disk0.fsck(p);
            EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
        }
        CommandResult fsck = disk1.fsck(1);
        EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    }

    TempDir dir;
    DiskImage disk0, disk1;
};

/// A transfer and where its bytes come from and go to.
struct Transfer {
    std::vector<std::string> words; ///< the fshost command
    std::string source, target;     ///< plug-in or local paths
};

TEST_F(TransferSafety, AFailedOverwriteKeepsTheOldTarget) {
    struct Case {
        Transfer transfer;
        int code;
    };
    const std::string big = dir.file("big");
    const Case cases[] = {
        // The source is gone (deleted from the other panel): the old target stays.
        {{{"mv", "\\hda1\\missing", "\\hda1\\home\\old.txt", "--overwrite"}, "", "\\hda1\\home\\old.txt"}, 4},
        {{{"mv", "\\hda1\\missing", "\\hda2\\old", "--overwrite"}, "", "\\hda2\\old"}, 2},
        {{{"mv", "\\hda1\\missing", "\\hda2\\old", "--overwrite", "--copy"}, "", "\\hda2\\old"}, 2},
        // A folder does not cross partitions.
        {{{"mv", "\\hda1\\full", "\\hdb1\\old", "--overwrite"}, "", "\\hdb1\\old"}, 3},
        // The target's partition is too small for the new file.
        {{{"mv", "\\hda1\\big", "\\hdb1\\old", "--overwrite"}, "\\hda1\\big", "\\hdb1\\old"}, 4},
        {{{"mv", "\\hda1\\big", "\\hdb1\\old", "--overwrite", "--copy"}, "\\hda1\\big", "\\hdb1\\old"}, 4},
        {{{"put", big, "\\hdb1\\old", "--overwrite"}, big, "\\hdb1\\old"}, 4},
        // A folder cannot move onto a file inside itself.
        {{{"mv", "\\hda1\\full", "\\hda1\\full\\x", "--overwrite"}, "", "\\hda1\\full\\x"}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transfer.words[1] + " -> " + c.transfer.target);
        const std::string before = bytesAt(c.transfer.target);
        const std::string source = c.transfer.source.empty() ? "" : bytesAt(c.transfer.source);
        HostResult r = host(c.transfer.words);
        EXPECT_EQ(r.exitCode, c.code) << r.err;
        EXPECT_EQ(bytesAt(c.transfer.target), before);
        if (!c.transfer.source.empty()) {
            EXPECT_TRUE(bytesAt(c.transfer.source) == source);
        }
        expectNoTemporaryBeside(c.transfer.target);
    }
    EXPECT_TRUE(statOf(disk0, 1, "/full/x").found);
    expectClean();
}

TEST_F(TransferSafety, AFailedCopyLeavesNothingUnderTheFinalName) {
    const std::string big = dir.file("big");
    const Transfer cases[] = {
        {{"put", big, "\\hdb1\\big"}, big, "\\hdb1\\big"},
        {{"put", big, "\\hdb1\\big", "--move"}, big, "\\hdb1\\big"},
        {{"mv", "\\hda1\\big", "\\hdb1\\big"}, "\\hda1\\big", "\\hdb1\\big"},
        {{"mv", "\\hda1\\big", "\\hdb1\\big", "--copy"}, "\\hda1\\big", "\\hdb1\\big"},
    };
    for (const Transfer& c : cases) {
        SCOPED_TRACE(c.words[0] + " " + c.words[1] + " -> " + c.target);
        HostResult r = host(c.words);
        EXPECT_EQ(r.exitCode, 4) << r.err;
        EXPECT_FALSE(statOf(disk1, 1, "/big").found);
        EXPECT_TRUE(bytesAt(c.source) == patterned(bigSize));
        expectNoTemporaryBeside(c.target);
    }
    expectClean();

    // A copy out under a file-size limit (the local folder cannot take the whole file):
    // the host's write error and no local file, new or overwritten.
    for (const bool overwrite : {false, true}) {
        const std::string local = dir.file(overwrite ? "out/old" : "out/big");
        std::string command = "ulimit -f 2048; trap '' XFSZ; " + quote(EXT2B_FSHOST) + " --module " +
                              quote(EXT2B_MODULE) + " --drive " + quote("0=" + disk0.path()) + " get /hda1/big " +
                              quote(local) + (overwrite ? " --overwrite" : "") + " 2>/dev/null";
        CommandResult r = run("( " + command + " )");
        EXPECT_EQ(r.exitCode, 4) << overwrite << r.output;
        EXPECT_EQ(bytesAt(local), overwrite ? oldBytes : "") << overwrite;
        expectNoTemporaryBeside(local);
    }
    EXPECT_TRUE(statOf(disk0, 1, "/big").found);
}

TEST_F(TransferSafety, DeviceNodesFifosAndSocketsAreNeverReplaced) {
    writeFile(dir.file("x"), "new bytes");
    for (const char* node : {"null", "fifo", "sock"}) {
        const std::string target = std::string("\\hda1\\dev\\") + node;
        const InodeView before = statOf(disk0, 1, std::string("/dev/") + node);
        ASSERT_TRUE(before.found) << node;
        const std::vector<std::string> commands[] = {
            {"put", dir.file("x"), target, "--overwrite"},
            {"mv", "\\hda1\\src.txt", target, "--overwrite"},
            {"mv", "\\hda1\\src.txt", target, "--overwrite", "--copy"},
            {"mv", "\\hda2\\old", target, "--overwrite"},
        };
        for (const auto& words : commands) {
            SCOPED_TRACE(words[0] + " " + words[1] + " -> " + target);
            HostResult r = host(words);
            EXPECT_EQ(r.exitCode, 4) << r.err;
            const InodeView after = statOf(disk0, 1, std::string("/dev/") + node);
            EXPECT_EQ(after.inode, before.inode);
            EXPECT_EQ(after.type, before.type);
            expectNoTemporaryBeside(target);
        }
    }
    EXPECT_EQ(bytesAt("\\hda1\\src.txt"), "source data");
    EXPECT_EQ(bytesAt("\\hda2\\old"), oldBytes);
    expectClean();
}

TEST_F(TransferSafety, OverwriteReplacesFilesLinksAndEmptyFoldersWhole) {
    ASSERT_EQ(disk0.debugfsWrite(1, {"mkdir /gone", "symlink /home/link src.txt"}).exitCode, 0);
    struct Case {
        std::vector<std::string> words;
        std::string target;
        std::string bytes;
    };
    writeFile(dir.file("x"), "put bytes");
    const Case cases[] = {
        {{"put", dir.file("x"), "\\hda1\\gone", "--overwrite"}, "\\hda1\\gone", "put bytes"},
        {{"put", dir.file("x"), "\\hda1\\home\\link", "--overwrite"}, "\\hda1\\home\\link", "put bytes"},
        {{"mv", "\\hda1\\src.txt", "\\hda1\\home\\old.txt", "--overwrite", "--copy"}, "\\hda1\\home\\old.txt",
         "source data"},
        {{"mv", "\\hda2\\old", "\\hda1\\src.txt", "--overwrite"}, "\\hda1\\src.txt", oldBytes},
        {{"mv", "\\hda1\\src.txt", "\\hda1\\full\\x", "--overwrite"}, "\\hda1\\full\\x", oldBytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[1] + " -> " + c.target);
        HostResult r = host(c.words);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const InodeView v = statOf(disk0, partitionOf(c.target), innerOf(c.target));
        EXPECT_EQ(v.type, "regular");
        EXPECT_EQ(bytesAt(c.target), c.bytes);
        expectNoTemporaryBeside(c.target);
    }
    EXPECT_FALSE(statOf(disk0, 2, "/old").found);
    EXPECT_FALSE(statOf(disk0, 1, "/src.txt").found);
    // A folder that holds entries is not replaced.
    EXPECT_EQ(host({"put", dir.file("x"), "\\hda1\\full", "--overwrite"}).exitCode, 4);
    EXPECT_EQ(statOf(disk0, 1, "/full").type, "directory");
    expectClean();
}

/// Cancel at a percent: the transfer stops, its temporary goes, source and target stay
/// as they were, and the result is 5, for every kind of transfer, moves included.
class CancelledTransfer : public TransferSafety, public ::testing::WithParamInterface<int> {};

TEST_P(CancelledTransfer, LeavesSourceAndTargetAsTheyWere) {
    const std::string percent = std::to_string(GetParam());
    const std::string big = dir.file("big");
    const std::string local = dir.file("out/big");
    const Transfer cases[] = {
        {{"put", big, "\\hda2\\big"}, big, "\\hda2\\big"},
        {{"put", big, "\\hda2\\big", "--move"}, big, "\\hda2\\big"},
        {{"put", big, "\\hda2\\old", "--overwrite"}, big, "\\hda2\\old"},
        {{"put", big, "\\hda2\\old", "--overwrite", "--move"}, big, "\\hda2\\old"},
        {{"get", "\\hda1\\big", local}, "\\hda1\\big", local},
        {{"get", "\\hda1\\big", local, "--move"}, "\\hda1\\big", local},
        {{"get", "\\hda1\\big", dir.file("out/old"), "--overwrite"}, "\\hda1\\big", dir.file("out/old")},
        {{"get", "\\hda1\\big", dir.file("out/old"), "--overwrite", "--move"}, "\\hda1\\big", dir.file("out/old")},
        {{"mv", "\\hda1\\big", "\\hda2\\big"}, "\\hda1\\big", "\\hda2\\big"},
        {{"mv", "\\hda1\\big", "\\hda2\\big", "--copy"}, "\\hda1\\big", "\\hda2\\big"},
        {{"mv", "\\hda1\\big", "\\hda2\\old", "--overwrite"}, "\\hda1\\big", "\\hda2\\old"},
        {{"mv", "\\hda1\\big", "\\hda2\\old", "--overwrite", "--copy"}, "\\hda1\\big", "\\hda2\\old"},
        {{"mv", "\\hda1\\big", "\\hda1\\home\\big", "--copy"}, "\\hda1\\big", "\\hda1\\home\\big"},
        {{"mv", "\\hda1\\big", "\\hda1\\home\\big"}, "\\hda1\\big", "\\hda1\\home\\big"},
        {{"mv", "\\hda1\\big", "\\hda1\\home\\old.txt", "--overwrite"}, "\\hda1\\big", "\\hda1\\home\\old.txt"},
    };
    for (const Transfer& c : cases) {
        std::string label;
        for (const std::string& word : c.words)
            label += word + " ";
        SCOPED_TRACE(label + "--abort-at " + percent);
        const std::string target = bytesAt(c.target);
        std::vector<std::string> words = c.words;
        words.insert(words.end(), {"--abort-at", percent});
        HostResult r = host(words);
        EXPECT_EQ(r.exitCode, 5) << r.err;
        EXPECT_TRUE(bytesAt(c.source) == patterned(bigSize));
        EXPECT_EQ(bytesAt(c.target), target);
        expectNoTemporaryBeside(c.target);
        // The transfer stopped at the first report the host answered with Cancel.
        std::vector<int> percents;
        for (const std::string& line : linesStartingWith(r.err, "progress "))
            percents.push_back(std::stoi(line.substr(line.rfind(' ') + 1)));
        ASSERT_GE(percents.size(), 2u);
        EXPECT_GE(percents.back(), GetParam());
        EXPECT_LT(percents[percents.size() - 2], GetParam());
    }
    EXPECT_EQ(run("ls -A " + quote(dir.file("out"))).output, "old\n");
    expectClean();
}

INSTANTIATE_TEST_SUITE_P(Percent, CancelledTransfer, ::testing::Values(10, 50, 90, 100));

// --- put --move of a local file that changes while it is copied -------------------------

/// What the progress callback does to the local file at its first report past 0 %.
enum class Meddle { none, append, touch };
Meddle meddling = Meddle::none;
std::string meddledFile;
int meddledReports = 0;

int HOST_CALL meddlingProgress(int, char*, char*, int percent) {
    if (percent > 0 && meddledReports++ == 0) {
        if (meddling == Meddle::append)
            run("printf more >> " + quote(meddledFile));
        else if (meddling == Meddle::touch)
            run("touch -d @1700000000 " + quote(meddledFile));
    }
    return 0;
}

TEST_F(TransferSafety, PutMoveOfAChangingLocalFileKeepsItAndRemovesTheCopy) {
    DriveMapping a(0, disk0.path());
    FsInit(1, &meddlingProgress, nullptr, nullptr);
    struct Case {
        Meddle meddle;
        int code;
    };
    const Case cases[] = {{Meddle::append, 4}, {Meddle::touch, 4}, {Meddle::none, 0}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        meddling = c.meddle;
        meddledReports = 0;
        meddledFile = dir.file("changing-" + std::to_string(n));
        writeFile(meddledFile, patterned(600000));
        touchAt(meddledFile, 1600000000);
        std::string remote = "\\hda2\\changing-" + std::to_string(n++);
        EXPECT_EQ(FsPutFile(meddledFile.data(), remote.data(), ext2bridge::host::copyMove), c.code);
        EXPECT_GT(meddledReports, 0);
        EXPECT_EQ(localExists(meddledFile), c.code != 0);
        EXPECT_EQ(statOf(disk0, 2, innerOf(remote)).found, c.code == 0);
        expectNoTemporaryBeside(remote);
    }
    FsInit(1, nullptr, nullptr, nullptr);
    expectClean();
}

// --- moves whose source cannot be removed -----------------------------------------------

TEST_F(TransferSafety, AMoveFromAReadOnlyDriveCopiesNothing) {
    const std::string local = dir.file("out/moved");
    struct Case {
        std::vector<std::string> words;
        int code;
    };
    const Case cases[] = {
        {{"get", "\\hda1\\src.txt", local, "--move"}, 4},
        {{"mv", "\\hda1\\src.txt", "\\hdb1\\src.txt"}, 4},
        // A copy only reads: it goes on.
        {{"mv", "\\hda1\\src.txt", "\\hdb1\\copy.txt", "--copy"}, 0},
    };
    const std::string before = disk0.checksum();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0] + " " + c.words[2]);
        std::vector<std::string> words{"--drive-access", "0=read-only"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        HostResult r = host(words);
        EXPECT_EQ(r.exitCode, c.code) << r.err;
    }
    EXPECT_FALSE(localExists(local));
    EXPECT_FALSE(statOf(disk1, 1, "/src.txt").found);
    EXPECT_EQ(bytesAt("\\hdb1\\copy.txt"), "source data");
    EXPECT_EQ(disk0.checksum(), before);
    expectClean();
}

TEST_F(TransferSafety, AMoveWhoseCopyDidNotReachThePlatterKeepsItsSource) {
    DriveMapping a(0, disk0.path());
    DriveMapping b(1, disk1.path());
    FsInit(1, nullptr, nullptr, nullptr);
    // The flush of the copy's drive fails: the call fails and the source stays, beside the
    // copy whose bytes may not be on the disk.
    std::string local = dir.file("moving");
    writeFile(local, "moving bytes");
    char into[] = "\\hda2\\moving";
    platform::setDriveFaults(platform::FaultKind::nthFlush, 1);
    EXPECT_EQ(FsPutFile(local.data(), into, ext2bridge::host::copyMove), 4);
    EXPECT_EQ(bytesAt(local), "moving bytes");
    char from[] = "\\hda1\\src.txt";
    char across[] = "\\hdb1\\src.txt";
    platform::setDriveFaults(platform::FaultKind::nthFlush, 1);
    EXPECT_EQ(FsRenMovFile(from, across, 1, 0, nullptr), 4);
    platform::setDriveFaults(platform::FaultKind::off, 0);
    EXPECT_EQ(bytesAt("\\hda1\\src.txt"), "source data");
    expectClean();
}

// --- local targets near the host's path limit -------------------------------------------

TEST_F(TransferSafety, LocalTargetsUpToThePathLimitCanBeWrittenAndOverwritten) {
    // Paths of 243 to 259 characters (MAX_PATH with its NUL is 260), with long and short
    // leaves: a temporary beside each must fit the same limit.
    for (const std::size_t length : {243u, 248u, 253u, 256u, 259u}) {
        for (const std::size_t leaf : {1u, 5u, 12u}) {
            std::string folder = dir.file("deep");
            const std::size_t folderLength = length - leaf - 1;
            ASSERT_LT(folder.size() + 2, folderLength);
            // Folders of at most 100 characters, none of them empty.
            std::string path = folder;
            std::size_t rest = folderLength - folder.size();
            while (rest > 0) {
                std::size_t part = std::min<std::size_t>(rest - 1, 100);
                if (rest - 1 - part == 1)
                    --part;
                path += "/" + std::string(part, 'd');
                rest -= part + 1;
            }
            ASSERT_EQ(run("mkdir -p " + quote(path)).exitCode, 0);
            path += "/" + std::string(leaf, 'f');
            ASSERT_EQ(path.size(), length);
            SCOPED_TRACE(std::to_string(length) + " characters, leaf of " + std::to_string(leaf));
            run("rm -f " + quote(path));
            HostResult r = host({"get", "\\hda1\\src.txt", path});
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(bytesAt(path), "source data");
            r = host({"get", "\\hda1\\home\\old.txt", path, "--overwrite"});
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(bytesAt(path), oldBytes);
            EXPECT_EQ(run("ls -A " + quote(path.substr(0, path.rfind('/')))).output, std::string(leaf, 'f') + "\n");
            run("rm -rf " + quote(folder));
        }
    }
    // One character more is beyond the host's limit, as on Windows.
    std::string path = dir.file("x");
    path += "/" + std::string(259 - path.size(), 'f');
    ASSERT_EQ(path.size(), 260u);
    ASSERT_EQ(run("mkdir -p " + quote(dir.file("x"))).exitCode, 0);
    EXPECT_EQ(host({"get", "\\hda1\\src.txt", path}).exitCode, 4);
    EXPECT_FALSE(localExists(path));
}

} // namespace
