// The name codec: how a stored name is shown in each code page, that every shown name
// leads back to exactly the stored bytes it came from, and how host paths are split and
// taken. The code page is the POSIX stand-in's, chosen per case.
#include "plugin/NameCodec.h"
#include "platform/Platform.h"
#include "platform/posix/CodePage.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace ext2bridge;

namespace {

/// Sets the stand-in's code page for one test and restores the default afterwards.
class CodePage {
  public:
    explicit CodePage(std::uint32_t codePage) { EXPECT_TRUE(platform::setHostCodePage(codePage)); }
    ~CodePage() { platform::setHostCodePage(platform::defaultCodePage); }
    CodePage(const CodePage &) = delete;
    CodePage &operator=(const CodePage &) = delete;
};

struct ShowCase {
    std::uint32_t codePage;
    const char *stored;
    const char *shown;
};

const ShowCase showCases[] = {
    // Plain ASCII, '%' without an escape after it and "%41" stay byte for byte.
    {1252, "plain name.txt", "plain name.txt"},
    {1252, "100% sure", "100% sure"},
    {1252, "%41", "%41"},
    {1252, "%7F%2F%41", "%7F%2F%41"},
    {1252, "%2Ex", "%2Ex"},
    {1252, "a .b", "a .b"},
    {1252, "\x7f", "\x7f"},
    {1252, ".", "."},
    {1252, "..", ".."},
    {1252, "%c3 lower", "%c3 lower"},
    {932, "%41", "%41"},
    // A '%' that would read back as an escape is escaped itself.
    {1252, "%C3", "%25C3"},
    {1252, "%25", "%2525"},
    {1252, "a%80%FFb", "a%2580%25FFb"},
    {1252, "%%E9", "%%25E9"},
    {932, "%C3", "%25C3"},
    {1252, "%5C", "%255C"},
    {1252, "%3A%3a", "%253A%3a"},
    {1252, "%01%00", "%2501%00"},
    // Characters Windows forbids in a name are escaped, and so is a dot or blank that ends it;
    // an escape of those is read back only at the end of a name.
    {1252, "a:b", "a%3Ab"},
    {1252, "a\\b", "a%5Cb"},
    {1252, "what?*", "what%3F%2A"},
    {1252, "\"<x>|\"", "%22%3Cx%3E%7C%22"},
    {1252, "tab\tline\n", "tab%09line%0A"},
    {1252, "\x01\x1f", "%01%1F"},
    {1252, "name.", "name%2E"},
    {1252, "name ", "name%20"},
    {1252, "a. ", "a.%20"},
    {1252, "...", "..%2E"},
    {1252, " ", "%20"},
    {1252, "x%2E", "x%252E"},
    {1252, "x%2E.", "x%2E%2E"},
    {1252, "%20 ", "%20%20"},
    {1252, "caf\xc3\xa9:", "caf\xe9%3A"},
    {932, "\xe8\xa1\xa8:.", "\x95\x5c%3A%2E"},
    {936, "\xe4\xb8\xad?\xe6\x96\x87 ", "\xd6\xd0%3F\xce\xc4%20"},
    {1251, "caf\xe9|", "caf%E9%7C"},
    // Characters of the code page in its form, the others escaped per UTF-8 byte.
    {1252, "M\xc3\xbcller.txt", "M\xfcller.txt"},
    {1252, "\xe2\x82\xac", "\x80"},
    {1252, "\xe4\xb8\xad\xe6\x96\x87", "%E4%B8%AD%E6%96%87"},
    {1252, "\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0", "%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0"},
    {1251, "\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0", "\xcc\xee\xf1\xea\xe2\xe0"},
    {936, "\xe4\xb8\xad\xe6\x96\x87", "\xd6\xd0\xce\xc4"},
    {932, "\xe8\xa1\xa8", "\x95\x5c"},
    {932, "\xe3\x82\xbd", "\x83\x5c"},
    {932, "M\xc3\xbcller", "M%C3%BCller"},
    // No best fit: the yen sign is no backslash in 932, the fullwidth backslash keeps its form.
    {932, "yen \xc2\xa5", "yen %C2%A5"},
    {932, "\xef\xbc\xbc", "\x81\x5f"},
    {1252, "\xef\xbc\xbc", "%EF%BC%BC"},
    {1252, "\xe2\x88\x95", "%E2%88%95"},
    // Bytes a code page leaves undefined stand for the C1 controls of the same value, as on Windows.
    {1252, "ctl\xc2\x81\xc2\x9d", "ctl\x81\x9d"},
    {1251, "\xc2\x98", "\x98"},
    {932, "\xc2\x80", "\x80"},
    {932, "\xc2\x81", "%C2%81"},
    {936, "\xe2\x82\xac", "\x80"},
    {1253, "\xc2\x81\xc2\x88\xc2\x9f", "\x81\x88\x9f"},
    {1253, "\xc2\x80", "%C2%80"},
    {1254, "\xc2\x8e\xc2\x9e\xc2\x9f", "\x8e\x9e%C2%9F"},
    {949, "\xc2\x80", "\x80"},
    {949, "\xc2\x81", "%C2%81"},
    // So do the user-defined double bytes Windows maps to private-use characters, in runs;
    // a private-use character outside them has no form.
    {936, "\xee\x80\x80\xee\x93\x86\xee\xa1\x84", "\xaa\xa1\xa1\x40\xfe\x80"},
    {936, "\xee\x9d\xa6", "\xa2\xab"},
    {949, "\xee\x80\x80\xee\x82\xbb", "\xc9\xa1\xfe\xfe"},
    {950, "\xee\x80\x80\xee\xba\xb8\xef\x9a\xb0", "\xfa\x40\x81\x40\x8d\xfe"},
    {950, "\xef\xa3\xbf", "%EF%A3%BF"},
    {949, "\xee\xba\xb8", "%EE%BA%B8"},
    // A character with two forms is shown in the one Windows writes.
    {950, "\xe2\x95\x90\xe2\x95\xaa", "\xf9\xf9\xf9\xea"},
    // A character outside the code page next to one inside it.
    {1252, "\xc3\xa4\xe4\xb8\xad", "\xe4%E4%B8%AD"},
    // Bytes that are no UTF-8: a Latin-1 byte, a cut sequence, an overlong form, a surrogate.
    {1252, "caf\xe9", "caf%E9"},
    {932, "caf\xe9", "caf%E9"},
    {1252, "\xc3", "%C3"},
    {1252, "\xc0\xaf", "%C0%AF"},
    {1252, "\xed\xa0\x80", "%ED%A0%80"},
    {1252, "\xf4\x90\x80\x80", "%F4%90%80%80"},
    {1252, "emoji \xf0\x9f\x8e\x89", "emoji %F0%9F%8E%89"},
    {936, "emoji \xf0\x9f\x8e\x89", "emoji %F0%9F%8E%89"},
    // UTF-8 hosts get every name unchanged.
    {65001, "caf\xe9 %C3 \xe8\xa1\xa8 \xf0\x9f\x8e\x89", "caf\xe9 %C3 \xe8\xa1\xa8 \xf0\x9f\x8e\x89"},
    // but for the characters Windows forbids, and a '%' that such an escape would follow.
    {65001, "\xe8\xa1\xa8:\\.", "\xe8\xa1\xa8%3A%5C%2E"},
    {65001, "%3A %C3 %2E", "%253A %C3 %252E"},
};

} // namespace

TEST(NameCodec, ShowsEachNameInTheCodePageAndTakesTheShownNameBack) {
    for (const ShowCase &c : showCases) {
        CodePage page(c.codePage);
        std::string shown;
        ASSERT_TRUE(showName(c.stored, shown)) << c.codePage << " " << c.stored;
        EXPECT_EQ(shown, c.shown) << c.codePage << " " << c.stored;
        std::string back;
        ASSERT_TRUE(takePath(shown, back)) << c.codePage << " " << shown;
        EXPECT_EQ(back, c.stored) << c.codePage << " " << shown;
    }
}

// A slash, which only a damaged folder holds, would split the name in any host path.
TEST(NameCodec, NamesWithASlashAreNotShown) {
    for (std::uint32_t codePage : {1252u, 932u, 65001u}) {
        CodePage page(codePage);
        std::string shown;
        EXPECT_FALSE(showName("a/b", shown)) << codePage;
        EXPECT_FALSE(showName("/", shown)) << codePage;
        ASSERT_TRUE(showPath("/dir/a\\b/c.", shown)) << codePage;
        EXPECT_EQ(shown, "\\dir\\a%5Cb\\c%2E") << codePage;
    }
}

// Every byte string over an alphabet of escape pieces, ASCII (characters Windows forbids, a
// dot and a blank among it), UTF-8 lead and trail bytes and the 0x5C trail, up to four symbols long: shown, it reads back as itself, and no two
// stored names share a shown form.
TEST(NameCodec, EveryShownNameLeadsBackToOneStoredName) {
    const std::vector<std::string> alphabet = {"%",    "2",    "5",    "C",    "3",    "E",    "c",
                                               ":",    ".",    " ",    "\\",   "\xc3", "\xa9", "\xe8",
                                               "\xa1", "\xa8", "\xbc", "\x95", "\x80", "\xff", "\xf0"};
    for (std::uint32_t codePage : {1252u, 932u, 936u, 1251u, 65001u}) {
        CodePage page(codePage);
        std::set<std::string> shownForms;
        std::vector<std::string> names = {""};
        std::size_t checked = 0;
        for (int length = 1; length <= 4; ++length) {
            std::vector<std::string> longer;
            for (const std::string &prefix : names)
                for (const std::string &symbol : alphabet)
                    longer.push_back(prefix + symbol);
            names = std::move(longer);
            for (const std::string &stored : names) {
                std::string shown, back;
                ASSERT_TRUE(showName(stored, shown));
                ASSERT_TRUE(takePath(shown, back)) << codePage;
                ASSERT_EQ(back, stored) << codePage << " shown as " << shown;
                ASSERT_TRUE(shownForms.insert(shown).second) << codePage << " " << shown;
                ++checked;
            }
        }
        EXPECT_GT(checked, 100000u);
    }
}

TEST(NameCodec, HostPathsAreSplitAfterConversion) {
    struct {
        std::uint32_t codePage;
        const char *host;
        const char *stored; // null: not valid in the code page
    } cases[] = {
        // The 0x5C trail bytes of 表 and ソ are no separators.
        {932, "\\\x95\x5c\\\x83\x5c\\x", "/\xe8\xa1\xa8/\xe3\x82\xbd/x"},
        {932, "/\x95\x5c/", "/\xe8\xa1\xa8/"},
        {1252, "\\dir/sub\\M\xfcller%25C3", "/dir/sub/M\xc3\xbcller%C3"},
        {1252, "\\%E6%97%A5\\caf%E9", "/\xe6\x97\xa5/caf\xe9"},
        // An escape never spans a separator, and a '%' of the stored name comes back.
        {1252, "\\%E\\9", "/%E/9"},
        {1252, "\\%2F%5C", "/%2F\\"},
        // A dot or blank is read back from an escape only where it ends a name; a name that
        // would then be "." or ".." names no stored name (a literal one stays the folder's).
        {1252, "\\a%2E\\b%20", "/a./b "},
        {1252, "\\a%2Eb%20c", "/a%2Eb%20c"},
        {1252, "\\a%3A%3f\\", "/a:%3f/"},
        {1252, "\\%2E", nullptr},
        {1252, "\\.%2E\\x", nullptr},
        {1252, "\\x\\%2E%2E", "/x/%2E."},
        {1252, "\\x\\..\\.", "/x/../."},
        {65001, "\\a%3Ab%2E\\%C3%25", "/a:b./%C3%"},
        {65001, "\\%2E", nullptr},
        {65001, "\\caf\xe9\\\xe8\xa1\xa8", "/caf\xe9/\xe8\xa1\xa8"},
        {936, "\\\xd6\xd0\xce\xc4", "/\xe4\xb8\xad\xe6\x96\x87"},
        {936, "\\\x81\x5c\\x", "/\xe4\xb9\x97/x"}, // 乗: 0x81 0x5C in GBK
        // Both forms of a character with two lead to it; a user-defined double byte too.
        {950, "\\\xa2\xa4\xf9\xf9", "/\xe2\x95\x90\xe2\x95\x90"},
        {950, "\\\xfa\x40\\\xfe\xfe", "/\xee\x80\x80/\xee\x8c\x90"},
        {949, "\\\x80\xc9\xa1", "/\xc2\x80\xee\x80\x80"},
        {1253, "\\\x81\xaa", nullptr}, // 0xAA is no character of 1253
        // 0x80 as the second byte of a 932 character is part of it, alone it is U+0080.
        {932, "\\\x81\x80\x80", "/\xc3\xb7\xc2\x80"},
        // Not valid in the code page: a lead byte without its trail, a byte with no character.
        {932, "\\\x81", nullptr},
        {932, "\\\x81\x20x", nullptr},
        {936, "\\\x81", nullptr},
    };
    for (const auto &c : cases) {
        CodePage page(c.codePage);
        std::string stored;
        bool taken = takePath(c.host, stored);
        EXPECT_EQ(taken, c.stored != nullptr) << c.codePage << " " << c.host;
        if (taken && c.stored) {
            EXPECT_EQ(stored, c.stored) << c.codePage << " " << c.host;
        }
    }
}

TEST(NameCodec, StoredPathsAreShownPerComponent) {
    CodePage page(932);
    std::string shown;
    ASSERT_TRUE(showPath("/\xe8\xa1\xa8/../caf\xe9", shown));
    EXPECT_EQ(shown, "\\\x95\x5c\\..\\caf%E9");
}

TEST(CodePage, UnknownCodePagesAreRefusedAndChangeNothing) {
    EXPECT_TRUE(platform::setHostCodePage(932));
    EXPECT_FALSE(platform::setHostCodePage(1));
    EXPECT_EQ(platform::hostCodePage(), 932u);
    EXPECT_TRUE(platform::setHostCodePage(platform::defaultCodePage));
}
