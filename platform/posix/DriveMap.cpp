// The drive table of the POSIX stand-in: which image or block device stands for
// "\\.\PhysicalDriveN", and the fault injection of failing-disk tests. The module serves
// one call at a time, but the test host may map drives from another thread, so the
// table is guarded.
#include "platform/posix/DriveMap.h"

#include <array>
#include <cstring>
#include <mutex>
#include <new>

namespace platform {
namespace {

// Keeps a file path and traits for each drive number, plus one fault plan whose counters all
// drives share. createFile parses a path into a drive number and copies that drive's entry into
// the new handle, so later table changes don't reach open handles. Reads, writes and the close of
// a written drive handle call the count functions, which advance a counter and decide the access's
// fate. One non-recursive mutex guards everything, so no function may call another locking one
// while holding it.
std::mutex tableLock;
std::array<std::string, mappableDrives> driveFiles;
std::array<DriveTraits, mappableDrives> traits;

struct FaultState {
    FaultKind kind = FaultKind::off;
    std::int64_t n = 0;
    std::int64_t reads = 0;
    std::int64_t writes = 0;
    std::int64_t flushes = 0;
    std::int64_t misaligned = 0;
};
FaultState faults;

constexpr char drivePrefix[] = "\\\\.\\PhysicalDrive";

} // namespace

bool mapDrive(int drive, const char *path) {
    if (drive < 0 || drive >= mappableDrives)
        return false;
    std::lock_guard<std::mutex> hold(tableLock);
    driveFiles[std::size_t(drive)] = path ? path : "";
    // Unmapping resets the traits to 512 and normal; mapping straight from one file to another
    // keeps them.
    if (!path || !*path)
        traits[std::size_t(drive)] = DriveTraits{};
    return true;
}

bool setDriveSectorSize(int drive, std::uint32_t bytes) {
    if (drive < 0 || drive >= mappableDrives || (bytes != 512 && bytes != 4096))
        return false;
    std::lock_guard<std::mutex> hold(tableLock);
    traits[std::size_t(drive)].sectorSize = bytes;
    return true;
}

bool setDriveAccess(int drive, DriveAccess access) {
    // FsDriveAccess casts any int to the enum, so the range has to be checked here.
    if (drive < 0 || drive >= mappableDrives || int(access) < 0 || int(access) > 3)
        return false;
    std::lock_guard<std::mutex> hold(tableLock);
    traits[std::size_t(drive)].access = access;
    return true;
}

DriveTraits driveTraits(int drive) {
    if (drive < 0 || drive >= mappableDrives)
        return {};
    std::lock_guard<std::mutex> hold(tableLock);
    return traits[std::size_t(drive)];
}

bool parseDrivePath(const char *path, int *drive) {
    const std::size_t prefixLength = sizeof drivePrefix - 1;
    if (!path || std::strncmp(path, drivePrefix, prefixLength) != 0)
        return false;
    const char *digits = path + prefixLength;
    bool negative = *digits == '-';
    if (negative)
        ++digits;
    // Only what "%d" produces: no sign but '-', no leading zeros, nothing after.
    if (*digits < '0' || *digits > '9' || (digits[0] == '0' && digits[1] != '\0') ||
        (negative && digits[0] == '0'))
        return false;
    long long value = 0;
    for (const char *p = digits; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + (*p - '0');
        // Checking after each digit keeps value far from overflow however many digits follow.
        // 2147483648 must pass here because -2147483648 is a valid int; without the minus sign,
        // the check after the loop refuses it.
        if (value > 2147483648LL)
            return false;
    }
    value = negative ? -value : value;
    if (value > 2147483647LL)
        return false;
    *drive = int(value);
    return true;
}

std::string mappedDrivePath(int drive) {
    if (drive < 0 || drive >= mappableDrives)
        return {};
    std::lock_guard<std::mutex> hold(tableLock);
    return driveFiles[std::size_t(drive)];
}

void setDriveFaults(FaultKind kind, std::int64_t n) {
    std::lock_guard<std::mutex> hold(tableLock);
    // Replacing the whole struct also clears misaligned, which the list leaves to its default of
    // 0.
    faults = FaultState{kind, n, 0, 0, 0};
}

std::int64_t driveAccessCount(int kind) {
    std::lock_guard<std::mutex> hold(tableLock);
    if (kind == 1)
        return faults.reads;
    if (kind == 2)
        return faults.writes;
    if (kind == 3)
        return faults.flushes;
    if (kind == 4)
        return faults.misaligned;
    return -1;
}

bool countDriveRead() {
    std::unique_lock<std::mutex> hold(tableLock);
    ++faults.reads;
    // The read is counted before the throw, so a retry is read n + 1 and goes through.
    if (faults.kind == FaultKind::throwAtNthRead && faults.reads == faults.n) {
        hold.unlock();
        throw std::bad_alloc();
    }
    if (faults.kind == FaultKind::nthRead)
        return faults.reads != faults.n;
    // With n = 3, a read and a write pass as accesses 1 and 2; the next of either kind brings the
    // sum to 3 and fails. Flushes are not in the sum.
    if (faults.kind == FaultKind::fromNth)
        return faults.reads + faults.writes < faults.n;
    return true;
}

// On false, closeHandle skips fsync and records the failure for takeFlushResult, but still closes
// the descriptor.
bool countDriveFlush() {
    std::lock_guard<std::mutex> hold(tableLock);
    ++faults.flushes;
    return !(faults.kind == FaultKind::nthFlush && faults.flushes == faults.n);
}

WriteFate countDriveWrite() {
    std::lock_guard<std::mutex> hold(tableLock);
    ++faults.writes;
    if (faults.kind == FaultKind::nthWrite && faults.writes == faults.n)
        return WriteFate::failed;
    if (faults.kind == FaultKind::fromNth && faults.reads + faults.writes >= faults.n)
        return WriteFate::failed;
    // With n = 2, writes 1 and 2 are written and write 3 is lost; with n = 0 even the first is
    // lost. writeFile still applies its alignment, protection and size checks to a lost write
    // before reporting success.
    if (faults.kind == FaultKind::powerCutAfterNthWrite && faults.writes > faults.n)
        return WriteFate::lost;
    return WriteFate::written;
}

void countMisalignedTransfer() {
    std::lock_guard<std::mutex> hold(tableLock);
    ++faults.misaligned;
}

} // namespace platform

// --- exports for the test host (POSIX build only) -------------------------------------

extern "C" __attribute__((visibility("default"))) int FsMapDrive(int drive, const char *path) {
    return platform::mapDrive(drive, path) ? 1 : 0;
}

extern "C" __attribute__((visibility("default"))) void FsDriveFaults(int kind, long long n) {
    // An unknown kind turns faults off rather than being refused, and the counters still restart.
    if (kind < 0 || kind > 6)
        kind = 0;
    platform::setDriveFaults(platform::FaultKind(kind), n);
}

extern "C" __attribute__((visibility("default"))) long long FsDriveAccessCount(int kind) {
    return platform::driveAccessCount(kind);
}

extern "C" __attribute__((visibility("default"))) int FsDriveSectorSize(int drive, int bytes) {
    return bytes > 0 && platform::setDriveSectorSize(drive, std::uint32_t(bytes)) ? 1 : 0;
}

extern "C" __attribute__((visibility("default"))) int FsDriveAccess(int drive, int access) {
    return platform::setDriveAccess(drive, platform::DriveAccess(access)) ? 1 : 0;
}
