// Copying a local file into a partition (FsPutFile and its worker copyIn). A very short
// local file whose bytes could be a path may become a symbolic link instead, after a
// yes/no question to the user; every other file is copied in chunks with progress. The
// local file is opened first, with read, write and delete sharing, and must be a disk
// file. The new entry is written under a temporary name in the target's folder and takes
// the target's name only when whole (an overwrite renames it over the old entry then); on
// failure or Cancel the temporary goes and the target is as it was. The answer of every
// progress report is honoured, the last one (100) before the entry takes its name.
// The copy has succeeded only when every ext2 write of it did: the new file's record at
// close and its times afterwards included. A move deletes the local file only when it is
// still what was copied: the same size and last-write time as before the copy.
#include "disk/BlockDevice.h"
#include "disk/ErrorNumber.h"
#include "ext2/OnDisk.h"
#include "plugin/CallBoundary.h"
#include "plugin/HostApi.h"
#include "plugin/LocalFile.h"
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

namespace {

/// Writes the open local file to the inner path of `mounted` (as a link, after the
/// question, or as a regular file) and gives it the local time: a host result code.
int writeEntry(MountedPath& mounted, const LocalFile& local, std::uint64_t size, const char* pluginPath,
               const char* localPath) {
    int result = host::fileOk;
    if (size < symlinkProbeLimit &&
        probeForLink(mounted, local, std::uint32_t(size), result) == Probe::done)
        return result;

    // Page-aligned, so that whole blocks can go to the drive straight from it.
    AlignedBytes buffer(std::size_t(transferBufferFor(size)));
    if (!buffer.data())
        return host::fileWriteError;
    if (std::int32_t rc = mounted.createForWrite(); rc != 0)
        return (rc == err::exists || rc == -err::exists) ? host::fileExists : host::fileWriteError;

    std::uint64_t copied = 0;
    bool skipped = false; // the stream's position stands past the last byte written
    for (;;) {
        std::uint32_t got = 0;
        if (!platform::readFile(local.get(), buffer.data(), std::uint32_t(buffer.size()), &got)) {
            result = host::fileReadError;
            break;
        }
        if (got == 0) {
            // The local file ended sooner than its size said, after a passed-over chunk:
            // one zero byte makes the new file end where the copy did.
            const std::uint8_t zero = 0;
            std::int32_t written = 0;
            if (skipped && (!mounted.skipChunk(-1) || !mounted.writeChunk(&zero, 1, &written)))
                result = host::fileWriteError;
            break;
        }
        // A chunk of zeros before the last one of a file of 4 GiB or more stays a hole.
        const bool passOver = passOverChunk(buffer.data(), got, copied, size);
        std::int32_t written = 0;
        if (passOver ? !mounted.skipChunk(std::int32_t(got)) : !mounted.writeChunk(buffer.data(), std::int32_t(got), &written)) {
            result = host::fileWriteError;
            break;
        }
        skipped = passOver;
        copied += got;
        if (reportProgress(localPath, pluginPath, transferPercent(copied, size)) != 0) {
            result = host::fileUserAbort;
            break;
        }
    }
    buffer = AlignedBytes();
    // The inode (with the file's size and the local file's time) is written back here.
    platform::FileTime written{};
    const bool timed = platform::getFileTime(local.get(), nullptr, nullptr, &written);
    if (mounted.closeStream(timed ? &written : nullptr) < 0 && result == host::fileOk)
        result = host::fileWriteError;
    return result;
}

} // namespace

namespace {

/// What a local file was when the copy began: a move removes it only when it still is.
/// Its size, and its last-write time where the platform gives one.
struct LocalState {
    std::uint64_t size = 0;
    bool timed = false;
    platform::FileTime written{};
};

/// False only when the size cannot be read.
bool readLocalState(const LocalFile& file, LocalState& state) {
    if (!platform::getFileSize(file.get(), &state.size))
        return false;
    state.timed = platform::getFileTime(file.get(), nullptr, nullptr, &state.written);
    return true;
}

/// Whether the file at `localPath` is still the one copied: opened anew (another program
/// may have put a new file under the name), of the same size and last-write time.
bool localUnchanged(const char* localPath, const LocalState& before) {
    LocalFile again = openLocalSource(localPath);
    LocalState now;
    if (!again.valid() || !readLocalState(again, now) || now.size != before.size || now.timed != before.timed)
        return false;
    return !now.timed || (now.written.low == before.written.low && now.written.high == before.written.high);
}

/// The host result of a refused start of the transfer.
int refusedStart(std::int32_t rc) {
    return rc == err::exists || rc == -err::exists ? host::fileExists : host::fileWriteError;
}

} // namespace

int copyIn(const char* pluginPath, const char* localPath, bool replace, bool move) {
    // The source is opened and checked before anything on the volume changes.
    LocalFile local = openLocalSource(localPath);
    if (!local.valid())
        return platform::getLastError() == platform::errorFileNotFound ? host::fileNotFound : host::fileReadError;
    if (!local.isDiskFile())
        return host::fileReadError; // a device or a pipe: no file's bytes to copy
    LocalState before;
    if (!readLocalState(local, before))
        return host::fileReadError;
    const std::uint64_t size = before.size;
    MountedPath mounted(pluginPath);
    // A file of 4 GiB or more is written whole or not at all: one the block map or the free
    // space cannot hold fails before anything on the volume changes.
    if (size >> 32 && mounted.roomForFile(size) != 0)
        return host::fileWriteError;
    // Overwrite fails when there is nothing to replace, as the host expects of this module.
    if (std::int32_t rc = mounted.beginTransfer(replace ? MountedPath::Target::replaced : MountedPath::Target::fresh);
        rc != 0)
        return refusedStart(rc);
    int result = writeEntry(mounted, local, size, pluginPath, localPath);
    local.close();
    // The local file changed while it was copied (another program still writes it): the
    // copy is not the file the host would delete.
    if (result == host::fileOk && move && !localUnchanged(localPath, before))
        result = host::fileWriteError;
    if (result == host::fileOk && reportProgress(localPath, pluginPath, 100) != 0)
        result = host::fileUserAbort;
    if (result == host::fileOk) {
        if (std::int32_t rc = mounted.finishTransfer(); rc != 0)
            result = refusedStart(rc);
    }
    if (result != host::fileOk)
        mounted.abandonTransfer();
    return result;
}

} // namespace ext2bridge

using namespace ext2bridge;

static int putFile(char* localName, char* remoteName, int copyFlags) {
    if (copyFlags & host::copyResume)
        return host::fileNotSupported;
    if (reportProgress(localName, remoteName, 0) != 0)
        return host::fileUserAbort;
    if (!localName || !remoteName)
        return host::fileNotFound;
    const bool move = (copyFlags & host::copyMove) != 0;
    if (int result = copyIn(remoteName, localName, (copyFlags & host::copyOverwrite) != 0, move);
        result != host::fileOk)
        return result;
    // The copy's drive was flushed as its mount closed: only a copy on the platter lets the
    // local file go.
    if (move && !platform::takeFlushResult())
        return host::fileWriteError;
    if (move)
        platform::deleteFile(localName);
    return host::fileOk;
}

extern "C" int HOST_CALL FsPutFile(char* localName, char* remoteName, int copyFlags) {
    return atBoundary(host::fileWriteError, FlushRule::failsTheCall,
                      [&] { return putFile(localName, remoteName, copyFlags); });
}
