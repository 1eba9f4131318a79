// The write sequence of the write fuzz target and the damaged-volume tests: create and
// write a file, make folders and links, rename, hard-link, change attributes, overwrite and
// remove some of what was there. On a damaged volume each step may fail; none may crash,
// hang, or leave the nesting counter of path resolution raised.
#pragma once

#include "ext2/Ext2FileSystem.h"
#include "fuzz/VolumeWalk.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace ext2bridge::harness {

inline void writeNewFile(Ext2FileSystem& fs, const char* path, std::uint32_t length, std::uint8_t salt) {
    auto stream = fs.open(path, FileSystem::openWrite | FileSystem::openCreate);
    if (!stream)
        return;
    if (stream->error() == 0) {
        std::vector<std::uint8_t> chunk(1500);
        for (std::size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = std::uint8_t(salt + i * 7);
        for (std::uint32_t done = 0; done < length;) {
            std::int32_t n = std::int32_t(std::min<std::uint32_t>(length - done, std::uint32_t(chunk.size())));
            if (stream->write(chunk.data(), n) != n)
                break;
            done += std::uint32_t(n);
        }
    }
    stream->close();
}

inline void overwriteFile(Ext2FileSystem& fs, const std::string& path) {
    auto stream = fs.open(path.c_str(), FileSystem::openWrite);
    if (!stream)
        return;
    if (stream->error() == 0) {
        std::uint8_t bytes[700];
        std::memset(bytes, 0x5A, sizeof bytes);
        (void)stream->seek(100, 0);
        (void)stream->write(bytes, sizeof bytes);
        (void)stream->seek(0, 2);
        (void)stream->write(bytes, 10);
    }
    stream->close();
}

/// Runs the sequence; `before` is a walk of the volume made first (its paths are changed).
/// Returns "" or what went wrong in the engine (the nesting counter left raised).
inline std::string runWriteScript(Ext2FileSystem& fs, const WalkResult& before) {
    std::string fault;
    auto check = [&](const char* step) {
        if (lookupDepth != 0 && fault.empty()) {
            fault = std::string("lookupDepth ") + std::to_string(lookupDepth) + " after " + step;
            lookupDepth = 0;
        }
    };
    writeNewFile(fs, "/fz_new", 5000, 1);
    check("create");
    (void)fs.mkdir("/fz_dir");
    (void)fs.mkdir("/fz_dir/sub");
    (void)fs.mkdir("/fz_dir/sub/");
    check("mkdir");
    writeNewFile(fs, "/fz_dir/sub/inner", 300, 2);
    (void)fs.symlink("/fz_dir/sub", "/fz_link");
    (void)fs.symlink("fz_dir/sub/../sub/./inner/and/a/target/longer/than/sixty/bytes/for/a/slow/link", "/fz_slow");
    check("symlink");
    (void)fs.rename("/fz_new", "/fz_dir/moved");
    (void)fs.rename("/fz_dir/moved", "/fz_link/moved2");
    check("rename");
    (void)fs.link("/fz_link/moved2", "/fz_hard");
    (void)fs.chmod("/fz_hard", 0640);
    (void)fs.chown("/fz_dir", 1000, 100);
    (void)fs.setAttributes("/fz_dir/sub", Timestamp{1234567890, 0}, 0700, -1, -1);
    check("attributes");
    for (std::size_t i = 0; i < before.filePaths.size() && i < 3; ++i) {
        overwriteFile(fs, before.filePaths[i]);
        check("overwrite");
    }
    if (before.filePaths.size() > 3) {
        (void)fs.unlink(before.filePaths[3].c_str());
        (void)fs.rename(before.filePaths.back().c_str(), "/fz_dir/renamed");
    }
    if (!before.dirPaths.empty()) {
        (void)fs.rename(before.dirPaths.back().c_str(), "/fz_dir/dir_moved");
        (void)fs.rename("/fz_dir", (before.dirPaths.front() + "/fz_dir_moved").c_str());
        (void)fs.rmdir(before.dirPaths.front().c_str());
    }
    if (!before.linkPaths.empty())
        (void)fs.unlink(before.linkPaths.front().c_str());
    check("changes of what was there");
    (void)fs.unlink("/fz_hard");
    (void)fs.rmdir("/fz_dir/sub");
    (void)fs.unlink("/fz_dir/sub/inner");
    (void)fs.rmdir("/fz_dir/sub");
    check("remove");
    return fault;
}

} // namespace ext2bridge::harness
