// Names in the host's code page, checked end to end for every host that runs them (the
// native test host with its chosen code page, fshost.exe with the DLL under wine with the
// code page of its locale): an image made with mke2fs -d from a tree of German, Russian,
// Chinese and Japanese names (two of them with a 0x5C second byte in code page 932), an
// emoji, a Latin-1 byte, literal escapes, a fullwidth backslash, a yen sign, and the
// characters Windows forbids in a name (a backslash, a colon, a tab, a trailing dot...).
// Every file holds its own stored path, so a copy out tells which stored name a
// shown name reached. What was stored is read back with debugfs rdump, byte for byte.
#pragma once

#include "acceptance/BrowseChecks.h"
#include "support/TestImage.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace acceptance {

/// The files of the name tree, stored paths below the root ('/'-separated, UTF-8 but for
/// the Latin-1 bytes of "caf\xe9" and of the long name).
inline const std::vector<std::string> &nameTreeFiles() {
    static const std::vector<std::string> files = {
        "plain.txt",
        "M\xc3\xbcller.txt", // Müller.txt
        "Stra\xc3\x9f"
        "e", // Straße
        "Gr\xc3\xb6\xc3\x9f"
        "e/\xc3\x84pfel",                                        // Größe/Äpfel
        "\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0.txt",  // Москва.txt
        "\xe4\xb8\xad\xe6\x96\x87.txt",                          // 中文.txt
        "\xe8\xa1\xa8",                                          // 表: 0x95 0x5C in 932
        "\xe3\x82\xbd\xe3\x83\xbc\xe3\x82\xb9",                  // ソース: 0x83 0x5C ...
        "\xe3\x82\xbd/\xe4\xb8\x8a.txt",                         // ソ/上.txt: a folder ending in 0x5C
        "\xe8\xa1\xa8\xe7\xa4\xba/\xe4\xba\x88\xe5\xae\x9a.txt", // 表示/予定.txt
        "party \xf0\x9f\x8e\x89",                                // an emoji
        "caf\xe9",                                               // Latin-1, no UTF-8
        "%41 and %C3",                                           // literal escapes
        "a\xef\xbc\xbc"
        "b", // a＼b, fullwidth backslash
        "a\xe2\x88\x95"
        "b", // a∕b, division slash
        "a\xef\xbc\x8f"
        "b", // a／b, fullwidth slash
        "\xc2\xa5"
        "100",                   // ¥100
        "back\\slash",           // shown as back%5Cslash
        "back\\dir/inner",       // its folder as back%5Cdir
        "colon:star*",
        "ask?quote\"lt<gt>pipe|",
        "tab\tname",
        "ends in dot.",
        "ends in blank ",
        "dot./inner.txt",    // a folder ending in a dot
        "%3A and %5C",       // literal escapes of forbidden characters
        std::string(90, '\xe9'), // 270 characters shown
        "ctl\xc2\x81",           // U+0081: a byte 1252 leaves undefined
        "c1 \xc2\x8e\xc2\x9f",   // U+008E U+009F: bytes 1253 leaves undefined, and 1254 one of them
        "u80 \xc2\x80",          // U+0080: a byte 932 and 949 leave undefined
        "pua \xee\x80\x80",      // U+E000: a user-defined double byte of 936, 949 and 950
        "pua \xee\xba\xb8",      // U+EEB8: one of 950 only
    };
    return files;
}

/// The links of the tree: (stored path, target). One leads to a folder with a name outside
/// ASCII, one to a folder whose name holds a backslash.
inline const std::vector<std::pair<std::string, std::string>> &nameTreeLinks() {
    static const std::vector<std::pair<std::string, std::string>> links = {
        {"to-folder", "\xe8\xa1\xa8\xe7\xa4\xba"},
        {"to-escaped", "back\\dir"},
    };
    return links;
}

/// Names the host is not shown: a shown name longer than its 259-character record field
/// cannot be given to it.
inline bool isHiddenName(const std::string &stored, unsigned codePage) {
    return codePage != 65001 && stored == std::string(90, '\xe9');
}

/// What a file of the tree holds: its stored path, padded past the link probe's 63 bytes.
inline std::string nameTreeContent(const std::string &stored) {
    std::string text = "stored:" + stored + "\n";
    text.resize(100, '.');
    return text;
}

/// Builds the tree below `tree` and an image of it at `imagePath` (fatal failure if not).
inline void makeNameImage(const std::string &tree, const std::string &imagePath,
                          testsupport::DiskImage &disk) {
    using namespace testsupport;
    ASSERT_EQ(run("mkdir -p " + quote(tree)).exitCode, 0);
    for (const std::string &file : nameTreeFiles()) {
        std::size_t slash = file.rfind('/');
        if (slash != std::string::npos) {
            ASSERT_EQ(run("mkdir -p " + quote(tree + "/" + file.substr(0, slash))).exitCode, 0);
        }
        writeFile(tree + "/" + file, nameTreeContent(file));
        ASSERT_EQ(readFile(tree + "/" + file), nameTreeContent(file)) << file;
    }
    for (const auto &[link, target] : nameTreeLinks())
        ASSERT_EQ(::symlink(target.c_str(), (tree + "/" + link).c_str()), 0) << link;
    PartitionSpec slot;
    slot.sizeKiB = 8192;
    slot.mkfsOptions = "-b 1024";
    slot.populateFrom = tree;
    disk = DiskImage::create(imagePath, {slot});
    ASSERT_FALSE(::testing::Test::HasFailure()) << "the image could not be made";
}

/// The names stored in folder `folder` of partition 1, exactly as bytes, read with debugfs
/// rdump into `scratch` (which must not exist yet).
inline std::set<std::string> storedNames(const testsupport::DiskImage &disk, const std::string &folder,
                                         const std::string &scratch) {
    using namespace testsupport;
    std::set<std::string> names;
    EXPECT_EQ(run("mkdir -p " + quote(scratch)).exitCode, 0);
    CommandResult r = disk.debugfs(1, "rdump \"" + folder + "\" " + scratch);
    std::string base = folder == "/" ? scratch : scratch + "/" + folder.substr(folder.rfind('/') + 1);
    DIR *dir = ::opendir(base.c_str());
    if (!dir) {
        ADD_FAILURE() << "debugfs rdump of " << folder << " gave nothing\n" << r.output;
        return names;
    }
    while (struct dirent *d = ::readdir(dir)) {
        std::string name = d->d_name;
        if (name != "." && name != "..")
            names.insert(name);
    }
    ::closedir(dir);
    return names;
}

/// A name the host is expected to be shown for a stored path in one code page.
struct ShownForm {
    unsigned codePage;
    std::string stored; ///< path below the root
    std::string shown;  ///< the plug-in path the host lists
};

inline const std::vector<ShownForm> &shownForms() {
    static const std::vector<ShownForm> forms = {
        {1252, "plain.txt", "\\hda1\\plain.txt"},
        {1252, "M\xc3\xbcller.txt", "\\hda1\\M\xfcller.txt"},
        {1252,
         "Gr\xc3\xb6\xc3\x9f"
         "e/\xc3\x84pfel",
         "\\hda1\\Gr\xf6\xdf"
         "e\\\xc4pfel"},
        {1252, "\xe8\xa1\xa8", "\\hda1\\%E8%A1%A8"},
        {1252, "caf\xe9", "\\hda1\\caf%E9"},
        {1252, "%41 and %C3", "\\hda1\\%41 and %25C3"},
        {1252,
         "a\xef\xbc\xbc"
         "b",
         "\\hda1\\a%EF%BC%BCb"},
        {1252,
         "\xc2\xa5"
         "100",
         "\\hda1\\\xa5"
         "100"},
        {1252, "party \xf0\x9f\x8e\x89", "\\hda1\\party %F0%9F%8E%89"},
        {1252, "ctl\xc2\x81", "\\hda1\\ctl\x81"},
        {932, "ctl\xc2\x81", "\\hda1\\ctl%C2%81"},
        {932, "\xe8\xa1\xa8", "\\hda1\\\x95\x5c"},
        {932, "\xe8\xa1\xa8\xe7\xa4\xba/\xe4\xba\x88\xe5\xae\x9a.txt",
         "\\hda1\\\x95\x5c\x8e\xa6\\\x97\x5c\x92\xe8.txt"},
        {932, "\xe3\x82\xbd\xe3\x83\xbc\xe3\x82\xb9", "\\hda1\\\x83\x5c\x81\x5b\x83\x58"},
        {932, "\xe3\x82\xbd/\xe4\xb8\x8a.txt", "\\hda1\\\x83\x5c\\\x8f\xe3.txt"},
        {932, "M\xc3\xbcller.txt", "\\hda1\\M%C3%BCller.txt"},
        {932,
         "a\xef\xbc\xbc"
         "b",
         "\\hda1\\a\x81\x5f"
         "b"},
        {932,
         "a\xe2\x88\x95"
         "b",
         "\\hda1\\a%E2%88%95b"},
        {932,
         "a\xef\xbc\x8f"
         "b",
         "\\hda1\\a\x81\x5e"
         "b"},
        {1252,
         "a\xe2\x88\x95"
         "b",
         "\\hda1\\a%E2%88%95b"},
        // No best fit: the yen sign would be 0x5C, a backslash.
        {932,
         "\xc2\xa5"
         "100",
         "\\hda1\\%C2%A5100"},
        {932, "caf\xe9", "\\hda1\\caf%E9"},
        {932, "%41 and %C3", "\\hda1\\%41 and %25C3"},
        {936, "\xe4\xb8\xad\xe6\x96\x87.txt", "\\hda1\\\xd6\xd0\xce\xc4.txt"},
        {936, "M\xc3\xbcller.txt", "\\hda1\\M\xa8\xb9ller.txt"},
        {936, "party \xf0\x9f\x8e\x89", "\\hda1\\party %F0%9F%8E%89"},
        {1251, "\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0.txt",
         "\\hda1\\\xcc\xee\xf1\xea\xe2\xe0.txt"},
        {1251, "\xe4\xb8\xad\xe6\x96\x87.txt", "\\hda1\\%E4%B8%AD%E6%96%87.txt"},
        {1252, "back\\slash", "\\hda1\\back%5Cslash"},
        {1252, "back\\dir/inner", "\\hda1\\back%5Cdir\\inner"},
        {1252, "colon:star*", "\\hda1\\colon%3Astar%2A"},
        {1252, "ask?quote\"lt<gt>pipe|", "\\hda1\\ask%3Fquote%22lt%3Cgt%3Epipe%7C"},
        {1252, "tab\tname", "\\hda1\\tab%09name"},
        {1252, "ends in dot.", "\\hda1\\ends in dot%2E"},
        {1252, "ends in blank ", "\\hda1\\ends in blank%20"},
        {1252, "dot./inner.txt", "\\hda1\\dot%2E\\inner.txt"},
        {1252, "%3A and %5C", "\\hda1\\%253A and %255C"},
        {932, "back\\slash", "\\hda1\\back%5Cslash"},
        {932, "colon:star*", "\\hda1\\colon%3Astar%2A"},
        {932, "dot./inner.txt", "\\hda1\\dot%2E\\inner.txt"},
        {65001, "back\\dir/inner", "\\hda1\\back%5Cdir\\inner"},
        {65001, "ends in dot.", "\\hda1\\ends in dot%2E"},
        {65001, "%3A and %5C", "\\hda1\\%253A and %255C"},
        {65001, "M\xc3\xbcller.txt", "\\hda1\\M\xc3\xbcller.txt"},
        // What Windows' tables map and iconv leaves undefined.
        {1252, "c1 \xc2\x8e\xc2\x9f", "\\hda1\\c1 %C2%8E%C2%9F"},
        {1253, "c1 \xc2\x8e\xc2\x9f", "\\hda1\\c1 \x8e\x9f"},
        {1254, "c1 \xc2\x8e\xc2\x9f", "\\hda1\\c1 \x8e%C2%9F"},
        {1252, "u80 \xc2\x80", "\\hda1\\u80 %C2%80"},
        {932, "u80 \xc2\x80", "\\hda1\\u80 \x80"},
        {949, "u80 \xc2\x80", "\\hda1\\u80 \x80"},
        {936, "pua \xee\x80\x80", "\\hda1\\pua \xaa\xa1"},
        {949, "pua \xee\x80\x80", "\\hda1\\pua \xc9\xa1"},
        {950, "pua \xee\x80\x80", "\\hda1\\pua \xfa\x40"},
        {950, "pua \xee\xba\xb8", "\\hda1\\pua \x81\x40"},
        {936, "pua \xee\xba\xb8", "\\hda1\\pua %EE%BA%B8"},
        {1252, "pua \xee\x80\x80", "\\hda1\\pua %EE%80%80"},
        {949, "\xe8\xa1\xa8\xe7\xa4\xba/\xe4\xba\x88\xe5\xae\x9a.txt", "\\hda1\\\xf8\xfa\xe3\xc6\\\xe5\xf8\xef\xd2.txt"},
        {1253, "\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0.txt",
         "\\hda1\\%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0.txt"},
        {65001, "caf\xe9", "\\hda1\\caf\xe9"},
        {65001, "%41 and %C3", "\\hda1\\%41 and %C3"},
        {65001, "\xe8\xa1\xa8", "\\hda1\\\xe8\xa1\xa8"},
    };
    return forms;
}

/// `find \hda1` under `codePage`: every file but the hidden one is listed once under a name
/// that a copy out takes back to that very file, folders lead to their files, and the
/// names the table gives are shown as it says. Returns the find output.
inline std::string expectShownNamesLeadBack(const Host &host, unsigned codePage, const std::string &outDir) {
    HostOutcome found = host.run({"find", "\\hda1"});
    EXPECT_EQ(found.exitCode, 0) << found.err;
    std::vector<std::string> duplicates;
    std::map<std::string, std::string> listed = parseFind(found.out, &duplicates);
    EXPECT_TRUE(duplicates.empty()) << duplicates.front();
    for (const ShownForm &form : shownForms())
        if (form.codePage == codePage) {
            EXPECT_EQ(listed.count(form.shown), 1u)
                << codePage << ": " << form.stored << " not shown as " << form.shown;
        }

    std::map<std::string, int> reached;
    int index = 0;
    for (const auto &[path, line] : listed) {
        // Files only: a folder is walked by find, a link's copy holds its target.
        if (line.rfind("-\t", 0) != 0 || line.find("\t120") != std::string::npos)
            continue;
        std::string local = outDir + "/listed" + std::to_string(index++);
        HostOutcome got = host.run({"get", path, host.localPath(local)});
        if (got.exitCode != 0) {
            ADD_FAILURE() << codePage << ": get of the listed " << path << " gave " << got.exitCode << "\n"
                          << got.err;
            continue;
        }
        std::string content = testsupport::readFile(local);
        std::string stored = content.substr(0, content.find('\n'));
        ++reached[stored.rfind("stored:", 0) == 0 ? stored.substr(7) : "?" + path];
        ::unlink(local.c_str());
    }
    for (const std::string &file : nameTreeFiles()) {
        int times = reached.count(file) ? reached[file] : 0;
        EXPECT_EQ(times, isHiddenName(file, codePage) ? 0 : 1)
            << codePage << ": " << file << " reached " << times << " times";
        reached.erase(file);
    }
    for (const auto &[what, times] : reached)
        ADD_FAILURE() << codePage << ": a listed name reached " << what;
    return found.out;
}

/// (name, kind) of each line of an `ls` output; kind "d" for a folder, "-" otherwise.
inline std::vector<std::pair<std::string, std::string>> listedNames(const std::string &output) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        std::string line = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? output.size() : end + 1;
        std::size_t tab = line.find('\t');
        if (tab != std::string::npos && tab + 2 <= line.size())
            out.emplace_back(line.substr(0, tab), line.substr(tab + 1, 1));
    }
    return out;
}

/// Copying in under each shown file name of the root and of one folder (as `ls` shows
/// them) stores exactly the UTF-8 bytes of the original names, with the original bytes.
inline void expectCopyInStoresShownNames(const Host &host, unsigned codePage,
                                         const testsupport::DiskImage &disk, const std::string &outDir) {
    ASSERT_EQ(host.run({"mkdir", "\\hda1\\in"}).exitCode, 0);
    std::set<std::string> expected;
    for (const std::string &file : nameTreeFiles())
        if (!isHiddenName(file, codePage))
            expected.insert(file.substr(file.rfind('/') + 1));
    int index = 0;
    // The folders by their shown names, as the listing of the root gives them.
    std::vector<std::string> folders = {"\\hda1"};
    for (const auto &[name, kind] : listedNames(host.run({"ls", "\\hda1"}).out))
        if (kind == "d" && name != ".." && name != "in" && name != "lost+found")
            folders.push_back("\\hda1\\" + name);
    for (const std::string &folder : folders) {
        HostOutcome listing = host.run({"ls", folder});
        ASSERT_EQ(listing.exitCode, 0) << folder;
        for (const auto &[name, kind] : listedNames(listing.out)) {
            if (kind != "-" || name.rfind("to-", 0) == 0) // the links
                continue;
            std::string local = outDir + "/in" + std::to_string(index++);
            HostOutcome got = host.run({"get", folder + "\\" + name, host.localPath(local)});
            ASSERT_EQ(got.exitCode, 0) << folder << "\\" << name << "\n" << got.err;
            HostOutcome put = host.run({"put", host.localPath(local), "\\hda1\\in\\" + name});
            EXPECT_EQ(put.exitCode, 0) << name << "\n" << put.err;
            ::unlink(local.c_str());
        }
    }
    std::string scratch = outDir + "/rdump-in";
    EXPECT_EQ(storedNames(disk, "/in", scratch), expected);
    for (const std::string &file : nameTreeFiles())
        if (!isHiddenName(file, codePage)) {
            EXPECT_EQ(testsupport::readFile(scratch + "/in/" + file.substr(file.rfind('/') + 1)),
                      nameTreeContent(file))
                << file;
        }
    EXPECT_EQ(testsupport::run("rm -rf " + testsupport::quote(scratch)).exitCode, 0);
}

/// "open" on a link to a folder sends the host to the folder's shown path, which lists
/// the folder, escapes and all.
inline void expectFolderLinksOpenShownPaths(const Host &host, unsigned codePage) {
    const std::map<unsigned, std::string> shownFolder = {
        {1252, "\\hda1\\%E8%A1%A8%E7%A4%BA"},        {932, "\\hda1\\\x95\x5c\x8e\xa6"},
        {936, "\\hda1\\\xb1\xed\xca\xbe"},           {1251, "\\hda1\\%E8%A1%A8%E7%A4%BA"},
        {949, "\\hda1\\\xf8\xfa\xe3\xc6"},           {950, "\\hda1\\\xaa\xed\xa5\xdc"},
        {1253, "\\hda1\\%E8%A1%A8%E7%A4%BA"},        {1254, "\\hda1\\%E8%A1%A8%E7%A4%BA"},
        {65001, "\\hda1\\\xe8\xa1\xa8\xe7\xa4\xba"},
    };
    HostOutcome opened = host.run({"exec", "\\hda1\\to-folder", "open"});
    EXPECT_EQ(opened.out, "-2\n" + shownFolder.at(codePage) + "\n") << codePage;
    HostOutcome listing = host.run({"ls", shownFolder.at(codePage)});
    EXPECT_EQ(listing.exitCode, 0) << codePage;
    EXPECT_NE(listing.out.find(".txt\t-\t100\t"), std::string::npos) << codePage << "\n" << listing.out;
    EXPECT_EQ(host.run({"exec", "\\hda1\\to-escaped", "open"}).out, "-2\n\\hda1\\back%5Cdir\n") << codePage;
    HostOutcome escaped = host.run({"ls", "\\hda1\\back%5Cdir"});
    EXPECT_EQ(escaped.exitCode, 0) << codePage;
    EXPECT_NE(escaped.out.find("inner\t-\t100\t"), std::string::npos) << codePage << "\n" << escaped.out;
}

/// Local paths stay in the code page: a copy out to a local name given in it makes the
/// file the host's file system knows by that name (`unixName` as the Unix side sees it),
/// and a copy in from that name reads it.
inline void expectLocalNamesStayInTheCodePage(const Host &host, const std::string &localName,
                                              const std::string &unixName, const std::string &outDir) {
    HostOutcome got = host.run({"get", "\\hda1\\plain.txt", host.localPath(outDir + "/" + localName)});
    ASSERT_EQ(got.exitCode, 0) << got.err;
    EXPECT_EQ(testsupport::readFile(outDir + "/" + unixName), nameTreeContent("plain.txt"));
    HostOutcome put = host.run({"put", host.localPath(outDir + "/" + localName), "\\hda1\\from-local"});
    EXPECT_EQ(put.exitCode, 0) << put.err;
    std::string copy = outDir + "/from-local";
    EXPECT_EQ(host.run({"get", "\\hda1\\from-local", host.localPath(copy)}).exitCode, 0);
    EXPECT_EQ(testsupport::readFile(copy), nameTreeContent("plain.txt"));
}

/// What a host gives in one code page and the stored name it must make (null: nothing).
struct NewName {
    unsigned codePage;
    std::vector<std::string> words; ///< the fshost command
    int exitCode;
    const char *stored; ///< the name that must appear in the root, or null
};

inline const std::vector<NewName> &newNames() {
    static const std::vector<NewName> names = {
        {1252, {"mkdir", "\\hda1\\Ordner \xc4"}, 0, "Ordner \xc3\x84"},
        {1252,
         {"mv", "\\hda1\\plain.txt",
          "\\hda1\\Gr\xfc\xdf"
          "e \x80.txt"},
         0,
         "Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac.txt"},
        {1252, {"mkdir", "\\hda1\\escaped %E6%97%A5"}, 0, "escaped \xe6\x97\xa5"},
        {1252, {"put", "LOCAL", "\\hda1\\Neu \xe9\xe8.txt"}, 0, "Neu \xc3\xa9\xc3\xa8.txt"},
        // Not valid in 932: a lead byte with no second byte, or with one that cannot follow it.
        {932, {"mkdir", "\\hda1\\bad\x81"}, 1, nullptr},
        {932, {"mkdir", "\\hda1\\bad\x81\x20x"}, 1, nullptr},
        {932, {"get", "\\hda1\\bad\x81", "LOCAL"}, 2, nullptr},
        {932, {"put", "LOCAL", "\\hda1\\bad\x81"}, 4, nullptr},
        {932, {"mv", "\\hda1\\plain.txt", "\\hda1\\bad\x81"}, 4, nullptr},
        {932, {"mv", "\\hda1\\bad\x81", "\\hda1\\x"}, 4, nullptr},
        // 表示し as a new folder is one name, not 0x95 and a folder below it.
        {932, {"mkdir", "\\hda1\\\x95\x5c\x8e\xa6\x82\xb5"}, 0, "\xe8\xa1\xa8\xe7\xa4\xba\xe3\x81\x97"},
        {932,
         {"mv", "\\hda1\\plain.txt", "\\hda1\\\x83\x5c\x83\x74\x83\x67.txt"},
         0,
         "\xe3\x82\xbd\xe3\x83\x95\xe3\x83\x88.txt"},
        {932, {"put", "LOCAL", "\\hda1\\\x97\x5c.txt"}, 0, "\xe4\xba\x88.txt"},
        {65001, {"mkdir", "\\hda1\\Ordner \xc3\x84"}, 0, "Ordner \xc3\x84"},
        {65001, {"mv", "\\hda1\\plain.txt", "\\hda1\\\xe8\xa1\xa8.txt"}, 0, "\xe8\xa1\xa8.txt"},
        {65001,
         {"put", "LOCAL", "\\hda1\\\xd0\x9d\xd0\xbe\xd0\xb2\xd1\x8b\xd0\xb9"},
         0,
         "\xd0\x9d\xd0\xbe\xd0\xb2\xd1\x8b\xd0\xb9"},
    };
    return names;
}

/// mkdir, rename and copy in under new names of `codePage`: each stores the UTF-8 name of
/// the table (as debugfs reads it) and nothing else; a name invalid in the code page fails
/// with the call's not-found or write error and stores nothing. The volume stays clean.
inline void expectNewNamesStoredAsUtf8(const Host &host, unsigned codePage,
                                       const testsupport::DiskImage &disk, const std::string &outDir) {
    std::string local = outDir + "/new-local";
    testsupport::writeFile(local, nameTreeContent("new"));
    int index = 0;
    for (const NewName &n : newNames()) {
        if (n.codePage != codePage)
            continue;
        std::set<std::string> before = storedNames(disk, "/", outDir + "/before" + std::to_string(index));
        std::vector<std::string> words = n.words;
        for (std::string &w : words)
            if (w == "LOCAL")
                w = host.localPath(local + (words[0] == "get" ? "-got" : ""));
        HostOutcome r = host.run(words);
        EXPECT_EQ(r.exitCode, n.exitCode) << codePage << ": " << words[0] << " " << words[1] << "\n" << r.err;
        std::set<std::string> after = storedNames(disk, "/", outDir + "/after" + std::to_string(index++));
        std::set<std::string> added;
        for (const std::string &name : after)
            if (!before.count(name))
                added.insert(name);
        if (n.stored)
            EXPECT_EQ(added, std::set<std::string>{n.stored})
                << codePage << ": " << words[0] << " " << words.back();
        else
            EXPECT_TRUE(added.empty())
                << codePage << ": " << words[0] << " " << words.back() << " stored " << *added.begin();
    }
    testsupport::CommandResult fsck = disk.fsck(1);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
}

} // namespace acceptance
