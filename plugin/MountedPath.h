// The plug-in side handle of one call: a plug-in path, its partition mounted for the
// call, at most one open stream, and the operations the host functions use. Releasing
// it closes the stream, then destroys the file system and with it the drive handle.
#pragma once

#include "ext2/FileSystem.h"
#include "plugin/PluginPath.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ext2bridge {

/// Every operation that changes the volume is refused (as a failed write: -1 or 0) when
/// the volume is read-only or the drive no longer holds the disk and volume the root
/// listing showed (ListedDisks.h); the host's log is told why.
class MountedPath {
public:
    /// Mounts the path's partition; `mode` read for calls that only read (listing,
    /// copying out, following a link), change for calls that may write.
    explicit MountedPath(const char* pluginPath, DriveOpen mode = DriveOpen::change);
    ~MountedPath();
    MountedPath(const MountedPath&) = delete;
    MountedPath& operator=(const MountedPath&) = delete;

    bool mounted() const { return fileSystem_ != nullptr; }
    /// The inner path in the volume's form: slashes, stored (UTF-8) names.
    const char* innerPath() const { return path_.c_str(); }
    int drive() const { return drive_; }
    int partition() const { return partition_; }

    // Error-number kind: 0, a negative error, -1 without a file system.
    std::int32_t makeDirectory();
    std::int32_t removeEntry();
    /// `newInnerPath` in the host's form (separators '\\' or '/', names in its code page).
    /// With `replace` (the host's overwrite) an existing entry there is replaced as a
    /// finished transfer replaces it, and only once the source is known to exist.
    std::int32_t renameTo(const char* newInnerPath, bool replace = false);
    /// 0 with the stream open; -31 for a symbolic link; -1; or the open's positive error;
    /// -2 (no entry) when the path's names are not valid in the host's code page.
    std::int32_t openForRead(std::uint64_t* size);
    /// 0 with the stream open, -1, or the open's positive error (17 when the file exists).
    std::int32_t createForWrite();
    /// Closes and destroys the open stream: 0 (also without a stream), or the negative error
    /// of the close, which for a written file means its record did not reach the disk. With
    /// `time`, a written file takes it (as applyAttributes gives it) in the same write. After
    /// a failed write or skip the new file is discarded with its whole change (-5).
    std::int32_t closeStream(const platform::FileTime* time = nullptr);

    // Flag kind: 1 success, 0 failure or no file system.
    int readChunk(void* buffer, std::int32_t length, std::int32_t* count);
    int writeChunk(const void* buffer, std::int32_t length, std::int32_t* count);
    /// Moves the open stream's position by `length` bytes (forward over what stays a hole,
    /// or back): 1 success, 0 failure or no stream.
    int skipChunk(std::int32_t length);
    /// Whether the entry may be removed once copied, asked before a move copies anything:
    /// a mounted volume that takes changes, on the disk the root listing showed.
    bool mayRemove();
    /// Whether a new regular file of `bytes` bytes fits this volume whole, holes or not:
    /// 0, -7 beyond what its block map can address, -28 more than its free blocks, -30
    /// read-only, -1 without a file system.
    std::int32_t roomForFile(std::uint64_t bytes);
    int makeSymlink(const char* target);
    /// `buffer` of textFieldSize bytes; the target arrives NUL-terminated. A target longer than
    /// the 518 characters readlink(…, 519) can deliver fails (0) instead of arriving cut.
    int readLinkTarget(char* buffer);
    /// The whole target of the symbolic link at the inner path, however long (up to 64 KiB);
    /// 0 when the entry is no link or its target cannot be read whole.
    int readLinkText(std::string& target);
    int changeMode(std::uint32_t mode);
    int applyAttributes(platform::FileTime time, std::int32_t mode, std::int32_t uid, std::int32_t gid);
    int queryAttributes(platform::FileTime* time, std::uint16_t* mode, std::uint16_t* uid, std::uint16_t* gid);

    /// For "open": rewrites `buffer` (host path buffer of `bufferSize` bytes) to the target
    /// folder of a link to a folder; the entry's followed mode, or 0 when nothing was rewritten.
    std::uint32_t followFolderLink(char* buffer, std::size_t bufferSize);

    FileSystem* fileSystem() { return fileSystem_.get(); }

    // A copy is written under a temporary name in its target's folder and takes the
    // target's name only when whole, so nothing new stands under that name before then and
    // an entry it replaces stays untouched until then and is never lost.
    enum class Target {
        fresh,   ///< nothing may have the name yet
        replaced ///< an existing entry is replaced (the host's overwrite)
    };
    /// Points the inner path at a fresh name in the folder of the entry, after checking the
    /// entry: 0; -1 when no change may go to the volume; for a fresh target -17 when the
    /// name is taken; for a replaced one what replaceable() finds. Nothing changes yet.
    std::int32_t beginTransfer(Target target);
    /// Gives what was written under the temporary name the entry's name: a fresh target by
    /// a rename that fails (-17) when the name was taken meanwhile; a replaced one as
    /// replaceEntry does. 0, or the error of the step that failed; the inner path names the
    /// entry again either way, and what is left under a temporary name is the caller's to
    /// abandon.
    std::int32_t finishTransfer();
    /// Removes what was written under the temporary name (if anything); the entry stays.
    void abandonTransfer();

private:
    /// The end of a change: the volume is marked consistent again. `result`, or the error of
    /// that last write when `result` was a success.
    /// While a transfer runs, nothing ends: the transfer's end finishes its change whole.
    std::int32_t finished(std::int32_t result);
    std::int32_t finishedNow(std::int32_t result);
    std::unique_ptr<FileSystem> fileSystem_;
    std::unique_ptr<Stream> stream_;
    /// What openForRead found, for queryAttributes; dropped by every change.
    std::optional<StatInfo> opened_;
    std::string path_;
    /// The plug-in path was valid but a name in it cannot be converted from the host's code
    /// page: no entry can have that name.
    bool unconvertible_ = false;
    /// Whether changes may go to this partition: the volume takes changes and the drive
    /// still holds the disk and volume the root listing showed (checked once, at the first
    /// change). A refusal is told to the host's log (Refusals.h).
    bool mayChange();
    /// Tells the host's log why the volume takes no change, if it does not (any more).
    void tellWhyReadOnly();
    enum class Identity { unchecked, same, changed };
    Identity identity_ = Identity::unchecked;
    /// Whether an overwrite may replace the entry at `path`: 0 for a file, a link or an empty
    /// folder; -2 when there is none; -1 for a device node, FIFO or socket (never replaced,
    /// as never removed); -39 for a folder that holds entries; or the error met.
    std::int32_t replaceable(const std::string& path);
    /// Whether the folder at `path` holds nothing but "." and "..": 0, -39, or the error met.
    std::int32_t folderEmpty(const std::string& path);
    /// Removes the entry at `path` (a file, a link or an empty folder) without finishing.
    std::int32_t removeAt(const std::string& path);
    /// Puts the entry at `source` in the place of the one at `target`: the old entry is
    /// renamed aside, the new one takes its name (or the old one gets it back), then the old
    /// one is removed. Checked by replaceable() before.
    std::int32_t replaceEntry(const std::string& source, const std::string& target);
    std::string transferPath_; ///< the entry a transfer is for, while one runs
    /// A transfer holds its changes in one transaction (FileSystem::holdChanges).
    bool holding_ = false;
    /// Ends the held transaction, if any: `result`, or the error of its write-back.
    std::int32_t releaseHeld(std::int32_t result);
    /// A write or skip of the open stream failed: its close discards the new file.
    bool writeFailed_ = false;
    std::string temporaryPath_;
    Target transferTarget_ = Target::fresh;
    int drive_ = -1;
    int partition_ = 0;
};

/// Removes the entry a plug-in path names (file, link or empty folder): 1 removed, else 0.
int removePath(const char* pluginPath);

} // namespace ext2bridge
