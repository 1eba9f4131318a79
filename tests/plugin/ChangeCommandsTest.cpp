// Scenario tests of the host requests that change partitions: copying in, moving and
// copying between partitions and drives, deleting, making folders, chmod, "open" on links
// to folders and the properties dialog. Each runs the test host on real images and ends
// with e2fsck -fn clean and a debugfs read-back.
#include "plugin/ChangeChecks.h"
#include "plugin/FsHostRunner.h"
#include "plugin/HostApi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

using namespace plugintest;

namespace {

/// Two disks: hda1 populated with a tree, hda2 empty, hdb1 empty (1 KiB blocks all).
class ChangeTest : public ::testing::Test {
protected:
    // Pins the time zone because the properties dialog works in local time: the expected text
    // 2017-07-14T02:40:00 is 1500000000 in UTC. googletest runs this before each test, so a test
    // that sets another zone does not affect the next one.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        std::string tree = dir.file("tree");
        // \hda1\usr\..\share and 120 "\." make 258 characters, which fit the host's 260-byte
        // buffer with the NUL; one "\." more does not.
        std::string fits = "../share", deep = "../share/.";
        for (int i = 0; i < 120; ++i)
            fits += "/.", deep += "/.";
        // set -e makes a failure of any step the exit status checked below; without it only the
        // last echo would count. The folder tree/share exists because ../share, read from /usr,
        // names /share and not /usr/share.
        CommandResult r = run("set -e; cd " + quote(dir.path()) + "; mkdir -p tree/usr/share tree/home tree/full " +
                              "tree/empty tree/share; echo doc > tree/usr/share/doc.txt; ln -s ../share tree/usr/lib; " +
                              "ln -s /home tree/usr/abs; ln -s " + quote(deep) + " tree/usr/deep; ln -s " + quote(fits) +
                              " tree/usr/fits; " +
                              "echo user > tree/home/user.txt; printf 'source data' > tree/src.txt; " +
                              "ln -s usr/share/doc.txt tree/fastlink; ln -s " + quote(std::string(80, 's')) +
                              " tree/slowlink; ln -s " + quote(std::string(700, 'L')) + " tree/longlink; " +
                              "echo x > tree/full/x");
        ASSERT_EQ(r.exitCode, 0) << r.output;
        disk0 = DiskImage::create(dir.file("disk0.img"),
                                  {{16384, "83", "-b 1024", tree}, {16384, "83", "-b 1024", ""}});
        disk1 = DiskImage::create(dir.file("disk1.img"), {{8192, "83", "-b 1024", ""}});
        // Gives src.txt a mode, owner, group and time that a fresh copy would not have by chance,
        // so later tests can tell attributes carried over from defaults. The mode value includes
        // the file type bits (0100000), since sif replaces the whole field.
        CommandResult w = disk0.debugfsWrite(1, {"sif /src.txt mode 0100640", "sif /src.txt uid 1234",
                                                 "sif /src.txt gid 567", "sif /src.txt mtime @1500000000"});
        ASSERT_EQ(w.exitCode, 0) << w.output;
    }

    // Drive 0 appears to the requests as hda and drive 1 as hdb. Each call is a run of its own on
    // the same images, so changes add up from one call to the next within a test.
    HostResult host(const std::vector<std::string>& arguments) {
        return runHost({{0, disk0.path()}, {1, disk1.path()}}, arguments);
    }

    // Checks all three volumes, not just the one a test wrote to, so damage to a neighbouring
    // partition shows as well.
    void expectClean() {
        for (int p : {1, 2})
            EXPECT_EQ(disk0.fsck(p).exitCode, 0) << disk0.fsck(p).output;
        EXPECT_EQ(disk1.fsck(1).exitCode, 0) << disk1.fsck(1).output;
    }

    // Takes the number after the last blank of each progress line, so blanks inside the paths do
    // no harm. Order and repeats are kept, because the tests compare the whole sequence.
    std::vector<int> percents(const HostResult& r) {
        std::vector<int> out;
        for (const std::string& line : linesStartingWith(r.err, "progress "))
            out.push_back(std::stoi(line.substr(line.rfind(' ') + 1)));
        return out;
    }

    TempDir dir;
    DiskImage disk0, disk1;
};

// One local file to copy in. When `asked` is false the answer is never used, so becomesLink can be
// true only together with `asked`.
struct CopyInCase {
    const char* name;
    std::string bytes;
    const char* answer; ///< the user's answer to the link question
    bool asked;
    bool becomesLink;
};

TEST_F(ChangeTest, CopyInFilesAndLinks) {
    // The cases mark out when the link question comes: the content must be non-empty, shorter than
    // 64 bytes and free of *, ? and newline. The larger sizes cover data layout: with 1 KiB
    // blocks, 12 direct and 256 single indirect blocks reach 268 KiB, so 300 KiB + 5 needs the
    // double indirect block.
    const CopyInCase cases[] = {
        {"empty", "", "yes", false, false},
        {"hello_yes", "hello world", "yes", true, true},
        {"hello_no", "hello world", "no", true, false},
        {"hello_line", "hello world\n", "yes", false, false},
        {"star", "a*b", "yes", false, false},
        {"question", "a?b", "yes", false, false},
        {"probe63", std::string(63, 'p'), "yes", true, true},
        {"probe64", std::string(64, 'p'), "yes", false, false},
        {"chunk", patterned(262144), "yes", false, false},
        {"double_indirect", patterned(300 * 1024 + 5), "yes", false, false},
        {"five_mb", patterned(5 * 1024 * 1024), "yes", false, false},
    };
    for (const CopyInCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string local = dir.file(c.name);
        writeFile(local, c.bytes);
        // A time well in the past, so that finding it on the new inode proves it was taken from
        // the local file and is not the time of the copy.
        touchAt(local, 1600000000);
        std::string target = std::string("\\hda2\\") + c.name;
        HostResult r = host({"put", local, target, "--answer", c.answer});
        ASSERT_EQ(r.exitCode, 0) << r.err;

        std::vector<std::string> requests = linesStartingWith(r.err, "request ");
        // Counting the requests also catches a question asked twice; the text is looked at only
        // when one is expected, as requests[0] would not exist otherwise.
        EXPECT_EQ(requests.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            EXPECT_EQ(requests[0], std::string("request symbolic link?: Copy this file as symbolic link? -> ") +
                                       c.answer);
        }
        std::vector<std::string> progress = linesStartingWith(r.err, "progress ");
        // Stops here if reports are missing, because front() and back() on an empty vector are
        // undefined.
        ASSERT_GE(progress.size(), 2u);
        EXPECT_EQ(progress.front(), "progress " + local + " -> " + target + " 0");
        EXPECT_EQ(progress.back(), "progress " + local + " -> " + target + " 100");
        std::vector<int> p = percents(r);
        // Rounds up to whole 256 KiB chunks: 0 bytes give 0, 262144 give 1, 307205 give 2 and 5
        // MiB give 20. A link is written without any chunk report, so it has just the opening 0
        // and the closing 100.
        std::size_t chunks = c.becomesLink ? 0 : (c.bytes.size() + 262143) / 262144;
        EXPECT_EQ(p.size(), 2 + chunks);
        EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));

        InodeView v = statOf(disk0, 2, std::string("/") + c.name);
        ASSERT_TRUE(v.found);
        EXPECT_EQ(v.size, c.bytes.size());
        // Copying in takes over the local file's time but not its owner or mode: every entry gets
        // uid 0 and mode 0777, whether it becomes a link or a file.
        EXPECT_EQ(v.uid, 0u);
        EXPECT_EQ(v.mode, 0777u);
        EXPECT_EQ(v.mtime, 1600000000ul);
        EXPECT_EQ(v.atime, 1600000000ul);
        if (c.becomesLink) {
            EXPECT_EQ(v.type, "symlink");
            // ext2 keeps a target shorter than 60 bytes in the inode itself and a longer one in a
            // data block. hello_yes (11 bytes) is therefore read from the inode and probe63
            // through its block.
            EXPECT_EQ(c.bytes.size() < 60 ? v.fastLink : contentOf(disk0, 2, std::string("/") + c.name, dir),
                      c.bytes);
        } else {
            EXPECT_EQ(v.type, "regular");
            // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
            EXPECT_TRUE(contentOf(disk0, 2, std::string("/") + c.name, dir) == c.bytes);
        }
    }
    expectClean();
}

TEST_F(ChangeTest, CopyInProgressSteps) {
    std::string local = dir.file("big");
    writeFile(local, patterned(5 * 1024 * 1024));
    HostResult r = host({"put", local, "\\hda2\\big"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // 5 MiB is 20 chunks of 256 KiB, 5 percent each: the opening 0, then 5 to 100 after the
    // chunks, then the closing 100, 22 reports in all.
    std::vector<int> expected{0};
    for (int p = 5; p <= 100; p += 5)
        expected.push_back(p);
    expected.push_back(100);
    EXPECT_EQ(percents(r), expected);
    expectClean();
}

TEST_F(ChangeTest, CopyInOfAFileLargerThanItsSize) {
    // /proc files report size 0 and then deliver bytes: the percentages must not divide by
    // that size, and stay within 0..100.
    HostResult r = host({"put", "/proc/version", "\\hda2\\version"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(linesStartingWith(r.err, "request ").empty());
    // One chunk is delivered, and with a size of 0 its report is 100 rather than a quotient; the
    // second 100 is the closing report.
    EXPECT_EQ(percents(r), (std::vector<int>{0, 100, 100}));
    EXPECT_EQ(contentOf(disk0, 2, "/version", dir), readFile("/proc/version"));
    expectClean();
}

TEST_F(ChangeTest, CopyInResultsAndOverwrite) {
    std::string local = dir.file("new.txt");
    writeFile(local, "first version\n");
    // Without the overwrite flag an existing target gives 1 and keeps its content, which the next
    // line reads back.
    EXPECT_EQ(host({"put", local, "\\hda1\\src.txt"}).exitCode, 1); // exists
    EXPECT_EQ(contentOf(disk0, 1, "/src.txt", dir), "source data");
    EXPECT_EQ(host({"put", local, "\\hda1\\src.txt", "--overwrite"}).exitCode, 0);
    EXPECT_EQ(contentOf(disk0, 1, "/src.txt", dir), "first version\n");
    // Overwrite needs something to remove; a full folder cannot be removed either.
    EXPECT_EQ(host({"put", local, "\\hda1\\missing.txt", "--overwrite"}).exitCode, 4);
    EXPECT_FALSE(statOf(disk0, 1, "/missing.txt").found);
    EXPECT_EQ(host({"put", local, "\\hda1\\full", "--overwrite"}).exitCode, 4);
    // The code tells the sides apart: a missing local source gives 2, while a target that cannot
    // be made, for want of its folder or its partition, gives 4.
    EXPECT_EQ(host({"put", dir.file("nothing-here"), "\\hda1\\x.txt"}).exitCode, 2);
    EXPECT_EQ(host({"put", local, "\\hda1\\nofolder\\x.txt"}).exitCode, 4);
    EXPECT_EQ(host({"put", local, "\\hda9\\x.txt"}).exitCode, 4);
    // The user aborts at the opening progress call: nothing happens.
    std::string before = disk0.checksum();
    EXPECT_EQ(host({"put", local, "\\hda1\\abort.txt", "--abort-at", "0"}).exitCode, 5);
    EXPECT_EQ(disk0.checksum(), before);
    // A move deletes the local file after the copy.
    EXPECT_EQ(host({"put", local, "\\hda1\\home\\moved.txt", "--move"}).exitCode, 0);
    EXPECT_FALSE(run("test -e " + quote(local)).exitCode == 0);
    EXPECT_EQ(contentOf(disk0, 1, "/home/moved.txt", dir), "first version\n");
    expectClean();
}

// Calls FsPutFile in process instead of through the host, because the test has to hold a local
// file open with a chosen sharing mode during the call.
TEST_F(ChangeTest, OverwriteInKeepsTheOldEntryUntilTheNewOneIsWhole) {
    const std::string folder = dir.file("folder");
    run("mkdir -p " + quote(folder));
    // The inode number is the witness: equal content alone could not tell the untouched entry from
    // a rewritten one.
    const InodeView old = statOf(disk0, 1, "/src.txt");
    // Sources that cannot be read: missing, a folder, a file another program holds without
    // sharing, a pipe (no disk file: opened at once, as Windows opens one, and refused).
    // The old entry stays, with its inode, and nothing else appears beside it.
    const std::string pipe = dir.file("pipe");
    ASSERT_EQ(run("mkfifo " + quote(pipe)).exitCode, 0);
    // Makes the image drive 0 for calls made within this process; it has to stay in scope for as
    // long as FsPutFile is used.
    DriveMapping a(0, disk0.path());
    std::string locked = dir.file("locked.txt");
    writeFile(locked, "new data");
    // Share mode 0 refuses every other open while the handle lives, which makes locked.txt
    // unreadable although it exists.
    platform::Handle holder =
        platform::createFile(locked.c_str(), platform::accessWrite, 0, platform::openExisting, 0x80);
    ASSERT_NE(holder, platform::invalidHandle);
    struct {
        std::string local;
        int code;
    } unreadable[] = {{dir.file("missing.txt"), 2}, {folder, 3}, {locked, 3}, {pipe, 3}};
    // A writable array, because FsPutFile takes its paths as non-const character pointers; the
    // last argument 1 asks for overwriting.
    char remote[] = "\\hda1\\src.txt";
    for (auto& c : unreadable) {
        EXPECT_EQ(FsPutFile(c.local.data(), remote, 1), c.code) << c.local;
        EXPECT_EQ(statOf(disk0, 1, "/src.txt").inode, old.inode) << c.local;
        EXPECT_EQ(contentOf(disk0, 1, "/src.txt", dir), "source data") << c.local;
    }
    // The exclusive handle has to go before the file is refilled and opened again with sharing;
    // 600000 bytes make the second copy span three chunks.
    platform::closeHandle(holder);
    writeFile(locked, patterned(600000));
    // A file another program holds open for writing, sharing it, can be copied, and the
    // copy takes the old entry's place; the old inode is freed and no temporary is left.
    holder = platform::createFile(locked.c_str(), platform::accessWrite,
                                  platform::shareRead | platform::shareWrite | platform::shareDelete,
                                  platform::openExisting, 0x80);
    ASSERT_NE(holder, platform::invalidHandle);
    EXPECT_EQ(FsPutFile(locked.data(), remote, 1), 0);
    platform::closeHandle(holder);
    EXPECT_TRUE(contentOf(disk0, 1, "/src.txt", dir) == patterned(600000));
    // The new inode has to differ because the copy is written while the old entry still holds its
    // own. Equal numbers would mean that the old file was given up first.
    EXPECT_NE(statOf(disk0, 1, "/src.txt").inode, old.inode);
    // ext2b- is the start of the temporary names, so none may be left in the root folder once the
    // copy has its final name.
    std::string listing = disk0.debugfs(1, "ls /").output;
    EXPECT_EQ(listing.find("ext2b-"), std::string::npos) << listing;
    // testi reads the inode bitmap, which shows that the old inode was really released and not
    // just left without a name.
    EXPECT_NE(disk0.debugfs(1, "testi <" + std::to_string(old.inode) + ">").output.find("not in use"),
              std::string::npos);
    expectClean();
}

TEST_F(ChangeTest, MoveOrCopyOntoItselfWithOverwriteLeavesTheFile) {
    // A second name of the same inode, and a table entry 2 naming the volume of entry 1.
    ASSERT_EQ(disk0.debugfsWrite(1, {"ln /src.txt /home/same.txt", "sif /src.txt links_count 2"}).exitCode, 0);
    // Copies the 16 bytes of partition table entry 1 at offset 446 over entry 2 at 462. bs=1 makes
    // skip and seek count bytes, and conv=notrunc keeps the rest of the image. From then on hda2
    // and hda1 name the same blocks.
    CommandResult copy = run("dd if=" + quote(disk0.path()) + " of=" + quote(disk0.path()) +
                             " bs=1 skip=446 seek=462 count=16 conv=notrunc status=none");
    ASSERT_EQ(copy.exitCode, 0) << copy.output;
    const InodeView before = statOf(disk0, 1, "/src.txt");
    struct {
        const char* to;
        bool copy;
    } cases[] = {
        {"\\hda1\\src.txt", false},       {"\\hda1\\src.txt", true},
        {"\\hda1\\home\\same.txt", false}, {"\\hda2\\src.txt", false},
        {"\\hda2\\home\\same.txt", true},
    };
    // The cases run one after another on the same image without a reset, since each must leave
    // file, inode and link count as they were. Removing the target first would destroy the only
    // data, even where the two paths differ.
    for (const auto& c : cases) {
        std::vector<std::string> args{"mv", "\\hda1\\src.txt", c.to, "--overwrite"};
        if (c.copy)
            args.push_back("--copy");
        HostResult r = host(args);
        EXPECT_EQ(r.exitCode, 0) << c.to << "\n" << r.err;
        InodeView after = statOf(disk0, 1, "/src.txt");
        EXPECT_EQ(after.inode, before.inode) << c.to;
        EXPECT_EQ(after.links, 2u) << c.to;
        EXPECT_EQ(contentOf(disk0, 1, "/src.txt", dir), "source data") << c.to;
        EXPECT_EQ(statOf(disk0, 1, "/home/same.txt").inode, before.inode) << c.to;
    }
    // Only partition 1 is checked, not expectClean(), because table entry 2 no longer names the
    // volume made for it.
    CommandResult fsck = disk0.fsck(1);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
}

TEST_F(ChangeTest, RenameWithinPartitionKeepsInode) {
    InodeView before = statOf(disk0, 1, "/src.txt");
    HostResult r = host({"mv", "\\hda1\\src.txt", "\\hda1\\home\\renamed.txt"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // A rename moves no data, so there is no chunk report between 0 and 100; a copy of the same
    // file reports 0, 100, 100.
    EXPECT_EQ(percents(r), (std::vector<int>{0, 100}));
    InodeView after = statOf(disk0, 1, "/home/renamed.txt");
    EXPECT_FALSE(statOf(disk0, 1, "/src.txt").found);
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(after.mode, 0640u);
    EXPECT_EQ(after.mtime, 1500000000ul);
    // An occupied target gives 1 and leaves renamed.txt in place, as the read-back at the end
    // shows. A missing source in a rename gives 4, unlike the 2 of a move to another drive.
    EXPECT_EQ(host({"mv", "\\hda1\\home\\renamed.txt", "\\hda1\\home\\user.txt"}).exitCode, 1);
    EXPECT_EQ(host({"mv", "\\hda1\\nothing", "\\hda1\\else"}).exitCode, 4);
    expectClean();
    EXPECT_EQ(contentOf(disk0, 1, "/home/renamed.txt", dir), "source data");
}

TEST_F(ChangeTest, CopyAndMoveAcrossPartitionsAndDrives) {
    // Where the entry goes and where to look for it: `image` and `partition` must name the same
    // place as the drive and number in `to`.
    struct Case {
        const char* to;
        bool copy;
        const DiskImage* image;
        int partition;
    };
    // All cases share one source file, so the move must stay last; a case after it would find no
    // src.txt.
    const Case cases[] = {
        {"\\hda2\\copied.txt", true, &disk0, 2},
        {"\\hdb1\\copied.txt", true, &disk1, 1},
        {"\\hda1\\home\\copy-here.txt", true, &disk0, 1}, // copy within the partition
        {"\\hdb1\\moved.txt", false, &disk1, 1},          // last: removes the source
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        std::vector<std::string> args{"mv", "\\hda1\\src.txt", c.to};
        if (c.copy)
            args.push_back("--copy");
        HostResult r = host(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // The 11 bytes fit in one chunk: the opening 0, 100 after that chunk and the closing 100.
        EXPECT_EQ(percents(r), (std::vector<int>{0, 100, 100}));
        // Drops the five characters of the drive part and turns the separators for debugfs:
        // \hda1\home\copy-here.txt becomes /home/copy-here.txt.
        std::string inner = std::string(c.to).substr(5);
        for (char& ch : inner)
            if (ch == '\\')
                ch = '/';
        InodeView v = statOf(*c.image, c.partition, inner);
        ASSERT_TRUE(v.found);
        // Between ext2 volumes mode, owner and group come along, unlike copying in from a local
        // file. The change time is also set to the source's modification time, where an ordinary
        // write would leave the current time.
        EXPECT_EQ(v.mode, 0640u);
        EXPECT_EQ(v.uid, 1234u);
        EXPECT_EQ(v.gid, 567u);
        EXPECT_EQ(v.mtime, 1500000000ul);
        EXPECT_EQ(v.atime, 1500000000ul);
        EXPECT_EQ(v.ctime, 1500000000ul);
        EXPECT_EQ(contentOf(*c.image, c.partition, inner, dir), "source data");
        // One check serves both kinds: the source must still exist after a copy and must be gone
        // after a move.
        EXPECT_EQ(statOf(disk0, 1, "/src.txt").found, c.copy);
    }
    // The source is gone now; a target that exists refuses and keeps the source.
    EXPECT_EQ(host({"mv", "\\hda1\\src.txt", "\\hdb1\\x"}).exitCode, 2);
    EXPECT_EQ(host({"mv", "\\hda1\\home\\user.txt", "\\hdb1\\moved.txt"}).exitCode, 1);
    EXPECT_TRUE(statOf(disk0, 1, "/home/user.txt").found);
    expectClean();
}

TEST_F(ChangeTest, LinksCrossPartitionsWithWholeTargets) {
    struct Case {
        const char* name;
        std::string target;
    };
    // The lengths take the two ways ext2 stores a target: 17 characters fit in the inode, 80 and
    // 700 need a data block. The last two targets name nothing, so the move has to work on the
    // link itself without following it.
    const Case cases[] = {
        {"fastlink", "usr/share/doc.txt"},
        {"slowlink", std::string(80, 's')},
        {"longlink", std::string(700, 'L')}, // longer than the module's 519-character fields
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostResult r = host({"mv", std::string("\\hda1\\") + c.name, std::string("\\hda2\\") + c.name});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        InodeView v = statOf(disk0, 2, std::string("/") + c.name);
        EXPECT_EQ(v.type, "symlink");
        // The size of a link is the length of its target, so a shortened target shows here as well
        // as in the text below.
        EXPECT_EQ(v.size, c.target.size());
        EXPECT_EQ(c.target.size() < 60 ? v.fastLink : contentOf(disk0, 2, std::string("/") + c.name, dir), c.target);
        EXPECT_FALSE(statOf(disk0, 1, std::string("/") + c.name).found);
    }
    expectClean();
}

TEST_F(ChangeTest, FolderAcrossPartitionsIsRefused) {
    // Both images are compared, because a refusal must come before anything is written on either
    // side, such as an empty folder at the target.
    std::string before0 = disk0.checksum(), before1 = disk1.checksum();
    EXPECT_EQ(host({"mv", "\\hda1\\full", "\\hdb1\\full"}).exitCode, 3);
    EXPECT_EQ(host({"mv", "\\hda1\\empty", "\\hda2\\empty", "--copy"}).exitCode, 3);
    EXPECT_EQ(disk0.checksum(), before0);
    EXPECT_EQ(disk1.checksum(), before1);
    // Within its partition a folder moves by rename.
    EXPECT_EQ(host({"mv", "\\hda1\\empty", "\\hda1\\home\\empty"}).exitCode, 0);
    EXPECT_EQ(statOf(disk0, 1, "/home/empty").type, "directory");
    EXPECT_FALSE(statOf(disk0, 1, "/empty").found);
    expectClean();
}

TEST_F(ChangeTest, MoveAbortAtTheEndKeepsTheSource) {
    // The last report (100) comes before the copy takes its name and the source goes: its
    // answer still counts.
    std::string before = disk0.checksum();
    HostResult r = host({"mv", "\\hda1\\src.txt", "\\hdb1\\src.txt", "--abort-at", "100"});
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_EQ(contentOf(disk0, 1, "/src.txt", dir), "source data");
    EXPECT_FALSE(statOf(disk1, 1, "/src.txt").found);
    // Only the source image is compared byte for byte. On the target side the data may already
    // have been written and taken back, so there the missing name and a clean check are what
    // counts.
    EXPECT_EQ(disk0.checksum(), before);
    // The same move stopped at the opening report, before any data is copied.
    EXPECT_EQ(host({"mv", "\\hda1\\home\\user.txt", "\\hdb1\\user.txt", "--abort-at", "0"}).exitCode, 5);
    EXPECT_EQ(disk0.checksum(), before);
    EXPECT_FALSE(statOf(disk1, 1, "/user.txt").found);
    expectClean();
}

TEST_F(ChangeTest, DeleteAndMakeFolders) {
    // One request and its effect: `gone` is the path looked up afterwards in debugfs form, and
    // existsAfter says whether it should be found, also for requests that fail.
    struct Case {
        const char* command;
        const char* path;
        int exitCode; ///< 0 when the module reported success
        const char* gone;
        bool existsAfter;
    };
    // The cases build on each other: newdir must be made before newdir/inner, and a refused
    // request must leave its entry standing.
    const Case cases[] = {
        {"rm", "\\hda1\\home\\user.txt", 0, "/home/user.txt", false},
        {"rm", "\\hda1\\usr\\lib", 0, "/usr/lib", false},     // the link, not its target
        {"rmdir", "\\hda1\\empty", 0, "/empty", false},
        {"rmdir", "\\hda1\\full", 1, "/full", true},          // holds an entry
        {"rm", "\\hda1\\missing", 1, "/missing", false},
        {"mkdir", "\\hda1\\newdir", 0, "/newdir", true},
        {"mkdir", "\\hda1\\home", 1, "/home", true},          // exists
        {"mkdir", "\\hda1\\newdir\\inner", 0, "/newdir/inner", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.path);
        EXPECT_EQ(host({c.command, c.path}).exitCode, c.exitCode);
        EXPECT_EQ(statOf(disk0, 1, c.gone).found, c.existsAfter);
    }
    EXPECT_TRUE(statOf(disk0, 1, "/usr/share/doc.txt").found);
    EXPECT_EQ(statOf(disk0, 1, "/newdir").type, "directory");
    EXPECT_EQ(statOf(disk0, 1, "/newdir").mode, 0755u);
    EXPECT_TRUE(statOf(disk0, 1, "/full/x").found);
    expectClean();
}

TEST_F(ChangeTest, ChmodCommand) {
    struct Case {
        const char* verb;
        const char* printed;
        unsigned mode;
    };
    // Each digit counts by its low three bits: in 789 the 8 becomes 0 and the 9 becomes 1, giving
    // 0701. Text without digits gives mode 0 and is not refused. A verb without a number, or in
    // capitals, is not taken: it prints -1 and the mode stays 0644.
    const Case cases[] = {
        {"chmod 755", "0", 0755}, {"chmod 4755", "0", 0755}, // only the nine permission bits
        {"chmod 789", "0", 0701}, {"chmod abc", "0", 0},
        {"chmod", "-1", 0644},    {"CHMOD 755", "-1", 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verb);
        // Puts the mode back before each case, so a request that changes nothing shows 0644 and
        // not the result of the case before.
        ASSERT_EQ(disk0.debugfsWrite(1, {"sif /home/user.txt mode 0100644"}).exitCode, 0);
        HostResult r = host({"exec", "\\hda1\\home\\user.txt", c.verb});
        EXPECT_EQ(r.out, std::string(c.printed) + "\n");
        InodeView v = statOf(disk0, 1, "/home/user.txt");
        // The type shares a field with the permission bits, so a chmod that wrote the bare number
        // would lose it.
        EXPECT_EQ(v.type, "regular");
        EXPECT_EQ(v.mode, c.mode);
    }
    // A missing entry prints 0 too, so the printed value alone does not prove a change; that is
    // why the cases above read the inode.
    EXPECT_EQ(host({"exec", "\\hda1\\missing", "chmod 755"}).out, "0\n");
    expectClean();
}

TEST_F(ChangeTest, OpenFollowsLinksToFolders) {
    struct Case {
        const char* path;
        const char* printed;
    };
    // A relative target is joined to the link's folder with its .. left in place, while an
    // absolute one starts at the root of the link's own partition. The result -2 is followed by
    // the new path; -1 comes alone. The null entry stands for the long path built below.
    const Case cases[] = {
        {"\\hda1\\usr\\lib", "-2\n\\hda1\\usr\\..\\share\n"},
        {"\\hda1\\usr\\abs", "-2\n\\hda1\\home\n"},
        {"/hda1/usr/abs", "-2\n\\hda1\\home\n"},
        {"\\hda1\\usr\\fits", nullptr},
        {"\\hda1\\usr\\deep", "-1\n"}, // the rewritten path would not fit the host's buffer
        {"\\hda1\\usr", "-1\n"},       // a plain folder
        {"\\hda1\\src.txt", "-1\n"},
        {"\\hda1\\fastlink", "-1\n"},  // a link to a file
        {"\\hda1\\missing", "-1\n"},
        {"\\hdc1\\usr", "-1\n"},
    };
    std::string before = disk0.checksum();
    std::string fits = "-2\n\\hda1\\usr\\..\\share";
    for (int i = 0; i < 120; ++i)
        fits += "\\.";
    for (const Case& c : cases)
        EXPECT_EQ(host({"exec", c.path, "open"}).out, c.printed ? c.printed : fits + "\n") << c.path;
    EXPECT_EQ(host({"exec", "\\hda1\\usr\\lib", "properties"}).out, "0\n"); // the stand-in cancels
    // The verb is matched with its case: Open is not taken, although the path is a link to a
    // folder.
    EXPECT_EQ(host({"exec", "\\hda1\\usr\\lib", "Open"}).out, "-1\n");
    EXPECT_EQ(disk0.checksum(), before);
}

TEST_F(ChangeTest, PropertiesDialogWritesOnOk) {
    // The steps act in order: the click on control 1009 comes after mode=4750 and adds execution
    // for others, which makes 4751. The set-uid bit is kept here, whereas the chmod command drops
    // it.
    HostResult r = host({"exec", "\\hda1\\src.txt", "properties", "--dialog",
                         "mode=4750,uid=1000,gid=100,time=2024-05-01T12:00:00,click=1009,ok"});
    EXPECT_EQ(r.out, "dialog boxes=rw-r----- mode=0640 uid=1234 gid=567 time=2017-07-14T02:40:00\n0\n");
    EXPECT_EQ(linesStartingWith(r.err, "message "), std::vector<std::string>{"message 1075 540 0"});
    InodeView v = statOf(disk0, 1, "/src.txt");
    EXPECT_EQ(v.type, "regular");
    EXPECT_EQ(v.mode, 04751u);
    EXPECT_EQ(v.uid, 1000u);
    EXPECT_EQ(v.gid, 100u);
    EXPECT_EQ(v.mtime, 1714564800ul);
    EXPECT_EQ(v.atime, 1714564800ul);
    EXPECT_EQ(v.ctime, 1714564800ul);

    // OK without a change still writes the shown time into all three times; a link shows
    // and keeps its own attributes.
    ASSERT_EQ(disk0.debugfsWrite(1, {"sif /usr/lib atime @1", "sif /usr/lib mtime @1400000000"}).exitCode, 0);
    r = host({"exec", "\\hda1\\usr\\lib", "properties", "--dialog", "ok"});
    EXPECT_EQ(r.out, "dialog boxes=rwxrwxrwx mode=0777 uid=0 gid=0 time=2014-05-13T16:53:20\n0\n");
    v = statOf(disk0, 1, "/usr/lib");
    EXPECT_EQ(v.type, "symlink");
    EXPECT_EQ(v.atime, 1400000000ul);
    EXPECT_EQ(v.ctime, 1400000000ul);
    EXPECT_EQ(statOf(disk0, 1, "/usr/share").mode, 0755u);
    expectClean();
    EXPECT_EQ(contentOf(disk0, 1, "/src.txt", dir), "source data");
}

TEST_F(ChangeTest, PropertiesDialogInLocalTime) {
    // Replaces the UTC of SetUp. In this notation the sign is reversed, so -9 lies east. The
    // stored 02:40 UTC is shown as 11:40, and noon typed in the dialog is 03:00 UTC, 32400 seconds
    // earlier than in the UTC test.
    setenv("TZ", "JST-9", 1); // nine hours east of UTC, no daylight saving
    HostResult r = host({"exec", "\\hda1\\src.txt", "properties", "--dialog", "time=2024-05-01T12:00:00,ok"});
    EXPECT_EQ(r.out, "dialog boxes=rw-r----- mode=0640 uid=1234 gid=567 time=2017-07-14T11:40:00\n0\n");
    EXPECT_EQ(statOf(disk0, 1, "/src.txt").mtime, 1714564800ul - 9 * 3600);
    expectClean();
}

TEST_F(ChangeTest, PropertiesDialogCancelAndFailures) {
    std::string before = disk0.checksum();
    // The steps change every field before the cancel, so an unchanged image proves that the edits
    // were dropped and not that there was nothing to write.
    HostResult r = host({"exec", "\\hda1\\src.txt", "properties", "--dialog", "mode=777,uid=1,gid=2,cancel"});
    EXPECT_EQ(r.out, "dialog boxes=rw-r----- mode=0640 uid=1234 gid=567 time=2017-07-14T02:40:00\n0\n");
    EXPECT_TRUE(linesStartingWith(r.err, "message ").empty());
    // A missing entry shows no dialog; bad steps are the host's usage error.
    EXPECT_EQ(host({"exec", "\\hda1\\missing", "properties", "--dialog", "ok"}).out, "0\n");
    EXPECT_EQ(host({"exec", "\\hda1\\src.txt", "properties", "--dialog", "press=ok"}).exitCode, 2);
    EXPECT_EQ(disk0.checksum(), before);
}

} // namespace
