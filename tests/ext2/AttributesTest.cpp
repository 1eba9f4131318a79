// lstat, readlink, chmod, chown and setAttributes: on files, directories and both forms
// of symbolic link, on a read-only volume, and with buffers too small for the target.
#include "ext2/Ext2Fixture.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace ext2test;
using namespace ext2bridge;

namespace {

const std::string slowTarget = std::string(40, 'a') + "/" + std::string(40, 'b'); // 81 bytes: a data block

// Each test gets its own freshly built volume, already mounted. The engine and debugfs both work
// on the same image, so a test unmounts with fs.reset() before an outside tool changes or checks
// it.
class Attributes : public ::testing::Test {
protected:
    void SetUp() override {
        // The targets cover both ways of storing a link: 12 bytes and 1 byte fit in the 60-byte
        // i_block area, 81 bytes do not.
        shell(dir, "mkdir -p tree/d && echo content > tree/f && chmod 777 tree/f && ln -s abcdefghijkl tree/twelve && "
                   "ln -s f tree/toF && ln -s " + slowTarget + " tree/slow");
        image = makeDisk(dir, 4096, "-b 1024 -I 256", dir.file("tree"));
        fs = mounted(image);
    }
    std::string stat(const char* path) { return image.debugfs(1, std::string("stat ") + path).output; }
    // Unmounting comes first so that e2fsck sees the volume as the engine leaves it.
    void finish() {
        fs.reset();
        expectClean(image);
    }

    // Members are destroyed in reverse order: the mounted volume goes first, then the image, and
    // the directory last.
    TempDir dir;
    DiskImage image;
    Volume fs;
};

TEST_F(Attributes, LstatReportsTheEntryItself) {
    StatInfo info;
    EXPECT_EQ(fs->lstat("/missing", info), -2);
    EXPECT_EQ(fs->lstat("/f/x", info), -2); // every resolution failure is "no such entry"
    // stat gives the same failure as a positive number, lstat as a negative one.
    EXPECT_EQ(fs->stat("/missing", info), 2);
    ASSERT_EQ(fs->lstat("/toF", info), 0);
    // 0xA1FF is the link type 0xA000 plus 0777, and the size is the length of the target "f".
    // Following the link gives 0x8000 plus 0777 and the 8 bytes of "content" with its newline.
    EXPECT_EQ(info.mode, 0xA1FFu);
    EXPECT_EQ(info.size, 1u);
    ASSERT_EQ(fs->stat("/toF", info), 0);
    EXPECT_EQ(info.mode, 0x81FFu);
    EXPECT_EQ(info.size, 8u);
    ASSERT_EQ(fs->lstat("/d", info), 0);
    EXPECT_EQ(info.mode & 0xF000, 0x4000u);
    // One link is the entry in the root, the other the directory's own ".".
    EXPECT_EQ(info.linkCount, 2u);
}

TEST_F(Attributes, ReadlinkCutsToTheBuffer) {
    fs.reset(); // a fast link that claims more than the i_block area holds (no test here writes)
    ASSERT_EQ(image.debugfsWrite(1, {"symlink big abcdefghij", "sif big size 200"}).exitCode, 0);
    fs = mounted(image);
    struct Case {
        const char* path;
        std::uint32_t size;
        std::int32_t result;
        std::string text;
    };
    // The size includes the terminating NUL: 10 leaves room for 9 characters, 13 just fits all 12,
    // and 1 yields an empty string. A cut target still returns 0.
    const Case cases[] = {
        {"/twelve", 10, 0, "abcdefghi"},
        {"/twelve", 13, 0, "abcdefghijkl"},
        {"/twelve", 519, 0, "abcdefghijkl"},
        {"/twelve", 1, 0, ""},
        {"/slow", 519, 0, slowTarget},
        {"/slow", 20, 0, slowTarget.substr(0, 19)},
        {"/big", 519, 0, std::string("abcdefghij") + std::string(50, '\0')}, // i_size 200: the i_block area only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.size));
        // The buffer is larger than the largest size passed, so a write past the limit would
        // replace a '#'.
        std::string buffer(600, '#');
        EXPECT_EQ(fs->readlink(c.path, buffer.data(), c.size), c.result);
        EXPECT_EQ(buffer.substr(0, c.text.size()), c.text);
        EXPECT_EQ(buffer[c.text.size()], '\0');
        EXPECT_EQ(buffer.find_first_not_of('#', c.size), std::string::npos); // nothing past `size`
    }
    char untouched[8] = "xxxxxxx";
    EXPECT_EQ(fs->readlink("/f", untouched, sizeof untouched), -22);
    EXPECT_EQ(fs->readlink("/d", untouched, sizeof untouched), -22);
    EXPECT_STREQ(untouched, "xxxxxxx");
    EXPECT_EQ(fs->readlink("/missing", untouched, sizeof untouched), -2);
    // With size 0 not even the NUL fits, so the call fails instead of returning an empty string.
    EXPECT_EQ(fs->readlink("/twelve", untouched, 0), -22);
}

TEST_F(Attributes, ChmodChownAndSetAttributes) {
    // The set-user-ID bit of 04755 is dropped, leaving 0x8000 plus 0755, or 0x81ED. setAttributes
    // below does keep the sticky bit of 01750.
    EXPECT_EQ(fs->chmod("/f", 04755), 0); // only the nine permission bits
    // An id of -1 leaves that owner field alone, so the uid stays 0.
    EXPECT_EQ(fs->chown("/f", -1, 100), 0);
    EXPECT_EQ(fs->setAttributes("/d", Timestamp{1234567890, 0}, 01750, 5, 6), 0);
    EXPECT_EQ(fs->chmod("/toF", 0700), 0); // the link itself, not its target
    EXPECT_EQ(fs->chmod("/missing", 0700), -2);
    // Unlike lstat, chown tells a file used as a directory (-20) from a missing name (-2).
    EXPECT_EQ(fs->chown("/f/x", 1, 1), -20);
    StatInfo info;
    ASSERT_EQ(fs->lstat("/f", info), 0);
    EXPECT_EQ(info.mode, 0x81EDu);
    EXPECT_EQ(info.uid, 0u);
    EXPECT_EQ(info.gid, 100u);
    ASSERT_EQ(fs->lstat("/toF", info), 0);
    EXPECT_EQ(info.mode, 0xA1C0u);
    finish();
    EXPECT_NE(stat("/f").find("Mode:  0755"), std::string::npos);
    EXPECT_NE(stat("/f").find("Group:   100"), std::string::npos);
    const std::string d = stat("/d");
    EXPECT_NE(d.find("Mode:  01750"), std::string::npos) << d;
    EXPECT_NE(d.find("User:     5   Group:     6"), std::string::npos) << d;
    // 0x499602d2 is 1234567890: the one timestamp passed in sets all three times.
    EXPECT_NE(d.find("mtime: 0x499602d2"), std::string::npos) << d;
    EXPECT_NE(d.find("atime: 0x499602d2"), std::string::npos) << d;
    EXPECT_NE(d.find("ctime: 0x499602d2"), std::string::npos) << d;
}

TEST_F(Attributes, SetAttributesWithNothingToChangeKeepsTheRecord) {
    const std::int32_t number = fs->resolvePath("/f", false);
    auto before = fs->readInode(std::uint32_t(number));
    EXPECT_EQ(fs->setAttributes("/f", std::nullopt, -1, -1, -1), 0);
    auto after = fs->readInode(std::uint32_t(number));
    // Comparing the whole record also shows that no timestamp moved, ctime included.
    EXPECT_EQ(std::memcmp(&before->rec, &after->rec, sizeof(InodeRecord)), 0);
    EXPECT_EQ(before->extra, after->extra);
    finish();
}

TEST_F(Attributes, ReadOnlyVolumeRefusesEveryChange) {
    fs.reset();
    // The superblock starts at byte 1024 and its read-only-compatible feature word lies 100 bytes
    // in. The volume still mounts and reads with this value, but every change returns -30.
    patchPartition(image, 1024 + 100, le(0x400, 4));
    // Taken after the patch and before mounting, so a write by the mount, a refused call or the
    // unmount would change the sum.
    const std::string before = image.checksum();
    fs = mounted(image);
    EXPECT_EQ(fs->chmod("/f", 0), -30);
    EXPECT_EQ(fs->chown("/f", 1, 1), -30);
    EXPECT_EQ(fs->setAttributes("/f", Timestamp{1, 0}, 0, 0, 0), -30);
    StatInfo info;
    EXPECT_EQ(fs->lstat("/f", info), 0);
    char buffer[32];
    EXPECT_EQ(fs->readlink("/twelve", buffer, sizeof buffer), 0);
    fs.reset();
    EXPECT_EQ(image.checksum(), before);
}

} // namespace
