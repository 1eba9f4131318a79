// Code-page conversions of the POSIX stand-in through iconv. UTF-16 goes in and out as
// UTF-16LE bytes assembled explicitly, so the host's byte order does not matter. A text
// converted to the code page is converted back and compared, as the Windows side does:
// a character that iconv maps one way only (the yen sign to 0x5C in 932) has no exact form.
// Where Windows' tables map what iconv refuses, the stand-in does as Windows does, so both
// builds show such a name alike: a byte the code page leaves undefined that Windows takes
// for the C1 control of the same value and back (0x81 and U+0081 in 1252), and the
// user-defined double bytes of 936, 949 and 950, which Windows maps to private-use
// characters in runs. The tables are Windows' as the DLL converts under wine.
#include "platform/posix/CodePage.h"
#include "platform/Platform.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace platform {
namespace {

/// Double bytes `lead` `firstTrail`..`lastTrail` that Windows maps to the private-use
/// characters from `firstChar` on, one after the other.
struct PrivateRun {
    std::uint8_t lead;
    std::uint8_t firstTrail;
    std::uint8_t lastTrail;
    std::uint16_t firstChar;
};

constexpr PrivateRun privateRuns936[] = {
    {0xA1, 0x40, 0x7E, 0xE4C6}, {0xA1, 0x80, 0xA0, 0xE505}, {0xA2, 0x40, 0x7E, 0xE526},
    {0xA2, 0x80, 0xA0, 0xE565}, {0xA2, 0xAB, 0xB0, 0xE766}, {0xA2, 0xE3, 0xE4, 0xE76C},
    {0xA2, 0xEF, 0xF0, 0xE76E}, {0xA2, 0xFD, 0xFE, 0xE770}, {0xA3, 0x40, 0x7E, 0xE586},
    {0xA3, 0x80, 0xA0, 0xE5C5}, {0xA4, 0x40, 0x7E, 0xE5E6}, {0xA4, 0x80, 0xA0, 0xE625},
    {0xA4, 0xF4, 0xFE, 0xE772}, {0xA5, 0x40, 0x7E, 0xE646}, {0xA5, 0x80, 0xA0, 0xE685},
    {0xA5, 0xF7, 0xFE, 0xE77D}, {0xA6, 0x40, 0x7E, 0xE6A6}, {0xA6, 0x80, 0xA0, 0xE6E5},
    {0xA6, 0xB9, 0xC0, 0xE785}, {0xA6, 0xD9, 0xDF, 0xE78D}, {0xA6, 0xEC, 0xED, 0xE794},
    {0xA6, 0xF3, 0xF3, 0xE796}, {0xA6, 0xF6, 0xFE, 0xE797}, {0xA7, 0x40, 0x7E, 0xE706},
    {0xA7, 0x80, 0xA0, 0xE745}, {0xA7, 0xC2, 0xD0, 0xE7A0}, {0xA7, 0xF2, 0xFE, 0xE7AF},
    {0xA8, 0x96, 0xA0, 0xE7BC}, {0xA8, 0xBC, 0xBC, 0xE7C7}, {0xA8, 0xBF, 0xBF, 0xE7C8},
    {0xA8, 0xC1, 0xC4, 0xE7C9}, {0xA8, 0xEA, 0xFE, 0xE7CD}, {0xA9, 0x58, 0x58, 0xE7E2},
    {0xA9, 0x5B, 0x5B, 0xE7E3}, {0xA9, 0x5D, 0x5F, 0xE7E4}, {0xA9, 0x89, 0x95, 0xE7E7},
    {0xA9, 0x97, 0xA3, 0xE7F4}, {0xA9, 0xF0, 0xFE, 0xE801}, {0xAA, 0xA1, 0xFE, 0xE000},
    {0xAB, 0xA1, 0xFE, 0xE05E}, {0xAC, 0xA1, 0xFE, 0xE0BC}, {0xAD, 0xA1, 0xFE, 0xE11A},
    {0xAE, 0xA1, 0xFE, 0xE178}, {0xAF, 0xA1, 0xFE, 0xE1D6}, {0xD7, 0xFA, 0xFE, 0xE810},
    {0xF8, 0xA1, 0xFE, 0xE234}, {0xF9, 0xA1, 0xFE, 0xE292}, {0xFA, 0xA1, 0xFE, 0xE2F0},
    {0xFB, 0xA1, 0xFE, 0xE34E}, {0xFC, 0xA1, 0xFE, 0xE3AC}, {0xFD, 0xA1, 0xFE, 0xE40A},
    {0xFE, 0x50, 0x7E, 0xE815}, {0xFE, 0x80, 0xA0, 0xE844}, {0xFE, 0xA1, 0xFE, 0xE468},
};
constexpr PrivateRun privateRuns949[] = {
    {0xC9, 0xA1, 0xFE, 0xE000}, {0xFE, 0xA1, 0xFE, 0xE05E},
};
constexpr PrivateRun privateRuns950[] = {
    {0x81, 0x40, 0x7E, 0xEEB8}, {0x81, 0xA1, 0xFE, 0xEEF7}, {0x82, 0x40, 0x7E, 0xEF55},
    {0x82, 0xA1, 0xFE, 0xEF94}, {0x83, 0x40, 0x7E, 0xEFF2}, {0x83, 0xA1, 0xFE, 0xF031},
    {0x84, 0x40, 0x7E, 0xF08F}, {0x84, 0xA1, 0xFE, 0xF0CE}, {0x85, 0x40, 0x7E, 0xF12C},
    {0x85, 0xA1, 0xFE, 0xF16B}, {0x86, 0x40, 0x7E, 0xF1C9}, {0x86, 0xA1, 0xFE, 0xF208},
    {0x87, 0x40, 0x7E, 0xF266}, {0x87, 0xA1, 0xFE, 0xF2A5}, {0x88, 0x40, 0x7E, 0xF303},
    {0x88, 0xA1, 0xFE, 0xF342}, {0x89, 0x40, 0x7E, 0xF3A0}, {0x89, 0xA1, 0xFE, 0xF3DF},
    {0x8A, 0x40, 0x7E, 0xF43D}, {0x8A, 0xA1, 0xFE, 0xF47C}, {0x8B, 0x40, 0x7E, 0xF4DA},
    {0x8B, 0xA1, 0xFE, 0xF519}, {0x8C, 0x40, 0x7E, 0xF577}, {0x8C, 0xA1, 0xFE, 0xF5B6},
    {0x8D, 0x40, 0x7E, 0xF614}, {0x8D, 0xA1, 0xFE, 0xF653}, {0x8E, 0x40, 0x7E, 0xE311},
    {0x8E, 0xA1, 0xFE, 0xE350}, {0x8F, 0x40, 0x7E, 0xE3AE}, {0x8F, 0xA1, 0xFE, 0xE3ED},
    {0x90, 0x40, 0x7E, 0xE44B}, {0x90, 0xA1, 0xFE, 0xE48A}, {0x91, 0x40, 0x7E, 0xE4E8},
    {0x91, 0xA1, 0xFE, 0xE527}, {0x92, 0x40, 0x7E, 0xE585}, {0x92, 0xA1, 0xFE, 0xE5C4},
    {0x93, 0x40, 0x7E, 0xE622}, {0x93, 0xA1, 0xFE, 0xE661}, {0x94, 0x40, 0x7E, 0xE6BF},
    {0x94, 0xA1, 0xFE, 0xE6FE}, {0x95, 0x40, 0x7E, 0xE75C}, {0x95, 0xA1, 0xFE, 0xE79B},
    {0x96, 0x40, 0x7E, 0xE7F9}, {0x96, 0xA1, 0xFE, 0xE838}, {0x97, 0x40, 0x7E, 0xE896},
    {0x97, 0xA1, 0xFE, 0xE8D5}, {0x98, 0x40, 0x7E, 0xE933}, {0x98, 0xA1, 0xFE, 0xE972},
    {0x99, 0x40, 0x7E, 0xE9D0}, {0x99, 0xA1, 0xFE, 0xEA0F}, {0x9A, 0x40, 0x7E, 0xEA6D},
    {0x9A, 0xA1, 0xFE, 0xEAAC}, {0x9B, 0x40, 0x7E, 0xEB0A}, {0x9B, 0xA1, 0xFE, 0xEB49},
    {0x9C, 0x40, 0x7E, 0xEBA7}, {0x9C, 0xA1, 0xFE, 0xEBE6}, {0x9D, 0x40, 0x7E, 0xEC44},
    {0x9D, 0xA1, 0xFE, 0xEC83}, {0x9E, 0x40, 0x7E, 0xECE1}, {0x9E, 0xA1, 0xFE, 0xED20},
    {0x9F, 0x40, 0x7E, 0xED7E}, {0x9F, 0xA1, 0xFE, 0xEDBD}, {0xA0, 0x40, 0x7E, 0xEE1B},
    {0xA0, 0xA1, 0xFE, 0xEE5A}, {0xFA, 0x40, 0x7E, 0xE000}, {0xFA, 0xA1, 0xFE, 0xE03F},
    {0xFB, 0x40, 0x7E, 0xE09D}, {0xFB, 0xA1, 0xFE, 0xE0DC}, {0xFC, 0x40, 0x7E, 0xE13A},
    {0xFC, 0xA1, 0xFE, 0xE179}, {0xFD, 0x40, 0x7E, 0xE1D7}, {0xFD, 0xA1, 0xFE, 0xE216},
    {0xFE, 0x40, 0x7E, 0xE274}, {0xFE, 0xA1, 0xFE, 0xE2B3},
};

/// A character with two forms in the code page, which Windows writes in the other one than
/// iconv does (both read back as the character).
struct PreferredForm {
    char16_t character;
    std::uint16_t bytes; ///< lead << 8 | trail
};

constexpr PreferredForm preferredForms950[] = {
    {0x2550, 0xF9F9}, {0x255E, 0xF9E9}, {0x2561, 0xF9EB}, {0x256A, 0xF9EA}};

/// The pair of converters of one code page, opened once and kept for the process.
struct Converters {
    iconv_t toWide = iconv_t(-1);
    iconv_t fromWide = iconv_t(-1);
    /// Bytes outside the code page that Windows takes as the C1 control of the same value.
    std::string controlBytes;
    /// The user-defined double bytes Windows maps and iconv does not.
    std::span<const PrivateRun> privateRuns;
    std::span<const PreferredForm> preferredForms;
    Converters() = default;
    Converters(const Converters &) = delete;
    Converters &operator=(const Converters &) = delete;
    ~Converters() {
        if (toWide != iconv_t(-1))
            iconv_close(toWide);
        if (fromWide != iconv_t(-1))
            iconv_close(fromWide);
    }
};

std::mutex lock;
std::uint32_t current = defaultCodePage;
std::map<std::uint32_t, std::unique_ptr<Converters>> opened;

/// The undefined bytes of a code page that Windows converts to U+0080..U+009F and back.
std::string windowsControlBytes(std::uint32_t codePage) {
    switch (codePage) {
    case 1252:
        return "\x81\x8d\x8f\x90\x9d";
    case 1251:
        return "\x98";
    case 1253:
        return "\x81\x88\x8a\x8c\x8d\x8e\x8f\x90\x98\x9a\x9c\x9d\x9e\x9f";
    case 1254:
        return "\x81\x8d\x8e\x8f\x90\x9d\x9e";
    case 932:
    case 949:
        return "\x80";
    default:
        return "";
    }
}

std::span<const PrivateRun> windowsPrivateRuns(std::uint32_t codePage) {
    switch (codePage) {
    case 936:
        return privateRuns936;
    case 949:
        return privateRuns949;
    case 950:
        return privateRuns950;
    default:
        return {};
    }
}

std::string iconvName(std::uint32_t codePage) {
    if (codePage == codePageUtf8)
        return "UTF-8";
    return "CP" + std::to_string(codePage);
}

/// The converters of `codePage`, or null when iconv has none; `lock` is held.
const Converters *convertersOf(std::uint32_t codePage) {
    auto found = opened.find(codePage);
    if (found != opened.end())
        return found->second.get();
    const std::string name = iconvName(codePage);
    auto c = std::make_unique<Converters>();
    c->toWide = iconv_open("UTF-16LE", name.c_str());
    c->fromWide = iconv_open(name.c_str(), "UTF-16LE");
    if (c->toWide == iconv_t(-1) || c->fromWide == iconv_t(-1))
        return nullptr;
    c->controlBytes = windowsControlBytes(codePage);
    c->privateRuns = windowsPrivateRuns(codePage);
    if (codePage == 950)
        c->preferredForms = preferredForms950;
    return opened.emplace(codePage, std::move(c)).first->second.get();
}

enum class Direction { toWide, fromWide };

/// The private-use character Windows maps double byte `lead` `trail` to, or 0.
char16_t privateCharOf(const Converters &c, std::uint8_t lead, std::uint8_t trail) {
    for (const PrivateRun &run : c.privateRuns)
        if (run.lead == lead && trail >= run.firstTrail && trail <= run.lastTrail)
            return char16_t(run.firstChar + (trail - run.firstTrail));
    return 0;
}

/// The double byte Windows maps private-use character `ch` from (lead << 8 | trail), or 0.
std::uint16_t privateBytesOf(const Converters &c, char16_t ch) {
    for (const PrivateRun &run : c.privateRuns)
        if (ch >= run.firstChar && ch <= run.firstChar + (run.lastTrail - run.firstTrail))
            return std::uint16_t(run.lead << 8 | (run.firstTrail + (ch - run.firstChar)));
    return 0;
}

/// Converts what Windows maps and iconv refused where iconv stopped (a control byte or a
/// user-defined double byte of the code page; a UTF-16LE unit for the other direction):
/// true with it consumed and appended.
bool convertWindowsOnly(const Converters &c, Direction direction, char *&in, std::size_t &inLeft,
                        std::string &out) {
    if (direction == Direction::toWide) {
        if (c.controlBytes.find(*in) != std::string::npos) {
            out.push_back(*in);
            out.push_back('\0');
            ++in;
            --inLeft;
            return true;
        }
        const char16_t ch = inLeft >= 2 ? privateCharOf(c, std::uint8_t(in[0]), std::uint8_t(in[1])) : char16_t(0);
        if (ch == 0)
            return false;
        out.push_back(char(ch & 0xFF));
        out.push_back(char(ch >> 8));
        in += 2;
        inLeft -= 2;
        return true;
    }
    if (inLeft < 2)
        return false;
    const auto ch = char16_t(std::uint8_t(in[0]) | std::uint8_t(in[1]) << 8);
    if (ch >= 0x80 && ch <= 0x9F && c.controlBytes.find(char(ch)) != std::string::npos) {
        out.push_back(char(ch));
    } else if (const std::uint16_t bytes = privateBytesOf(c, ch); bytes != 0) {
        out.push_back(char(bytes >> 8));
        out.push_back(char(bytes & 0xFF));
    } else {
        return false;
    }
    in += 2;
    inLeft -= 2;
    return true;
}

/// Runs one whole conversion through iconv; false on any input it refuses or cannot finish.
bool convertRun(const Converters &c, Direction direction, const char *input, std::size_t length,
             std::string &out) {
    iconv_t cd = direction == Direction::toWide ? c.toWide : c.fromWide;
    iconv(cd, nullptr, nullptr, nullptr, nullptr); // back to the initial state
    out.clear();
    std::vector<char> buffer(4 * length + 16);
    char *in = const_cast<char *>(input);
    std::size_t inLeft = length;
    for (;;) {
        char *to = buffer.data();
        std::size_t toLeft = buffer.size();
        std::size_t r = iconv(cd, inLeft ? &in : nullptr, inLeft ? &inLeft : nullptr, &to, &toLeft);
        out.append(buffer.data(), std::size_t(to - buffer.data()));
        if (r != std::size_t(-1)) {
            if (inLeft == 0)
                break;
            continue;
        }
        if (errno == EILSEQ && convertWindowsOnly(c, direction, in, inLeft, out)) {
            if (inLeft == 0)
                break;
            continue;
        }
        if (errno != E2BIG)
            return false;
    }
    // Flush a stateful converter's closing sequence.
    char *to = buffer.data();
    std::size_t toLeft = buffer.size();
    if (iconv(cd, nullptr, nullptr, &to, &toLeft) == std::size_t(-1))
        return false;
    out.append(buffer.data(), std::size_t(to - buffer.data()));
    return true;
}

/// Runs one whole conversion, writing the characters Windows writes in another form than
/// iconv in Windows' form; false on any input refused or not finished.
bool convert(const Converters &c, Direction direction, const char *input, std::size_t length,
             std::string &out) {
    if (direction == Direction::toWide || c.preferredForms.empty())
        return convertRun(c, direction, input, length, out);
    out.clear();
    std::string part;
    std::size_t start = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2) {
        const auto ch = char16_t(std::uint8_t(input[i]) | std::uint8_t(input[i + 1]) << 8);
        for (const PreferredForm &form : c.preferredForms) {
            if (form.character != ch)
                continue;
            if (!convertRun(c, direction, input + start, i - start, part))
                return false;
            out += part;
            out.push_back(char(form.bytes >> 8));
            out.push_back(char(form.bytes & 0xFF));
            start = i + 2;
        }
    }
    if (!convertRun(c, direction, input + start, length - start, part))
        return false;
    out += part;
    return true;
}

std::string wideBytes(const char16_t *text, std::size_t length) {
    std::string bytes;
    bytes.reserve(2 * length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes.push_back(char(text[i] & 0xFF));
        bytes.push_back(char(text[i] >> 8));
    }
    return bytes;
}

} // namespace

bool setHostCodePage(std::uint32_t codePage) {
    std::lock_guard<std::mutex> hold(lock);
    if (!convertersOf(codePage))
        return false;
    current = codePage;
    return true;
}

std::uint32_t hostCodePage() {
    std::lock_guard<std::mutex> hold(lock);
    return current;
}

bool hostToWide(const char *text, std::size_t length, std::u16string &out) {
    std::lock_guard<std::mutex> hold(lock);
    const Converters *c = convertersOf(current);
    std::string bytes;
    if (!c || !convert(*c, Direction::toWide, text, length, bytes) || bytes.size() % 2 != 0)
        return false;
    out.clear();
    for (std::size_t i = 0; i < bytes.size(); i += 2)
        out.push_back(char16_t(std::uint8_t(bytes[i]) | std::uint8_t(bytes[i + 1]) << 8));
    return true;
}

bool wideToHost(const char16_t *text, std::size_t length, std::string &out) {
    std::lock_guard<std::mutex> hold(lock);
    const Converters *c = convertersOf(current);
    const std::string wide = wideBytes(text, length);
    std::string back;
    if (!c || !convert(*c, Direction::fromWide, wide.data(), wide.size(), out))
        return false;
    return convert(*c, Direction::toWide, out.data(), out.size(), back) && back == wide;
}

} // namespace platform

// --- export for the test host (POSIX build only) --------------------------------------

extern "C" __attribute__((visibility("default"))) int FsSetCodePage(unsigned codePage) {
    return platform::setHostCodePage(codePage) ? 1 : 0;
}
