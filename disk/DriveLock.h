// The change lock of one physical drive, shared by every process of the machine: every
// change to a drive is made while its lock is held, so two processes (two windows of the
// host, or two hosts) never write one volume at the same time. A process waits for
// another's hold a bounded time (driveLockWait), then gives up and the change is refused.
//
// A DriveLock is a holder: while any holder of a drive is alive in this process, the
// process holds that drive's lock once; the last holder to go gives it back. Holders are
// no thread's: one may be kept from one host call to a later one (on another thread) and
// moved. Anything read from the drive before the lock was taken, or kept from an earlier
// hold, may have been changed by another process meanwhile and must be checked again.
// Holders are made and dropped under the module lock (every exported call holds it).
#pragma once

#include "platform/Platform.h"

#include <cstdint>

namespace ext2bridge {

/// How long a change waits for another process's hold of the drive's lock.
inline constexpr std::uint32_t driveLockWait = 5000; // milliseconds

class DriveLock {
public:
    /// Holds nothing.
    DriveLock() = default;
    /// Holds the lock of drive `drive` (0..25): at once when this process holds it
    /// already, else after waiting up to `waitMilliseconds` for another process to give
    /// it up. Check held(): false when the wait ran out or the drive has no lock.
    explicit DriveLock(int drive, std::uint32_t waitMilliseconds = driveLockWait);
    ~DriveLock() { release(); }
    DriveLock(DriveLock&& other) noexcept : drive_(other.drive_), failure_(other.failure_) { other.drive_ = -1; }
    DriveLock& operator=(DriveLock&& other) noexcept;
    DriveLock(const DriveLock&) = delete;
    DriveLock& operator=(const DriveLock&) = delete;

    bool held() const { return drive_ >= 0; }
    /// The drive held, or -1.
    int drive() const { return drive_; }
    /// Why the lock is not held: errorLockViolation when another process kept it for the
    /// whole wait, another platform error when it could not be taken at all; 0 when held.
    std::uint32_t failure() const { return failure_; }
    /// Lets go of this holder's share now (the process's hold ends with its last holder).
    void release();

    /// Whether this process holds drive `drive`'s lock now.
    static bool heldByThisProcess(int drive);

private:
    int drive_ = -1;
    std::uint32_t failure_ = 0;
};

} // namespace ext2bridge
