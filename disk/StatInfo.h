// The status record that streams fill (and through them stat and lstat).
#pragma once

#include <cstdint>

namespace ext2bridge {

/// A point in time: Unix seconds (UTC, negative before 1970) and the nanoseconds after them.
struct Timestamp {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0; ///< 0 .. 999,999,999
    friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

/// What Stream::stat reports of a file. The caller owns it; the callee only writes it.
struct StatInfo {
    std::uint32_t deviceId = 0;
    std::uint32_t inodeNumber = 0;
    std::uint32_t mode = 0;      ///< ext2 mode word: type bits 0xF000, permission bits 0x0FFF
    std::uint32_t linkCount = 0;
    std::uint16_t uid = 0;
    std::uint16_t gid = 0;
    std::uint32_t specialDeviceId = 0;
    std::uint64_t size = 0;      ///< bytes
    std::uint32_t blockSize = 0; ///< always 512
    std::uint32_t blockCount = 0; ///< 512-byte units allocated
    Timestamp accessTime;
    Timestamp modifyTime;
    Timestamp changeTime;
    Timestamp creationTime; ///< zero where the file system keeps none for the file
};

} // namespace ext2bridge
