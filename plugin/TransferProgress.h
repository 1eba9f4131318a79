// What both transfer directions share about their chunks: the percentage a transfer
// reports to the host's progress callback, and which chunks of a large file stay holes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ext2bridge {

/// Whether a chunk of `count` bytes of a file of `fileSize` bytes, `done` bytes in, is
/// passed over instead of written: in a file of 4 GiB or more, a chunk of zeros that is
/// not the last one (the last is always written, so the copy ends where the source does).
inline bool passOverChunk(const std::uint8_t* bytes, std::uint64_t count, std::uint64_t done,
                          std::uint64_t fileSize) {
    if (fileSize >> 32 == 0 || count == 0 || done + count >= fileSize)
        return false;
    // All zeros: the first byte is, and each equals the one after it.
    return bytes[0] == 0 && std::memcmp(bytes, bytes + 1, std::size_t(count) - 1) == 0;
}

/// Percent of `done` in `total`: kept in 0..100 even when a file grew after its size was
/// taken, and 100 for a source that was empty then (never divides by zero).
inline int transferPercent(std::uint64_t done, std::uint64_t total) {
    if (total == 0)
        return 100;
    return int(std::min<std::uint64_t>(done * 100 / total, 100));
}

} // namespace ext2bridge
