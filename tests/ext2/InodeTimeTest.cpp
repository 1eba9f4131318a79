// Inode times both ways: the extra words' epoch bits and nanoseconds as Linux reads them
// (debugfs decodes them the same way and is the oracle), the creation time, records with
// no room for the extra words, and what a written time becomes in each kind of record.
#include "ext2/Ext2Fixture.h"

#include "ext2/InodeTime.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>

using namespace ext2test;
using namespace ext2bridge;

namespace {

/// What debugfs shows of one time of `path`: "0xBASE:EXTRA -- date" (UTC), or "".
std::string debugfsTime(const DiskImage& image, const std::string& path, const std::string& field) {
    const CommandResult r = run("TZ=UTC debugfs -R " + quote("stat " + path) + " " + quote(image.device(1)) + " 2>&1");
    std::smatch m;
    if (!std::regex_search(r.output, m, std::regex("(^|\\n) *" + field + ": (0x[0-9a-f]+(:[0-9a-f]+)?) -- ([^\\n]+)")))
        return "";
    return m[2].str() + " -- " + m[4].str();
}

/// The date as debugfs writes it ("Tue Jan 19 03:14:08 2038"), in UTC.
std::string dateText(std::int64_t seconds) {
    const std::time_t t = std::time_t(seconds);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &parts);
    return text;
}

std::string hex8(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", v);
    return text;
}

struct ReadCase {
    const char* name;
    std::uint32_t base;
    std::uint32_t extra;
    std::int64_t seconds;
    std::uint32_t nanoseconds;
};

// Seconds = the signed 32-bit field + (extra & 3) * 2^32; nanoseconds = extra >> 2.
const ReadCase readCases[] = {
    {"epoch1_2038", 0x80000000u, 1, 0x80000000LL, 0},                       // 2038-01-19 03:14:08
    {"epoch0_1901", 0x80000000u, 0, -0x80000000LL, 0},                      // 1901-12-13 20:45:52
    {"after2106", 0x10u, 1, 0x100000010LL, 0},                              // 2106-02-07 06:28:32
    {"epoch2", 0x12345678u, 2, 0x212345678LL, 0},                           // 2262
    {"before1970_half", 0xFFFFFFFFu, 500000000u << 2, -1, 500000000},       // 1969-12-31 23:59:59.5
    {"nanoseconds", 1500000000u, 123456789u << 2, 1500000000, 123456789},   // 2017-07-14
    {"after2038_nanoseconds", 0x00000001u, (999999999u << 2) | 1, 0x100000001LL, 999999999},
};

class InodeTimes : public ::testing::Test {
protected:
    void SetUp() override {
        std::string script = "mkdir -p tree";
        for (const ReadCase& c : readCases)
            script += std::string(" && echo x > tree/") + c.name;
        shell(dir, script + " && echo x > tree/w");
        image = makeDisk(dir, 4096, "-b 1024 -I 256", dir.file("tree"));
        std::vector<std::string> requests;
        for (const ReadCase& c : readCases)
            for (const char* field : {"atime", "ctime", "mtime", "crtime"}) {
                requests.push_back("sif /" + std::string(c.name) + " " + field + " 0x" + hex8(c.base));
                requests.push_back("sif /" + std::string(c.name) + " " + field + "_extra 0x" + hex8(c.extra));
            }
        ASSERT_EQ(image.debugfsWrite(1, requests).exitCode, 0);
    }

    TempDir dir;
    DiskImage image;
};

TEST_F(InodeTimes, ExtraWordsExtendSecondsAndCarryNanosecondsAsLinuxReadsThem) {
    auto fs = mounted(image);
    for (const ReadCase& c : readCases) {
        SCOPED_TRACE(c.name);
        StatInfo info;
        ASSERT_EQ(fs->lstat((std::string("/") + c.name).c_str(), info), 0);
        for (const Timestamp& t : {info.accessTime, info.changeTime, info.modifyTime, info.creationTime}) {
            EXPECT_EQ(t.seconds, c.seconds);
            EXPECT_EQ(t.nanoseconds, c.nanoseconds);
        }
        // debugfs decodes the same words to the same second.
        EXPECT_EQ(debugfsTime(image, std::string("/") + c.name, "mtime"),
                  "0x" + hex8(c.base) + ":" + hex8(c.extra) + " -- " + dateText(c.seconds));
    }
}

TEST_F(InodeTimes, WrittenTimesKeepEpochAndNanosecondsWithinTheRecordsRange) {
    struct WriteCase {
        Timestamp time;
        const char* shown; ///< what debugfs shows afterwards: base:extra
        Timestamp back;    ///< what the volume reads back
    };
    const WriteCase cases[] = {
        {{0x80000000LL, 0}, "0x80000000:00000001", {0x80000000LL, 0}},
        {{0x100000000LL + 5, 250}, "0x00000005:000003e9", {0x100000005LL, 250}},
        {{-1, 999999900}, "0xffffffff:ee6b2670", {-1, 999999900}},
        {{-0x80000000LL, 7}, "0x80000000:0000001c", {-0x80000000LL, 7}},
        {{-0x80000001LL, 5}, "0x80000000:00000000", {-0x80000000LL, 0}}, // before 1901: the earliest
        // Past 2310-04-04 e2fsck takes epoch 3 with the top bit set for an old encoding of
        // a time before 1970: the latest time written stays below it.
        {{extraTimeMax + 1000, 3}, "0x7fffffff:00000002", {extraTimeMax, 0}},
        {{extraTimeMax, 3}, "0x7fffffff:0000000e", {extraTimeMax, 3}},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.shown);
        {
            auto fs = mounted(image);
            ASSERT_EQ(fs->setAttributes("/w", c.time, -1, -1, -1), 0);
        }
        expectClean(image);
        for (const char* field : {"atime", "ctime", "mtime"})
            EXPECT_EQ(debugfsTime(image, "/w", field), std::string(c.shown) + " -- " + dateText(c.back.seconds))
                << field;
        auto fs = mounted(image);
        StatInfo info;
        ASSERT_EQ(fs->lstat("/w", info), 0);
        EXPECT_EQ(info.modifyTime, c.back);
        EXPECT_EQ(info.accessTime, c.back);
    }
}

// Records of 128 bytes have no extra words: the field is signed seconds since 1970, and a
// written time is clamped to that range (never wrapped to the other end of it).
TEST(InodeTimesSmallRecords, SignedSecondsOnlyAndClampedWrites) {
    TempDir dir;
    shell(dir, "mkdir -p tree && echo x > tree/f");
    DiskImage image = makeDisk(dir, 4096, "-b 1024 -I 128", dir.file("tree"));
    ASSERT_EQ(image.debugfsWrite(1, {"sif /f mtime 0x80000000"}).exitCode, 0);
    {
        auto fs = mounted(image);
        StatInfo info;
        ASSERT_EQ(fs->lstat("/f", info), 0);
        EXPECT_EQ(info.modifyTime, (Timestamp{-0x80000000LL, 0}));
        EXPECT_EQ(info.creationTime, Timestamp{});
    }
    const struct {
        Timestamp time;
        const char* shown;
    } cases[] = {
        {{0x80000000LL, 500}, "0x7fffffff"},  // after 2038: the latest it holds
        {{0x100000005LL, 0}, "0x7fffffff"},   // after 2106: not 5 seconds after 1970
        {{-0x90000000LL, 0}, "0x80000000"},   // before 1901: the earliest
        {{-5, 999999999}, "0xfffffffb"},      // nanoseconds have no place
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        {
            auto fs = mounted(image);
            ASSERT_EQ(fs->setAttributes("/f", c.time, -1, -1, -1), 0);
        }
        expectClean(image);
        const std::string shown = debugfsTime(image, "/f", "mtime");
        EXPECT_EQ(shown.substr(0, shown.find(' ')), c.shown);
    }
}

} // namespace
