// Plug-in paths: "\hda1\etc\fstab" names drive 0 (letter a), partition 1 and the inner
// path /etc/fstab; drives a to z (0 to 25), partitions 1 to 128 ("\hdb105"). Also the
// conversions between Unix seconds and FILETIME and the length-checked copy into the
// layer's fixed text fields.
#include "plugin/PluginPath.h"

#include "disk/PartitionDevice.h"
#include "ext2/Ext2FileSystem.h"
#include "plugin/MountNotices.h"
#include "plugin/NameCodec.h"
#include "plugin/Refusals.h"

#include <cstring>

namespace ext2bridge {

void toSlashes(char* text) {
    if (!text)
        return;
    for (; *text; ++text)
        if (*text == '\\')
            *text = '/';
}

void toBackslashes(char* text) {
    if (!text)
        return;
    for (; *text; ++text)
        if (*text == '/')
            *text = '\\';
}

static bool isSeparator(char c) { return c == '/' || c == '\\'; }

int parsePluginPath(const char* path, int* drive, int* partition) {
    if (!path || std::strlen(path) < 5)
        return 0;
    if (!isSeparator(path[0]) || path[1] != 'h' || path[2] != 'd')
        return 0;
    if (path[3] < 'a' || path[3] > 'z')
        return 0;
    // The partition number: 1 to 128 in decimal, without leading zeros.
    int p = 0;
    int end = 4;
    if (path[end] < '1' || path[end] > '9')
        return 0;
    while (path[end] >= '0' && path[end] <= '9') {
        p = p * 10 + (path[end] - '0');
        if (p > maxPartitionNumber)
            return 0;
        ++end;
    }
    if (path[end] != '\0' && !isSeparator(path[end]))
        return 0;
    *drive = path[3] - 'a';
    *partition = p;
    return end;
}

int splitPluginPath(const char* path, int* drive, int* partition, char* innerPath) {
    int d = 0;
    int p = 0;
    int prefix = parsePluginPath(path, &d, &p);
    if (prefix == 0)
        return 0;
    // An inner path that does not fit the field is refused rather than cut.
    if (!copyText(innerPath, textFieldSize, path + prefix))
        return 0;
    toSlashes(innerPath);
    *drive = d;
    *partition = p;
    return 1;
}

PathTaken takePluginPath(const char* path, int* drive, int* partition, std::string& innerPath) {
    int d = 0;
    int p = 0;
    const int prefix = parsePluginPath(path, &d, &p);
    // The same limit as the inner-path field of splitPluginPath: refused, never cut.
    if (prefix == 0 || std::strlen(path + prefix) >= textFieldSize)
        return PathTaken::invalid;
    // The prefix is ASCII, so the inner path begins on a character of the code page; its
    // backslashes are found only after conversion (never inside a double-byte character).
    if (!takePath(path + prefix, innerPath))
        return PathTaken::unconvertible;
    *drive = d;
    *partition = p;
    return PathTaken::taken;
}

std::unique_ptr<FileSystem> mountPartition(int drive, int partition, DriveOpen mode) {
    std::int32_t openFailure = 0;
    std::unique_ptr<PartitionDevice> device = openPartition(drive, partition, mode, &openFailure);
    if (!device) {
        if (openFailure == -std::int32_t(platform::errorAccessDenied))
            tellRefusal(refusalText(drive, partition, CallRefusal::accessDenied));
        return nullptr;
    }
    auto fileSystem = std::make_unique<Ext2FileSystem>(std::move(device));
    if (fileSystem->mount() < 0)
        return nullptr;
    logMountNotice(drive, partition, fileSystem->mountNotice());
    return fileSystem;
}

std::unique_ptr<FileSystem> mountPluginPath(const char* path, std::string& innerPath, int* drive, int* partition,
                                            DriveOpen mode) {
    if (takePluginPath(path, drive, partition, innerPath) != PathTaken::taken)
        return nullptr;
    return mountPartition(*drive, *partition, mode);
}

bool copyText(char* field, std::size_t size, const char* source) {
    if (!field || !source || size == 0)
        return false;
    std::size_t length = std::strlen(source);
    if (length >= size)
        return false;
    std::memcpy(field, source, length + 1);
    return true;
}

void timestampToFileTime(Timestamp time, platform::FileTime* out) {
    const std::int64_t units =
        (time.seconds + unixEpochInFileTimeSeconds) * fileTimeUnitsPerSecond + std::int64_t(time.nanoseconds / 100);
    auto bits = static_cast<std::uint64_t>(units);
    out->low = static_cast<std::uint32_t>(bits);
    out->high = static_cast<std::uint32_t>(bits >> 32);
}

Timestamp fileTimeToTimestamp(std::int64_t fileTime) {
    const std::int64_t units = fileTime - unixEpochInFileTimeSeconds * fileTimeUnitsPerSecond;
    std::int64_t seconds = units / fileTimeUnitsPerSecond;
    std::int64_t rest = units % fileTimeUnitsPerSecond;
    if (rest < 0) {
        --seconds;
        rest += fileTimeUnitsPerSecond;
    }
    return Timestamp{seconds, std::uint32_t(rest * 100)};
}

} // namespace ext2bridge
