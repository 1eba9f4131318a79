// Calendar and local-time conversions of the POSIX stand-in, against known dates and
// the C library's own zone rules.
#include "platform/Platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace platform {
namespace {

// Converts instants between Unix seconds, FILETIME values and calendar fields, and compares them
// as single 64-bit counts of 100 ns units, since a FILETIME comes split into two 32-bit halves.
// The local-time tests run inside a chosen TZ, which is process-wide and is put back afterwards.
// Values outside the range must make a conversion fail instead of wrapping.
FileTime fromUnix(std::int64_t seconds, std::uint32_t extraUnits = 0) {
    std::uint64_t v = std::uint64_t(seconds + 11644473600LL) * 10000000ULL + extraUnits;
    return FileTime{std::uint32_t(v), std::uint32_t(v >> 32)};
}

std::uint64_t valueOf(const FileTime &t) {
    return std::uint64_t(t.high) << 32 | t.low;
}

struct DateCase {
    std::int64_t unixSeconds;
    SystemTime expected; // year, month, dayOfWeek, day, hour, minute, second, ms
};

// Every date carries the same 123.4567 ms, so each case also checks that the fraction is cut to
// 123 and not rounded. Dates before 1970 have negative Unix seconds but still positive FILETIME
// values.
TEST(PosixTime, CalendarBothWays) {
    const DateCase cases[] = {
        {0, {1970, 1, 4, 1, 0, 0, 0, 0}},
        {951782400, {2000, 2, 2, 29, 0, 0, 0, 0}},     // leap day of a 400-year leap year
        {4107542399, {2100, 2, 0, 28, 23, 59, 59, 0}}, // 2100 is no leap year
        {-11644473600LL, {1601, 1, 1, 1, 0, 0, 0, 0}}, // start of the FILETIME era, a Monday
        {1700000000, {2023, 11, 2, 14, 22, 13, 20, 0}},
        {-1, {1969, 12, 3, 31, 23, 59, 59, 0}},
        {2147483648LL, {2038, 1, 2, 19, 3, 14, 8, 0}},
    };
    for (const DateCase &c : cases) {
        FileTime ft = fromUnix(c.unixSeconds, 1234567); // 123.4567 ms
        SystemTime st{};
        ASSERT_TRUE(fileTimeToSystemTime(&ft, &st)) << c.unixSeconds;
        SystemTime want = c.expected;
        want.milliseconds = 123;
        // Comparing the raw bytes covers all the fields at once, the day of the week included.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&st), sizeof st),
                  std::string(reinterpret_cast<const char *>(&want), sizeof want))
            << c.unixSeconds << ": " << st.year << "-" << st.month << "-" << st.day << " dow "
            << st.dayOfWeek;
        FileTime back{};
        ASSERT_TRUE(systemTimeToFileTime(&st, &back));
        EXPECT_EQ(valueOf(back), valueOf(ft) - 4567); // below a millisecond is dropped
    }
}

TEST(PosixTime, InvalidValuesAreRefused) {
    SystemTime st{2023, 2, 0, 29, 0, 0, 0, 0}; // 2023 has no Feb 29
    FileTime ft{};
    EXPECT_FALSE(systemTimeToFileTime(&st, &ft));
    EXPECT_EQ(getLastError(), 87u);
    // Each entry has one field just outside its range; the first is the day before the FILETIME
    // era begins.
    const SystemTime bad[] = {{1600, 12, 0, 31, 0, 0, 0, 0}, {2023, 13, 0, 1, 0, 0, 0, 0},
                              {2023, 1, 0, 0, 0, 0, 0, 0},   {2023, 1, 0, 1, 24, 0, 0, 0},
                              {2023, 1, 0, 1, 0, 60, 0, 0},  {2023, 1, 0, 1, 0, 0, 60, 0},
                              {2023, 1, 0, 1, 0, 0, 0, 1000}};
    for (const SystemTime &s : bad)
        EXPECT_FALSE(systemTimeToFileTime(&s, &ft)) << s.year << "-" << s.month << "-" << s.day;
    // The high half's top bit makes the value 2^63, one more than a signed 64-bit integer can
    // hold.
    FileTime tooBig{0, 0x80000000u};
    EXPECT_FALSE(fileTimeToSystemTime(&tooBig, &st));
    SystemTime last{30827, 12, 0, 31, 23, 59, 59, 999};
    EXPECT_TRUE(systemTimeToFileTime(&last, &ft));
}

/// Runs `body` with TZ set to `zone`, restoring the old zone after.
template <class F> void inZone(const char *zone, F body) {
    const char *old = std::getenv("TZ");
    // Copied because setenv may invalidate the string getenv returned. Afterwards the old pointer
    // is only tested for null, which tells an unset TZ from an empty one.
    std::string saved = old ? old : "";
    setenv("TZ", zone, 1);
    tzset();
    // A failed ASSERT in the body returns from the lambda only, so the zone is still restored.
    body();
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(PosixTime, LocalTimeFollowsTheZoneAtThatInstant) {
    // POSIX zone strings count west as positive, so -1 is one hour ahead of UTC. Summer time runs
    // from the last Sunday of March to the last of October: the November instant gets 3600, the
    // July one 7200.
    inZone("CET-1CEST,M3.5.0,M10.5.0/3", [] {
        struct Case {
            std::int64_t utc;
            std::int64_t offset;
        } cases[] = {{1700000000, 3600}, {1690000000, 7200}, {0, 3600}};
        for (const Case &c : cases) {
            FileTime utc = fromUnix(c.utc, 42), local{}, back{};
            ASSERT_TRUE(fileTimeToLocalFileTime(&utc, &local));
            EXPECT_EQ(valueOf(local), valueOf(fromUnix(c.utc + c.offset, 42)));
            ASSERT_TRUE(localFileTimeToFileTime(&local, &back));
            EXPECT_EQ(valueOf(back), valueOf(utc));
        }
    });
    inZone("XYZ-14", [] { // the edges of the range stay valid or fail, never wrap
        // The largest signed value plus 14 hours would overflow, and local time 0 minus 14 hours
        // would be negative.
        FileTime top{0xFFFFFFFFu, 0x7FFFFFFFu}, out{};
        EXPECT_FALSE(fileTimeToLocalFileTime(&top, &out));
        FileTime bottom{0, 0};
        EXPECT_FALSE(localFileTimeToFileTime(&bottom, &out));
    });
    inZone("UTC0", [] {
        FileTime utc = fromUnix(1234567890), local{};
        ASSERT_TRUE(fileTimeToLocalFileTime(&utc, &local));
        EXPECT_EQ(valueOf(local), valueOf(utc));
    });
}

TEST(PosixTime, CurrentTimeIsNow) {
    std::int64_t now = std::int64_t(std::time(nullptr));
    // Two seconds allow for the clock moving on between the two readings.
    EXPECT_LE(std::abs(currentUnixTime() - now), 2);
}

} // namespace
} // namespace platform
