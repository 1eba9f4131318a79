// Clock and time conversions on Windows: the Win32 calls of the same names, and the
// current Unix time taken from the system clock in FILETIME units.
#include "platform/Platform.h"

#include <windows.h>

namespace platform {

namespace {

FILETIME toWin(const FileTime& t) { return {t.low, t.high}; }
FileTime fromWin(const FILETIME& t) { return {t.dwLowDateTime, t.dwHighDateTime}; }

} // namespace

std::int64_t currentUnixTime() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    std::uint64_t units = (std::uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // 100-ns units since 1601 to seconds since 1970.
    return static_cast<std::int64_t>(units / 10000000u) - 11644473600LL;
}

bool fileTimeToSystemTime(const FileTime* in, SystemTime* out) {
    FILETIME ft = toWin(*in);
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(&ft, &st))
        return false;
    *out = {st.wYear, st.wMonth, st.wDayOfWeek, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
    return true;
}

bool systemTimeToFileTime(const SystemTime* in, FileTime* out) {
    SYSTEMTIME st{in->year, in->month, in->dayOfWeek, in->day, in->hour, in->minute, in->second, in->milliseconds};
    FILETIME ft;
    if (!SystemTimeToFileTime(&st, &ft))
        return false;
    *out = fromWin(ft);
    return true;
}

bool fileTimeToLocalFileTime(const FileTime* in, FileTime* out) {
    FILETIME utc = toWin(*in);
    FILETIME local;
    if (!FileTimeToLocalFileTime(&utc, &local))
        return false;
    *out = fromWin(local);
    return true;
}

bool localFileTimeToFileTime(const FileTime* in, FileTime* out) {
    FILETIME local = toWin(*in);
    FILETIME utc;
    if (!LocalFileTimeToFileTime(&local, &utc))
        return false;
    *out = fromWin(utc);
    return true;
}

} // namespace platform
