// A name that holds a symbolic link exists, whatever the link leads to: a loop, two links
// naming each other, a chain longer than resolution follows, a missing target. Creating
// under it (copy in, copy within the volume, a new folder) is "exists" for the host, which
// then asks to overwrite, and the engine's own create and mkdir say so too; nothing changes.
#include "plugin/FsHostRunner.h"

#include "ext2/Ext2FileSystem.h"
#include "support/FileBlockDevice.h"

#include <gtest/gtest.h>

#include <string>

using namespace plugintest;

namespace {

const char* const linkNames[] = {
    "loop",     // loop -> loop
    "ping",     // ping -> pong -> ping
    "chain15",  // c0 .. c14: 15 links, then a file
    "chain40",  // 40 links, then a file
    "dangling", // -> missing
};

class LinkNames : public ::testing::Test {
protected:
    void SetUp() override {
        std::string script = "set -e; cd " + quote(dir.path()) +
                             "; mkdir -p tree/dir; echo source > tree/src; echo end > tree/end; cd tree; "
                             "ln -s loop loop; ln -s pong ping; ln -s ping pong; ln -s missing dangling; ";
        for (const auto& [name, length] : {std::pair<std::string, int>{"chain15", 15}, {"chain40", 40}}) {
            // name -> name.1 -> ... -> name.(length-1) -> end
            for (int i = 0; i < length; ++i) {
                const std::string from = i == 0 ? name : name + "." + std::to_string(i);
                const std::string to = i + 1 == length ? "end" : name + "." + std::to_string(i + 1);
                script += "ln -s " + to + " " + from + "; ";
            }
        }
        ASSERT_EQ(run(script).exitCode, 0);
        PartitionSpec slot;
        slot.sizeKiB = 4096;
        slot.mkfsOptions = "-b 1024";
        slot.populateFrom = dir.file("tree");
        disk = DiskImage::create(dir.file("disk.img"), {slot});
        writeFile(dir.file("local"), "local bytes\n");
    }

    TempDir dir;
    DiskImage disk;
};

TEST_F(LinkNames, CreatingUnderALinkIsExistsWhateverItLeadsTo) {
    const std::string before = disk.checksum();
    for (const char* name : linkNames) {
        SCOPED_TRACE(name);
        const std::string target = std::string("\\hda1\\") + name;
        const struct {
            std::vector<std::string> words;
            int code;
        } cases[] = {
            {{"put", dir.file("local"), target}, 1},
            {{"mv", "\\hda1\\src", target, "--copy"}, 1},
            {{"mv", "\\hda1\\src", target}, 1},
            {{"mkdir", target}, 1}, // the host's "failed": the name is taken
        };
        for (const auto& c : cases) {
            HostResult r = runHost(disk.path(), c.words);
            EXPECT_EQ(r.exitCode, c.code) << c.words[0] << " " << c.words.back() << "\n" << r.err;
        }
    }
    EXPECT_EQ(disk.checksum(), before);

    // The engine itself: create and mkdir of each name are "exists".
    auto device = std::make_unique<testsupport::FileBlockDevice>(disk.path(), disk.startByte(1), disk.sizeBytes(1));
    ext2bridge::Ext2FileSystem fs(std::move(device));
    ASSERT_EQ(fs.mount(), 0);
    for (const char* name : linkNames) {
        const std::string path = std::string("/") + name;
        auto stream = fs.open(path.c_str(), ext2bridge::FileSystem::openCreate | ext2bridge::FileSystem::openWrite);
        ASSERT_TRUE(stream);
        EXPECT_EQ(stream->error(), 17) << name;
        EXPECT_EQ(fs.mkdir(path.c_str()), -17) << name;
    }
    EXPECT_EQ(fs.finishChanges(), 0);
    EXPECT_EQ(disk.checksum(), before);
    EXPECT_EQ(disk.fsck(1).exitCode, 0);
}

} // namespace
