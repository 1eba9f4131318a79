// Case folding of names (see CaseFold.h). The tables come from the Unicode database at
// build time (cmake/casefold-tables.py); Hangul syllables decompose by rule.
#include "ext2/CaseFold.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace ext2bridge {

namespace {

// One row of the folding table: the replacement for codePoint is the slice of foldPool given by
// offset and length. Rows must be sorted by codePoint, because appendFolded finds them by binary
// search.
struct FoldEntry {
    char32_t codePoint;
    std::uint16_t offset;
    std::uint8_t length;
};
// Also sorted by code point; a code point without a row has class 0.
struct ClassEntry {
    char32_t codePoint;
    std::uint8_t combiningClass;
};

#include "ext2/CaseFoldTables.inc"

// The trailing base lies one below the first trailing consonant, because trailing index 0 means
// that the syllable has none.
constexpr char32_t hangulFirst = 0xAC00, hangulLast = 0xD7A3;
constexpr char32_t leadingBase = 0x1100, vowelBase = 0x1161, trailingBase = 0x11A7;
constexpr char32_t vowelCount = 21, trailingCount = 28;

/// The next code point of `text` from `at`, or false for an invalid sequence (overlong,
/// surrogate, above U+10FFFF, cut short).
bool decode(const unsigned char* text, std::size_t length, std::size_t& at, char32_t& out) {
    // The lead byte is read unchecked, so the caller must pass at < length. On failure neither at
    // nor out is changed.
    const unsigned char lead = text[at];
    std::size_t more = 0;
    char32_t value = 0, least = 0;
    if (lead < 0x80) {
        out = lead;
        ++at;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        more = 1, value = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        more = 2, value = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        more = 3, value = lead & 0x07, least = 0x10000;
    } else {
        return false;
    }
    // A sequence needs more + 1 bytes: a two-byte lead in the last position leaves 1 <= 1 and is
    // refused before anything past the end is read.
    if (length - at <= more)
        return false;
    for (std::size_t i = 1; i <= more; ++i) {
        if ((text[at + i] & 0xC0) != 0x80)
            return false;
        value = value << 6 | (text[at + i] & 0x3F);
    }
    // The least value exposes overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes
    // must reach.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return false;
    at += more + 1;
    out = value;
    return true;
}

// Does no range check of its own and relies on valid code points. The shifts bind tighter than the
// bit-or, so U+00E9 gives C3 A9.
void encode(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | c >> 6);
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | c >> 12);
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | c >> 18);
        out += char(0x80 | (c >> 12 & 0x3F));
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

std::uint8_t combiningClass(char32_t c) {
    const auto* end = std::end(classEntries);
    const auto* it = std::lower_bound(std::begin(classEntries), end, c,
                                      [](const ClassEntry& e, char32_t v) { return e.codePoint < v; });
    return it != end && it->codePoint == c ? it->combiningClass : 0;
}

void appendFolded(char32_t c, std::vector<char32_t>& out) {
    if (c >= hangulFirst && c <= hangulLast) {
        // Example: U+D55C has index 10588, which gives leading 18 (U+1112), vowel 0 (U+1161) and
        // trailing 4 (U+11AB).
        const char32_t index = c - hangulFirst;
        out.push_back(leadingBase + index / (vowelCount * trailingCount));
        out.push_back(vowelBase + index % (vowelCount * trailingCount) / trailingCount);
        if (index % trailingCount != 0)
            out.push_back(trailingBase + index % trailingCount);
        return;
    }
    const auto* end = std::end(foldEntries);
    const auto* it = std::lower_bound(std::begin(foldEntries), end, c,
                                      [](const FoldEntry& e, char32_t v) { return e.codePoint < v; });
    if (it == end || it->codePoint != c) {
        out.push_back(c);
        return;
    }
    // The slice is appended as it stands and not looked up again, so a table row must already hold
    // the complete result.
    out.insert(out.end(), foldPool + it->offset, foldPool + it->offset + it->length);
}

} // namespace

// Encoding starts only after the whole name has decoded, so folded is empty whenever the result is
// false. An empty name folds to an empty string and succeeds.
bool foldName(const char* name, std::size_t length, std::string& folded) {
    folded.clear();
    const auto* text = reinterpret_cast<const unsigned char*>(name);
    std::vector<char32_t> points;
    points.reserve(length + 8);
    for (std::size_t at = 0; at < length;) {
        char32_t c = 0;
        if (!decode(text, length, at, c))
            return false;
        appendFolded(c, points);
    }
    // Canonical ordering: each run of marks (non-zero classes) sorted by class, stably.
    for (std::size_t i = 0; i < points.size();) {
        if (combiningClass(points[i]) == 0) {
            ++i;
            continue;
        }
        // Marks typed in a different order must compare equal: U+0301 (class 230) before U+0323
        // (class 220) is swapped. Marks of equal class keep their order, which is significant,
        // hence the stable sort.
        std::size_t j = i;
        while (j < points.size() && combiningClass(points[j]) != 0)
            ++j;
        std::stable_sort(points.begin() + std::ptrdiff_t(i), points.begin() + std::ptrdiff_t(j),
                         [](char32_t a, char32_t b) { return combiningClass(a) < combiningClass(b); });
        i = j;
    }
    for (char32_t c : points)
        encode(c, folded);
    return true;
}

const char* foldingUnicodeVersion() { return unicodeVersion; }

} // namespace ext2bridge
