// FileStream over real files and a missing path, ErrorStream, and the Stream defaults.
#include "disk/ErrorStream.h"
#include "disk/FileStream.h"
#include "support/TestImage.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ext2bridge {
namespace {

TEST(DiskFileStream, MissingPathKeepsTheReasonOfTheOpen) {
    testsupport::TempDir dir;
    FileStream missing(dir.file("absent").c_str(), FileStream::flagRead | FileStream::flagWrite);
    // error() gives the positive platform code: 2 when the file is missing, 3 below when a
    // directory on the way to it is.
    EXPECT_EQ(missing.error(), 2);
    char byte = 0;
    EXPECT_LT(missing.read(&byte, 1), 0);
    // A later platform failure does not change what error() says about the open.
    FileStream deeper(dir.file("no/such/dir").c_str(), FileStream::flagRead);
    EXPECT_EQ(deeper.error(), 3);
    EXPECT_EQ(missing.error(), 2);
    // Clearing the platform's last error shows that each stream stores its own code when it opens
    // and does not ask the platform later.
    platform::setLastError(0);
    EXPECT_EQ(deeper.error(), 3);
    EXPECT_EQ(missing.close(), 0);
}

TEST(DiskFileStream, ReadWriteSeekOverAFile) {
    testsupport::TempDir dir;
    std::string path = dir.file("data");
    {
        // The braces end this stream before the same path is opened again, so the size of 12 seen
        // below comes from the file and not from a shared position.
        FileStream created(path.c_str(),
                           FileStream::flagRead | FileStream::flagWrite | FileStream::flagCreate);
        ASSERT_EQ(created.error(), 0);
        EXPECT_EQ(created.write("hello, world", 12), 12);
        EXPECT_EQ(created.seek(0, 2), 12);
        EXPECT_EQ(created.seek(0, 0), 0);
        char buf[32] = {};
        EXPECT_EQ(created.read(buf, 32), 12); // a short count is not an error
        EXPECT_STREQ(buf, "hello, world");
        EXPECT_EQ(created.read(buf, 32), 0);
        // 12 - 5 = 7, and one step on from there is 8.
        EXPECT_EQ(created.seek(-5, 2), 7);
        EXPECT_EQ(created.seek(1, 1), 8);
        EXPECT_EQ(created.seek(-20, 0), -131); // Win32 "negative seek", handed on negated
        // 7 is no valid origin, and the Win32 code for an invalid parameter comes back negated.
        EXPECT_EQ(created.seek(0, 7), -87);
    }
    {
        FileStream reopened(path.c_str(), FileStream::flagRead);
        ASSERT_EQ(reopened.error(), 0);
        EXPECT_EQ(reopened.seek(0, 2), 12);
        EXPECT_LT(reopened.write("x", 1), 0); // opened without write access
        EXPECT_EQ(reopened.close(), 0);
        char byte;
        EXPECT_EQ(reopened.read(&byte, 1), -6); // closed: invalid handle
        // Closing twice is allowed and still returns 0, while a read after the close fails.
        EXPECT_EQ(reopened.close(), 0);
    }
    // The create bit empties an existing file.
    FileStream again(path.c_str(), FileStream::flagWrite | FileStream::flagCreate);
    ASSERT_EQ(again.error(), 0);
    EXPECT_EQ(again.seek(0, 2), 0);
    // The inode-level operations keep the defaults.
    StatInfo info;
    // 77 is a marker: a failing stat must leave the caller's structure as it was.
    info.size = 77;
    EXPECT_EQ(again.chown(1, 1), -err::perm);
    EXPECT_EQ(again.chmod(0644), -err::perm);
    EXPECT_EQ(again.truncate(), -err::readOnly);
    EXPECT_EQ(again.stat(info), -err::noSys);
    EXPECT_EQ(info.size, 77u);
}

// The code passed in shows only through error(), and there it is positive. The other calls answer
// with fixed negative values that do not depend on it, and the markers in buf and info show that
// nothing is written to the caller's memory.
TEST(DiskErrorStream, CarriesItsCodeAndRefusesEverything) {
    ErrorStream stream(2);
    StatInfo info;
    info.mode = 0x1234;
    char buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(stream.error(), 2);
    EXPECT_EQ(stream.read(buf, 4), -err::badFile);
    EXPECT_EQ(stream.write(buf, 4), -err::badFile);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(stream.seek(0, 0), -err::seekPipe);
    EXPECT_EQ(stream.chown(0, 0), -err::perm);
    EXPECT_EQ(stream.chmod(0), -err::perm);
    EXPECT_EQ(stream.truncate(), -err::readOnly);
    EXPECT_EQ(stream.stat(info), -err::noSys);
    EXPECT_EQ(info.mode, 0x1234u);
    EXPECT_EQ(stream.close(), 0);
}

TEST(DiskStream, DefaultsOfAStreamThatOnlyReadsAndWrites) {
    struct Minimal final : Stream {
        std::int32_t read(void *, std::int32_t n) override { return n; }
        std::int32_t write(const void *, std::int32_t n) override { return n; }
    } stream;
    StatInfo info;
    // Plain numbers are used here in place of the err names, so a change to one of those constants
    // fails this test even when the tests that use the names still pass.
    EXPECT_EQ(stream.seek(0, 0), -29);
    EXPECT_EQ(stream.error(), 0);
    EXPECT_EQ(stream.chown(0, 0), -1);
    EXPECT_EQ(stream.chmod(0), -1);
    EXPECT_EQ(stream.truncate(), -30);
    EXPECT_EQ(stream.stat(info), -40);
    EXPECT_EQ(stream.close(), 0);
}

} // namespace
} // namespace ext2bridge
