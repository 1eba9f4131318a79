// Local Windows files of the transfers: an owned handle, how sources are opened, and the
// temporary sibling a replacing copy is written under before it takes the target's name.
#pragma once

#include "platform/Platform.h"

#include <string>

namespace ext2bridge {

/// Owns one local file handle; closes it when it goes (or at close()).
class LocalFile {
public:
    LocalFile() = default;
    explicit LocalFile(platform::Handle h) : handle_(h) {}
    ~LocalFile() { close(); }
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;
    LocalFile(LocalFile&& other) noexcept : handle_(other.handle_) { other.handle_ = platform::invalidHandle; }
    LocalFile& operator=(LocalFile&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.handle_;
            other.handle_ = platform::invalidHandle;
        }
        return *this;
    }

    platform::Handle get() const { return handle_; }
    bool valid() const { return handle_ != platform::invalidHandle; }
    /// A file on a disk, not a device, pipe or console (GetFileType).
    bool isDiskFile() const { return valid() && platform::getFileType(handle_) == platform::fileTypeDisk; }
    /// Closes the handle now; false when the close failed.
    bool close();

private:
    platform::Handle handle_ = platform::invalidHandle;
};

/// Opens a local file to copy from. Read, write and delete sharing: files that other
/// programs hold open, even for writing, can still be copied.
LocalFile openLocalSource(const char* path);

/// False only when `path` names nothing (no such file or folder); anything that exists,
/// even what cannot be opened as a file, counts.
bool localPathExists(const char* path);

/// Creates a new, empty file for writing in the folder of `target`, under a name no file
/// there has and no longer than the host's path limit leaves (a target that fits it has
/// such a name); `name` receives it. An invalid handle when none could be made.
LocalFile createTemporarySibling(const char* target, std::string& name);

} // namespace ext2bridge
