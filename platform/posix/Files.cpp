// Files and raw drives on POSIX with the Win32 semantics the logic relies on: handles
// are file descriptors, failures set a thread-local last error holding the Win32 error
// number, dispositions behave like CREATE_NEW, CREATE_ALWAYS and OPEN_EXISTING, reads
// and writes move everything asked for unless the end of the file comes first. Drive
// paths are resolved through the drive table (DriveMap.h); handles opened that way are
// remembered so that they cannot grow the medium and can carry injected faults; one that
// was written is flushed (fsync) when it is closed.
//
// Local files follow the Windows rules that could otherwise only be seen on Windows:
// - share modes: an open that the share mode of another open handle of the same file
//   (in this process) does not allow fails with 32 (sharing violation), and so do a
//   delete or a rename of a file open without delete sharing;
// - names: a leaf that is a device name (nul, con, aux, prn, com1-9, lpt1-9, conin$,
//   conout$, with or without an extension) opens a character device (/dev/null here), a
//   leaf with ':' names an alternate stream of the file before the colon (that file is
//   created empty; the stream's bytes land in a file named as the whole leaf, which no
//   Windows program would see), and trailing dots and blanks are dropped from a leaf;
// - length: a local path of MAX_PATH (260) characters or more fails with 206, as the
//   ANSI calls of Windows refuse it.
#include "platform/LeafNames.h"
#include "platform/Platform.h"
#include "platform/posix/DriveMap.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

static_assert(sizeof(off_t) == 8, "64-bit file offsets are required");

namespace platform {
namespace {

thread_local std::uint32_t lastError = 0;

constexpr std::uint32_t errorNotEnoughMemory = 8;
constexpr std::uint32_t errorTooManyOpenFiles = 4;
constexpr std::uint32_t errorGenFailure = 31;
constexpr std::uint32_t errorDiskFull = 112;
constexpr std::uint32_t errorNegativeSeek = 131;
constexpr std::uint32_t errorInvalidName = 123;
constexpr std::uint32_t errorFileTooLarge = 223;
constexpr std::uint32_t errorIoDevice = 1117;
constexpr std::uint32_t errorCantResolveFilename = 1921;

/// What each open drive handle knows of its drive, taken at open: its size in bytes (a
/// drive never grows), its sector size and how it may be used; whether it was written
/// since (then its close flushes it); and its file pointer, kept here so that a transfer
/// costs one positioned system call, as a transfer on a Windows drive handle does.
struct DriveHandle {
    std::uint64_t size = 0;
    bool written = false;
    DriveTraits traits;
    std::uint64_t position = 0;
};
std::mutex driveLock;
std::unordered_map<int, DriveHandle> driveHandles;
bool flushFailed = false;

bool isDriveHandle(Handle h, DriveHandle *drive = nullptr) {
    std::lock_guard<std::mutex> hold(driveLock);
    auto it = driveHandles.find(int(h));
    if (it == driveHandles.end())
        return false;
    if (drive)
        *drive = it->second;
    return true;
}

/// Whether a transfer on a drive handle moves whole sectors at a sector boundary from a
/// buffer aligned to the sector size, as Windows requires of raw drives.
bool wholeAlignedSectors(const DriveHandle &drive, const void *buffer, std::uint32_t length) {
    const std::uint32_t sectorSize = drive.traits.sectorSize;
    return drive.position % sectorSize == 0 && length % sectorSize == 0 &&
           reinterpret_cast<std::uintptr_t>(buffer) % sectorSize == 0;
}

/// The drive handle's file pointer moved on by `count` bytes.
void advanceDrive(Handle h, std::uint32_t count) {
    std::lock_guard<std::mutex> hold(driveLock);
    if (auto it = driveHandles.find(int(h)); it != driveHandles.end())
        it->second.position += count;
}

/// An open local file: which file, and the access and sharing it was opened with.
struct LocalHandle {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint32_t access = 0;
    std::uint32_t share = 0;
};
std::unordered_map<int, LocalHandle> localHandles; // guarded by driveLock

/// Whether an open with `access`/`share` of the file `st` may join the open handles of it.
bool sharingAllows(const struct stat &st, std::uint32_t access, std::uint32_t share) {
    std::lock_guard<std::mutex> hold(driveLock);
    for (const auto &[fd, open] : localHandles) {
        if (open.device != st.st_dev || open.inode != st.st_ino)
            continue;
        if (((access & accessRead) && !(open.share & shareRead)) ||
            ((access & accessWrite) && !(open.share & shareWrite)) ||
            ((open.access & accessRead) && !(share & shareRead)) ||
            ((open.access & accessWrite) && !(share & shareWrite)))
            return false;
    }
    return true;
}

/// Whether the file at `path` may be deleted or renamed: every open handle shares delete.
bool deleteAllowed(const char *path) {
    struct stat st;
    if (::stat(path, &st) != 0)
        return true; // the call itself reports what is wrong
    std::lock_guard<std::mutex> hold(driveLock);
    for (const auto &[fd, open] : localHandles)
        if (open.device == st.st_dev && open.inode == st.st_ino && !(open.share & shareDelete))
            return false;
    return true;
}

/// What Windows makes of a local path (see the top of this file and LeafNames.h): the
/// path to open, with `device` set when it names a device and `streamOf` the file a
/// stream belongs to; empty for a name Windows refuses.
std::string windowsLocalPath(const char *path, bool &device, std::string &streamOf) {
    device = false;
    streamOf.clear();
    const std::string full(path);
    const std::size_t leafAt = full.size() - leafOf(full).size();
    std::string leaf = full.substr(leafAt);
    switch (classifyLeaf(full)) {
    case LeafKind::device:
        device = true;
        return "/dev/null";
    case LeafKind::invalid:
        return {};
    case LeafKind::stream:
        streamOf = full.substr(0, leafAt) + leaf.substr(0, leaf.find(':'));
        break;
    case LeafKind::renamed:
        while (!leaf.empty() && (leaf.back() == '.' || leaf.back() == ' '))
            leaf.pop_back();
        break;
    case LeafKind::plain:
        break;
    }
    return full.substr(0, leafAt) + leaf;
}

/// The Win32 error number for an errno value of a call that failed.
std::uint32_t winError(int code) {
    switch (code) {
    case ENOENT:
        return errorFileNotFound;
    case ENOTDIR:
        return errorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return errorAccessDenied;
    case EBADF:
        return errorInvalidHandle;
    case EEXIST:
        return errorFileExists;
    case EMFILE:
    case ENFILE:
        return errorTooManyOpenFiles;
    case ENOMEM:
        return errorNotEnoughMemory;
    case EINVAL:
        return errorInvalidParameter;
    case ENOSPC:
    case EDQUOT:
        return errorDiskFull;
    case EFBIG:
        return errorFileTooLarge;
    case ENAMETOOLONG:
        return errorFilenameTooLong;
    case ELOOP:
        return errorCantResolveFilename;
    case EBUSY:
    case ETXTBSY:
        return errorSharingViolation;
    case EIO:
        return errorIoDevice;
    default:
        return errorGenFailure;
    }
}

bool fail(std::uint32_t code) {
    lastError = code;
    return false;
}

/// Counts and refuses (87) a drive transfer that is not whole aligned sectors.
bool refuseMisaligned() {
    countMisalignedTransfer();
    return fail(errorInvalidParameter);
}

/// ENOENT names the file when its folder exists (2) and the path otherwise (3).
std::uint32_t missingError(const char *path) {
    std::string parent(path);
    std::size_t slash = parent.find_last_of('/');
    if (slash == std::string::npos)
        return errorFileNotFound;
    parent.resize(slash == 0 ? 1 : slash);
    struct stat st;
    if (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return errorFileNotFound;
    return errorPathNotFound;
}

/// EBADF on a read or write: an open descriptor lacking that access is refused as
/// Win32 refuses it (5); only a descriptor that is not open is an invalid handle (6).
std::uint32_t transferError(Handle h, int code) {
    if (code == EBADF && h >= 0 && h <= INT_MAX && ::fcntl(int(h), F_GETFL) != -1)
        return errorAccessDenied;
    return winError(code);
}

/// The Windows ANSI calls take paths of fewer than MAX_PATH characters (the NUL fills it).
constexpr std::size_t windowsPathLimit = 260;

bool beyondPathLimit(const char *path) {
    return std::strlen(path) >= windowsPathLimit;
}

bool validHandle(Handle h) {
    return h >= 0 && h <= INT_MAX;
}

constexpr std::int64_t fileTimeEpochOffset = 116444736000000000LL; // 1601 to 1970 in 100 ns

std::uint64_t fileTimeValue(const FileTime &t) {
    return std::uint64_t(t.high) << 32 | t.low;
}

FileTime toFileTime(const struct timespec &ts) {
    std::int64_t v = std::int64_t(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + fileTimeEpochOffset;
    if (v < 0)
        v = 0;
    return FileTime{std::uint32_t(std::uint64_t(v)), std::uint32_t(std::uint64_t(v) >> 32)};
}

/// A Win32 time argument: null, zero and all-ones leave that time unchanged.
struct timespec toTimespec(const FileTime *t) {
    struct timespec ts {};
    if (!t || fileTimeValue(*t) == 0 || fileTimeValue(*t) == ~std::uint64_t(0) ||
        fileTimeValue(*t) > std::uint64_t(INT64_MAX)) {
        ts.tv_nsec = UTIME_OMIT;
        return ts;
    }
    std::int64_t units = std::int64_t(fileTimeValue(*t)) - fileTimeEpochOffset;
    std::int64_t seconds = units / 10000000;
    std::int64_t rest = units % 10000000;
    if (rest < 0) {
        rest += 10000000;
        --seconds;
    }
    ts.tv_sec = time_t(seconds);
    ts.tv_nsec = long(rest * 100);
    return ts;
}

} // namespace

Handle createFile(const char *path, std::uint32_t access, std::uint32_t share, std::uint32_t disposition,
                  std::uint32_t attributes) {
    (void)share;      // POSIX has no share modes: every open is shared.
    (void)attributes; // nothing to set beyond normal
    if (!path || !*path)
        return fail(errorPathNotFound), invalidHandle;

    int drive = 0;
    std::string drivePath;
    DriveTraits traits;
    bool isDrive = parseDrivePath(path, &drive);
    bool device = false;
    std::string streamOf;
    if (isDrive) {
        drivePath = mappedDrivePath(drive);
        if (drivePath.empty() || disposition != openExisting)
            return fail(errorFileNotFound), invalidHandle;
        traits = driveTraits(drive);
        if (traits.access == DriveAccess::denied ||
            (traits.access == DriveAccess::readOnly && (access & accessWrite)))
            return fail(errorAccessDenied), invalidHandle;
        path = drivePath.c_str();
    } else {
        if (beyondPathLimit(path))
            return fail(errorFilenameTooLong), invalidHandle;
        drivePath = windowsLocalPath(path, device, streamOf);
        if (drivePath.empty())
            return fail(errorInvalidName), invalidHandle;
        path = drivePath.c_str();
        struct stat existing;
        if (!device && ::stat(path, &existing) == 0 && S_ISREG(existing.st_mode) &&
            !sharingAllows(existing, access, share))
            return fail(errorSharingViolation), invalidHandle;
    }

    int flags = O_CLOEXEC;
    bool wantRead = access & accessRead;
    bool wantWrite = access & accessWrite;
    flags |= wantWrite ? (wantRead ? O_RDWR : O_WRONLY) : O_RDONLY;
    bool existed = false;
    switch (disposition) {
    case createNew:
        flags |= O_CREAT | O_EXCL;
        break;
    case createAlways: {
        struct stat st;
        existed = ::stat(path, &st) == 0;
        flags |= O_CREAT | O_TRUNC; // Linux empties the file even without write access, as Win32 does
        break;
    }
    case openExisting:
        break;
    default:
        return fail(errorInvalidParameter), invalidHandle;
    }

    if (device) // a device is opened whatever the disposition asks, as Windows does
        flags &= ~(O_CREAT | O_EXCL | O_TRUNC);
    if (!streamOf.empty()) { // a stream's file comes into being with its first stream
        int base = ::open(streamOf.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (base >= 0)
            ::close(base);
    }
    // An open never waits (a FIFO without a writer would block here, where Windows opens a
    // pipe at once); reads and writes block as usual.
    int fd;
    do
        fd = ::open(path, flags | (isDrive ? 0 : O_NONBLOCK), 0666);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0 && !isDrive)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (fd < 0) {
        int code = errno;
        if (code == ENOENT)
            return fail(disposition == openExisting ? missingError(path) : errorPathNotFound), invalidHandle;
        return fail(winError(code)), invalidHandle;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail(errorAccessDenied), invalidHandle; // a folder is not opened as a file
    }
    if (isDrive) {
        off_t end = ::lseek(fd, 0, SEEK_END);
        ::lseek(fd, 0, SEEK_SET);
        std::lock_guard<std::mutex> hold(driveLock);
        driveHandles[fd] = DriveHandle{end < 0 ? 0 : std::uint64_t(end), false, traits, 0};
    } else if (S_ISREG(st.st_mode)) {
        std::lock_guard<std::mutex> hold(driveLock);
        localHandles[fd] = LocalHandle{st.st_dev, st.st_ino, access, share};
    }
    lastError = (disposition == createAlways && existed) ? errorAlreadyExists : 0;
    return fd;
}

namespace {

/// Repeats `step(bytes moved so far)` (one read or write system call) until `length` bytes
/// are moved: `total` (and `*done`) count them. A step that moves nothing ends a read
/// (the end of the file) and fails a write (the disk is full).
template <class Step>
bool transferAll(Handle h, std::uint32_t length, std::uint32_t *done, std::uint32_t &total, bool isWrite, Step step) {
    while (total < length) {
        const ssize_t n = step(total);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(transferError(h, errno));
        if (n == 0)
            return isWrite ? fail(errorDiskFull) : true;
        total += std::uint32_t(n);
        if (done)
            *done = total;
    }
    return true;
}

} // namespace

bool readFile(Handle h, void *buffer, std::uint32_t length, std::uint32_t *done) {
    if (done)
        *done = 0;
    if (!validHandle(h))
        return fail(errorInvalidHandle);
    DriveHandle drive;
    const bool onDrive = isDriveHandle(h, &drive);
    if (onDrive) {
        if (!countDriveRead())
            return fail(errorCrc);
        if (!wholeAlignedSectors(drive, buffer, length))
            return refuseMisaligned();
    }
    auto *out = static_cast<char *>(buffer);
    std::uint32_t total = 0;
    const bool ok = transferAll(h, length, done, total, false, [&](std::uint32_t at) {
        return onDrive ? ::pread(int(h), out + at, length - at, off_t(drive.position + at))
                       : ::read(int(h), out + at, length - at);
    });
    if (onDrive)
        advanceDrive(h, total);
    return ok;
}

bool writeFile(Handle h, const void *buffer, std::uint32_t length, std::uint32_t *done) {
    if (done)
        *done = 0;
    if (!validHandle(h))
        return fail(errorInvalidHandle);
    DriveHandle drive;
    const bool onDrive = isDriveHandle(h, &drive);
    if (onDrive) {
        {
            std::lock_guard<std::mutex> hold(driveLock);
            driveHandles[int(h)].written = true; // even a failed write may have moved something
        }
        const WriteFate fate = countDriveWrite();
        if (fate == WriteFate::failed)
            return fail(errorCrc);
        if (!wholeAlignedSectors(drive, buffer, length))
            return refuseMisaligned();
        if (drive.traits.access == DriveAccess::writeProtected)
            return fail(errorWriteProtect);
        if (drive.position + length > drive.size)
            return fail(errorSectorNotFound);
        if (fate == WriteFate::lost) {
            // After the power cut: the caller sees a whole write, the drive keeps nothing.
            advanceDrive(h, length);
            if (done)
                *done = length;
            return true;
        }
    }
    auto *in = static_cast<const char *>(buffer);
    std::uint32_t total = 0;
    const bool ok = transferAll(h, length, done, total, true, [&](std::uint32_t at) {
        return onDrive ? ::pwrite(int(h), in + at, length - at, off_t(drive.position + at))
                       : ::write(int(h), in + at, length - at);
    });
    if (onDrive)
        advanceDrive(h, total);
    return ok;
}

bool setFilePointer(Handle h, std::int64_t offset, int whence, std::int64_t *newPosition) {
    if (!validHandle(h))
        return fail(errorInvalidHandle);
    static constexpr int methods[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (whence < 0 || whence > 2)
        return fail(errorInvalidParameter);
    {
        // A drive handle's pointer lives in its record: moving it costs no system call.
        std::lock_guard<std::mutex> hold(driveLock);
        if (auto it = driveHandles.find(int(h)); it != driveHandles.end()) {
            DriveHandle &drive = it->second;
            const std::int64_t base = whence == 0 ? 0 : whence == 1 ? std::int64_t(drive.position)
                                                                     : std::int64_t(drive.size);
            if ((offset < 0 && base + offset < 0) || (offset > 0 && offset > INT64_MAX - base))
                return fail(errorNegativeSeek);
            drive.position = std::uint64_t(base + offset);
            if (newPosition)
                *newPosition = std::int64_t(drive.position);
            return true;
        }
    }
    off_t at = ::lseek(int(h), off_t(offset), methods[whence]);
    if (at < 0)
        return fail(errno == EINVAL ? errorNegativeSeek : winError(errno));
    if (newPosition)
        *newPosition = at;
    return true;
}

bool getFileSize(Handle h, std::uint64_t *size) {
    if (!validHandle(h))
        return fail(errorInvalidHandle);
    struct stat st;
    if (::fstat(int(h), &st) != 0)
        return fail(winError(errno));
    if (S_ISREG(st.st_mode)) {
        *size = std::uint64_t(st.st_size);
        return true;
    }
    // A block device reports its size only to a seek to its end.
    off_t here = ::lseek(int(h), 0, SEEK_CUR);
    off_t end = here < 0 ? -1 : ::lseek(int(h), 0, SEEK_END);
    if (end < 0)
        return fail(winError(errno));
    ::lseek(int(h), here, SEEK_SET);
    *size = std::uint64_t(end);
    return true;
}

std::uint32_t driveSectorSize(Handle h) {
    DriveHandle drive;
    return isDriveHandle(h, &drive) ? drive.traits.sectorSize : 512;
}

bool driveIsWritable(Handle h) {
    DriveHandle drive;
    return !isDriveHandle(h, &drive) || drive.traits.access != DriveAccess::writeProtected;
}

bool getFileTime(Handle h, FileTime *creation, FileTime *access, FileTime *write) {
    if (!validHandle(h))
        return fail(errorInvalidHandle);
    struct statx sx;
    if (::statx(int(h), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return fail(winError(errno));
    auto stamp = [](const struct statx_timestamp &t) {
        struct timespec ts {};
        ts.tv_sec = time_t(t.tv_sec);
        ts.tv_nsec = long(t.tv_nsec);
        return toFileTime(ts);
    };
    if (creation) // file systems without a birth time give the modification time
        *creation = stamp((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime);
    if (access)
        *access = stamp(sx.stx_atime);
    if (write)
        *write = stamp(sx.stx_mtime);
    return true;
}

bool setFileTime(Handle h, const FileTime *creation, const FileTime *access, const FileTime *write) {
    (void)creation; // POSIX cannot set a birth time; Win32 callers here set only the others
    if (!validHandle(h))
        return fail(errorInvalidHandle);
    struct timespec times[2] = {toTimespec(access), toTimespec(write)};
    if (::futimens(int(h), times) != 0)
        return fail(winError(errno));
    return true;
}

bool flushFile(Handle h) {
    if (!validHandle(h))
        return fail(errorInvalidHandle);
    if (::fsync(int(h)) != 0)
        return fail(winError(errno));
    return true;
}

bool closeHandle(Handle h) {
    if (!validHandle(h))
        return fail(errorInvalidHandle);
    bool flush = false;
    {
        std::lock_guard<std::mutex> hold(driveLock);
        auto it = driveHandles.find(int(h));
        flush = it != driveHandles.end() && it->second.written;
        if (it != driveHandles.end())
            driveHandles.erase(it);
        localHandles.erase(int(h));
    }
    if (flush && (!countDriveFlush() || ::fsync(int(h)) != 0)) {
        std::lock_guard<std::mutex> hold(driveLock);
        flushFailed = true;
    }
    if (::close(int(h)) != 0 && errno != EINTR) // after EINTR the descriptor is gone on Linux
        return fail(winError(errno));
    return true;
}

bool deleteFile(const char *path) {
    if (!path || !*path)
        return fail(errorPathNotFound);
    if (beyondPathLimit(path))
        return fail(errorFilenameTooLong);
    bool device = false;
    std::string streamOf;
    std::string local = windowsLocalPath(path, device, streamOf);
    if (local.empty())
        return fail(errorInvalidName);
    if (device)
        return fail(errorAccessDenied);
    if (!deleteAllowed(local.c_str()))
        return fail(errorSharingViolation);
    if (::unlink(local.c_str()) == 0)
        return true;
    int code = errno;
    return fail(code == ENOENT ? missingError(local.c_str()) : winError(code));
}

std::uint32_t getFileType(Handle h) {
    struct stat st;
    if (!validHandle(h) || ::fstat(int(h), &st) != 0) {
        fail(errorInvalidHandle);
        return fileTypeUnknown;
    }
    lastError = 0;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
        return fileTypeDisk;
    if (S_ISCHR(st.st_mode))
        return fileTypeChar;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        return fileTypePipe;
    return fileTypeUnknown;
}

namespace {

/// Both local names of a rename as the stand-in opens them; false (with the error set) for
/// a name Windows refuses, a device, or a folder as the target.
bool renamePaths(const char *from, const char *to, std::string &source, std::string &target) {
    if (!from || !*from || !to || !*to)
        return fail(errorPathNotFound);
    if (beyondPathLimit(from) || beyondPathLimit(to))
        return fail(errorFilenameTooLong);
    bool device = false;
    std::string streamOf;
    source = windowsLocalPath(from, device, streamOf);
    if (source.empty() || device)
        return fail(source.empty() ? errorInvalidName : errorAccessDenied);
    target = windowsLocalPath(to, device, streamOf);
    if (target.empty() || device)
        return fail(target.empty() ? errorInvalidName : errorAccessDenied);
    if (!deleteAllowed(source.c_str()))
        return fail(errorSharingViolation);
    return true;
}

} // namespace

bool moveFileReplacing(const char *from, const char *to) {
    std::string source, target;
    if (!renamePaths(from, to, source, target))
        return false;
    struct stat st;
    if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return fail(errorAccessDenied); // a folder is never replaced by a file
    if (!deleteAllowed(target.c_str()))
        return fail(errorSharingViolation);
    if (::rename(source.c_str(), target.c_str()) == 0)
        return true;
    int code = errno;
    return fail(code == ENOENT ? missingError(source.c_str()) : winError(code));
}

bool moveFileNew(const char *from, const char *to) {
    std::string source, target;
    if (!renamePaths(from, to, source, target))
        return false;
    // A second name first: it fails when the target exists, whatever the target is.
    if (::link(source.c_str(), target.c_str()) != 0) {
        int code = errno;
        if (code == EEXIST)
            return fail(errorAlreadyExists);
        return fail(code == ENOENT ? missingError(source.c_str()) : winError(code));
    }
    if (::unlink(source.c_str()) == 0)
        return true;
    int code = errno;
    ::unlink(target.c_str());
    return fail(winError(code));
}

bool takeFlushResult() {
    std::lock_guard<std::mutex> hold(driveLock);
    const bool ok = !flushFailed;
    flushFailed = false;
    return ok;
}

std::uint32_t getLastError() {
    return lastError;
}

void setLastError(std::uint32_t code) {
    lastError = code;
}

} // namespace platform

// --- export for the test host (POSIX build only) ---------------------------------------

/// The calling thread's last error as the module left it (GetLastError of the stand-in).
extern "C" __attribute__((visibility("default"))) unsigned FsLastError() {
    return platform::getLastError();
}
