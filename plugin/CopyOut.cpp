// Copying out: FsGetFile and its worker copyOut. A regular ext2 file is copied to a new
// local file in chunks of transferBufferSize with a progress report per chunk; a symbolic
// link becomes a local text file holding its whole target. The local file then gets the
// entry's modification time. A copy that fails part-way leaves its partial target.
#include "plugin/HostApi.h"
#include "plugin/MountedPath.h"
#include "plugin/PluginContext.h"
#include "plugin/TransferProgress.h"
#include "plugin/Transfers.h"

#include <cstring>
#include <string>
#include <vector>

namespace ext2bridge {

namespace {

/// The host's files are 32-bit sized here: larger sources are refused, never cut.
constexpr std::uint64_t largestCopyableSize = 0xFFFFFFFFull;

/// Closes a local file handle when it goes out of scope.
struct LocalFile {
    platform::Handle handle = platform::invalidHandle;
    ~LocalFile() {
        if (handle != platform::invalidHandle)
            platform::closeHandle(handle);
    }
};

int copyLinkText(MountedPath& source, platform::Handle target) {
    std::string text;
    if (!source.readLinkText(text))
        return host::fileReadError;
    std::uint32_t written = 0;
    if (!platform::writeFile(target, text.data(), static_cast<std::uint32_t>(text.size()), &written))
        return host::fileWriteError;
    return host::fileOk;
}

int copyFileData(MountedPath& source, platform::Handle target, std::uint64_t sourceSize, const char* pluginPath,
                 const char* localPath) {
    std::vector<std::uint8_t> buffer(transferBufferSize);
    std::uint64_t copied = 0;
    for (;;) {
        std::int32_t count = 0;
        if (!source.readChunk(buffer.data(), transferBufferSize, &count))
            return host::fileReadError;
        if (count == 0)
            return host::fileOk;
        std::uint32_t written = 0;
        if (!platform::writeFile(target, buffer.data(), static_cast<std::uint32_t>(count), &written))
            return host::fileWriteError;
        copied += static_cast<std::uint64_t>(count);
        reportProgress(pluginPath, localPath, transferPercent(copied, sourceSize));
    }
}

} // namespace

int copyOut(const char* pluginPath, const char* localPath) {
    MountedPath source(pluginPath);
    std::uint64_t sourceSize = 0;
    bool isLink = false;
    switch (std::int32_t r = source.openForRead(&sourceSize)) {
    case -err::isLink:
        isLink = true;
        break;
    case err::noEntry:
    case -err::noEntry:
        return host::fileNotFound;
    case 0:
        break;
    default:
        (void)r;
        return host::fileReadError;
    }
    if (!isLink && sourceSize > largestCopyableSize)
        return host::fileNotSupported;

    char targetName[textFieldSize];
    if (!copyText(targetName, sizeof targetName, localPath))
        return host::fileWriteError;
    for (char* c = targetName; *c; ++c)
        if (*c == '+')
            *c = '_';

    LocalFile target;
    target.handle = platform::createFile(targetName, platform::accessWrite, platform::shareRead, platform::createNew,
                                         platform::attributeNormal);
    if (target.handle == platform::invalidHandle)
        return platform::getLastError() == platform::errorFileExists ? host::fileExists : host::fileWriteError;

    int result = isLink ? copyLinkText(source, target.handle)
                        : copyFileData(source, target.handle, sourceSize, pluginPath, localPath);
    (void)source.closeStream(); // read only: nothing to write back
    // The bytes are all copied by now; when the entry's time cannot be read the local file
    // keeps its own creation time and the copy still counts (nothing was written to the drive).
    platform::FileTime time{};
    if (result == host::fileOk && source.queryAttributes(&time, nullptr, nullptr, nullptr))
        platform::setFileTime(target.handle, &time, &time, &time);
    return result;
}

} // namespace ext2bridge

using namespace ext2bridge;

extern "C" int HOST_CALL FsGetFile(char* remoteName, char* localName, int copyFlags, void*) {
    if (!remoteName || std::strlen(remoteName) < 5)
        return host::fileNotFound;
    if (copyFlags & host::copyResume)
        return host::fileNotSupported;
    if (!localName)
        return host::fileWriteError;
    if (reportProgress(remoteName, localName, 0) != 0)
        return host::fileUserAbort;
    if ((copyFlags & host::copyOverwrite) && !platform::deleteFile(localName))
        return host::fileWriteError;
    if (int result = copyOut(remoteName, localName); result != host::fileOk)
        return result;
    // The local copy is whole at this point. A removal that fails leaves the source in place
    // (at worst a leaked inode for e2fsck), never a loss; reporting it as a failed transfer
    // could make the host discard the complete copy.
    if (copyFlags & host::copyMove)
        removePath(remoteName);
    reportProgress(remoteName, localName, 100);
    return host::fileOk;
}
