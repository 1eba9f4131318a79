// A volume whose journal needs recovery, through the loaded module: every operation shows
// the replayed state, changes are refused with nothing written, and the host's log hears
// once (not on every operation) that what it sees is the replay.
#include "plugin/FsHostRunner.h"

#include "ext2/Ext2Fixture.h"

#include <gtest/gtest.h>

#include <string>

using namespace plugintest;

namespace {

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(JournalNoticeThroughHost, ReplayedStateIsShownAndTheLogToldOnce) {
    TempDir dir;
    ext2test::shell(dir, "mkdir tree && echo old > tree/j.txt");
    DiskImage image = ext2test::makeDisk(dir, 8192, "-b 1024", dir.file("tree"), "ext4");
    // The rename j.txt -> k.txt, in the journal only: the root folder's block as the change
    // leaves it goes into one committed transaction, its home block keeps the old names.
    const long long root = ext2test::debugfsNumber(image, "bmap / 0");
    ASSERT_GT(root, 0);
    const std::string before = ext2test::readPartition(image, std::uint64_t(root) * 1024, 1024);
    ASSERT_EQ(image.debugfsWrite(1, {"ln j.txt k.txt", "unlink j.txt"}).exitCode, 0);
    writeFile(dir.file("block"), ext2test::readPartition(image, std::uint64_t(root) * 1024, 1024));
    ext2test::patchPartition(image, std::uint64_t(root) * 1024, before);
    ASSERT_EQ(image.debugfsWrite(1, {"jo -c", "jw -b " + std::to_string(root) + " " + dir.file("block"), "jc"}).exitCode,
              0);
    const std::string untouched = image.checksum();

    HostResult r = runHostBatch({{0, image.path()}}, "ls /hda1\nls /hda1\nmkdir /hda1/new\nget /hda1/k.txt " +
                                                         quote(dir.file("out")) + "\n");
    EXPECT_EQ(count(r.out, "k.txt"), 2u) << r.out;
    EXPECT_EQ(count(r.out, "j.txt"), 0u) << r.out;
    EXPECT_EQ(readFile(dir.file("out")), "old\n");
    EXPECT_EQ(count(r.err, "volume needs journal recovery; shown as replayed"), 1u) << r.err;
    EXPECT_EQ(image.checksum(), untouched);
}

} // namespace
