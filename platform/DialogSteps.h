// The scripted user of the properties dialog, as the test host spells it: a comma list of
// steps such as "mode=0644,uid=1000,gid=100,time=2024-05-01T12:00:00,click=1003,ok".
// Both players read it here: the POSIX stand-in dialog manager and the Windows test host,
// which plays the same steps on the real dialog. Portable: no OS calls.
#pragma once

#include "platform/Platform.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace platform::steps {

inline constexpr int idOk = 1;
inline constexpr int idCancel = 2;
inline constexpr int idUid = 1000;
inline constexpr int idFirstBox = 1001;
inline constexpr int idLastBox = 1009;
inline constexpr int idGid = 1010;
inline constexpr int idMode = 1011;
inline constexpr int idPicker = 1012;

/// One user action: type text into an edit (and leave it), pick a time, or click a control.
struct Step {
    enum Kind { type, pick, click } kind = click;
    int id = 0;
    std::string text;
    SystemTime time{};
};

inline bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

inline int daysInMonth(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeapYear(y) ? 29 : days[m - 1];
}

/// The range a date-time picker accepts (the SYSTEMTIME range of a valid FILETIME).
inline bool validTime(const SystemTime& t) {
    return t.year >= 1601 && t.year <= 30827 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
           t.day <= daysInMonth(t.year, t.month) && t.hour < 24 && t.minute < 60 && t.second < 60 &&
           t.milliseconds < 1000;
}

/// 0 = Sunday, as SYSTEMTIME counts.
inline std::uint16_t dayOfWeek(int y, int m, int d) {
    static constexpr int offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    if (m < 3)
        y -= 1;
    return std::uint16_t((y + y / 4 - y / 100 + y / 400 + offsets[m - 1] + d) % 7);
}

/// "YYYY-MM-DDTHH:MM:SS" as a valid calendar time, its day of the week filled in.
inline bool parseTime(const std::string& text, SystemTime& out) {
    unsigned y, mo, d, h, mi, s;
    char tail;
    if (std::sscanf(text.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6)
        return false;
    SystemTime t{};
    t.year = std::uint16_t(y);
    t.month = std::uint16_t(mo);
    t.day = std::uint16_t(d);
    t.hour = std::uint16_t(h);
    t.minute = std::uint16_t(mi);
    t.second = std::uint16_t(s);
    if (!validTime(t))
        return false;
    t.dayOfWeek = dayOfWeek(t.year, t.month, t.day);
    out = t;
    return true;
}

inline bool parseNumber(const std::string& text, int& out) {
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::stoi(text);
    return true;
}

inline bool parseStep(const std::string& item, Step& step) {
    if (item == "ok" || item == "cancel") {
        step.kind = Step::click;
        step.id = item == "ok" ? idOk : idCancel;
        return true;
    }
    std::size_t eq = item.find('=');
    if (eq == std::string::npos)
        return false;
    std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    if (key == "uid" || key == "gid" || key == "mode") {
        step.kind = Step::type;
        step.id = key == "uid" ? idUid : key == "gid" ? idGid : idMode;
        step.text = value;
        return true;
    }
    if (key == "time") {
        step.kind = Step::pick;
        step.id = idPicker;
        return parseTime(value, step.time);
    }
    if (key == "click") {
        step.kind = Step::click;
        return parseNumber(value, step.id) &&
               (step.id == idOk || step.id == idCancel || (step.id >= idFirstBox && step.id <= idLastBox));
    }
    return false;
}

/// Every step of a comma list (empty items skipped); false, `out` untouched, on a bad step.
inline bool parseSteps(const char* text, std::vector<Step>& out) {
    std::vector<Step> parsed;
    std::string all = text ? text : "";
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t comma = all.find(',', start);
        std::string item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? all.size() : comma + 1;
        if (item.empty())
            continue;
        Step step;
        if (!parseStep(item, step))
            return false;
        parsed.push_back(step);
    }
    out = std::move(parsed);
    return true;
}

} // namespace platform::steps
