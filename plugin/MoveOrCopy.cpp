// Renaming and moving inside the plug-in (FsRenMovFile and its worker moveOrCopy). A move
// within one partition is an ext2 rename; everything else is a copy of a file or a link
// from one mounted path to another, carrying mode, owner, group and time, followed for a
// move by the removal of the source. A copy is done only when all of it reached the
// target volume: its record at close, its attributes, and for a move the removal of the
// source; a source whose attributes cannot be read is neither copied whole nor removed.
// A copy is written under a temporary name in the target's folder and takes the target's
// name only when whole; an overwrite keeps the old target until then (a rename puts the
// source in its place only once the source is known to exist). The answer of every
// progress report is honoured, the last one (100) before anything takes the target's
// name. A move whose source could not be removed is refused before anything is copied.
// A file moved or copied onto itself with overwrite (one volume, one inode, also through
// two names of it or two table entries naming one volume) is left as it is.
#include "disk/BlockDevice.h"
#include "disk/ErrorNumber.h"
#include "ext2/OnDisk.h"
#include "plugin/CallBoundary.h"
#include "plugin/HostApi.h"
#include "plugin/ListedDisks.h"
#include "plugin/MountedPath.h"
#include "plugin/PluginContext.h"
#include "plugin/TransferProgress.h"
#include "plugin/Transfers.h"

#include <cstring>
#include <memory>
#include <vector>

namespace ext2bridge {

namespace {

/// The largest link target an ext2 volume holds: one block of the largest block size.
constexpr std::uint64_t linkTargetLimit = 65536;

/// Same partition when both paths share the prefix up to the new path's second backslash
/// (\hda1 of \hda1\dir\b). Writes the position of that backslash.
bool samePartition(const char* oldPath, const char* newPath, std::size_t& split) {
    const char* first = std::strchr(newPath, '\\');
    if (!first)
        return false;
    const char* second = std::strchr(first + 1, '\\');
    if (!second)
        return false;
    split = std::size_t(second - newPath);
    // The separator counts too: \hda1\ and \hda10\ are different partitions.
    return std::strncmp(oldPath, newPath, split + 1) == 0;
}

/// Copies the link at `from` to a new link at `to` with its whole target, however long
/// (the target's length comes from lstat, bounded by what a volume can hold).
int copyLink(MountedPath& from, MountedPath& to) {
    FileSystem* fs = from.fileSystem();
    StatInfo link;
    if (!fs || fs->lstat(from.innerPath(), link) != 0 || link.size >= linkTargetLimit)
        return host::fileReadError;
    std::vector<char> target(std::size_t(link.size) + 1, '\0');
    if (fs->readlink(from.innerPath(), target.data(), std::uint32_t(target.size())) != 0)
        return host::fileReadError;
    return to.makeSymlink(target.data()) ? host::fileOk : host::fileWriteError;
}

int copyFile(MountedPath& from, MountedPath& to, std::uint64_t size, const char* oldPath, const char* newPath) {
    // Page-aligned, so that the drives' sector runs move straight into and out of it.
    AlignedBytes buffer(std::size_t(transferBufferFor(size)));
    if (!buffer.data())
        return host::fileWriteError;
    if (std::int32_t rc = to.createForWrite(); rc != 0)
        return (rc == err::exists || rc == -err::exists) ? host::fileExists : host::fileWriteError;
    int result = host::fileOk;
    std::uint64_t copied = 0;
    for (;;) {
        std::int32_t got = 0;
        if (!from.readChunk(buffer.data(), std::int32_t(buffer.size()), &got)) {
            result = host::fileReadError;
            break;
        }
        if (got == 0)
            break;
        std::int32_t written = 0;
        if (!to.writeChunk(buffer.data(), got, &written)) {
            result = host::fileWriteError;
            break;
        }
        copied += std::uint64_t(got);
        if (reportProgress(oldPath, newPath, transferPercent(copied, size)) != 0) {
            result = host::fileUserAbort;
            break;
        }
    }
    buffer = AlignedBytes();
    // The target's record (with its size) is written back here.
    if (to.closeStream() < 0 && result == host::fileOk)
        result = host::fileWriteError;
    return result;
}

bool sameKindAndSize(MountedPath& from, MountedPath& to) {
    StatInfo source, copy;
    return from.fileSystem() && to.fileSystem() && from.fileSystem()->lstat(from.innerPath(), source) == 0 &&
           to.fileSystem()->lstat(to.innerPath(), copy) == 0 &&
           (source.mode & modeTypeMask) == (copy.mode & modeTypeMask) && source.size == copy.size;
}

} // namespace

bool sameEntry(const char* oldPath, const char* newPath) {
    MountedPath from(oldPath);
    MountedPath to(newPath);
    FileSystem* a = from.fileSystem();
    FileSystem* b = to.fileSystem();
    if (!a || !b || from.drive() != to.drive())
        return false;
    if (from.partition() != to.partition()) {
        PartitionIdentity one, two;
        if (!readPartitionIdentity(from.drive(), from.partition(), one) ||
            !readPartitionIdentity(to.drive(), to.partition(), two) || one.firstSector != two.firstSector)
            return false;
    }
    StatInfo x, y;
    return a->lstat(from.innerPath(), x) == 0 && b->lstat(to.innerPath(), y) == 0 && x.inodeNumber == y.inodeNumber;
}

namespace {

/// The host result of a refused start of a transfer or rename.
int refused(std::int32_t rc) {
    return rc == err::exists || rc == -err::exists ? host::fileExists : host::fileWriteError;
}

/// Copies the open source (a file, or a link when `opened` says so) under the target's
/// temporary name with the source's mode, owner, group and time, and checks the copy.
int copyEntry(MountedPath& from, MountedPath& to, std::int32_t opened, std::uint64_t size, const char* oldPath,
              const char* newPath) {
    int result = opened == -err::isLink ? copyLink(from, to) : copyFile(from, to, size, oldPath, newPath);
    (void)from.closeStream(); // read only: nothing to write back
    if (result != host::fileOk)
        return result;
    platform::FileTime time{};
    std::uint16_t mode = 0, uid = 0, gid = 0;
    if (!from.queryAttributes(&time, &mode, &uid, &gid))
        return host::fileReadError; // the copy would lack the source's mode and owner
    if (!to.applyAttributes(time, mode, uid, gid))
        return host::fileWriteError;
    // The copy is whole when it is the same kind and size as the source.
    return sameKindAndSize(from, to) ? host::fileOk : host::fileWriteError;
}

/// Copies the open source to `newPath` (mounted here, and closed again before it returns)
/// as a transfer: under a temporary name, taking the target's name when whole.
int copyInto(MountedPath& from, std::int32_t opened, std::uint64_t size, const char* oldPath, const char* newPath,
             bool overwrite) {
    MountedPath to(newPath);
    if (std::int32_t rc = to.beginTransfer(overwrite ? MountedPath::Target::replaced : MountedPath::Target::fresh);
        rc != 0)
        return refused(rc);
    int result = copyEntry(from, to, opened, size, oldPath, newPath);
    if (result == host::fileOk && reportProgress(oldPath, newPath, 100) != 0)
        result = host::fileUserAbort;
    if (result == host::fileOk) {
        if (std::int32_t rc = to.finishTransfer(); rc != 0)
            result = refused(rc);
    }
    if (result != host::fileOk)
        to.abandonTransfer();
    return result;
}

} // namespace

int moveOrCopy(const char* oldPath, const char* newPath, bool move, bool overwrite) {
    std::size_t split = 0;
    const bool same = samePartition(oldPath, newPath, split);
    // A copy only reads its source; a move changes it.
    MountedPath from(oldPath, move ? DriveOpen::change : DriveOpen::read);
    if (same && move) {
        // The entry (file, link or folder) keeps its inode and attributes. The last report
        // comes before the rename: its answer still counts.
        if (!from.mayRemove())
            return host::fileWriteError;
        if (reportProgress(oldPath, newPath, 100) != 0)
            return host::fileUserAbort;
        std::int32_t rc = from.renameTo(newPath + split, overwrite);
        return rc == 0 ? host::fileOk : refused(rc);
    }

    std::uint64_t size = 0;
    const std::int32_t opened = from.openForRead(&size);
    if (opened == err::noEntry || opened == -err::noEntry)
        return host::fileNotFound;
    if (opened != 0 && opened != -err::isLink)
        return host::fileReadError; // folders included
    // The source goes after the copy: a move that could not remove it copies nothing.
    if (move && !from.mayRemove())
        return host::fileWriteError;
    if (int result = copyInto(from, opened, size, oldPath, newPath, overwrite); result != host::fileOk)
        return result;
    // The copy's drive was flushed as its mount closed: only a copy on the platter lets
    // the source go.
    if (move && (!platform::takeFlushResult() || !removePath(oldPath)))
        return host::fileWriteError;
    return host::fileOk;
}

} // namespace ext2bridge

using namespace ext2bridge;

static int renMovFile(char* oldName, char* newName, int move, int overwrite) {
    if (reportProgress(oldName, newName, 0) != 0)
        return host::fileUserAbort;
    // Onto itself: replacing the target would remove the source with it.
    if (overwrite && sameEntry(oldName, newName))
        return reportProgress(oldName, newName, 100) != 0 ? host::fileUserAbort : host::fileOk;
    return moveOrCopy(oldName, newName, move != 0, overwrite != 0);
}

extern "C" int HOST_CALL FsRenMovFile(char* oldName, char* newName, int move, int overwrite, void*) {
    return atBoundary(host::fileWriteError, FlushRule::failsTheCall,
                      [&] { return renMovFile(oldName, newName, move, overwrite); });
}
