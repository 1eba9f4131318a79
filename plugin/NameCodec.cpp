// The one conversion between stored names and the host's names (rules in NameCodec.h).
// Every ANSI code page holds ASCII unchanged, so names and paths of plain ASCII never
// reach the platform's converters; others are converted whole first and character by
// character only when that fails.
#include "plugin/NameCodec.h"

#include "platform/Platform.h"

#include <cstdint>
#include <type_traits>
#include <vector>

namespace ext2bridge {

namespace {

constexpr char hexDigits[] = "0123456789ABCDEF";

int upperHexValue(char32_t c) {
    if (c >= '0' && c <= '9')
        return int(c - '0');
    if (c >= 'A' && c <= 'F')
        return int(c - 'A' + 10);
    return -1;
}

/// True for the characters Windows refuses in a file name: the controls 0x01 to 0x1F and
/// `" * : < > ? \ |`. They are shown escaped, so that the host can hold every stored name.
bool forbiddenOnWindows(std::uint32_t c) {
    return (c >= 0x01 && c <= 0x1F) || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' ||
           c == '\\' || c == '|';
}

/// The byte a "%XY" escape stands for, or -1 when `high`, `low` make no escape. Only '%', the
/// characters Windows forbids, a dot or blank that ends a name (`atEnd`) and, outside UTF-8
/// hosts, the bytes that are never ASCII are escaped, so "%41" is just text.
int escapedByte(char32_t high, char32_t low, bool atEnd, bool utf8Host) {
    const int h = upperHexValue(high);
    const int l = upperHexValue(low);
    if (h < 0 || l < 0)
        return -1;
    const int value = h * 16 + l;
    if (value == '%' || forbiddenOnWindows(std::uint32_t(value)) || (value >= 0x80 && !utf8Host))
        return value;
    return atEnd && (value == '.' || value == ' ') ? value : -1;
}

/// True when a '%' of the stored name just before `at` would read back as an escape.
bool escapeFollows(std::string_view stored, std::size_t at, bool utf8Host) {
    return at + 1 < stored.size() && escapedByte(char32_t(std::uint8_t(stored[at])),
                                                 char32_t(std::uint8_t(stored[at + 1])), at + 2 == stored.size(),
                                                 utf8Host) >= 0;
}

/// True when the ASCII byte at `at` of a stored name is shown as an escape: a character
/// Windows forbids, a '%' that an escape would follow, or a dot or blank that ends the name
/// (Windows drops those); "." and ".." stay as they are.
bool asciiEscaped(std::string_view stored, std::size_t at, bool utf8Host) {
    const auto c = std::uint8_t(stored[at]);
    if (forbiddenOnWindows(c))
        return true;
    if (c == '%')
        return escapeFollows(stored, at + 1, utf8Host);
    if ((c == '.' || c == ' ') && at + 1 == stored.size())
        return stored != "." && stored != "..";
    return false;
}

bool isAscii(std::string_view text) {
    for (char c : text)
        if (std::uint8_t(c) >= 0x80)
            return false;
    return true;
}

/// The length of the well-formed UTF-8 character at `at` (2 to 4, with its code point in
/// `cp`), or 0 when the bytes there are none: no overlong forms, surrogates or values
/// past U+10FFFF.
std::size_t utf8Character(std::string_view s, std::size_t at, char32_t &cp) {
    const auto byte = [&](std::size_t i) { return i < s.size() ? std::uint8_t(s[i]) : std::uint8_t(0); };
    const std::uint8_t lead = byte(at);
    std::size_t length;
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t next = byte(at + i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF))
            return 0;
        cp = cp << 6 | (next & 0x3F);
    }
    return length;
}

void appendUtf16(std::u16string &out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(char16_t(cp));
        return;
    }
    cp -= 0x10000;
    out.push_back(char16_t(0xD800 + (cp >> 10)));
    out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
}

void appendUtf8(std::string &out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | cp >> 6));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | cp >> 12));
        out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | cp >> 18));
        out.push_back(char(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

void appendEscape(std::u16string &out, std::uint8_t byte) {
    out.push_back(u'%');
    out.push_back(char16_t(hexDigits[byte >> 4]));
    out.push_back(char16_t(hexDigits[byte & 0x0F]));
}

bool hasExactForm(const std::u16string &wide) {
    std::string ignored;
    return platform::wideToHost(wide.data(), wide.size(), ignored);
}

/// One character of a stored name: its bytes, and its code point when it is valid UTF-8.
struct Character {
    std::size_t at;
    std::size_t length;
    bool valid;
    char32_t cp;
};

std::vector<Character> characters(std::string_view stored) {
    std::vector<Character> out;
    for (std::size_t at = 0; at < stored.size();) {
        const auto byte = std::uint8_t(stored[at]);
        char32_t cp = byte;
        std::size_t length = byte < 0x80 ? 1 : utf8Character(stored, at, cp);
        if (length == 0) {
            out.push_back({at, 1, false, byte});
            ++at;
            continue;
        }
        out.push_back({at, length, true, cp});
        at += length;
    }
    return out;
}

/// The shown characters as UTF-16; `allExact` says every valid character has an exact form.
std::u16string shownWide(std::string_view stored, const std::vector<Character> &chars, bool allExact) {
    std::u16string wide;
    wide.reserve(stored.size() * 3);
    for (const Character &c : chars) {
        if (c.length == 1 && c.valid) {
            if (asciiEscaped(stored, c.at, false))
                appendEscape(wide, std::uint8_t(c.cp));
            else
                wide.push_back(char16_t(c.cp));
            continue;
        }
        if (c.valid) {
            std::u16string one;
            appendUtf16(one, c.cp);
            if (allExact || hasExactForm(one)) {
                wide += one;
                continue;
            }
        }
        for (std::size_t i = 0; i < c.length; ++i)
            appendEscape(wide, std::uint8_t(stored[c.at + i]));
    }
    return wide;
}

/// True when no byte of `stored` is shown other than as it is: ASCII (any byte on a UTF-8
/// host) and nothing asciiEscaped would escape.
bool shownAsStored(std::string_view stored, bool utf8Host) {
    for (std::size_t at = 0; at < stored.size(); ++at) {
        const auto c = std::uint8_t(stored[at]);
        if (c >= 0x80 ? !utf8Host : asciiEscaped(stored, at, utf8Host))
            return false;
    }
    return true;
}

/// The host's form of a stored name on a UTF-8 host: every byte as it is but the ASCII
/// ones that are shown escaped.
std::string shownOnUtf8Host(std::string_view stored) {
    std::string shown;
    shown.reserve(stored.size() * 3);
    for (std::size_t at = 0; at < stored.size(); ++at) {
        const auto c = std::uint8_t(stored[at]);
        if (c >= 0x80 || !asciiEscaped(stored, at, true)) {
            shown.push_back(char(c));
            continue;
        }
        shown.push_back('%');
        shown.push_back(hexDigits[c >> 4]);
        shown.push_back(hexDigits[c & 0x0F]);
    }
    return shown;
}

/// Undoes the escapes of one host path given as code units (UTF-16 from a code page, or the
/// bytes of a UTF-8 host), storing each other unit through `store`; separators become '/'.
/// false when a component whose escapes were undone would be "." or "..": no stored name
/// is shown that way, and it would name a folder itself.
template <typename Unit, typename Store>
bool undoEscapes(const Unit *text, std::size_t size, bool utf8Host, std::string &stored, Store store) {
    const auto separator = [](Unit c) { return c == Unit('\\') || c == Unit('/'); };
    std::size_t componentAt = stored.size();
    bool escaped = false;
    const auto componentSound = [&] {
        const std::string_view component(stored.data() + componentAt, stored.size() - componentAt);
        return !escaped || (component != "." && component != "..");
    };
    for (std::size_t i = 0; i < size; ++i) {
        const Unit c = text[i];
        if (separator(c)) {
            if (!componentSound())
                return false;
            stored.push_back('/');
            componentAt = stored.size();
            escaped = false;
            continue;
        }
        if (c == Unit('%') && i + 2 < size) {
            const bool atEnd = i + 3 == size || separator(text[i + 3]);
            const int byte = escapedByte(char32_t(std::make_unsigned_t<Unit>(text[i + 1])),
                                         char32_t(std::make_unsigned_t<Unit>(text[i + 2])), atEnd, utf8Host);
            if (byte >= 0) {
                stored.push_back(char(byte));
                escaped = true;
                i += 2;
                continue;
            }
        }
        if (!store(text, size, i))
            return false;
    }
    return componentSound();
}

} // namespace

bool showName(std::string_view stored, std::string &shown) {
    // The host would split a name at a slash: no plug-in path could reach it. ext2 names
    // hold none, but a damaged folder can.
    if (stored.find('/') != std::string_view::npos)
        return false;
    const bool utf8Host = platform::hostCodePage() == platform::codePageUtf8;
    // The common case: plain ASCII that needs no escape is shown as it is stored.
    if (shownAsStored(stored, utf8Host)) {
        shown.assign(stored);
        return true;
    }
    if (utf8Host) {
        shown = shownOnUtf8Host(stored);
        return true;
    }
    const std::vector<Character> chars = characters(stored);
    if (isAscii(stored)) {
        const std::u16string wide = shownWide(stored, chars, true);
        shown.assign(wide.begin(), wide.end());
        return true;
    }
    bool allValid = true;
    std::u16string whole;
    for (const Character &c : chars) {
        allValid = allValid && c.valid;
        appendUtf16(whole, c.cp);
    }
    const std::u16string wide = shownWide(stored, chars, allValid && hasExactForm(whole));
    if (platform::wideToHost(wide.data(), wide.size(), shown))
        return true;
    // Each character converts alone but not all together (a code page with combining
    // sequences): show every byte that is not ASCII escaped.
    std::vector<Character> bytes;
    for (std::size_t i = 0; i < stored.size(); ++i)
        bytes.push_back({i, 1, std::uint8_t(stored[i]) < 0x80, char32_t(std::uint8_t(stored[i]))});
    const std::u16string escaped = shownWide(stored, bytes, true);
    shown.assign(escaped.begin(), escaped.end());
    return true;
}

bool takePath(std::string_view hostPath, std::string &stored) {
    stored.clear();
    if (platform::hostCodePage() == platform::codePageUtf8) {
        stored.reserve(hostPath.size());
        return undoEscapes(hostPath.data(), hostPath.size(), true, stored,
                           [&](const char *text, std::size_t, std::size_t i) {
                               stored.push_back(text[i]);
                               return true;
                           });
    }
    std::u16string wide;
    if (isAscii(hostPath))
        wide.assign(hostPath.begin(), hostPath.end());
    else if (!platform::hostToWide(hostPath.data(), hostPath.size(), wide))
        return false;
    stored.reserve(wide.size() * 3);
    return undoEscapes(wide.data(), wide.size(), false, stored,
                       [&](const char16_t *text, std::size_t size, std::size_t &i) {
                           const char16_t c = text[i];
                           char32_t cp = c;
                           if (c >= 0xD800 && c <= 0xDFFF) {
                               if (c >= 0xDC00 || i + 1 >= size || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                                   return false;
                               cp = 0x10000 + (char32_t(c - 0xD800) << 10) + char32_t(text[i + 1] - 0xDC00);
                               ++i;
                           }
                           appendUtf8(stored, cp);
                           return true;
                       });
}

bool showPath(std::string_view storedPath, std::string &shown) {
    shown.clear();
    std::string name;
    for (std::size_t start = 0;;) {
        const std::size_t slash = storedPath.find('/', start);
        const std::string_view part = storedPath.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!showName(part, name))
            return false;
        shown += name;
        if (slash == std::string_view::npos)
            return true;
        shown.push_back('\\');
        start = slash + 1;
    }
}

} // namespace ext2bridge
