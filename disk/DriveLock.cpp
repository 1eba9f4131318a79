// The per-process count of drive-lock holders over the machine-wide lock of the platform
// (see DriveLock.h): the platform's lock is taken by the first holder of a drive and given
// back by the last.
#include "disk/DriveLock.h"

#include <array>

namespace ext2bridge {

namespace {

constexpr int lockableDrives = 26;

struct ProcessHold {
    int holders = 0;
    platform::Handle lock = platform::invalidHandle;
};

/// Guarded by the module lock.
std::array<ProcessHold, lockableDrives> holds;

} // namespace

DriveLock::DriveLock(int drive, std::uint32_t waitMilliseconds) {
    if (drive < 0 || drive >= lockableDrives) {
        failure_ = platform::errorInvalidParameter;
        return;
    }
    ProcessHold& hold = holds[std::size_t(drive)];
    if (hold.holders == 0) {
        hold.lock = platform::acquireDriveLock(drive, waitMilliseconds);
        if (hold.lock == platform::invalidHandle) {
            failure_ = platform::getLastError();
            if (failure_ == 0)
                failure_ = platform::errorLockViolation;
            return;
        }
    }
    ++hold.holders;
    drive_ = drive;
}

DriveLock& DriveLock::operator=(DriveLock&& other) noexcept {
    if (this != &other) {
        release();
        drive_ = other.drive_;
        failure_ = other.failure_;
        other.drive_ = -1;
    }
    return *this;
}

void DriveLock::release() {
    if (drive_ < 0)
        return;
    ProcessHold& hold = holds[std::size_t(drive_)];
    drive_ = -1;
    if (--hold.holders == 0) {
        platform::releaseDriveLock(hold.lock);
        hold.lock = platform::invalidHandle;
    }
}

bool DriveLock::heldByThisProcess(int drive) {
    return drive >= 0 && drive < lockableDrives && holds[std::size_t(drive)].holders > 0;
}

} // namespace ext2bridge
