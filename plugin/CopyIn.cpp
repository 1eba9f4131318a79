// Copying a local file into a partition (FsPutFile and its worker copyIn). A very short
// local file whose bytes could be a path may become a symbolic link instead, after a
// yes/no question to the user; every other file is copied in chunks with progress.
// The copy has succeeded only when every ext2 write of it did: the new file's record at
// close and its times afterwards included.
#include "disk/ErrorNumber.h"
#include "plugin/HostApi.h"
#include "plugin/MountedPath.h"
#include "plugin/PluginContext.h"
#include "plugin/TransferProgress.h"
#include "plugin/Transfers.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace ext2bridge {

namespace {

/// Only local files of 1 to 63 bytes are probed for a link target.
constexpr std::uint32_t symlinkProbeLimit = 64;

/// Bytes a link target made from a local file may hold: printable ASCII without the
/// characters the host treats as wildcards or quoting.
bool acceptedInLinkTarget(unsigned char c) {
    return c >= 0x20 && c <= 0x7E && c != '"' && c != '%' && c != '*' && c != '?';
}

bool askCopyAsLink() {
    if (!pluginContext.request)
        return false;
    char title[] = "symbolic link?";
    char text[] = "Copy this file as symbolic link?";
    return pluginContext.request(pluginContext.pluginNumber, host::requestYesNo, title, text, nullptr, 0) != 0;
}

/// Owns a local file handle for one transfer.
class LocalFile {
public:
    explicit LocalFile(platform::Handle h) : handle_(h) {}
    ~LocalFile() {
        if (handle_ != platform::invalidHandle)
            platform::closeHandle(handle_);
    }
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;
    platform::Handle get() const { return handle_; }
    bool valid() const { return handle_ != platform::invalidHandle; }

private:
    platform::Handle handle_;
};

/// Gives the new entry the local file's last-write time. false only when that write to
/// the volume failed; a local time that cannot be read leaves the entry's times as made.
bool takeLocalTime(MountedPath& mounted, const LocalFile& local) {
    platform::FileTime written{};
    if (!platform::getFileTime(local.get(), nullptr, nullptr, &written))
        return true;
    return mounted.applyAttributes(written, -1, -1, -1) != 0;
}

enum class Probe { copyAsFile, done };

/// Offers a short file of accepted bytes as a link. `result` is set when the probe ended
/// the copy (link made, or failed); copyAsFile means: copy the bytes from the start.
Probe probeForLink(MountedPath& mounted, const LocalFile& local, std::uint32_t size, int& result) {
    char probe[symlinkProbeLimit + 1] = {};
    std::uint32_t got = 0;
    if (!platform::readFile(local.get(), probe, size, &got)) {
        result = host::fileReadError;
        return Probe::done;
    }
    probe[std::min(got, size)] = '\0';
    if (got == 0)
        return Probe::copyAsFile;
    for (std::uint32_t i = 0; i < size; ++i) {
        if (!acceptedInLinkTarget(static_cast<unsigned char>(probe[i]))) {
            platform::setFilePointer(local.get(), 0, 0, nullptr);
            return Probe::copyAsFile;
        }
    }
    if (!askCopyAsLink()) {
        platform::setFilePointer(local.get(), 0, 0, nullptr);
        return Probe::copyAsFile;
    }
    if (!mounted.makeSymlink(probe)) {
        result = host::fileWriteError;
        return Probe::done;
    }
    result = takeLocalTime(mounted, local) ? host::fileOk : host::fileWriteError;
    return Probe::done;
}

} // namespace

int copyIn(const char* pluginPath, const char* localPath) {
    MountedPath mounted(pluginPath);
    LocalFile local(platform::createFile(localPath, platform::accessRead, platform::shareRead,
                                         platform::openExisting, platform::attributeNormal));
    if (!local.valid())
        return platform::getLastError() == platform::errorFileNotFound ? host::fileNotFound : host::fileReadError;

    std::uint64_t size = 0;
    if (!platform::getFileSize(local.get(), &size))
        return host::fileReadError;
    if (size >> 32)
        return host::fileNotSupported;

    int result = host::fileOk;
    if (size < symlinkProbeLimit &&
        probeForLink(mounted, local, std::uint32_t(size), result) == Probe::done)
        return result;

    if (std::int32_t rc = mounted.createForWrite(); rc != 0)
        return (rc == err::exists || rc == -err::exists) ? host::fileExists : host::fileWriteError;

    auto buffer = std::make_unique<std::uint8_t[]>(transferBufferSize);
    std::uint64_t copied = 0;
    for (;;) {
        std::uint32_t got = 0;
        if (!platform::readFile(local.get(), buffer.get(), transferBufferSize, &got)) {
            result = host::fileReadError;
            break;
        }
        if (got == 0)
            break;
        std::int32_t written = 0;
        if (!mounted.writeChunk(buffer.get(), std::int32_t(got), &written)) {
            result = host::fileWriteError;
            break;
        }
        copied += got;
        reportProgress(localPath, pluginPath, transferPercent(copied, size));
    }
    buffer.reset();
    // The inode (with the file's size) is written back here.
    if (mounted.closeStream() < 0 && result == host::fileOk)
        result = host::fileWriteError;
    if (result == host::fileOk && !takeLocalTime(mounted, local))
        result = host::fileWriteError;
    return result;
}

} // namespace ext2bridge

using namespace ext2bridge;

extern "C" int HOST_CALL FsPutFile(char* localName, char* remoteName, int copyFlags) {
    if (copyFlags & host::copyResume)
        return host::fileNotSupported;
    if (reportProgress(localName, remoteName, 0) != 0)
        return host::fileUserAbort;
    // Overwrite fails when there is nothing to remove, as the host expects of this module.
    if ((copyFlags & host::copyOverwrite) && !removePath(remoteName))
        return host::fileWriteError;
    if (int result = copyIn(remoteName, localName); result != host::fileOk)
        return result;
    if (copyFlags & host::copyMove)
        platform::deleteFile(localName);
    reportProgress(localName, remoteName, 100);
    return host::fileOk;
}
