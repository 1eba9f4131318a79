// Fuzz target: the write path over a copy of an ext2 image. Mount, create and write a
// file, make folders and links, rename, hard-link, change attributes, overwrite and remove
// some of what was there, then walk the changed volume, mount it anew and walk it again.
// On a damaged volume each step may fail; none may crash, hang or leak.
#include "fuzz/FuzzSupport.h"

#include <cstring>

using namespace ext2bridge;
using namespace ext2bridge::harness;

namespace {

void writeFile(Ext2FileSystem& fs, const char* path, std::uint32_t length, std::uint8_t seed) {
    auto stream = fs.open(path, FileSystem::openWrite | FileSystem::openCreate);
    if (!stream)
        return;
    if (stream->error() == 0) {
        std::vector<std::uint8_t> chunk(1500);
        for (std::size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = std::uint8_t(seed + i * 7);
        for (std::uint32_t done = 0; done < length;) {
            std::int32_t n = std::int32_t(std::min<std::uint32_t>(length - done, std::uint32_t(chunk.size())));
            if (stream->write(chunk.data(), n) != n)
                break;
            done += std::uint32_t(n);
        }
    }
    stream->close();
}

void overwrite(Ext2FileSystem& fs, const std::string& path) {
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

void check(const char* step) {
    if (lookupDepth != 0)
        engineFault(std::string("lookupDepth raised by ") + step);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(data, data + size);
    {
        MemoryVolume volume(bytes);
        if (volume.mount() != 0)
            return 0;
        Ext2FileSystem& fs = *volume.fs;
        // What was there before, to change and remove some of it.
        WalkLimits small;
        small.maxInodes = 0;
        small.maxBytes = 1u << 18;
        WalkResult before = walkVolume(fs, small);
        if (before.engineFault())
            engineFault("first walk: " + before.fault);

        writeFile(fs, "/fz_new", 5000, 1);
        check("create");
        (void)fs.mkdir("/fz_dir");
        (void)fs.mkdir("/fz_dir/sub");
        (void)fs.mkdir("/fz_dir/sub/");
        check("mkdir");
        writeFile(fs, "/fz_dir/sub/inner", 300, 2);
        (void)fs.symlink("/fz_dir/sub", "/fz_link");
        (void)fs.symlink("fz_dir/sub/../sub/./inner/and/a/target/longer/than/sixty/bytes/for/a/slow/link", "/fz_slow");
        check("symlink");
        (void)fs.rename("/fz_new", "/fz_dir/moved");
        (void)fs.rename("/fz_dir/moved", "/fz_link/moved2");
        check("rename");
        (void)fs.link("/fz_link/moved2", "/fz_hard");
        (void)fs.chmod("/fz_hard", 0640);
        (void)fs.chown("/fz_dir", 1000, 100);
        (void)fs.setAttributes("/fz_dir/sub", 1234567890, 0700, -1, -1);
        check("attributes");
        for (std::size_t i = 0; i < before.filePaths.size() && i < 3; ++i) {
            overwrite(fs, before.filePaths[i]);
            check("overwrite");
        }
        if (before.filePaths.size() > 3) {
            (void)fs.unlink(before.filePaths[3].c_str());
            (void)fs.rename(before.filePaths.back().c_str(), "/fz_dir/renamed");
        }
        if (!before.dirPaths.empty()) {
            (void)fs.rename(before.dirPaths.back().c_str(), "/fz_dir/dir_moved");
            (void)fs.rmdir(before.dirPaths.front().c_str());
        }
        if (!before.linkPaths.empty())
            (void)fs.unlink(before.linkPaths.front().c_str());
        (void)fs.unlink("/fz_hard");
        (void)fs.rmdir("/fz_dir/sub");
        (void)fs.unlink("/fz_dir/sub/inner");
        (void)fs.rmdir("/fz_dir/sub");
        check("remove");
        walkOrDie(fs, "walk after the writes");
    }
    MemoryVolume again(bytes);
    if (again.mount() == 0)
        walkOrDie(*again.fs, "walk after a new mount");
    return 0;
}
