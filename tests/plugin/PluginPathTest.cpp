// Plug-in path parsing, the time conversions and the entry points that need no disk.
#include "plugin/HostApi.h"
#include "plugin/PluginPath.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace ext2bridge;

namespace {

struct PathCase {
    const char* path;
    int prefix; ///< parsePluginPath's result
    int drive;
    int partition;
    const char* inner; ///< splitPluginPath's inner path when accepted
};

const PathCase pathCases[] = {
    {"\\hda1\\x", 5, 0, 1, "/x"},
    {"\\hdh4\\x", 5, 7, 4, "/x"},
    {"\\hdi1\\x", 5, 8, 1, "/x"},
    {"\\hdz128\\x", 7, 25, 128, "/x"},
    {"\\hdb105", 7, 1, 105, ""},
    {"\\hda12/etc", 6, 0, 12, "/etc"},
    {"\\hda5\\x", 5, 0, 5, "/x"},
    {"\\hda10", 6, 0, 10, ""},
    {"\\hda0\\x", 0, 0, 0, nullptr},
    {"\\hda129", 0, 0, 0, nullptr},
    {"\\hda1000\\x", 0, 0, 0, nullptr},
    {"\\hda01", 0, 0, 0, nullptr},
    {"\\hda1x", 0, 0, 0, nullptr},
    {"\\hd{1", 0, 0, 0, nullptr},
    {"\\hda", 0, 0, 0, nullptr},
    {"\\hda1", 5, 0, 1, ""},
    {"\\hda1/", 5, 0, 1, "/"},
    {"\\hdb3\\", 5, 1, 3, "/"},
    {"\\HDA1", 0, 0, 0, nullptr},
    {"\\hdA1", 0, 0, 0, nullptr},
    {"/hda1\\etc\\passwd", 5, 0, 1, "/etc/passwd"},
    {"\\hda1/etc/passwd", 5, 0, 1, "/etc/passwd"},
    {"/hdb1\\etc", 5, 1, 1, "/etc"},
    {"\\hda1\\etc\\fstab", 5, 0, 1, "/etc/fstab"},
    {"hda1\\x", 0, 0, 0, nullptr},
    {"\\hd", 0, 0, 0, nullptr},
    {"", 0, 0, 0, nullptr},
    {"\\hd\xe1" "1", 0, 0, 0, nullptr},
    {"\\xda1", 0, 0, 0, nullptr},
};

} // namespace

class PluginPathParse : public ::testing::TestWithParam<PathCase> {};

TEST_P(PluginPathParse, GivesDrivePartitionAndInnerPath) {
    const PathCase& c = GetParam();
    int drive = -1;
    int partition = -1;
    EXPECT_EQ(parsePluginPath(c.path, &drive, &partition), c.prefix) << c.path;
    char inner[textFieldSize];
    std::memset(inner, '#', sizeof inner);
    drive = partition = -1;
    int split = splitPluginPath(c.path, &drive, &partition, inner);
    EXPECT_EQ(split, c.prefix ? 1 : 0) << c.path;
    if (split) {
        EXPECT_EQ(drive, c.drive) << c.path;
        EXPECT_EQ(partition, c.partition) << c.path;
        EXPECT_STREQ(inner, c.inner) << c.path;
    }
}

INSTANTIATE_TEST_SUITE_P(PluginPath, PluginPathParse, ::testing::ValuesIn(pathCases));

TEST(PluginPath, NullTextIsRejected) {
    int drive = 0;
    int partition = 0;
    EXPECT_EQ(parsePluginPath(nullptr, &drive, &partition), 0);
}

TEST(PluginPath, InnerPathThatDoesNotFitIsRefusedNotCut) {
    // 5 prefix characters + 519 inner characters fit exactly; one more does not.
    // (Longer prefixes, \hda12, leave the same room for the inner path.)
    std::string fits = "\\hda1\\" + std::string(textFieldSize - 2, 'a');
    std::string tooLong = fits + "a";
    char inner[textFieldSize + 8];
    std::memset(inner, '#', sizeof inner);
    int drive = 0;
    int partition = 0;
    ASSERT_EQ(splitPluginPath(fits.c_str(), &drive, &partition, inner), 1);
    EXPECT_EQ(std::strlen(inner), textFieldSize - 1);
    std::memset(inner, '#', sizeof inner);
    EXPECT_EQ(splitPluginPath(tooLong.c_str(), &drive, &partition, inner), 0);
    for (std::size_t i = 0; i < sizeof inner; ++i)
        ASSERT_EQ(inner[i], '#') << "byte " << i << " written";
}

TEST(PluginPath, SeparatorConversionsChangeOnlySeparators) {
    char text[] = "\\a/b\\c";
    toSlashes(text);
    EXPECT_STREQ(text, "/a/b/c");
    toBackslashes(text);
    EXPECT_STREQ(text, "\\a\\b\\c");
    toSlashes(nullptr);
    toBackslashes(nullptr);
}

TEST(TimeConversion, VolumeTimeToFileTime) {
    struct {
        std::int64_t seconds;
        std::uint32_t nanoseconds;
        std::uint64_t fileTime;
    } cases[] = {
        {0, 0, 116444736000000000ull},
        {-1, 0, 116444735990000000ull},                 // 1969-12-31 23:59:59 UTC
        {1, 0, 116444736010000000ull},
        {-(std::int64_t(1) << 31), 0, 94969899520000000ull}, // 1901-12-13 20:45:52 UTC
        {0x7FFFFFFF, 0, 137919572470000000ull},         // 2038-01-19 03:14:07 UTC
        {0x80000000LL, 0, 137919572480000000ull},       // 2038-01-19 03:14:08 UTC
        {0x100000000LL, 0, 159394408960000000ull},      // 2106-02-07 06:28:16 UTC
        {-1, 999999999, 116444735999999999ull},         // 100 ns before 1970, finer part dropped
        {1234567, 123456789, 116444736000000000ull + 12345671234567ull},
    };
    for (const auto& c : cases) {
        platform::FileTime ft{};
        timestampToFileTime(Timestamp{c.seconds, c.nanoseconds}, &ft);
        EXPECT_EQ((std::uint64_t(ft.high) << 32) | ft.low, c.fileTime) << c.seconds;
    }
    platform::FileTime epoch{};
    timestampToFileTime(Timestamp{}, &epoch);
    EXPECT_EQ(epoch.high, 0x019DB1DEu);
    EXPECT_EQ(epoch.low, 0xD53E8000u);
}

TEST(TimeConversion, FileTimeToVolumeTimeTakesTheSecondItFallsIn) {
    struct {
        std::int64_t fileTime;
        std::int64_t seconds;
        std::uint32_t nanoseconds;
    } cases[] = {
        {116444736000000000LL, 0, 0},
        {116444736000000000LL + 19999999, 1, 999999900},
        {116444736000000000LL - 19999999, -2, 100},     // before 1970: the earlier second
        {116444736000000000LL - 10000000, -1, 0},
        {116444736000000000LL + 12345670000000LL, 1234567, 0},
        {0, -11644473600LL, 0},                         // 1601
        {159394408960000000LL + 5, 0x100000000LL, 500}, // after 2106
    };
    for (const auto& c : cases) {
        const Timestamp t = fileTimeToTimestamp(c.fileTime);
        EXPECT_EQ(t.seconds, c.seconds) << c.fileTime;
        EXPECT_EQ(t.nanoseconds, c.nanoseconds) << c.fileTime;
        if (c.fileTime > 0) { // the way back gives the same host time
            platform::FileTime ft{};
            timestampToFileTime(t, &ft);
            EXPECT_EQ(std::int64_t((std::uint64_t(ft.high) << 32) | ft.low), c.fileTime);
        }
    }
}

TEST(RootName, CutToTheBufferAndAlwaysTerminated) {
    struct {
        int length;
        const char* expected;
    } cases[] = {{10, "Linux ext"}, {1, ""}, {22, "Linux ext2 partitions"}, {21, "Linux ext2 partition"},
                 {64, "Linux ext2 partitions"}};
    for (const auto& c : cases) {
        char buffer[80];
        std::memset(buffer, '#', sizeof buffer);
        FsGetDefRootName(buffer, c.length);
        EXPECT_STREQ(buffer, c.expected) << c.length;
        for (std::size_t i = std::strlen(c.expected) + 1; i < sizeof buffer; ++i)
            ASSERT_EQ(buffer[i], '#') << "length " << c.length << " wrote byte " << i;
    }
}

TEST(FindHandles, ReservedValuesAreNeverTouched) {
    host::FindData data{};
    for (std::intptr_t value : {std::intptr_t(0), std::intptr_t(1), std::intptr_t(-1)}) {
        void* handle = reinterpret_cast<void*>(value);
        EXPECT_EQ(FsFindNext(handle, &data), 0);
        EXPECT_EQ(FsFindClose(handle), 0);
    }
}

TEST(FindHandles, UnlistableFoldersFail) {
    host::FindData data{};
    void* failed = reinterpret_cast<void*>(std::intptr_t(-1));
    char empty[] = "";
    EXPECT_EQ(FsFindFirst(empty, &data), failed);
    char noPartition[] = "\\hdc2\\etc"; // no drive mapped
    EXPECT_EQ(FsFindFirst(noPartition, &data), failed);
    // A path that, with its appended backslash, does not fit the search-path field.
    std::string tooLong = "\\hda1\\" + std::string(textFieldSize, 'a');
    EXPECT_EQ(FsFindFirst(tooLong.data(), &data), failed);
}
