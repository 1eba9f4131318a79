// Copying out: FsGetFile and its worker copyOut. A regular ext2 file of any size is copied
// to a new local file in chunks of up to transferBufferSize with a progress report per chunk
// (64-bit positions and sizes throughout); a symbolic
// link becomes a local text file holding its whole target. The local file then gets the
// entry's modification time. The local name is used as the host gave it ('+' included);
// one that Windows would turn into a device, a stream or another name is refused before
// anything is created. A copy counts only when the local file is a disk file holding
// exactly the source's bytes (for a move: flushed to its disk); only then does a move
// remove its source, and a move whose
// source could not be removed (a volume that takes no changes, a disk changed since it was
// listed) is refused before anything is copied. Every copy is written to a sibling under a
// temporary name and takes the target's name when whole: a new file by a rename that
// replaces nothing, an overwrite by one that replaces the old file, so a source that cannot
// be read never costs the old copy and a copy that fails or is cancelled part-way leaves
// nothing under the target's name.
#include "disk/BlockDevice.h"
#include "platform/LeafNames.h"
#include "plugin/CallBoundary.h"
#include "plugin/HostApi.h"
#include "plugin/LocalFile.h"
#include "plugin/MountedPath.h"
#include "plugin/PluginContext.h"
#include "plugin/TransferProgress.h"
#include "plugin/Transfers.h"

#include <cstring>
#include <string>
#include <vector>

namespace ext2bridge {

namespace {

/// One write of all `length` bytes; false when it failed or the platform took fewer.
bool writeAll(platform::Handle target, const void* data, std::uint32_t length) {
    std::uint32_t written = 0;
    return platform::writeFile(target, data, length, &written) && written == length;
}

int copyLinkText(MountedPath& source, platform::Handle target, std::uint64_t& expected) {
    std::string text;
    if (!source.readLinkText(text))
        return host::fileReadError;
    expected = text.size();
    return writeAll(target, text.data(), static_cast<std::uint32_t>(text.size())) ? host::fileOk
                                                                                   : host::fileWriteError;
}

/// Copies the stream to the local file chunk by chunk. In a file of 4 GiB or more a chunk
/// of zeros before the last one is passed over with the file pointer instead of written:
/// the local file then reads as zeros there (a hole where the host's file system keeps
/// them) and a sparse 5 GiB file costs no 5 GiB of writes. The last chunk is always
/// written, so the local file ends where the source does.
int copyFileData(MountedPath& source, platform::Handle target, std::uint64_t sourceSize, const char* pluginPath,
                 const char* localPath) {
    // Page-aligned, so that the drive's sector runs move straight into it.
    AlignedBytes buffer(std::size_t(transferBufferFor(sourceSize)));
    if (!buffer.data())
        return host::fileReadError;
    std::uint64_t copied = 0;
    bool skipped = false; // the local file pointer stands past its last written byte
    for (;;) {
        std::int32_t count = 0;
        if (!source.readChunk(buffer.data(), std::int32_t(buffer.size()), &count))
            return host::fileReadError;
        if (count == 0) {
            // The source ended sooner than its size said, after a passed-over chunk: one
            // zero byte makes the local file end where the copy did.
            const std::uint8_t zero = 0;
            if (skipped && (!platform::setFilePointer(target, -1, 1, nullptr) || !writeAll(target, &zero, 1)))
                return host::fileWriteError;
            return host::fileOk;
        }
        const auto length = static_cast<std::uint64_t>(count);
        if (passOverChunk(buffer.data(), length, copied, sourceSize)) {
            if (!platform::setFilePointer(target, static_cast<std::int64_t>(length), 1, nullptr))
                return host::fileWriteError;
            skipped = true;
        } else {
            if (!writeAll(target, buffer.data(), static_cast<std::uint32_t>(count)))
                return host::fileWriteError;
            skipped = false;
        }
        copied += length;
        if (reportProgress(pluginPath, localPath, transferPercent(copied, sourceSize)) != 0)
            return host::fileUserAbort;
    }
}

/// Copies the open source into `target` and gives it the entry's time: 0 only when the
/// local file is a disk file holding exactly the source's bytes. With `durable` (a move,
/// whose source goes next) those bytes are on the local disk before it returns.
int fillLocalFile(MountedPath& source, LocalFile& target, bool isLink, std::uint64_t sourceSize,
                  const char* pluginPath, const char* localPath, bool durable) {
    // A device (nul, con, a port) or a pipe would swallow the bytes.
    if (!target.isDiskFile())
        return host::fileWriteError;
    std::uint64_t expected = sourceSize;
    int result = isLink ? copyLinkText(source, target.get(), expected)
                        : copyFileData(source, target.get(), sourceSize, pluginPath, localPath);
    (void)source.closeStream(); // read only: nothing to write back
    if (result != host::fileOk)
        return result;
    std::uint64_t held = 0;
    if (!platform::getFileSize(target.get(), &held) || held != expected)
        return host::fileWriteError;
    // When the entry's time cannot be read the local file keeps its own creation time and
    // the copy still counts (nothing was written to the drive).
    platform::FileTime time{};
    if (source.queryAttributes(&time, nullptr, nullptr, nullptr))
        platform::setFileTime(target.get(), &time, &time, &time);
    if (durable && !platform::flushFile(target.get()))
        return host::fileWriteError;
    return target.close() ? host::fileOk : host::fileWriteError;
}

} // namespace

int copyOut(const char* pluginPath, const char* localPath, bool replace, bool move) {
    MountedPath source(pluginPath, move ? DriveOpen::change : DriveOpen::read);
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
    if (std::strlen(localPath) >= textFieldSize)
        return host::fileWriteError;
    if (move && !source.mayRemove())
        return host::fileWriteError;
    if (!replace && localPathExists(localPath))
        return host::fileExists;

    // The new bytes go to a sibling first, and only a whole copy takes the target's name,
    // in one rename; on any failure the target stays as it was (or absent).
    std::string temporary;
    LocalFile target = createTemporarySibling(localPath, temporary);
    if (!target.valid())
        return host::fileWriteError;
    int result = fillLocalFile(source, target, isLink, sourceSize, pluginPath, localPath, move);
    target.close();
    if (result == host::fileOk && reportProgress(pluginPath, localPath, 100) != 0)
        result = host::fileUserAbort;
    if (result == host::fileOk) {
        const bool renamed = replace ? platform::moveFileReplacing(temporary.c_str(), localPath)
                                     : platform::moveFileNew(temporary.c_str(), localPath);
        if (!renamed) {
            const std::uint32_t why = platform::getLastError();
            result = !replace && (why == platform::errorAlreadyExists || why == platform::errorFileExists)
                         ? host::fileExists
                         : host::fileWriteError;
        }
    }
    if (result != host::fileOk)
        platform::deleteFile(temporary.c_str());
    return result;
}

} // namespace ext2bridge

using namespace ext2bridge;

static int getFile(char* remoteName, char* localName, int copyFlags) {
    if (!remoteName || std::strlen(remoteName) < 5)
        return host::fileNotFound;
    if (copyFlags & host::copyResume)
        return host::fileNotSupported;
    if (!localName)
        return host::fileWriteError;
    if (reportProgress(remoteName, localName, 0) != 0)
        return host::fileUserAbort;
    // Windows would open a device, write a stream or drop trailing dots and blanks: the
    // bytes would not land in the file the host named.
    if (platform::classifyLeaf(localName) != platform::LeafKind::plain)
        return host::fileWriteError;
    // Overwrite fails when there is nothing to replace, as the host expects of this module.
    const bool replace = (copyFlags & host::copyOverwrite) != 0;
    if (replace && !localPathExists(localName))
        return host::fileWriteError;
    const bool move = (copyFlags & host::copyMove) != 0;
    if (int result = copyOut(remoteName, localName, replace, move); result != host::fileOk)
        return result;
    // The local copy is whole at this point: a disk file of exactly the source's size. A
    // removal that fails leaves the source in place
    // (at worst a leaked inode for e2fsck), never a loss; reporting it as a failed transfer
    // could make the host discard the complete copy.
    if (move)
        removePath(remoteName);
    return host::fileOk;
}

extern "C" int HOST_CALL FsGetFile(char* remoteName, char* localName, int copyFlags, void*) {
    return atBoundary(host::fileWriteError, FlushRule::failsTheCall,
                      [&] { return getFile(remoteName, localName, copyFlags); });
}
