// The test host's own contract: its command line, its exit statuses and what it prints
// for the callbacks, independent of the operation behind each command.
#include "plugin/FsHostRunner.h"

#include <gtest/gtest.h>

#include <string>

using namespace plugintest;

namespace {

// Passes the argument text to the shell unquoted, so the shell splits it into words and a test can
// leave words out. runHost, by contrast, quotes every word and names the module itself. Stderr
// goes to a scratch file so that `out` holds stdout alone; the file is read before the scratch
// folder goes away on return.
HostResult runRaw(const std::string& arguments) {
    TempDir scratch;
    std::string errFile = scratch.file("stderr");
    CommandResult r = run("( " + quote(EXT2B_FSHOST) + " " + arguments + " 2>" + quote(errFile) + " )");
    return {r.exitCode, r.output, readFile(errFile)};
}

} // namespace

// Each text breaks one rule of the command line: a missing or surplus operand, an option its
// command does not take, or a value that is malformed or out of range. Drive indexes end at 25, so
// 26 is refused, and an abort percentage of 101 is refused while 0 works with `get` in a later
// test; with `mkdir` even 0 fails, because the option does not belong there.
TEST(FsHost, BadArgumentsGiveUsageAndExitTwo) {
    const char* cases[] = {
        "",
        "frobnicate",
        "ls",
        "ls a b",
        "get /hda1/x",
        "get /hda1/x y --copy",
        "ls / --overwrite",
        "mkdir /hda1/x --abort-at 0",
        "get /hda1/x y --abort-at 101",
        "get /hda1/x y --abort-at",
        "put a /hda1/x --answer maybe",
        "--drive 26=img root",
        "--sector-size 0=1024 root",
        "--sector-size 0 root",
        "--sector-size 26=512 root",
        "--drive-access 0=maybe root",
        "--drive x=img root",
        "--drive 1 root",
        "--module",
        "exec /hda1/x open --dialog ok",
        "root --bogus",
    };
    for (const char* args : cases) {
        HostResult r = runRaw(args);
        EXPECT_EQ(r.exitCode, 2) << args;
        EXPECT_NE(r.err.find("usage: fshost"), std::string::npos) << args << "\n" << r.err;
        // Stdout must stay empty, so a caller that parses it never mistakes the usage text for a
        // result.
        EXPECT_EQ(r.out, "") << args;
    }
    // The command line is well formed here and only the load fails. The status is the same 2, but
    // no usage text is asked for.
    HostResult missing = runRaw("--module /nonexistent/libnothing.so root");
    EXPECT_EQ(missing.exitCode, 2);
}

// Neither a module nor a drive is given, so the host has to find the library on its own. The root
// then holds just the one fixed entry, since no partition can be listed.
TEST(FsHost, LoadsTheModuleBesideItByDefault) {
    HostResult r = runRaw("root");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Linux ext2 partitions\n");
}

// The steps share one image and build on each other, so their order matters: a later step sees
// what an earlier one left on the disk.
TEST(FsHost, CommandsMapResultsToExitStatusAndPrintCallbacks) {
    TempDir dir;
    std::string tree = dir.file("tree");
    run("mkdir -p " + quote(tree + "/sub"));
    writeFile(tree + "/file", "data");
    run("ln -s sub " + quote(tree + "/lnk"));
    PartitionSpec slot;
    slot.sizeKiB = 2048;
    slot.mkfsOptions = "-b 1024";
    slot.populateFrom = tree;
    DiskImage disk = DiskImage::create(dir.file("disk.img"), {slot});

    // The same name goes through its whole life: created (0), refused because it exists (1),
    // removed (0), and then no longer there to delete (1).
    EXPECT_EQ(runHost(disk.path(), {"mkdir", "/hda1/new"}).exitCode, 0);
    EXPECT_EQ(runHost(disk.path(), {"mkdir", "/hda1/new"}).exitCode, 1);
    EXPECT_EQ(runHost(disk.path(), {"rmdir", "/hda1/new"}).exitCode, 0);
    EXPECT_EQ(runHost(disk.path(), {"rm", "/hda1/new"}).exitCode, 1);

    // A short local text looks like a link target: the host is asked, and answers.
    writeFile(dir.file("short"), "file");
    HostResult r = runHost(disk.path(), {"put", dir.file("short"), "/hda1/asked", "--answer", "yes"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("request symbolic link?: Copy this file as symbolic link? -> yes"), std::string::npos)
        << r.err;

    // Abort from 0 percent on: the opening progress call ends the copy with 5.
    r = runHost(disk.path(), {"get", "/hda1/file", dir.file("out"), "--abort-at", "0"});
    EXPECT_EQ(r.exitCode, 5);
    // Comparing the whole list, not just its first line, also proves that no further progress call
    // follows the abort.
    EXPECT_EQ(linesStartingWith(r.err, "progress "),
              (std::vector<std::string>{"progress \\hda1\\file -> " + dir.file("out") + " 0"}));

    // For exec the callback's own result is printed on stdout, apart from the exit status: chmod
    // gives 0, open on a regular file gives -1, and open on the link gives -2 followed by the path
    // it leads to. The link text `sub` is relative, so it is resolved against \hda1.
    r = runHost(disk.path(), {"exec", "/hda1/file", "chmod 600"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "0\n");
    r = runHost(disk.path(), {"exec", "/hda1/file", "open"});
    EXPECT_EQ(r.out, "-1\n");
    r = runHost(disk.path(), {"exec", "/hda1/lnk", "open"});
    EXPECT_EQ(r.out, "-2\n\\hda1\\sub\n");

    CommandResult fsck = disk.fsck(1);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    // The mode is read from the inode with debugfs, independently of the module, so a chmod that
    // reported 0 without storing anything would fail here.
    EXPECT_NE(disk.debugfs(1, "stat /file").output.find("Mode:  0600"), std::string::npos);
}

TEST(FsHost, ProgressIsABarOnATerminal) {
    // The bar appears only when the host writes to a terminal, and script(1) supplies a
    // pseudo-terminal. Without that tool the test is skipped, not failed.
    if (run("command -v script").exitCode != 0)
        GTEST_SKIP() << "no script(1) to provide a terminal";
    TempDir dir;
    std::string tree = dir.file("tree");
    run("mkdir -p " + quote(tree));
    // The size decides the percentage checked below: 262144 of 300000 bytes is 87.4 %, shown as
    // 87%. Another size needs another figure there.
    writeFile(tree + "/file", std::string(300000, 'p'));
    PartitionSpec slot;
    slot.sizeKiB = 2048;
    slot.populateFrom = tree;
    DiskImage disk = DiskImage::create(dir.file("disk.img"), {slot});
    std::string command = quote(EXT2B_FSHOST) + " --drive " + quote("0=" + disk.path()) + " get /hda1/file " +
                          quote(dir.file("out"));
    // The -e option makes script return the host's exit status instead of its own, and the whole
    // command is quoted once more because -c takes it as a single word.
    CommandResult r = run("script -qec " + quote(command) + " /dev/null");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find(" 87%"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("100%"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("progress "), std::string::npos) << r.output;
}

TEST(FsHost, FindStopsAtABoundedDepthInAFolderLoop) {
    TempDir dir;
    std::string tree = dir.file("tree");
    run("mkdir -p " + quote(tree + "/sub/inner"));
    PartitionSpec slot;
    slot.sizeKiB = 2048;
    slot.populateFrom = tree;
    DiskImage disk = DiskImage::create(dir.file("disk.img"), {slot});
    // A damaged volume: the folder holds an entry that leads back to itself. The module
    // does not list it as a folder; the host's own depth bound is the second guard.
    CommandResult w = disk.debugfsWrite(1, {"ln sub sub/loop"});
    ASSERT_EQ(w.exitCode, 0) << w.output;
    HostResult r = runHost(disk.path(), {"find", "/hda1/sub"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> out = lines(r.out);
    // An assertion that ends the test, since out[0] is read below and an empty listing would make
    // that invalid.
    ASSERT_FALSE(out.empty());
    // A loose ceiling: it shows that the walk ends without fixing the exact depth or line count.
    EXPECT_LE(out.size(), 40u);
    EXPECT_EQ(out[0].rfind("\\hda1\\sub\\inner\td\t", 0), 0u) << out[0];
    // The entry may still be listed, only not with the type `d`, which would send the walk round
    // the loop.
    for (const std::string& line : out)
        EXPECT_EQ(line.find("\\loop\td"), std::string::npos) << line;
}

TEST(FsHost, BatchRunsEachLineAgainstOneModuleAndRemapsDrives) {
    TempDir dir;
    std::string tree = dir.file("tree");
    run("mkdir -p " + quote(tree + "/sub dir"));
    writeFile(tree + "/first", "1");
    PartitionSpec slot;
    slot.sizeKiB = 2048;
    slot.populateFrom = tree;
    DiskImage one = DiskImage::create(dir.file("one.img"), {slot});
    // The slot keeps pointing at this same path, so the tree must be refilled between the two
    // create calls. That gives image one `first` and image two `second`, and the listings tell
    // which disk is mapped.
    run("rm -rf " + quote(tree) + " && mkdir -p " + quote(tree));
    writeFile(tree + "/second", "2");
    DiskImage two = DiskImage::create(dir.file("two.img"), {slot});

    // Each command prints what it prints alone and then its status; quoting is the shell's;
    // bad lines fail with 2 and the batch goes on; drive N= remaps from the next line on.
    const std::string script = "ls '\\hda1'\n"
                               "\n"
                               "# a comment runs nothing\n"
                               "ls \"/hda1/sub dir\"\n"
                               "ls /hda1/sub\\ dir\n"
                               "mkdir /hda1/made\n"
                               "mkdir /hda1/made\n"
                               "frobnicate\n"
                               "ls 'unterminated\n"
                               "get /hda1/x --drive 0=" + two.path() + "\n"
                               "drive 26=x\n"
                               "batch\n"
                               "drive 0=" + two.path() + "\n"
                               "ls /hda1\n"
                               "drive 0=\n"
                               "ls /hda1\n"
                               "root\n";
    HostResult r = runHostBatch({{0, one.path()}}, script);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> names;
    // Keeps the name before the first tab. A line without a tab, such as `exit 0`, stays whole,
    // because find then returns npos and substr takes everything.
    for (const std::string& line : lines(r.out))
        names.push_back(line.substr(0, line.find('\t')));
    // Seventeen script lines give fifteen statuses, since the blank line and the comment print
    // none. The empty folder shows only `..`, and after `drive 0=` unmaps the disk, listing /hda1
    // gives 1.
    EXPECT_EQ(names, (std::vector<std::string>{"..", "lost+found", "first", "sub dir", "exit 0", //
                                               "..", "exit 0", "..", "exit 0",                   //
                                               "exit 0", "exit 1",                               //
                                               "exit 2", "exit 2", "exit 2", "exit 2", "exit 2", //
                                               "exit 0", "..", "lost+found", "second", "exit 0", //
                                               "exit 0", "exit 1",                               //
                                               "Linux ext2 partitions", "exit 0"}))
        << r.out << r.err;
    EXPECT_NE(r.err.find("fshost: unknown command"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("fshost: unterminated single quote"), std::string::npos) << r.err;
    // A bad line in a batch gets a short message only; the usage text belongs to a bad command
    // line.
    EXPECT_EQ(r.err.find("usage:"), std::string::npos) << r.err;

    CommandResult fsck = one.fsck(1);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    // The folder was made before the remap, so it must be on the first image and not on the
    // second.
    EXPECT_NE(one.debugfs(1, "ls -l /").output.find("made"), std::string::npos);
    EXPECT_EQ(two.debugfs(1, "ls -l /").output.find("made"), std::string::npos);
}
