// The disk a panel shows is the disk a change goes to: the test host keeps the module
// loaded (fshost batch) while the image behind drive 0 is swapped, as Windows renumbers
// drives when disks come and go. Changes to a disk other than the one the root listing
// showed are refused and leave it byte for byte as it was; reads show what is there now.
#include "plugin/ChangeChecks.h"
#include "plugin/FsHostRunner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace plugintest;

namespace {

/// The statuses of a batch's commands, in order ("exit N" lines).
std::vector<int> statuses(const HostResult& r) {
    std::vector<int> out;
    for (const std::string& line : lines(r.out))
        if (line.rfind("exit ", 0) == 0)
            out.push_back(std::stoi(line.substr(5)));
    return out;
}

class DiskIdentity : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tree = dir.file("tree");
        run("mkdir -p " + quote(tree));
        writeFile(tree + "/file", "first disk");
        PartitionSpec slot;
        slot.sizeKiB = 4096;
        slot.mkfsOptions = "-b 1024";
        slot.populateFrom = tree;
        listed = DiskImage::create(dir.file("listed.img"), {slot});
        other = DiskImage::create(dir.file("other.img"), {slot});
        // Both tables name the same slot; the disks differ in their signatures.
        setSignature(listed, "\\021\\021\\021\\021");
        setSignature(other, "\\042\\042\\042\\042");
        writeFile(dir.file("local"), "local bytes");
    }

    static void setSignature(const DiskImage& image, const char* bytes) {
        CommandResult r = run("printf '" + std::string(bytes) + "' | dd of=" + quote(image.path()) +
                              " bs=1 seek=440 conv=notrunc status=none");
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }

    /// The batch lines that change hda1 in every way the host can; each must be refused
    /// on a disk the root listing did not show.
    std::string changes() const {
        return "put " + quote(dir.file("local")) + " /hda1/new\n"
               "put " + quote(dir.file("local")) + " /hda1/file --overwrite\n"
               "mkdir /hda1/folder\n"
               "mv /hda1/file /hda1/renamed\n"
               "mv /hda1/file /hda1/copy --copy\n"
               "rm /hda1/file\n"
               "exec /hda1/file 'chmod 700'\n";
    }
    const std::vector<int> refused{4, 4, 1, 4, 4, 1, 0};

    TempDir dir;
    DiskImage listed, other;
};

TEST_F(DiskIdentity, ChangesGoOnlyToTheDiskTheRootListingShowed) {
    const std::string before = other.checksum();
    HostResult r = runHostBatch({{0, listed.path()}},
                                "ls /\n"
                                "drive 0=" + other.path() + "\n" + changes() +
                                "get /hda1/file " + quote(dir.file("read")) + "\n");
    std::vector<int> expected{0, 0};
    expected.insert(expected.end(), refused.begin(), refused.end());
    expected.push_back(0);
    EXPECT_EQ(statuses(r), expected) << r.out << r.err;
    EXPECT_EQ(other.checksum(), before);
    // Each refused change says why, once.
    const std::string changed =
        "log 6 \\hda1 was not changed: the disk in its drive changed since it was listed (refresh the listing).";
    EXPECT_EQ(linesStartingWith(r.err, "log "), std::vector<std::string>(refused.size(), changed)) << r.err;
    // Reads show what is there now.
    EXPECT_EQ(readFile(dir.file("read")), "first disk");

    // Listing the root anew shows the new disk, and then changes go to it (the file is
    // renamed before it could be copied or removed).
    r = runHostBatch({{0, listed.path()}}, "ls /\ndrive 0=" + other.path() + "\nls /\n" + changes());
    EXPECT_EQ(statuses(r), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 2, 1, 0})) << r.out << r.err;
    CommandResult fsck = other.fsck(1);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    EXPECT_NE(other.debugfs(1, "ls /").output.find("folder"), std::string::npos);
}

TEST_F(DiskIdentity, AMoveFromADiskChangedSinceTheListingCopiesNothing) {
    // The source's disk was swapped after the listing: the source could not be removed, so
    // a move copies nothing, neither to another drive nor out; a copy reads what is there.
    PartitionSpec empty;
    empty.sizeKiB = 4096;
    empty.mkfsOptions = "-b 1024";
    DiskImage target = DiskImage::create(dir.file("target.img"), {empty});
    const std::string before = other.checksum();
    const std::string local = dir.file("moved-out");
    HostResult r = runHostBatch({{0, listed.path()}, {1, target.path()}},
                                "ls /\n"
                                "drive 0=" + other.path() + "\n"
                                "mv /hda1/file /hdb1/file\n"
                                "get /hda1/file " + quote(local) + " --move\n"
                                "mv /hda1/file /hdb1/copy --copy\n");
    EXPECT_EQ(statuses(r), (std::vector<int>{0, 0, 4, 4, 0})) << r.out << r.err;
    EXPECT_EQ(other.checksum(), before);
    EXPECT_NE(run("test -e " + quote(local)).exitCode, 0);
    EXPECT_FALSE(statOf(target, 1, "/file").found);
    EXPECT_EQ(contentOf(target, 1, "/copy", dir), "first disk");
    CommandResult fsck = target.fsck(1);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
}

TEST_F(DiskIdentity, AnotherVolumeOnACloneOfTheDiskIsRefusedToo) {
    // Same signature and slot, another volume: a clone whose file system was made anew.
    CommandResult cp = run("cp --sparse=always " + quote(listed.path()) + " " + quote(other.path()));
    ASSERT_EQ(cp.exitCode, 0) << cp.output;
    CommandResult w = other.debugfsWrite(1, {"ssv uuid 0a0b0c0d-0000-4000-8000-000000000001"});
    ASSERT_EQ(w.exitCode, 0) << w.output;
    const std::string before = other.checksum();
    HostResult r = runHostBatch({{0, listed.path()}}, "ls /\nls /hda1\ndrive 0=" + other.path() + "\n" + changes());
    std::vector<int> expected{0, 0, 0};
    expected.insert(expected.end(), refused.begin(), refused.end());
    EXPECT_EQ(statuses(r), expected) << r.out << r.err;
    EXPECT_EQ(other.checksum(), before);

    // The same disk plugged back in is the listed one: changes go through.
    r = runHostBatch({{0, listed.path()}}, "ls /\ndrive 0=\ndrive 0=" + listed.path() + "\nmkdir /hda1/back\n");
    EXPECT_EQ(statuses(r), (std::vector<int>{0, 0, 0, 0})) << r.out << r.err;
    CommandResult fsck = listed.fsck(1);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
}

} // namespace
