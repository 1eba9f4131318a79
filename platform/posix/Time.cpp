// Clock and calendar on POSIX. FILETIME <-> SYSTEMTIME is the proleptic Gregorian
// calendar in UTC, over the range Win32 accepts (1601 to 30827); local time follows the
// C library's time zone (TZ, /etc/localtime), with the offset in force at the instant
// converted, so a time and its local form round-trip outside the skipped or repeated
// hour of a daylight-saving change.
#include "platform/Platform.h"

#include <ctime>

namespace platform {
namespace {

constexpr std::int64_t unitsPerSecond = 10000000;
constexpr std::int64_t unitsPerMillisecond = 10000;
constexpr std::int64_t secondsPerDay = 86400;
constexpr std::int64_t epochSeconds = 11644473600LL; // 1601-01-01 to 1970-01-01
constexpr std::uint64_t maxFileTime = 0x7FFFFFFFFFFFFFFFULL;

std::uint64_t valueOf(const FileTime &t) {
    return std::uint64_t(t.high) << 32 | t.low;
}
FileTime fromValue(std::uint64_t v) {
    return FileTime{std::uint32_t(v), std::uint32_t(v >> 32)};
}

// Days between 1970-01-01 and a civil date, and back (H. Hinnant's algorithms).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = unsigned(y - era * 400);
    unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + std::int64_t(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t *y, unsigned *m, unsigned *d) {
    z += 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = unsigned(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = std::int64_t(yoe) + era * 400 + (*m <= 2);
}

bool leapYear(unsigned y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned daysInMonth(unsigned y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leapYear(y) ? 29 : days[m - 1];
}

bool fail() {
    setLastError(errorInvalidParameter);
    return false;
}

/// Offset of local time from UTC, in seconds, at Unix time `t`.
bool localOffsetAt(std::int64_t t, std::int64_t *offset) {
    time_t when = time_t(t);
    struct tm local {};
    if (!localtime_r(&when, &local))
        return false;
    *offset = local.tm_gmtoff;
    return true;
}

/// Shifts a FILETIME by `seconds`, keeping it within the valid range.
bool shift(const FileTime *in, std::int64_t seconds, FileTime *out) {
    std::int64_t v = 0;
    if (__builtin_add_overflow(std::int64_t(valueOf(*in)), seconds * unitsPerSecond, &v) || v < 0)
        return fail();
    *out = fromValue(std::uint64_t(v));
    return true;
}

std::int64_t unixSecondsOf(const FileTime &t) {
    return std::int64_t(valueOf(t) / std::uint64_t(unitsPerSecond)) - epochSeconds;
}

} // namespace

std::int64_t currentUnixTime() {
    return std::int64_t(std::time(nullptr));
}

bool fileTimeToSystemTime(const FileTime *in, SystemTime *out) {
    if (!in || !out || valueOf(*in) > maxFileTime)
        return fail();
    std::uint64_t v = valueOf(*in);
    std::int64_t seconds = std::int64_t(v / std::uint64_t(unitsPerSecond));
    std::int64_t days = seconds / secondsPerDay;
    std::int64_t inDay = seconds % secondsPerDay;
    std::int64_t year;
    unsigned month, day;
    civilFromDays(days - epochSeconds / secondsPerDay, &year, &month, &day);
    out->year = std::uint16_t(year);
    out->month = std::uint16_t(month);
    out->day = std::uint16_t(day);
    out->dayOfWeek = std::uint16_t((days + 1) % 7); // 1601-01-01 was a Monday; Sunday is 0
    out->hour = std::uint16_t(inDay / 3600);
    out->minute = std::uint16_t(inDay / 60 % 60);
    out->second = std::uint16_t(inDay % 60);
    out->milliseconds = std::uint16_t(v % std::uint64_t(unitsPerSecond) / std::uint64_t(unitsPerMillisecond));
    return true;
}

bool systemTimeToFileTime(const SystemTime *in, FileTime *out) {
    if (!in || !out)
        return fail();
    const SystemTime &s = *in;
    if (s.year < 1601 || s.year > 30827 || s.month < 1 || s.month > 12 || s.day < 1 ||
        s.day > daysInMonth(s.year, s.month) || s.hour > 23 || s.minute > 59 || s.second > 59 ||
        s.milliseconds > 999)
        return fail(); // dayOfWeek is ignored, as Win32 ignores it
    std::int64_t days = daysFromCivil(s.year, s.month, s.day) + epochSeconds / secondsPerDay;
    std::int64_t seconds = days * secondsPerDay + s.hour * 3600 + s.minute * 60 + s.second;
    *out = fromValue(std::uint64_t(seconds * unitsPerSecond + s.milliseconds * unitsPerMillisecond));
    return true;
}

bool fileTimeToLocalFileTime(const FileTime *in, FileTime *out) {
    std::int64_t offset = 0;
    if (!in || !out || valueOf(*in) > maxFileTime || !localOffsetAt(unixSecondsOf(*in), &offset))
        return fail();
    return shift(in, offset, out);
}

bool localFileTimeToFileTime(const FileTime *in, FileTime *out) {
    if (!in || !out || valueOf(*in) > maxFileTime)
        return fail();
    // The offset in force at the UTC instant this local time stands for: guess with the
    // offset at the local reading taken as UTC, then correct once across a change.
    std::int64_t local = unixSecondsOf(*in);
    std::int64_t offset = 0;
    if (!localOffsetAt(local, &offset))
        return fail();
    std::int64_t second = 0;
    if (!localOffsetAt(local - offset, &second))
        return fail();
    return shift(in, -second, out);
}

} // namespace platform
