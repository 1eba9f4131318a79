// Failing disks: every host request that touches a partition, run once clean to count its
// drive accesses, then once per access N with the drive dying at N (every access from the
// N-th on fails) and once per write W with only that write failing. Each run must end
// with the request's failure code and without a crash; every file that was there before
// and was not the request's target must read back intact; and e2fsck may only report what
// a lost write explains (free counts, bitmaps, a leaked inode, a link count, the target's
// own record) — never cross-linked blocks, a damaged folder or a lost file. A request
// that met a failed access reports failure; one that reports success has done all of its
// work. The table of what e2fsck said per failing point is printed per request.
#include "disk/MappedDrive.h"
#include "plugin/HostApi.h"
#include "robustness/RobustnessSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

using namespace robustness;
using testsupport::DiskImage;
using testsupport::PartitionSpec;
using testsupport::TempDir;

namespace {

enum class Request { put, get, mkdir, rename, remove, removeDir, putOver, copy, moveAcross, putLink, chmod };

struct Scenario {
    const char* name;
    Request request;
    const char* path;    ///< plug-in path the request works on
    const char* other;   ///< second path (rename target) or ""
    std::vector<const char*> targets; ///< inner paths the request may change or remove
    /// A move of a file: a write-back cut between its new entry and the removal of the old
    /// one leaves both names (no journal can make two folder blocks change at once).
    bool mayShowBothNames = false;
};

void PrintTo(const Scenario& value, std::ostream* os) { *os << value.name; }


/// The text of the short local file that is copied in as a link (answering yes).
const char* const linkText = "keep/sub/c.txt";
/// Its modification time, which the new link takes.
constexpr long linkFileTime = 1100000000;

/// Files that must survive every failing point unchanged (those not named as targets).
const std::vector<std::string> survivors = {"/hello", "/keep/a.bin", "/keep/b.bin", "/keep/sub/c.txt", "/keep/holes",
                                            "/old.txt", "/gone.txt", "/victim/v.txt"};

/// Modification time of /keep/b.bin, the file copied out (Unix seconds, long past, so a
/// local file that did not get it is told apart).
constexpr long copiedOutTime = 1000000000;

class RobustnessFailingDisk : public ::testing::TestWithParam<Scenario> {
protected:
    void SetUp() override {
        FsInit(7, &noProgress, nullptr, &answerNo);
        tree = dir.file("tree");
        makeTree(tree);
        ASSERT_EQ(run("touch -d @" + std::to_string(copiedOutTime) + " " + quote(tree + "/keep/b.bin")).exitCode, 0);
        // Partition 2 (hda2) is an empty volume that a move across partitions fills.
        pristine = DiskImage::create(dir.file("pristine.img"), {PartitionSpec{1024, "83", "-b 1024 -I 128 -N 64", tree},
                                                                PartitionSpec{1024, "83", "-b 1024 -I 128 -N 64", ""}});
        local = dir.file("local.bin");
        ASSERT_EQ(run("head -c 30000 /dev/urandom > " + quote(local)).exitCode, 0);
        outside = dir.file("out.bin");
        linkFile = dir.file("link.txt");
        testsupport::writeFile(linkFile, linkText);
        ASSERT_EQ(run("touch -d @" + std::to_string(linkFileTime) + " " + quote(linkFile)).exitCode, 0);
    }

    /// Runs the request on drive 0; true when its result says it succeeded.
    bool perform(const Scenario& s) {
        std::vector<char> path(s.path, s.path + std::strlen(s.path) + 1);
        std::vector<char> other(s.other, s.other + std::strlen(s.other) + 1);
        std::vector<char> localName(local.begin(), local.end());
        localName.push_back('\0');
        std::vector<char> outName(outside.begin(), outside.end());
        outName.push_back('\0');
        switch (s.request) {
        case Request::put:
            return FsPutFile(localName.data(), path.data(), 0) == 0;
        case Request::putOver:
            return FsPutFile(localName.data(), path.data(), ext2bridge::host::copyOverwrite) == 0;
        case Request::get:
            std::remove(outside.c_str());
            return FsGetFile(path.data(), outName.data(), 0, nullptr) == 0;
        case Request::mkdir:
            return FsMkDir(path.data()) == 1;
        case Request::rename:
            return FsRenMovFile(path.data(), other.data(), 1, 0, nullptr) == 0;
        case Request::remove:
            return FsDeleteFile(path.data()) == 1;
        case Request::removeDir:
            return FsRemoveDir(path.data()) == 1;
        case Request::putLink: {
            std::vector<char> linkName(linkFile.begin(), linkFile.end());
            linkName.push_back('\0');
            FsInit(7, &noProgress, nullptr, &answerYes);
            const bool ok = FsPutFile(linkName.data(), path.data(), 0) == 0;
            FsInit(7, &noProgress, nullptr, &answerNo);
            return ok;
        }
        case Request::copy:
            return FsRenMovFile(path.data(), other.data(), 0, 0, nullptr) == 0;
        case Request::moveAcross:
            return FsRenMovFile(path.data(), other.data(), 1, 0, nullptr) == 0;
        case Request::chmod: {
            char verb[] = "chmod 600";
            return FsExecuteFile(nullptr, path.data(), verb) == ext2bridge::host::execOk;
        }
        }
        return false;
    }

    bool isTarget(const Scenario& s, const std::string& inner) {
        for (const char* t : s.targets)
            if (inner == t)
                return true;
        return false;
    }

    /// Every survivor of `image` compared with the tree; the first difference, or "".
    std::string survivorsIntact(const Scenario& s, const DiskImage& image) {
        std::vector<std::string> requests;
        std::vector<std::string> checked;
        for (const auto& p : survivors) {
            if (isTarget(s, p))
                continue;
            std::string out = dir.file("dump" + std::to_string(checked.size()));
            std::remove(out.c_str());
            requests.push_back("dump " + p + " " + out);
            checked.push_back(p);
        }
        std::string script = dir.file("dump.requests");
        std::string text;
        for (const auto& r : requests)
            text += r + "\n";
        testsupport::writeFile(script, text);
        run("debugfs -f " + quote(script) + " " + quote(image.device(1)));
        for (std::size_t i = 0; i < checked.size(); ++i) {
            std::string got = testsupport::readFile(dir.file("dump" + std::to_string(i)));
            if (got != testsupport::readFile(tree + checked[i]))
                return checked[i] + " differs (" + std::to_string(got.size()) + " bytes read back)";
        }
        // The 30 entries of /docs and the links are still listed.
        auto ls = image.debugfs(1, "ls -p /docs").output;
        for (int i = 1; i <= 30; ++i)
            if (ls.find("/entry-number-" + std::to_string(i) + "/") == std::string::npos)
                return "/docs lost entry-number-" + std::to_string(i);
        auto root = image.debugfs(1, "ls -p /").output;
        for (const char* name : {"/fast/", "/slow/", "/l1/", "/l2/", "/keep/", "/docs/", "/emptydir/"})
            if (!isTarget(s, std::string(name).substr(0, std::strlen(name) - 1)) && root.find(name) == std::string::npos)
                return std::string("root lost ") + name;
        return "";
    }

    /// What a request that reported success must have done: the copied bytes are all there.
    std::string successfulResult(const Scenario& s, const DiskImage& image) {
        if (s.request == Request::put || s.request == Request::putOver) {
            std::string out = dir.file("copied");
            std::remove(out.c_str());
            image.debugfs(1, std::string("dump ") + s.targets[0] + " " + out);
            return testsupport::readFile(out) == testsupport::readFile(local) ? "" : "the copied file differs";
        }
        if (s.request == Request::get)
            return testsupport::readFile(outside) == testsupport::readFile(tree + "/keep/b.bin") ? ""
                                                                                               : "the local copy differs";
        if (s.request == Request::putLink) {
            auto stat = image.debugfs(1, std::string("stat ") + s.targets[0]).output;
            if (stat.find(std::string("Fast link dest: \"") + linkText + "\"") == std::string::npos)
                return "the link does not hold the local file's text";
            char mtime[32];
            std::snprintf(mtime, sizeof mtime, "mtime: 0x%08lx", linkFileTime);
            return stat.find(mtime) != std::string::npos ? "" : "the link lacks the local file's time";
        }
        if (s.request == Request::copy || s.request == Request::moveAcross) {
            const int partition = s.request == Request::copy ? 1 : 2;
            const std::string inner = s.request == Request::copy ? "/keep/copy.txt" : "/moved.txt";
            std::string out = dir.file("copied");
            std::remove(out.c_str());
            image.debugfs(partition, "dump " + inner + " " + out);
            if (testsupport::readFile(out) != testsupport::readFile(tree + "/old.txt"))
                return "the copied file differs";
            // The copy carries the source's mode and time (mke2fs took both from the tree).
            auto copied = image.debugfs(partition, "stat " + inner).output;
            auto source = pristine.debugfs(1, "stat /old.txt").output;
            std::smatch a, b;
            const std::regex fields(R"(Mode: +(\d+)[\s\S]*mtime: (0x[0-9a-f]+))");
            if (!std::regex_search(copied, a, fields) || !std::regex_search(source, b, fields) || a[1] != b[1] ||
                a[2] != b[2])
                return "the copy lacks the source's mode or time";
            if (s.request == Request::moveAcross &&
                image.debugfs(1, "stat /old.txt").output.find("File not found") == std::string::npos)
                return "the moved file is still in its old place";
        }
        return "";
    }

    /// For a move across partitions: the file is on one of them, intact, and e2fsck
    /// finds on the target partition only what a lost write explains.
    std::string movedFileKept(const Scenario& s, const DiskImage& image) {
        if (s.request != Request::moveAcross)
            return "";
        const std::string original = testsupport::readFile(tree + "/old.txt");
        bool kept = false;
        for (const auto& [partition, inner] : {std::pair{1, "/old.txt"}, std::pair{2, "/moved.txt"}}) {
            std::string out = dir.file("moved");
            std::remove(out.c_str());
            image.debugfs(partition, std::string("dump ") + inner + " " + out);
            kept = kept || testsupport::readFile(out) == original;
        }
        if (!kept)
            return "the moved file is on neither partition";
        FsckReport target = fsckReport(image.device(2), freeInodes(pristine.device(2)), {"moved.txt"});
        if (!target.unexplained.empty())
            return "hda2: e2fsck reports damage a lost write does not explain: " +
                   ::testing::PrintToString(target.unexplained);
        return "";
    }

    /// What a copy out left locally: not whole, whole with the entry's time, or whole with
    /// its own time (the final lookup of the entry's time failed).
    enum class LocalCopy { notWhole, whole, wholeWithoutTime };
    LocalCopy localCopy() {
        struct stat info {};
        if (testsupport::readFile(outside) != testsupport::readFile(tree + "/keep/b.bin") ||
            ::stat(outside.c_str(), &info) != 0)
            return LocalCopy::notWhole;
        return info.st_mtime == copiedOutTime ? LocalCopy::whole : LocalCopy::wholeWithoutTime;
    }

    /// For a rename: the file is still reachable under its old or its new name, intact.
    std::string renameTargetKept(const Scenario& s, const DiskImage& image) {
        if (s.request != Request::rename)
            return "";
        std::string original = testsupport::readFile(tree + s.targets[0]);
        for (const char* p : s.targets) {
            std::string out = dir.file("renamed");
            std::remove(out.c_str());
            image.debugfs(1, std::string("dump ") + p + " " + out);
            if (testsupport::readFile(out) == original)
                return "";
        }
        return "the renamed file is under neither name";
    }

    static std::vector<std::string> targetNames(const Scenario& s) {
        std::vector<std::string> names;
        for (const char* t : s.targets)
            names.push_back(std::string(t).substr(std::string(t).rfind('/') + 1));
        return names;
    }

    /// The inodes the request works on: its targets' and every inode still free before it.
    std::vector<long long> targetInodes(const Scenario& s) {
        std::vector<long long> inodes = freeInodes(pristine.device(1));
        for (const char* t : s.targets) {
            auto r = pristine.debugfs(1, std::string("stat ") + t);
            std::smatch m;
            if (std::regex_search(r.output, m, std::regex(R"(Inode: (\d+))")))
                inodes.push_back(std::stoll(m[1]));
        }
        return inodes;
    }

    TempDir dir;
    std::string tree, local, outside, linkFile;
    DiskImage pristine;
};

/// What one sweep saw.
struct SweepResult {
    std::int64_t points = 0, reportedSuccess = 0;
    /// Copy out: successes whose local copy is whole, without or with the entry's time.
    std::int64_t wholeWithoutTime = 0, wholeWithTime = 0;
    std::map<std::string, int> table; ///< e2fsck summary -> points
};

class RobustnessFailingDiskSweep : public RobustnessFailingDisk {
protected:
    void SetUp() override {
        RobustnessFailingDisk::SetUp();
        work = dir.file("work.img");
        // The work image: the pristine one's layout; its bytes are replaced before every run.
        image = DiskImage::create(work, {PartitionSpec{1024, "83", "", "", false}, PartitionSpec{1024, "83", "", "", false}});
        ASSERT_EQ(image.startSector(1), pristine.startSector(1));
        ASSERT_EQ(image.startSector(2), pristine.startSector(2));
        inodes = targetInodes(GetParam());
        // A clean run: it succeeds, and counts the accesses.
        fresh();
        ext2bridge::disktest::MappedDrive drive(0, work);
        platform::setDriveFaults(platform::FaultKind::off, 0);
        ASSERT_TRUE(perform(GetParam())) << GetParam().name << " fails without any fault";
        if (GetParam().request == Request::get) {
            ASSERT_EQ(localCopy(), LocalCopy::whole) << "the clean copy out did not take the entry's time";
        }
        reads = platform::driveAccessCount(1);
        writes = platform::driveAccessCount(2);
        flushes = platform::driveAccessCount(3);
        ASSERT_EQ(image.fsck(1).exitCode, 0) << image.fsck(1).output;
        ASSERT_EQ(image.fsck(2).exitCode, 0) << image.fsck(2).output;
        ASSERT_EQ(successfulResult(GetParam(), image), "");
        ASSERT_GT(reads + writes, 0);
        after = trees(image);
    }

    /// The trees of both partitions (see DiskImage::treeManifest).
    std::string trees(const DiskImage& disk) {
        return disk.treeManifest(1, dir.file("scratch")) + "--\n" + disk.treeManifest(2, dir.file("scratch"));
    }

    void fresh() { ASSERT_EQ(run("cp --sparse=always " + quote(pristine.path()) + " " + quote(work)).exitCode, 0); }

    /// Runs the request once per point 1..count with the fault `kind` at that point and
    /// checks the volume after each; the request's own result is collected, not checked.
    SweepResult sweep(platform::FaultKind kind, std::int64_t count, const char* mode) {
        const Scenario& s = GetParam();
        SweepResult result;
        for (std::int64_t n = 1; n <= count; ++n) {
            fresh();
            bool ok;
            {
                ext2bridge::disktest::MappedDrive drive(0, work);
                platform::setDriveFaults(kind, n);
                ok = perform(s);
                platform::setDriveFaults(platform::FaultKind::off, 0);
            }
            ++result.points;
            std::string where = std::string(s.name) + ", " + mode + " " + std::to_string(n);
            if (ok)
                ++result.reportedSuccess;
            FsckReport fsck = fsckReport(image.device(1), inodes, targetNames(s));
            explainTargetLinks(fsck);
            ++result.table[fsck.summary() + (ok ? " (reported success)" : "")];
            EXPECT_FALSE(!fsck.clean() && fsck.kinds.empty()) << where << ": e2fsck output not understood:\n"
                                                              << fsck.output;
            EXPECT_TRUE(fsck.unexplained.empty())
                << where << ": e2fsck reports damage a lost write does not explain:\n"
                << ::testing::PrintToString(fsck.unexplained);
            EXPECT_EQ(survivorsIntact(s, image), "") << where;
            EXPECT_EQ(renameTargetKept(s, image), "") << where;
            EXPECT_EQ(movedFileKept(s, image), "") << where;
            if (s.request == Request::get) {
                EXPECT_EQ(image.checksum(), pristine.checksum()) << where << ": copying out changed the drive";
            }
            if (ok && checkSuccess) {
                EXPECT_EQ(successfulResult(s, image), "") << where << ": reported success";
            }
            bool accepted = false;
            if (ok && s.request == Request::get) {
                const LocalCopy copy = localCopy();
                accepted = copy != LocalCopy::notWhole;
                ++(copy == LocalCopy::wholeWithoutTime ? result.wholeWithoutTime : result.wholeWithTime);
            }
            failures.push_back(ok && !accepted ? where : "");
        }
        std::cout << "[ sweep    ] " << s.name << " (" << reads << " reads, " << writes << " writes), " << mode
                  << ": " << result.points << " points, " << result.reportedSuccess << " reported success";
        if (result.wholeWithoutTime + result.wholeWithTime > 0)
            std::cout << " (whole copies out: " << result.wholeWithoutTime << " without the entry's time, "
                      << result.wholeWithTime << " with it)";
        std::cout << "\n";
        for (const auto& [row, n] : result.table)
            std::cout << "[ sweep    ]   " << row << ": " << n << "\n";
        return result;
    }

    /// A new link whose record did not reach the disk reads as an invalid link: that is the
    /// request's own inode (sorted as "target inode").
    void explainTargetLinks(FsckReport& fsck) const {
        std::erase_if(fsck.unexplained, [&](const std::string& line) {
            std::smatch m;
            if (!std::regex_search(line, m, std::regex(R"(^Symlink .* \(inode #(\d+)\) is invalid)")) ||
                std::find(inodes.begin(), inodes.end(), std::stoll(m[1])) == inodes.end())
                return false;
            --fsck.kinds["other"];
            ++fsck.kinds["target inode"];
            return true;
        });
        if (fsck.kinds["other"] <= 0)
            fsck.kinds.erase("other");
    }

    std::string work;
    DiskImage image;
    std::vector<long long> inodes;
    std::int64_t reads = 0, writes = 0, flushes = 0;
    std::string after; ///< the trees the clean run left
    std::vector<std::string> failures; ///< the points where the request reported success
    bool checkSuccess = false;         ///< a request that reports success must have done its work
};

// The drive dies at access N: nothing after it reaches the disk.
TEST_P(RobustnessFailingDiskSweep, DyingDriveLosesNothing) {
    sweep(platform::FaultKind::fromNth, reads + writes, "drive dies at access");
}

// Only write W fails; the request may go on, but what it leaves must still be explained
// by that one lost write.
TEST_P(RobustnessFailingDiskSweep, LostWriteLosesNothing) { sweep(platform::FaultKind::nthWrite, writes, "write lost"); }

// A request that reports success has done its work: the copied bytes are all on the
// volume, also when the failing access was the last one, the new file's record with its
// size (copy_in: the drive dying at access 458 or 459 of 469, or write 323 of 324 lost).
TEST_P(RobustnessFailingDiskSweep, ReportedSuccessKeepsTheData) {
    checkSuccess = true;
    sweep(platform::FaultKind::fromNth, reads + writes, "drive dies at access");
    sweep(platform::FaultKind::nthWrite, writes, "write lost");
}

// A failed access fails the request: every record, bitmap, descriptor and superblock
// write counts, and so does every read the request needs. Copying out is the exception,
// judged by what it delivered: the drive is only read, and a copy out that is whole counts
// as done. That is so when only the final lookup of the entry's time failed (the local file
// keeps its own time), and when the failing read was the last one, of the top indirect
// block, which the stream made for that lookup reads but the lookup does not need.
TEST_P(RobustnessFailingDiskSweep, FailingAccessFailsTheRequest) {
    sweep(platform::FaultKind::fromNth, reads + writes, "drive dies at access");
    sweep(platform::FaultKind::nthWrite, writes, "write lost");
    for (const auto& where : failures)
        EXPECT_EQ(where, "") << "the request reported success";
}

// Every fault kind of the stand-in at every point the change reaches (a failed read, a
// failed write, the drive dying, a failed flush, memory running out at a read): e2fsck -fn
// finds at most blocks and inodes taken that nothing uses (with the free counts that go
// with them), never a block or inode in use but marked free, and the trees of the drive
// are those before the change or those after it. A lost write in the middle of a
// write-back may leave a prefix of it: a move whose new entry reached the disk and whose
// old one did not shows both names, each whole; a cut between two records of one change
// may leave the change's own inode without its entry or a link count one too high (never
// too low). No other mix is accepted.
class RobustnessFaultSweep : public RobustnessFailingDiskSweep {
protected:
    /// Whether the trees `now` are made of `before` and `after` only: every line of them
    /// is in one of the two, and every line the two share is there. The first line that
    /// is not, or "".
    static std::string mixOfBoth(const std::string& now, const std::string& before, const std::string& after) {
        auto lines = [](const std::string& text) {
            std::set<std::string> set;
            std::istringstream in(text);
            for (std::string line; std::getline(in, line);)
                set.insert(line);
            return set;
        };
        const auto n = lines(now), b = lines(before), a = lines(after);
        for (const auto& line : n)
            if (!b.count(line) && !a.count(line))
                return "foreign: " + line;
        for (const auto& line : b)
            if (a.count(line) && !n.count(line))
                return "lost: " + line;
        return "";
    }
};

TEST_P(RobustnessFaultSweep, EveryFaultLeavesTheChangeWholeOrUndone) {
    const Scenario& s = GetParam();
    const std::string before = trees(pristine);
    struct Kind {
        platform::FaultKind kind;
        std::int64_t count;
        const char* mode;
        bool writeLost; ///< a write of the write-back may be lost
    };
    const Kind kinds[] = {{platform::FaultKind::nthRead, reads, "read fails", false},
                          {platform::FaultKind::throwAtNthRead, reads, "memory runs out at read", false},
                          {platform::FaultKind::nthFlush, flushes, "flush fails", false},
                          {platform::FaultKind::nthWrite, writes, "write lost", true},
                          {platform::FaultKind::fromNth, reads + writes, "drive dies at access", true}};
    for (const Kind& k : kinds) {
        std::map<std::string, int> table;
        for (std::int64_t n = 1; n <= k.count; ++n) {
            fresh();
            bool ok;
            {
                ext2bridge::disktest::MappedDrive drive(0, work);
                platform::setDriveFaults(k.kind, n);
                ok = perform(s);
                platform::setDriveFaults(platform::FaultKind::off, 0);
            }
            const std::string where = std::string(s.name) + ", " + k.mode + " " + std::to_string(n);
            const std::string now = trees(image);
            const bool whole = now == after, undone = now == before;
            const bool bothNames = !whole && !undone && k.writeLost && s.mayShowBothNames;
            for (int partition : {1, 2}) {
                FsckReport fsck = fsckReport(image.device(partition), inodes, targetNames(s));
                ++table[fsck.summary()];
                for (const auto& [kind, count] : fsck.kinds) {
                    const bool leak = kind == "free counts" || kind == "bitmap" || kind == "leaked inode";
                    // A lost write between two records of the change: its own inode left
                    // without its entry, or a link count one too high (never too low).
                    const bool cut = k.writeLost && (kind == "target inode" || kind == "link count");
                    EXPECT_TRUE(leak || cut) << where << ", hda" << partition << ": e2fsck finds " << kind << "\n"
                                             << fsck.output;
                }
                // Too low is the dangerous direction; it stands only where the change's own
                // inode, left without its entry or under two names, counts a link more.
                const std::regex refCount(R"(ref count is (\d+), should be (\d+))");
                const bool ownFolderCounts = fsck.kinds.count("target inode") != 0 || bothNames;
                for (std::sregex_iterator m(fsck.output.begin(), fsck.output.end(), refCount), end;
                     m != end && !ownFolderCounts; ++m)
                    EXPECT_GT(std::stoll((*m)[1]), std::stoll((*m)[2]))
                        << where << ": a link count too low\n" << fsck.output;
                EXPECT_FALSE(std::regex_search(fsck.output, std::regex(R"(differences: .*\+)")))
                    << where << ": a block or inode in use is marked free\n" << fsck.output;
            }
            if (bothNames) {
                EXPECT_EQ(mixOfBoth(now, before, after), "") << where;
                ++table["both names"];
                continue;
            }
            EXPECT_TRUE(whole || undone) << where << ": the change happened in part (reported "
                                         << (ok ? "success" : "failure") << ")\n" << now;
            ++table[whole ? (ok ? "whole" : "whole, reported failure") : (ok ? "undone, reported success" : "undone")];
        }
        std::cout << "[ sweep    ] " << s.name << ", " << k.mode << " 1.." << k.count << ":";
        for (const auto& [row, n] : table)
            std::cout << " " << row << " x" << n << ";";
        std::cout << "\n";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RobustnessFailingDiskSweep,
    ::testing::Values(
        Scenario{"copy_in", Request::put, "\\hda1\\docs\\new.bin", "", {"/docs/new.bin"}},
        Scenario{"copy_in_over", Request::putOver, "\\hda1\\old.txt", "", {"/old.txt"}},
        Scenario{"copy_in_as_link", Request::putLink, "\\hda1\\keep\\link", "", {"/keep/link"}},
        Scenario{"copy_out", Request::get, "\\hda1\\keep\\b.bin", "", {}},
        Scenario{"mkdir", Request::mkdir, "\\hda1\\keep\\newdir", "", {"/keep/newdir", "/keep"}},
        Scenario{"rename", Request::rename, "\\hda1\\old.txt", "\\hda1\\keep\\sub\\renamed.txt",
                 {"/old.txt", "/keep/sub/renamed.txt"}},
        Scenario{"copy", Request::copy, "\\hda1\\old.txt", "\\hda1\\keep\\copy.txt", {"/keep/copy.txt"}},
        Scenario{"move_across", Request::moveAcross, "\\hda1\\old.txt", "\\hda2\\moved.txt", {"/old.txt"}},
        Scenario{"delete", Request::remove, "\\hda1\\gone.txt", "", {"/gone.txt"}},
        Scenario{"remove_folder", Request::removeDir, "\\hda1\\emptydir", "", {"/emptydir", "/"}}),
    [](const ::testing::TestParamInfo<Scenario>& param) { return std::string(param.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Changes, RobustnessFaultSweep,
    ::testing::Values(
        Scenario{"mkdir", Request::mkdir, "\\hda1\\keep\\newdir", "", {"/keep/newdir", "/keep"}},
        Scenario{"put", Request::put, "\\hda1\\docs\\new.bin", "", {"/docs/new.bin"}},
        Scenario{"put_overwrite", Request::putOver, "\\hda1\\old.txt", "", {"/old.txt"}},
        Scenario{"move_file", Request::rename, "\\hda1\\old.txt", "\\hda1\\keep\\sub\\renamed.txt",
                 {"/old.txt", "/keep/sub/renamed.txt"}, true},
        Scenario{"move_folder", Request::rename, "\\hda1\\keep\\sub", "\\hda1\\victim\\sub",
                 {"/keep/sub", "/victim/sub", "/keep/sub/c.txt", "/victim", "/keep"}, true},
        Scenario{"rm", Request::remove, "\\hda1\\gone.txt", "", {"/gone.txt"}},
        Scenario{"rmdir", Request::removeDir, "\\hda1\\emptydir", "", {"/emptydir", "/"}},
        Scenario{"chmod", Request::chmod, "\\hda1\\old.txt", "", {"/old.txt"}}),
    [](const ::testing::TestParamInfo<Scenario>& param) { return std::string(param.param.name); });

} // namespace
