// What the change tests read back from an image with debugfs: an inode's attributes and a
// file's bytes, and the patterned bytes they copy.
#pragma once

#include "support/TestImage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>

namespace plugintest {

using namespace testsupport;

/// What debugfs stat says of an inode.
struct InodeView {
    bool found = false;
    unsigned inode = 0;
    std::string type;
    unsigned mode = 0; ///< the twelve permission bits
    unsigned uid = 0, gid = 0, links = 0;
    unsigned long long size = 0;
    unsigned long atime = 0, ctime = 0, mtime = 0;
    std::string fastLink; ///< target of a link stored in the inode
};

inline InodeView statOf(const DiskImage& image, int partition, const std::string& path) {
    std::string out = image.debugfs(partition, "stat " + path).output;
    InodeView v;
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(Inode: (\d+)\s+Type: (\S+(?: \S+)?)\s+Mode:\s+(\d+))")))
        return v;
    v.found = true;
    v.inode = unsigned(std::stoul(m[1]));
    v.type = m[2];
    v.mode = unsigned(std::stoul(m[3], nullptr, 8));
    if (std::regex_search(out, m, std::regex(R"(User:\s+(\d+)\s+Group:\s+(\d+).*Size: (\d+))"))) {
        v.uid = unsigned(std::stoul(m[1]));
        v.gid = unsigned(std::stoul(m[2]));
        v.size = std::stoull(m[3]);
    }
    if (std::regex_search(out, m, std::regex(R"(Links: (\d+))")))
        v.links = unsigned(std::stoul(m[1]));
    auto time = [&](const char* name) {
        std::smatch t;
        return std::regex_search(out, t, std::regex(std::string("\\b") + name + R"(: 0x([0-9a-f]+))"))
                   ? std::stoul(t[1], nullptr, 16)
                   : 0ul;
    };
    v.atime = time("atime");
    v.ctime = time("ctime");
    v.mtime = time("mtime");
    if (std::regex_search(out, m, std::regex(R"(Fast link dest: \"(.*)\")")))
        v.fastLink = m[1];
    return v;
}

/// The bytes of a file (or of a slow link: its target) as debugfs reads them.
inline std::string contentOf(const DiskImage& image, int partition, const std::string& path, const TempDir& dir) {
    std::string out = dir.file("dumped");
    std::remove(out.c_str());
    image.debugfs(partition, "dump " + path + " " + out);
    return readFile(out);
}

inline std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : bytes) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = char(x);
    }
    return bytes;
}

} // namespace plugintest
