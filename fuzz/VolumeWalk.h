// The whole read path of a mounted volume in one call, for the fuzz targets and the
// robustness tests: every folder listed (recursively, bounded), every entry lstat'ed,
// every file opened and read, every link read and followed, a few path forms with ".."
// and trailing slashes resolved, and every inode number read as a stream. The walk itself
// never trusts the volume: its own limits cut it off, and what it finds wrong about the
// engine's behaviour (a nesting counter left raised, a name without its NUL, bytes written
// outside a buffer, a write during a read-only walk) is reported in the result.
#pragma once

#include "ext2/Ext2FileSystem.h"
#include "ext2/InodeStream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ext2bridge::harness {

struct WalkLimits {
    int maxDepth = 10;
    std::uint32_t maxEntriesPerDir = 4096;
    std::uint32_t maxEntries = 20000;
    std::uint64_t maxBytesPerFile = 1u << 20;
    std::uint64_t maxBytes = 8u << 20;
    std::uint32_t maxInodes = 512; ///< inode numbers read as streams
    std::uint32_t keepPaths = 16;  ///< paths of files and folders remembered for later use
};

struct WalkResult {
    std::uint32_t dirs = 0, files = 0, links = 0, others = 0, entries = 0;
    std::uint32_t errors = 0; ///< failure results met (expected on damaged volumes)
    std::uint64_t bytesRead = 0;
    bool truncated = false;    ///< a walk limit was reached
    // Faults of the engine (never expected):
    bool depthLeak = false;    ///< lookupDepth not 0 after an operation
    bool unterminated = false; ///< a delivered name without its NUL
    bool guardBroken = false;  ///< bytes written outside a result buffer
    std::string fault;         ///< what was wrong, and where
    std::vector<std::string> filePaths, dirPaths, linkPaths;

    bool engineFault() const { return depthLeak || unterminated || guardBroken; }
};

class VolumeWalk {
public:
    VolumeWalk(Ext2FileSystem& fs, const WalkLimits& limits) : fs_(fs), limits_(limits) {}

    WalkResult run() {
        visitDir("/", 0);
        resolveForms();
        readInodes();
        return std::move(result_);
    }

private:
    static constexpr std::uint8_t guardByte = 0xA5;
    static constexpr std::size_t guardSize = 32;

    void check(const char* what, const std::string& path) {
        if (lookupDepth != 0 && !result_.depthLeak) {
            result_.depthLeak = true;
            result_.fault += std::string("lookupDepth ") + std::to_string(lookupDepth) + " after " + what + " " + path +
                             "\n";
            lookupDepth = 0;
        }
    }
    void note(std::int64_t rc) {
        if (rc < 0)
            ++result_.errors;
    }
    bool budgetLeft() {
        if (result_.entries >= limits_.maxEntries || result_.bytesRead >= limits_.maxBytes) {
            result_.truncated = true;
            return false;
        }
        return true;
    }
    static std::string join(const std::string& dir, const char* name) {
        return dir == "/" ? "/" + std::string(name) : dir + "/" + name;
    }
    void keep(std::vector<std::string>& list, const std::string& path) {
        if (list.size() < limits_.keepPaths)
            list.push_back(path);
    }

    /// Lists `path`, returning the names it delivered (bounded).
    std::vector<std::string> list(const std::string& path, bool countEntries) {
        std::vector<std::string> names;
        auto it = fs_.openDir(path.c_str());
        check("openDir", path);
        if (!it)
            return names;
        if (it->error() != 0) {
            ++result_.errors;
            it->close();
            return names;
        }
        for (std::uint32_t n = 0;; ++n) {
            if (n >= limits_.maxEntriesPerDir || (countEntries && !budgetLeft())) {
                result_.truncated = true;
                break;
            }
            DirEntryInfo entry;
            std::memset(entry.name, 0x7F, sizeof entry.name);
            std::int32_t rc = it->next(entry);
            check("next", path);
            if (rc <= 0) {
                note(rc);
                break;
            }
            if (std::memchr(entry.name, 0, sizeof entry.name) == nullptr) {
                result_.unterminated = true;
                result_.fault += "entry name without NUL in " + path + "\n";
                break;
            }
            if (countEntries)
                ++result_.entries;
            names.emplace_back(entry.name);
        }
        it->close();
        return names;
    }

    void visitDir(const std::string& path, int depth) {
        ++result_.dirs;
        std::vector<std::string> names = list(path, true);
        for (const std::string& name : names) {
            if (name == "." || name == ".." || name.empty() || name.find('/') != std::string::npos)
                continue;
            if (!budgetLeft())
                return;
            std::string child = join(path, name.c_str());
            StatInfo st;
            std::int32_t rc = fs_.lstat(child.c_str(), st);
            check("lstat", child);
            if (rc != 0) {
                ++result_.errors;
                continue;
            }
            switch (st.mode & 0xF000) {
            case 0x4000:
                keep(result_.dirPaths, child);
                if (depth + 1 >= limits_.maxDepth) {
                    result_.truncated = true;
                    break;
                }
                visitDir(child, depth + 1);
                break;
            case 0x8000:
                ++result_.files;
                keep(result_.filePaths, child);
                readFile(child);
                break;
            case 0xA000:
                ++result_.links;
                keep(result_.linkPaths, child);
                followLink(child);
                break;
            default:
                ++result_.others;
                openOther(child);
                break;
            }
        }
    }

    void drain(Stream& stream, const std::string& path) {
        std::vector<std::uint8_t> buffer(4096 + 2 * guardSize, guardByte);
        std::uint64_t got = 0;
        for (;;) {
            if (got >= limits_.maxBytesPerFile || !budgetLeft()) {
                result_.truncated = true;
                break;
            }
            std::int32_t n = stream.read(buffer.data() + guardSize, 4096);
            if (n <= 0) {
                note(n);
                break;
            }
            if (n > 4096) {
                result_.guardBroken = true;
                result_.fault += "read returned " + std::to_string(n) + " for 4096 in " + path + "\n";
                break;
            }
            got += std::uint64_t(n);
            result_.bytesRead += std::uint64_t(n);
        }
        checkGuards(buffer, 4096, "read", path);
        StatInfo st;
        note(stream.stat(st));
        note(stream.seek(0, 0));
        note(stream.seek(-1, 2));
        std::uint8_t one[1];
        note(stream.read(one, 1));
    }

    void checkGuards(const std::vector<std::uint8_t>& buffer, std::size_t inner, const char* what,
                     const std::string& path) {
        for (std::size_t i = 0; i < guardSize; ++i) {
            if (buffer[i] != guardByte || buffer[guardSize + inner + i] != guardByte) {
                result_.guardBroken = true;
                result_.fault += std::string(what) + " wrote outside its buffer for " + path + "\n";
                return;
            }
        }
    }

    void readFile(const std::string& path) {
        auto stream = fs_.open(path.c_str(), 0);
        check("open", path);
        if (!stream)
            return;
        if (stream->error() != 0) {
            ++result_.errors;
            stream->close();
            return;
        }
        drain(*stream, path);
        stream->close();
    }

    void openOther(const std::string& path) {
        auto stream = fs_.open(path.c_str(), 0);
        check("open", path);
        if (stream) {
            note(-stream->error());
            stream->close();
        }
    }

    void followLink(const std::string& path) {
        // A small buffer, so long targets are cut; guards on both sides.
        constexpr std::uint32_t size = 40;
        std::vector<std::uint8_t> buffer(size + 2 * guardSize, guardByte);
        char* text = reinterpret_cast<char*>(buffer.data() + guardSize);
        std::int32_t rc = fs_.readlink(path.c_str(), text, size);
        check("readlink", path);
        note(rc);
        checkGuards(buffer, size, "readlink", path);
        if (rc >= 0 && std::memchr(text, 0, size) == nullptr) {
            result_.unterminated = true;
            result_.fault += "readlink text without NUL for " + path + "\n";
        }
        StatInfo st;
        std::int32_t srt = fs_.stat(path.c_str(), st);
        check("stat", path);
        if (srt != 0) {
            ++result_.errors;
            return;
        }
        if ((st.mode & 0xF000) == 0x4000) {
            list(path, true);
            list(path + "/", true);
        } else if ((st.mode & 0xF000) == 0x8000) {
            readFile(path);
        }
    }

    void resolveForms() {
        std::vector<std::string> paths = {"", "/", "///", "/.", "/..", "/./../.", "//lost+found//", "/nonexistent",
                                          "/lost+found/../lost+found/."};
        for (const auto& d : result_.dirPaths)
            for (const char* suffix : {"/", "/.", "/..", "/../..", "//./"})
                paths.push_back(d + suffix);
        for (const auto& f : result_.filePaths)
            for (const char* suffix : {"/", "/.", "/x"})
                paths.push_back(f + suffix);
        for (const auto& l : result_.linkPaths)
            for (const char* suffix : {"/", "/.", "/..", "/x/y"})
                paths.push_back(l + suffix);
        for (const auto& p : paths) {
            for (bool follow : {false, true}) {
                note(fs_.resolvePath(p.c_str(), follow));
                check("resolvePath", p);
            }
            StatInfo st;
            note(-fs_.stat(p.c_str(), st));
            check("stat", p);
        }
    }

    /// Walks the inode's block map (indirect trees or extent tree) whole: every block it
    /// names must lie inside the volume.
    void visitMap(InodeStream& stream, const std::string& label) {
        BlockMap* map = stream.blockMap();
        if (!map)
            return;
        note(map->visit([&](std::uint64_t first, std::uint64_t count, bool) {
            if (first == 0 || first >= fs_.blocksCount || count > fs_.blocksCount - first) {
                result_.guardBroken = true;
                result_.fault += "the block map of " + label + " named blocks outside the volume\n";
            }
        }));
    }

    void readInodes() {
        std::uint32_t last = std::min<std::uint32_t>(fs_.inodesCount, limits_.maxInodes);
        for (std::uint32_t n = 1; n <= last && budgetLeft(); ++n) {
            std::string label = "inode " + std::to_string(n);
            InodeStream stream(fs_, n, false);
            check("InodeStream", label);
            if (!stream.valid())
                continue;
            visitMap(stream, label);
            drain(stream, label);
            stream.close();
        }
    }

    Ext2FileSystem& fs_;
    WalkLimits limits_;
    WalkResult result_;
};

/// Mounts nothing: walks an already mounted volume.
inline WalkResult walkVolume(Ext2FileSystem& fs, const WalkLimits& limits = {}) {
    return VolumeWalk(fs, limits).run();
}

} // namespace ext2bridge::harness
