// Helpers of the write-engine tests: writing whole files through the engine, reading
// them back with debugfs, the fields debugfs reports for an inode, and the volume's free
// counts as a freshly mounted volume sees them.
#pragma once

#include "ext2/Ext2FileSystem.h"
#include "ext2/InodeStream.h"
#include "ext2/Ext2Fixture.h"
#include "ext2/InodeStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <regex>
#include <string>

namespace ext2test {

using ext2bridge::InodeStream;

/// The mkfs options of the volumes every write test runs on.
struct VolumeKind {
    const char* name;
    const char* options;
};
inline const VolumeKind volumeKinds[] = {
    {"Default1k", "-b 1024"},
    {"Default4k", "-b 4096"},
    {"Minimal1k", "-b 1024 -O none -I 128"},
    {"Minimal4k", "-b 4096 -O none"},
};
/// The write scenarios also run on the largest blocks ext2 has, where a record that spans a
/// whole block has a length (65536) that its 16-bit field stores as 65535.
inline const VolumeKind writeScenarioKinds[] = {
    volumeKinds[0], volumeKinds[1], volumeKinds[2], volumeKinds[3], {"Default64k", "-b 65536"},
};

/// Creates `path` through the engine and writes `data` into it: 0 or the first error.
inline std::int32_t engineWrite(Ext2FileSystem& fs, const std::string& path, const std::string& data,
                                std::int32_t flags = 0x101, std::size_t chunk = 1 << 20) {
    std::unique_ptr<ext2bridge::Stream> s = fs.open(path.c_str(), flags);
    if (!s)
        return -12;
    if (std::int32_t e = s->error(); e != 0)
        return -e;
    std::size_t at = 0;
    while (at < data.size()) {
        const std::int32_t piece = std::int32_t(std::min<std::size_t>(data.size() - at, chunk));
        std::int32_t r = s->write(data.data() + at, piece);
        if (r < 0) {
            (void)s->close();
            return r;
        }
        at += std::size_t(piece);
    }
    return s->close();
}

/// The contents debugfs dumps for `path` (what another ext2 reader sees).
inline std::string debugfsContents(const DiskImage& image, const TempDir& dir, const std::string& path) {
    const std::string out = dir.file("dumped");
    std::remove(out.c_str());
    image.debugfs(1, "dump " + path + " " + out);
    return readFile(out);
}

/// Fields of `debugfs stat`: mode (octal text), links, size, uid, gid, blockcount, type, flags.
inline std::map<std::string, std::string> debugfsStat(const DiskImage& image, const std::string& path) {
    const std::string text = image.debugfs(1, "stat " + path).output;
    std::map<std::string, std::string> fields;
    std::smatch m;
    if (std::regex_search(text, m, std::regex("Type: (\\w+) +Mode: +(\\d+) +Flags: 0x([0-9a-f]+)"))) {
        fields["type"] = m[1];
        fields["mode"] = m[2];
        fields["flags"] = m[3];
    }
    if (std::regex_search(text, m, std::regex("User: +(\\d+) +Group: +(\\d+)"))) {
        fields["uid"] = m[1];
        fields["gid"] = m[2];
    }
    if (std::regex_search(text, m, std::regex("Links: (\\d+) +Blockcount: (\\d+)"))) {
        fields["links"] = m[1];
        fields["blockcount"] = m[2];
    }
    if (std::regex_search(text, m, std::regex("Size: (\\d+)")))
        fields["size"] = m[1];
    if (std::regex_search(text, m, std::regex("mtime: 0x([0-9a-f]{8})")))
        fields["mtime"] = m[1];
    if (std::regex_search(text, m, std::regex("Fast link dest: \"([^\"]*)\"")))
        fields["fastlink"] = m[1];
    if (text.find("not found") != std::string::npos || text.find("File not found") != std::string::npos)
        fields["missing"] = "1";
    return fields;
}

/// The inode number debugfs finds for `path`, 0 when it finds none.
inline long long debugfsInode(const DiskImage& image, const std::string& path) {
    const std::string text = image.debugfs(1, "stat " + path).output;
    std::smatch m;
    if (std::regex_search(text, m, std::regex("Inode: (\\d+) +Type")))
        return std::stoll(m[1]);
    return 0;
}

/// Names (without "." and "..") that debugfs lists in directory `path`, sorted.
inline std::vector<std::string> debugfsNames(const DiskImage& image, const std::string& path) {
    const std::string text = image.debugfs(1, "ls -p " + path).output;
    std::vector<std::string> names;
    std::regex line("^/(\\d+)/(\\d+)/(\\d+)/(\\d+)/(.*)/(\\d*)/$");
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        std::smatch m;
        if (std::regex_match(l, m, line) && m[1] != "0" && m[5] != "." && m[5] != "..")
            names.push_back(m[5]);
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct FreeCounts {
    std::uint32_t blocks = 0;
    std::uint32_t inodes = 0;
    bool operator==(const FreeCounts&) const = default;
};

/// Free counts of the superblock as a freshly mounted volume reads them.
inline FreeCounts freeCounts(const DiskImage& image) {
    auto fs = mounted(image);
    return {fs->superblock.s_free_blocks_count.get(), fs->superblock.s_free_inodes_count.get()};
}

inline std::string pattern(std::size_t length, unsigned salt) {
    std::string s(length, '\0');
    std::uint32_t x = salt * 2654435761u + 1;
    for (std::size_t i = 0; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 16);
    }
    return s;
}

} // namespace ext2test
