// The virtual-file-system layer the plug-in speaks to: file systems that name files by
// path and directory iterators. Optional operations keep the fixed default results here.
#pragma once

#include "disk/BlockDevice.h"
#include "disk/Stream.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ext2bridge {

/// One directory entry as an iterator delivers it.
struct DirEntryInfo {
    std::uint32_t inodeNumber = 0;
    char name[256] = {}; ///< at most 255 bytes and a NUL
};

class DirIterator {
public:
    virtual ~DirIterator() = default;
    /// Positive when an entry was delivered, 0 at the end, negative on error.
    [[nodiscard]] virtual std::int32_t next(DirEntryInfo& entry) = 0;
    virtual std::int32_t close() { return 0; }
    /// The positive error number of a failed openDir, 0 otherwise.
    [[nodiscard]] virtual std::int32_t error() { return 0; }
};

/// The iterator that stands for a failed openDir.
class ErrorDirIterator final : public DirIterator {
public:
    explicit ErrorDirIterator(std::int32_t code) : code_(code) {}
    std::int32_t next(DirEntryInfo&) override { return -err::badFile; }
    std::int32_t error() override { return code_; }

private:
    std::int32_t code_;
};

/// Paths are NUL-terminated, '/'-separated and resolved from the volume's root.
class FileSystem {
public:
    /// Takes ownership of the device the volume lives on.
    explicit FileSystem(std::unique_ptr<BlockDevice> dev) : device(std::move(dev)) {}
    virtual ~FileSystem() = default;
    FileSystem(const FileSystem&) = delete;
    FileSystem& operator=(const FileSystem&) = delete;

    [[nodiscard]] virtual std::int32_t mount() = 0;
    /// Never null (except out of memory): an ErrorStream carries the reason of a failure.
    virtual std::unique_ptr<Stream> open(const char* path, std::int32_t flags) = 0;
    /// Never null (except out of memory): an ErrorDirIterator carries the reason of a failure.
    virtual std::unique_ptr<DirIterator> openDir(const char* path) = 0;
    virtual std::int32_t mkdir(const char* path) { return -err::perm; }
    virtual std::int32_t rmdir(const char* path) { return -err::perm; }
    virtual std::int32_t unlink(const char* path) { return -err::perm; }
    virtual std::int32_t rename(const char* oldPath, const char* newPath) { return -err::readOnly; }
    virtual std::int32_t link(const char* existingPath, const char* newPath) { return -err::perm; }
    /// Puts the entry `replacement` in the place of the existing entry `target` as one
    /// change: `target` is renamed to `aside` (a free name in its folder), `replacement`
    /// to `target`, and what is at `aside` removed. All of it or, on any failure, none.
    virtual std::int32_t replaceEntry(const char* replacement, const char* target, const char* aside) {
        return -err::perm;
    }
    virtual std::int32_t symlink(const char* target, const char* path) { return -err::perm; }
    virtual std::int32_t readlink(const char* path, char* buffer, std::uint32_t size) { return -err::invalid; }
    virtual std::int32_t chmod(const char* path, std::int32_t mode) { return -err::perm; }
    virtual std::int32_t chown(const char* path, std::int32_t uid, std::int32_t gid) { return -err::perm; }
    /// Follows links: 0, or the positive error of the failed open, or the stream's negative error.
    virtual std::int32_t stat(const char* path, StatInfo& info);
    /// The entry itself; the default calls stat.
    virtual std::int32_t lstat(const char* path, StatInfo& info) { return stat(path, info); }
    /// Ends the change in progress, marking the volume consistent again where the file
    /// system keeps such a mark: 0 (also when nothing changed), or the failed write's error.
    virtual std::int32_t finishChanges() { return 0; }
    /// Holds every change from here to releaseChanges in one transaction (calls nest): none
    /// of it reaches the disk before the release.
    virtual void holdChanges() {}
    /// Ends what holdChanges began: with a negative `result` all of it is discarded, else
    /// written. `result`, or the error of the write-back.
    virtual std::int32_t releaseChanges(std::int32_t result) { return result; }
    /// Why the volume takes no change (the first reason met); none while it takes them.
    virtual ReadOnlyReason readOnlyReason() const { return ReadOnlyReason::none; }
    /// With unsupportedFeature: the features' names as mke2fs -O spells them (", " between
    /// two); else empty.
    virtual std::string readOnlyFeature() const { return {}; }

    // Open flags.
    static constexpr std::int32_t openWrite = 0x1;
    static constexpr std::int32_t openWrite2 = 0x2;
    static constexpr std::int32_t openCreate = 0x100;
    /// Read-only: the entry itself, a final symbolic link not followed (its own stream).
    static constexpr std::int32_t openNoFollow = 0x200;

protected:
    std::unique_ptr<BlockDevice> device;
};

} // namespace ext2bridge
