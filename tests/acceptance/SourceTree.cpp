// The acceptance source tree: deep paths, 255-byte and non-ASCII names, fast and slow
// symbolic links of every kind, link chains, hard links, holes at every map level, files
// whose sizes sit on the block-map boundaries, assorted modes and times (1901 to 2038).
#include "acceptance/SourceTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>

namespace acceptance {

namespace {

/// Builds the tree with POSIX calls; the first failure is kept in `failure`.
class TreeBuilder {
  public:
    explicit TreeBuilder(std::string root) : root_(std::move(root)) {}

    void folder(const std::string &relative) {
        if (::mkdir(at(relative).c_str(), 0755) != 0)
            fail("mkdir", relative);
        entries_.push_back(relative);
    }

    void file(const std::string &relative, const std::string &bytes) {
        std::ofstream out(at(relative), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        if (!out)
            fail("write", relative);
        entries_.push_back(relative);
    }

    /// A sparse file of `size` bytes holding `pieces` (offset, bytes) and holes elsewhere.
    void sparse(const std::string &relative, long long size,
                const std::vector<std::pair<long long, std::string>> &pieces) {
        int fd = ::open(at(relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            return fail("open", relative);
        for (const auto &[offset, bytes] : pieces)
            if (::pwrite(fd, bytes.data(), bytes.size(), offset) != ssize_t(bytes.size()))
                fail("pwrite", relative);
        if (::ftruncate(fd, size) != 0)
            fail("ftruncate", relative);
        ::close(fd);
        entries_.push_back(relative);
    }

    void link(const std::string &relative, const std::string &target) {
        if (::symlink(target.c_str(), at(relative).c_str()) != 0)
            fail("symlink", relative);
        entries_.push_back(relative);
    }

    void hardLink(const std::string &relative, const std::string &existing) {
        if (::link(at(existing).c_str(), at(relative).c_str()) != 0)
            fail("link", relative);
        // The second name shares the first one's inode, mode and time.
    }

    void fifo(const std::string &relative) {
        if (::mkfifo(at(relative).c_str(), 0644) != 0)
            fail("mkfifo", relative);
        entries_.push_back(relative);
    }

    void mode(const std::string &relative, mode_t bits) { modes_.emplace_back(relative, bits); }

    /// Sets the modes asked for and then a time on every entry made, cycling through a
    /// table that includes both ends of the signed 32-bit range; folders are touched after
    /// their contents are complete, so the times stay.
    std::string finish() {
        for (const auto &[relative, bits] : modes_)
            if (::chmod(at(relative).c_str(), bits) != 0)
                fail("chmod", relative);
        static constexpr long long times[] = {
            0,     -1,         -2147483647LL - 1, 2147483647, 1234567890, 951782400,      1600000000,
            86399, 1700000123, 315532800,         1000000000, 1999999999, -86400 * 365LL, 1500000000};
        std::size_t next = 0;
        for (const std::string &relative : entries_) {
            struct timespec ts[2];
            ts[0].tv_sec = ts[1].tv_sec = time_t(times[next++ % std::size(times)]);
            ts[0].tv_nsec = ts[1].tv_nsec = 0;
            if (::utimensat(AT_FDCWD, at(relative).c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
                fail("utimensat", relative);
        }
        return failure_;
    }

  private:
    std::string at(const std::string &relative) const { return root_ + "/" + relative; }
    void fail(const char *what, const std::string &relative) {
        if (failure_.empty())
            failure_ = std::string(what) + " " + relative + ": " + std::strerror(errno);
    }

    std::string root_;
    std::vector<std::string> entries_;
    std::vector<std::pair<std::string, mode_t>> modes_;
    std::string failure_;
};

/// Bytes that differ from file to file and from block to block.
std::string pattern(std::size_t size, const std::string &seedText) {
    std::uint32_t x = 2166136261u;
    for (unsigned char c : seedText)
        x = (x ^ c) * 16777619u;
    std::string bytes(size, '\0');
    for (char &c : bytes) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 23);
    }
    return bytes;
}

} // namespace

std::string buildSourceTree(const std::string &root, const TreeOptions &options) {
    TreeBuilder t(root);
    const long long bs = options.blockSize;
    const long long n = bs / 4; // entries of one indirect block

    // mke2fs -d takes the tree's own lost+found, so the image lists what the tree has.
    t.folder("lost+found");
    t.mode("lost+found", 0700);
    t.folder("emptydir");

    // Sizes on both sides of the direct, single- and double-indirect boundaries.
    t.folder("sizes");
    for (long long size : {0LL, 1LL, bs - 1, bs, bs + 1, 12 * bs - 1, 12 * bs, 12 * bs + 1, (12 + n) * bs,
                           (12 + n) * bs + 1, 262144LL, 600000LL, 3 * 262144LL + 5}) {
        std::string name = "sizes/s" + std::to_string(size);
        t.file(name, pattern(std::size_t(size), name));
    }

    t.folder("modes");
    struct {
        const char *name;
        mode_t bits;
    } modes[] = {{"m0644", 0644}, {"m0600", 0600},  {"m0755", 0755},  {"m0400", 0400},  {"m0000", 0000},
                 {"m0777", 0777}, {"m4755", 04755}, {"m2755", 02755}, {"m6711", 06711}, {"m1644", 01644}};
    for (const auto &m : modes) {
        std::string name = std::string("modes/") + m.name;
        t.file(name, pattern(100, name));
        t.mode(name, m.bits);
    }
    for (const auto &[name, bits] : {std::pair<const char *, mode_t>{"modes/d0700", 0700},
                                     {"modes/d1777", 01777},
                                     {"modes/d0555", 0555},
                                     {"modes/d2775", 02775}}) {
        t.folder(name);
        t.file(std::string(name) + "/inside", pattern(10, name));
        t.mode(name, bits);
    }

    // Ten and more levels, with a relative link that climbs all the way back up.
    std::string deep = "deep";
    t.folder(deep);
    for (int level = 1; level <= 12; ++level) {
        char part[16];
        std::snprintf(part, sizeof part, "/level%02d", level);
        deep += part;
        t.folder(deep);
    }
    t.file(deep + "/leaf.txt", "at the bottom\n");
    std::string up;
    for (int level = 0; level < 13; ++level)
        up += "../";
    t.link(deep + "/up", up + "sizes/s1");

    // Names: the longest a component may be (in ASCII and in two-byte UTF-8), spaces,
    // UTF-8, a Latin-1 byte and characters a host treats specially.
    t.folder("names");
    std::string longAscii = std::string(250, 'n') + "-long";
    std::string longUtf8;
    for (int i = 0; i < 127; ++i)
        longUtf8 += "\xc3\xa9";
    longUtf8 += "x";
    std::string longFolder(255, 'D');
    for (const std::string &name :
         {longAscii, longUtf8, std::string("with space"), std::string(" leading space"),
          std::string("trailing space "), std::string("two  spaces"),
          std::string("Gr\xc3\xbc\xc3\x9f"
                      "e.txt"),
          std::string("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"), std::string("emoji \xf0\x9f\x8e\x89"),
          std::string("caf\xe9"), std::string("a+b"), std::string("semi;colon,comma"),
          std::string("quote'\"s"), std::string("star*question?"), std::string("#hash%percent&amp"),
          std::string("UPPER"), std::string("upper")})
        t.file("names/" + name, pattern(50 + name.size(), name));
    t.folder("names/" + longFolder);
    t.file("names/" + longFolder + "/" + std::string(248, 'f'), "deepest long name\n");
    t.folder("names/Ordner \xc3\xa4");
    t.file("names/Ordner \xc3\xa4/inner", "inner\n");

    // Symbolic links: 59 bytes still fit the inode, 60 and 61 need a block.
    t.folder("links");
    for (std::size_t length : {1u, 59u, 60u, 61u, 255u, 1000u}) {
        std::string target = length == 1 ? std::string("q") : "../" + std::string(length - 3, 'p');
        t.link("links/len" + std::to_string(length), target);
    }
    t.link("links/relative", "../sizes/s600000");
    t.link("links/absolute", "/sizes/s600000");
    t.link("links/to-folder", "../deep");
    t.link("links/to-folder-absolute", "/deep/level01/level02");
    t.link("links/dangling", "does/not/exist");
    t.link("links/dangling-absolute", "/nowhere");
    t.link("links/self", "self");
    t.link("links/dot", ".");
    t.link("links/dotdot", "..");
    t.link("links/utf8", "../names/Gr\xc3\xbc\xc3\x9f"
                         "e.txt");
    t.link("links/with space", "../names/with space");
    t.link("folder-link", "links");

    t.link("links/beyond-root", "../../../../sizes");

    // Chains: 14 links resolve, the 15th is one too many when followed. One pair ends at
    // a file, one at a folder (so a path can go on through the chain).
    for (const auto &[prefix, end] :
         {std::pair<const char *, const char *>{"chain", "../sizes/s1"}, {"chaindir", "../deep"}}) {
        for (int length : {14, 15}) {
            std::string dir = prefix + std::to_string(length);
            t.folder(dir);
            for (int i = 1; i <= length; ++i) {
                char name[16], next[16];
                std::snprintf(name, sizeof name, "c%02d", i);
                std::snprintf(next, sizeof next, "c%02d", i + 1);
                t.link(dir + "/" + name, i < length ? std::string(next) : std::string(end));
            }
        }
    }

    t.folder("hard");
    t.file("hard/original", pattern(5000, "hard"));
    t.hardLink("hard/second", "hard/original");
    t.hardLink(deep + "/hard-third", "hard/original");

    // Holes: a file of nothing but a hole, holes before, after and between data, data
    // only through the double-indirect tree, and optionally data in the triple-indirect one.
    t.folder("sparse");
    t.sparse("sparse/all-hole", 1 << 20, {});
    t.sparse("sparse/head-hole", 5 * (1 << 20) + 4, {{5 * (1 << 20), "HEAD"}});
    t.sparse("sparse/tail-hole", 3 << 20, {{0, pattern(std::size_t(bs + 7), "tail")}});
    t.sparse("sparse/middle", 2 * (1 << 20) + 100,
             {{0, pattern(std::size_t(2 * bs), "mid0")},
              {(12 + n / 2) * bs + 5, pattern(100, "mid1")},
              {2 * (1 << 20), pattern(100, "mid2")}});
    if (options.tripleIndirect) {
        long long at = 70LL * (1 << 20) + 123; // block 71680 of 1 KiB: past 65803
        t.sparse("sparse/triple", at + 4000, {{0, "start"}, {at, pattern(3000, "triple")}});
    }

    if (options.fragmentedFile) {
        std::vector<std::pair<long long, std::string>> pieces;
        for (long long b = 0; b < 1800; ++b)
            pieces.emplace_back(2 * b * bs, pattern(std::size_t(bs), "frag" + std::to_string(b)));
        t.sparse("sparse/fragmented", 3600 * bs - 1000, pieces);
    }
    if (options.preallocatedFile) {
        const PreallocatedRange hole = preallocatedBlocks(int(bs));
        t.sparse("sparse/preallocated", (hole.last + 3) * bs + 17,
                 {{0, pattern(std::size_t(hole.first * bs), "pre0")},
                  {(hole.last + 1) * bs, pattern(std::size_t(2 * bs + 17), "pre1")}});
    }
    if (options.hugeSparseFile) {
        const long long gib = 1LL << 30;
        t.sparse("sparse/five-gib", 5 * gib,
                 {{0, "first bytes"}, {4 * gib - 3, pattern(9, "across 4 GiB")}, {4 * gib + 123456, pattern(5000, "past")},
                  {5 * gib - 7, "the end"}});
    }

    if (options.largeFolderEntries > 0) {
        t.folder("large");
        for (int i = 0; i < options.largeFolderEntries; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "large/entry-%05d-of-a-large-folder", i);
            t.file(name, i % 500 == 0 ? pattern(std::size_t(i % 7000), name) : "");
        }
    }

    t.folder("special");
    t.fifo("special/fifo");

    // More entries than one directory block holds at any block size.
    t.folder("many");
    for (int i = 0; i < 100; ++i) {
        char name[80];
        std::snprintf(name, sizeof name, "many/entry-%03d-%s", i, std::string(48, 'm').c_str());
        t.file(name, "entry " + std::to_string(i) + "\n");
    }
    return t.finish();
}

PreallocatedRange preallocatedBlocks(int blockSize) {
    // 64 KiB of hole after 8 KiB of data, whatever the block size.
    const long long first = 8192 / blockSize;
    return {first, first + 65536 / blockSize - 1};
}

std::string utcText(long long unixTime) {
    time_t t = time_t(unixTime);
    struct tm tm {};
    ::gmtime_r(&t, &tm);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::vector<SourceEntry> listSourceTree(const std::string &root) {
    std::vector<SourceEntry> out;
    std::function<void(const std::string &)> walk = [&](const std::string &relative) {
        std::string dirPath = relative.empty() ? root : root + "/" + relative;
        DIR *dir = ::opendir(dirPath.c_str());
        if (!dir)
            return;
        std::vector<std::string> names;
        while (struct dirent *d = ::readdir(dir)) {
            std::string name = d->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
        for (const std::string &name : names) {
            SourceEntry e;
            e.relative = relative.empty() ? name : relative + "/" + name;
            struct stat st {};
            if (::lstat((root + "/" + e.relative).c_str(), &st) != 0)
                continue;
            e.isFolder = S_ISDIR(st.st_mode);
            e.isLink = S_ISLNK(st.st_mode);
            e.isRegular = S_ISREG(st.st_mode);
            e.modifyTime = st.st_mtime;
            if (e.isLink) {
                std::vector<char> target(std::size_t(st.st_size) + 1);
                ssize_t length = ::readlink((root + "/" + e.relative).c_str(), target.data(), target.size());
                e.linkTarget.assign(target.data(), length > 0 ? std::size_t(length) : 0);
            }
            char mode[16];
            std::snprintf(mode, sizeof mode, "%06o", unsigned(st.st_mode & 0xFFFF));
            e.line = std::string(e.isFolder ? "d" : "-") + "\t" +
                     std::to_string(e.isFolder ? 0 : (long long)st.st_size) + "\t" + mode + "\t" +
                     utcText(e.modifyTime);
            out.push_back(e);
            if (e.isFolder)
                walk(e.relative);
        }
    };
    walk("");
    return out;
}

std::string shownPluginPath(const std::string &partitionPath, const std::string &relative) {
    // Characters of 1252 in their one-byte form, the others and a byte that is no UTF-8
    // as %XX per byte; '%' stays where no hex pair follows it.
    static const std::map<std::string, std::string> shown = [] {
        std::map<std::string, std::string> m = {
            {"Gr\xc3\xbc\xc3\x9f"
             "e.txt",
             "Gr\xfc\xdf"
             "e.txt"},
            {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "%E6%97%A5%E6%9C%AC%E8%AA%9E"},
            {"emoji \xf0\x9f\x8e\x89", "emoji %F0%9F%8E%89"},
            {"caf\xe9", "caf%E9"},
            {"Ordner \xc3\xa4", "Ordner \xe4"},
            // Characters Windows forbids in a name, and a blank that ends one, escaped.
            {"trailing space ", "trailing space%20"},
            {"quote'\"s", "quote'%22s"},
            {"star*question?", "star%2Aquestion%3F"},
        };
        std::string longUtf8, longShown;
        for (int i = 0; i < 127; ++i) {
            longUtf8 += "\xc3\xa9";
            longShown += "\xe9";
        }
        m.emplace(longUtf8 + "x", longShown + "x");
        return m;
    }();
    std::string path = partitionPath;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = relative.find('/', start);
        std::string name =
            relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        auto it = shown.find(name);
        path += "\\" + (it == shown.end() ? name : it->second);
        if (slash == std::string::npos)
            return path;
        start = slash + 1;
    }
}

std::map<std::string, std::string> parseFind(const std::string &output,
                                             std::vector<std::string> *duplicates) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        std::string line = output.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        auto [it, added] = out.emplace(line.substr(0, tab), line.substr(tab + 1));
        if (!added && duplicates)
            duplicates->push_back(it->first);
    }
    return out;
}

std::string compareFiles(const std::string &expected, const std::string &actual) {
    std::ifstream a(expected, std::ios::binary), b(actual, std::ios::binary);
    if (!a)
        return "cannot read " + expected;
    if (!b)
        return "cannot read " + actual;
    std::vector<char> x(1 << 20), y(1 << 20);
    long long offset = 0;
    for (;;) {
        a.read(x.data(), std::streamsize(x.size()));
        b.read(y.data(), std::streamsize(y.size()));
        std::streamsize na = a.gcount(), nb = b.gcount();
        std::streamsize common = na < nb ? na : nb;
        if (std::memcmp(x.data(), y.data(), std::size_t(common)) != 0)
            for (std::streamsize i = 0; i < common; ++i)
                if (x[std::size_t(i)] != y[std::size_t(i)])
                    return "bytes differ at offset " + std::to_string(offset + i);
        if (na != nb)
            return "sizes differ: copy ends at " + std::to_string(offset + nb) + ", source at " +
                   std::to_string(offset + na) + " or later";
        if (na == 0)
            return "";
        offset += na;
    }
}

} // namespace acceptance
