// Plug-in paths (\hda1\etc\fstab) and their parts, the time conversions between Unix
// seconds and FILETIME, and the fixed-size text fields of the plug-in layer.
#pragma once

#include "disk/DiskDevice.h"
#include "ext2/FileSystem.h"
#include "platform/Platform.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ext2bridge {

/// The plug-in layer's text fields: 520 bytes, at most 519 characters.
inline constexpr std::size_t textFieldSize = 520;
/// Bytes a transfer moves per chunk.
inline constexpr std::int32_t transferBufferSize = 262144;
/// The chunk buffer for a file of `size` bytes: whole pages, the whole of a small file in
/// one chunk, at most transferBufferSize (a batch of small files would otherwise clear a
/// quarter megabyte for each of them).
inline std::int32_t transferBufferFor(std::uint64_t size) {
    constexpr std::uint64_t page = 4096;
    if (size >= std::uint64_t(transferBufferSize))
        return transferBufferSize;
    return std::int32_t(size <= page ? page : (size + page - 1) / page * page);
}

void toSlashes(char* text);
void toBackslashes(char* text);

/// For a valid plug-in path ("\hd", a drive letter a..z, a partition number 1..128
/// without leading zeros, then the end or a separator): the length of that prefix (5 to
/// 7) with drive 0..25 and the partition written; else 0.
int parsePluginPath(const char* path, int* drive, int* partition);
/// 1 with drive, partition and the inner path (slashes, `innerPath` of textFieldSize) written; else 0.
int splitPluginPath(const char* path, int* drive, int* partition, char* innerPath);
/// What takePluginPath made of a plug-in path.
enum class PathTaken {
    invalid,       ///< no valid plug-in path
    unconvertible, ///< its inner path is not valid in the host's code page: no entry can answer it
    taken,         ///< drive, partition and the inner path written
};
/// Drive, partition and the inner path in the volume's form (slashes, stored names: see
/// NameCodec.h) of a plug-in path in the host's form.
PathTaken takePluginPath(const char* path, int* drive, int* partition, std::string& innerPath);
/// The mounted file system of a partition, or null when it cannot be opened or mounted.
/// `mode` says whether the call only reads (listing, copying out) or may change the volume.
std::unique_ptr<FileSystem> mountPartition(int drive, int partition, DriveOpen mode = DriveOpen::change);
/// takePluginPath and mountPartition: the mounted file system, or null.
std::unique_ptr<FileSystem> mountPluginPath(const char* path, std::string& innerPath, int* drive, int* partition,
                                            DriveOpen mode = DriveOpen::change);

/// Copies `source` into a field of `size` bytes; false (field untouched) when it does not fit.
bool copyText(char* field, std::size_t size, const char* source);

inline constexpr std::int64_t unixEpochInFileTimeSeconds = 11644473600LL;
inline constexpr std::int64_t fileTimeUnitsPerSecond = 10000000LL;

/// A volume's time as the host's (100 ns units since 1601; finer parts are dropped).
void timestampToFileTime(Timestamp time, platform::FileTime* out);
/// The host's time as a volume's: the second it falls in (earlier ones below 1970) and
/// the nanoseconds after it.
Timestamp fileTimeToTimestamp(std::int64_t fileTime);
inline std::int64_t fileTimeValue(const platform::FileTime& t) {
    return std::int64_t((std::uint64_t(t.high) << 32) | t.low);
}

} // namespace ext2bridge
