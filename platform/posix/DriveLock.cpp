// The change lock of a drive in the stand-in: an exclusive flock on the image or device
// mapped for the drive, through a descriptor of its own. flock belongs to that open file
// description, so the drive handles' own opens and closes leave it alone, and the kernel
// drops it when the process ends, however it ends.
#include "platform/Platform.h"
#include "platform/posix/DriveMap.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

namespace {

/// Pause between two tries while another process holds the lock.
constexpr long retryNanoseconds = 10'000'000;

std::int64_t monotonicMilliseconds() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

} // namespace

Handle acquireDriveLock(int drive, std::uint32_t waitMilliseconds) {
    const std::string path = mappedDrivePath(drive);
    if (path.empty()) {
        setLastError(errorFileNotFound);
        return invalidHandle;
    }
    int fd;
    do
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        setLastError(errno == ENOENT ? errorFileNotFound : errorAccessDenied);
        return invalidHandle;
    }
    const std::int64_t deadline = monotonicMilliseconds() + std::int64_t(waitMilliseconds);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return fd;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            ::close(fd);
            setLastError(errorAccessDenied);
            return invalidHandle;
        }
        if (monotonicMilliseconds() >= deadline) {
            ::close(fd);
            setLastError(errorLockViolation);
            return invalidHandle;
        }
        struct timespec pause {0, retryNanoseconds};
        ::nanosleep(&pause, nullptr);
    }
}

void releaseDriveLock(Handle lock) {
    if (lock >= 0 && lock <= Handle(INT32_MAX))
        ::close(int(lock)); // the lock goes with its descriptor
}

} // namespace platform
