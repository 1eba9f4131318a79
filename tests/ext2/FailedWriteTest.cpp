// A write that does not reach the disk fails the engine operation that made it. Each
// operation runs once clean to count its writes, then once per write with only that write
// failing: the result must be an error, and e2fsck may report only what the one lost write
// explains (free counts, bitmaps, a leaked inode, a link count, the operation's own
// inodes). The plug-in's requests get the same sweep over a whole drive in
// tests/robustness/FailingDiskTest.cpp; this one reaches the operations the plug-in does
// not use as such (link, symlink, truncate, a directory moved to another parent).
#include "ext2/EngineHelpers.h"
#include "robustness/RobustnessSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace ext2test;
using ext2bridge::InodeStream;

const std::string slowTarget(80, 't'); // a link target that needs a block

struct Operation {
    const char* name;
    std::vector<const char*> targets; ///< paths the operation changes (their inodes may be reported)
    std::int32_t (*run)(Ext2FileSystem& fs);
};

void PrintTo(const Operation& value, std::ostream* os) { *os << value.name; }

/// Truncates /big through a writable stream: the freeing run, then the record at close.
std::int32_t truncateBig(Ext2FileSystem& fs) {
    InodeStream stream(fs, std::uint32_t(fs.resolvePath("/big", false)), true);
    if (!stream.valid())
        return -5;
    const std::int32_t truncated = stream.truncate();
    const std::int32_t closed = stream.close();
    return truncated < 0 ? truncated : closed;
}

const Operation operations[] = {
    {"mkdir", {"/d/new"}, [](Ext2FileSystem& fs) { return fs.mkdir("/d/new"); }},
    {"rmdir", {"/e"}, [](Ext2FileSystem& fs) { return fs.rmdir("/e"); }},
    {"unlink_last_link", {"/big"}, [](Ext2FileSystem& fs) { return fs.unlink("/big"); }},
    {"link", {"/f", "/d/f2"}, [](Ext2FileSystem& fs) { return fs.link("/f", "/d/f2"); }},
    {"rename_file", {"/f", "/d/g"}, [](Ext2FileSystem& fs) { return fs.rename("/f", "/d/g"); }},
    {"rename_folder_to_other_parent", {"/e", "/d/e", "/d"}, [](Ext2FileSystem& fs) { return fs.rename("/e", "/d/e"); }},
    {"symlink_fast", {"/d/fast"}, [](Ext2FileSystem& fs) { return fs.symlink("../f", "/d/fast"); }},
    {"symlink_slow", {"/d/slow"}, [](Ext2FileSystem& fs) { return fs.symlink(slowTarget.c_str(), "/d/slow"); }},
    // createInode gives the new number on success.
    {"create_inode", {"/d/c"}, [](Ext2FileSystem& fs) { return std::min(fs.createInode("/d/c", 1, 0644), 0); }},
    {"write_new_file", {"/d/new.bin"},
     [](Ext2FileSystem& fs) { return engineWrite(fs, "/d/new.bin", std::string(20000, 'n')); }},
    {"truncate", {"/big"}, &truncateBig},
    {"set_attributes", {"/f"}, [](Ext2FileSystem& fs) { return fs.setAttributes("/f", ext2bridge::Timestamp{123456789, 0}, 0600, 7, 8); }},
};

class FailedWrite : public ::testing::TestWithParam<Operation> {
protected:
    void SetUp() override {
        const std::string tree = dir.file("tree");
        shell(dir, "mkdir -p tree/d tree/e && head -c 3000 /dev/urandom > tree/f && "
                   "head -c 40000 /dev/urandom > tree/big && printf 'x' > tree/d/x && printf 'y' > tree/d/y");
        image = makeDisk(dir, 2048, "-b 1024 -I 128 -N 64", tree);
        pristine = dir.file("pristine.img");
        shell(dir, "cp --sparse=always " + quote(image.path()) + " " + quote(pristine));
        inodes = robustness::freeInodes(image.device(1));
        for (const char* t : GetParam().targets) {
            const long long n = debugfsInode(image, t);
            if (n > 0)
                inodes.push_back(n);
            names.push_back(std::string(t).substr(std::string(t).rfind('/') + 1));
        }
    }

    /// A new link whose record was lost reads as an invalid link: that is its own inode.
    bool isTargetLink(const std::string& line) const {
        std::smatch m;
        if (!std::regex_search(line, m, std::regex(R"(^Symlink .* \(inode #(\d+)\) is invalid)")))
            return false;
        return std::find(inodes.begin(), inodes.end(), std::stoll(m[1])) != inodes.end();
    }

    void restore() { shell(dir, "cp --sparse=always " + quote(pristine) + " " + quote(image.path())); }

    TempDir dir;
    DiskImage image;
    std::string pristine;
    std::vector<long long> inodes;
    std::vector<std::string> names;
};

TEST_P(FailedWrite, EveryLostWriteFailsTheOperation) {
    const Operation& op = GetParam();
    int writes = 0;
    {
        FileBlockDevice* device = nullptr;
        auto fs = mounted(image, &device);
        const int before = device->writes;
        ASSERT_EQ(op.run(*fs), 0) << op.name << " fails without a fault";
        writes = device->writes - before;
    }
    ASSERT_EQ(image.fsck(1).exitCode, 0) << image.fsck(1).output;
    ASSERT_GT(writes, 0);
    for (int w = 0; w < writes; ++w) {
        restore();
        std::int32_t result = 0;
        {
            FileBlockDevice* device = nullptr;
            auto fs = mounted(image, &device);
            device->failWriteAt = device->writes + w;
            result = op.run(*fs);
        }
        EXPECT_LT(result, 0) << op.name << ": write " << w + 1 << " of " << writes << " lost, yet it succeeded";
        robustness::FsckReport fsck = robustness::fsckReport(image.device(1), inodes, names);
        std::erase_if(fsck.unexplained, [&](const std::string& line) { return isTargetLink(line); });
        EXPECT_TRUE(fsck.unexplained.empty()) << op.name << ", write " << w + 1 << " lost: "
                                              << ::testing::PrintToString(fsck.unexplained) << "\n"
                                              << fsck.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, FailedWrite, ::testing::ValuesIn(operations),
                         [](const ::testing::TestParamInfo<Operation>& param) { return std::string(param.param.name); });

// close reports a record that did not reach the disk, and the stream is closed either way.
TEST(FailedWriteClose, CloseReportsTheRecordsFate) {
    TempDir dir;
    shell(dir, "mkdir -p tree && printf 'abc' > tree/f");
    DiskImage image = makeDisk(dir, 2048, "-b 1024 -I 128", dir.file("tree"));
    FileBlockDevice* device = nullptr;
    auto fs = mounted(image, &device);
    const auto number = std::uint32_t(fs->resolvePath("/f", false));
    std::vector<std::uint8_t> block(1024, 'w');
    {
        InodeStream stream(*fs, number, true);
        stream.size = 10;
        device->failWriteAt = device->writes;
        EXPECT_EQ(stream.close(), -5);
        EXPECT_FALSE(stream.isOpen);
        EXPECT_EQ(stream.writeBlock(block.data(), 0), -9);
        EXPECT_EQ(stream.close(), 0); // written again, now successfully
    }
    EXPECT_EQ(image.debugfs(1, "stat /f").output.find("Size: 10\n") != std::string::npos, true);
    {
        // A failed access on a volume with errors=remount-ro: the record cannot follow.
        InodeStream stream(*fs, number, true);
        fs->writable = false;
        EXPECT_EQ(stream.close(), -30);
        EXPECT_FALSE(stream.isOpen);
        InodeStream reader(*fs, number, false);
        EXPECT_EQ(reader.close(), 0); // a read-only stream writes nothing, whatever the volume
    }
    fs.reset();
    EXPECT_EQ(image.fsck(1).exitCode, 0) << image.fsck(1).output;
}

} // namespace
