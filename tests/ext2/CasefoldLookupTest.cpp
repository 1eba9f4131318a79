// Lookups in casefold folders (ext4 -O casefold, utf8): a name typed in another case, or
// composed where the entry is decomposed, finds the entry as Linux finds it; folders
// without the flag and names that are no UTF-8 compare by bytes. e2fsck, which folds names
// with the volume's own tables, is the oracle. (Debian's user-mode kernel is built without
// Unicode support and refuses to mount such a volume.)
#include "ext2/EngineHelpers.h"

#include "ext2/CaseFold.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

using namespace ext2test;
using namespace ext2bridge;

namespace {

TEST(CaseFold, FullFoldingThenCanonicalDecomposition) {
    const struct {
        std::string name;
        std::string folded; ///< empty: no valid UTF-8
    } cases[] = {
        {"ReadMe.TXT", "readme.txt"},
        {"Straße", "strasse"},                         // full folding: one letter becomes two
        {"\xC3\x89" "cole", "e\xCC\x81" "cole"},       // É composed -> e + combining acute
        {"E\xCC\x81" "COLE", "e\xCC\x81" "cole"},
        {"\xEA\xB0\x80", "\xE1\x84\x80\xE1\x85\xA1"},  // Hangul syllable by rule
        {"a\xCC\x81\xCC\xA3", "a\xCC\xA3\xCC\x81"},    // marks in canonical order (below before above)
        {"\xC7\x85", "\xC7\x86"},                      // title-case Dž
        {"\xCE\xA3\xCE\x86", "\xCF\x83\xCE\xB1\xCC\x81"},
        {"\xFF", ""},
        {"\xC0\xAF", ""},                              // overlong
        {"\xED\xA0\x80", ""},                          // a surrogate
        {"\xE2\x82", ""},                              // cut short
    };
    for (const auto& c : cases) {
        std::string folded;
        const bool valid = foldName(c.name.data(), c.name.size(), folded);
        EXPECT_EQ(valid, !c.folded.empty()) << c.name;
        if (valid) {
            EXPECT_EQ(folded, c.folded) << c.name;
        }
    }
}

class CasefoldLookup : public ::testing::Test {
protected:
    void SetUp() override {
        image = makeDisk(dir, 16384, "-O casefold -b 1024", "", "ext4");
        writeFile(dir.file("local"), "x\n");
        const std::string local = dir.file("local");
        CommandResult r = image.debugfsWrite(
            1, {"mkdir ci", "set_inode_field ci flags 0x40080000", "write " + local + " ci/Stra\xC3\x9F" "e",
                "write " + local + " ci/\xC3\x89" "cole", "write " + local + " ci/ReadMe.TXT",
                "write " + local + " ci/raw\xFF", "mkdir plain", "write " + local + " plain/ReadMe.TXT"});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        expectClean(image);
    }

    TempDir dir;
    DiskImage image;
};

TEST_F(CasefoldLookup, NamesInAnotherCaseFindTheEntryOnlyInCasefoldFolders) {
    auto fs = mounted(image);
    const std::int32_t strasse = fs->resolvePath("/ci/Stra\xC3\x9F" "e", false);
    const std::int32_t ecole = fs->resolvePath("/ci/\xC3\x89" "cole", false);
    const std::int32_t readme = fs->resolvePath("/ci/ReadMe.TXT", false);
    const std::int32_t raw = fs->resolvePath("/ci/raw\xFF", false);
    for (std::int32_t n : {strasse, ecole, readme, raw})
        ASSERT_GT(n, 0);
    const struct {
        const char* path;
        std::int32_t expected;
    } cases[] = {
        {"/ci/STRASSE", strasse},
        {"/ci/strasse", strasse},
        {"/ci/STRA\xC3\x9F" "E", strasse},
        {"/ci/e\xCC\x81" "cole", ecole},   // decomposed, lower case
        {"/ci/\xC3\xA9" "COLE", ecole},
        {"/ci/readme.txt", readme},
        {"/ci/README.TXT", readme},
        {"/ci/RAW\xFF", -2},               // no UTF-8: bytes only
        {"/ci/readme.txt2", -2},
        {"/plain/readme.txt", -2},         // no casefold flag: bytes only
        {"/plain/ReadMe.TXT", fs->resolvePath("/plain/ReadMe.TXT", false)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fs->resolvePath(c.path, false), c.expected) << c.path;
    // Opening and listing through a name in another case.
    auto stream = fs->open("/CI/readme.txt", 0);
    EXPECT_NE(stream->error(), 0); // the root has no casefold flag
    stream = fs->open("/ci/readme.txt", 0);
    ASSERT_EQ(stream->error(), 0);
    char bytes[4] = {};
    EXPECT_EQ(stream->read(bytes, 4), 2);
    EXPECT_STREQ(bytes, "x\n");
}

// e2fsck is the oracle of the folding: rebuilding a casefold folder's index (-D) it reports
// every name that is not unique under the volume's folding. Each pair goes into a folder
// of its own; e2fsck must name exactly the folders whose two names fold alike here.
TEST(CasefoldOracle, E2fsckCallsTheSameNamesAlike) {
    const std::pair<std::string, std::string> pairs[] = {
        {"Stra\xC3\x9F" "e", "STRASSE"},
        {"\xC3\x89" "cole", "e\xCC\x81" "COLE"},
        {"\xE2\x84\xAA", "k"},                      // KELVIN SIGN
        {"\xE2\x84\xAB", "\xC3\xA5"},             // ANGSTROM SIGN and a with ring
        {"\xEF\xAC\x81" "le", "FILE"},              // the fi ligature folds to two letters
        {"\xCF\x82", "\xCE\xA3"},                  // final sigma and capital sigma
        {"\xC7\x85", "\xC7\x84"},                  // Dz with caron: title and upper case
        {"\xE1\xBE\xB3", "\xCE\xB1\xCE\xB9"},   // alpha with ypogegrammeni folds to alpha iota
        {"\xEA\xB0\x80", "\xE1\x84\x80\xE1\x85\xA1"}, // a Hangul syllable and its jamo
        {"a\xCC\x81\xCC\xA3", "A\xCC\xA3\xCC\x81"},    // the same marks in another order
        {"\xC4\xB0", "i"},                           // I with dot above is not i
        {"\xC3\xA9", "e"},                           // an accent is not case
        {"a", "b"},
        {"Name", "NAM"},
    };
    TempDir dir;
    DiskImage image = makeDisk(dir, 8192, "-O casefold -b 1024", "", "ext4");
    writeFile(dir.file("local"), "x\n");
    std::vector<std::string> requests;
    std::vector<bool> alike;
    for (std::size_t i = 0; i < std::size(pairs); ++i) {
        const std::string folder = "p" + std::to_string(i);
        requests.push_back("mkdir " + folder);
        requests.push_back("set_inode_field " + folder + " flags 0x40080000");
        requests.push_back("write " + dir.file("local") + " " + folder + "/" + pairs[i].first);
        requests.push_back("write " + dir.file("local") + " " + folder + "/" + pairs[i].second);
        std::string a, b;
        ASSERT_TRUE(foldName(pairs[i].first.data(), pairs[i].first.size(), a));
        ASSERT_TRUE(foldName(pairs[i].second.data(), pairs[i].second.size(), b));
        alike.push_back(a == b);
    }
    ASSERT_EQ(image.debugfsWrite(1, requests).exitCode, 0);
    const CommandResult check = run("e2fsck -fyD " + quote(image.device(1)) + " 2>&1");
    for (std::size_t i = 0; i < std::size(pairs); ++i) {
        const bool reported = check.output.find(") has a non-unique filename", 0) != std::string::npos &&
                              check.output.find("in /p" + std::to_string(i) + " (") != std::string::npos;
        EXPECT_EQ(reported, alike[i]) << pairs[i].first << " / " << pairs[i].second << "\n" << check.output;
    }
}

// The lookup through a casefold folder's hashed index (e2fsck -D builds it with the folded
// names' hashes): every name is found by its upper-case form.
TEST(CasefoldOracle, IndexedFolderFindsNamesInAnotherCase) {
    TempDir dir;
    DiskImage image = makeDisk(dir, 8192, "-O casefold -b 1024", "", "ext4");
    writeFile(dir.file("local"), "x\n");
    std::vector<std::string> requests = {"mkdir big", "set_inode_field big flags 0x40080000"};
    for (int i = 0; i < 300; ++i)
        requests.push_back("write " + dir.file("local") + " big/stra\xC3\x9F" "e-number-" + std::to_string(i));
    ASSERT_EQ(image.debugfsWrite(1, requests).exitCode, 0);
    ASSERT_EQ(run("e2fsck -fyD " + quote(image.device(1)) + " >/dev/null 2>&1; true").exitCode, 0);
    expectClean(image);
    ASSERT_NE(image.debugfs(1, "stat big").output.find("Flags: 0x40081000"), std::string::npos)
        << image.debugfs(1, "stat big").output;
    auto fs = mounted(image);
    for (int i = 0; i < 300; i += 7) {
        const std::string stored = "/big/stra\xC3\x9F" "e-number-" + std::to_string(i);
        const std::string typed = "/big/STRASSE-NUMBER-" + std::to_string(i);
        const std::int32_t number = fs->resolvePath(stored.c_str(), false);
        ASSERT_GT(number, 0) << stored;
        EXPECT_EQ(fs->resolvePath(typed.c_str(), false), number) << typed;
    }
    EXPECT_EQ(fs->resolvePath("/big/STRASSE-NUMBER-300", false), -2);
}

} // namespace
