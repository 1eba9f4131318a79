// Physical drives on POSIX. Windows reaches drive N as "\\.\PhysicalDriveN"; here such a
// path opens only when the host mapped drive N (0..25) to a disk image or block device,
// and an unmapped drive does not exist (its open fails with error 2, as a missing device
// does on Windows). The machine's own disks are never touched unless mapped.
//
// Handles opened through a drive path are drive handles: they cannot grow the medium
// (a write reaching past the size the drive had when it was opened fails with 27,
// "sector not found"), and they are where faults can be injected for failing-disk tests.
// As on Windows, a drive handle moves whole sectors only: a read or write whose position,
// length or buffer address is not a multiple of the drive's logical sector size (512
// unless set) is refused with 87 (ERROR_INVALID_PARAMETER) and counted as refused.
// A drive can also stand for one the user may not write (its read-write open is denied
// with 5), may not open at all (every open denied with 5), or whose medium is
// write-protected (opens work, driveIsWritable says false, writes fail with 19).
//
// Exported from the POSIX shared library only (plain C, found with dlsym by the test host):
//
//   int FsMapDrive(int drive, const char* path)
//       Maps drive 0..25 to `path` (null or empty unmaps, and forgets the drive's sector
//       size and access). 1 on success, 0 for a bad drive number. The path is not
//       checked here; a missing file fails at open.
//
//   int FsDriveSectorSize(int drive, int bytes)
//       The logical sector size drive 0..25 reports from its next open: 512 or 4096.
//       1 on success, 0 for a bad drive number or size.
//
//   int FsDriveAccess(int drive, int access)
//       0 as usual, 1 read-write denied, 2 every open denied, 3 write-protected medium.
//       1 on success, 0 for a bad drive number or access.
//
//   void FsDriveFaults(int kind, long long n)
//       Arms fault injection and restarts both access counters at 0. Every readFile and
//       every writeFile call on a drive handle (all drives together) is one access and is
//       counted, failed or not; n counts from 1.
//         kind 0: no faults (n ignored);
//         kind 1: the n-th read fails;
//         kind 2: the n-th write fails;
//         kind 3: every access from the n-th on fails, reads and writes counted together;
//         kind 4: the n-th flush fails (a written drive handle is flushed at its close);
//         kind 5: the n-th read throws std::bad_alloc, as running out of memory anywhere
//                 below an exported function would;
//         kind 6: a power cut after the n-th write: writes up to the n-th reach the drive,
//                 every later one is lost while reporting success (as the machine would
//                 not live to see it fail), flushes report success, reads are served.
//       A failed access transfers nothing, leaves the buffer untouched and reports
//       error 23 (ERROR_CRC, "data error"), which the disk layer hands up as -23.
//
//   long long FsDriveAccessCount(int kind)
//       Reads (kind 1), writes (kind 2) or flushes (kind 3) on drive handles since the
//       last FsDriveFaults call (or since load), refused ones included; kind 4: the
//       transfers refused as not whole aligned sectors; -1 for another kind.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

inline constexpr int mappableDrives = 26;
/// Error reported by an injected drive fault (Win32 ERROR_CRC).
inline constexpr std::uint32_t errorCrc = 23;
/// Error of a drive write past the end of the medium (Win32 ERROR_SECTOR_NOT_FOUND).
inline constexpr std::uint32_t errorSectorNotFound = 27;

/// Maps drive `drive` (0..7) to an image or block device; a null or empty path unmaps.
/// False only for a drive number out of range.
bool mapDrive(int drive, const char *path);

/// How a mapped drive lets itself be opened (see above).
enum class DriveAccess { normal = 0, readOnly = 1, denied = 2, writeProtected = 3 };

/// The logical sector size (512 or 4096) drive `drive` reports from its next open; false
/// for a bad drive number or size.
bool setDriveSectorSize(int drive, std::uint32_t bytes);
/// How drive `drive` lets itself be opened from its next open; false for a bad number.
bool setDriveAccess(int drive, DriveAccess access);

/// What a drive handle knows of its drive, fixed at open.
struct DriveTraits {
    std::uint32_t sectorSize = 512;
    DriveAccess access = DriveAccess::normal;
};
/// The traits drive `drive` has now (defaults for an unmapped drive).
DriveTraits driveTraits(int drive);

/// Recognizes "\\.\PhysicalDriveN" exactly as formatDrivePath writes it: true with the
/// drive number in `drive` (any int, mapped or not), false for any other path.
bool parseDrivePath(const char *path, int *drive);

/// The file mapped for `drive`, or an empty string when the drive is unmapped.
std::string mappedDrivePath(int drive);

enum class FaultKind {
    off = 0,
    nthRead = 1,
    nthWrite = 2,
    fromNth = 3,
    nthFlush = 4,
    throwAtNthRead = 5,
    powerCutAfterNthWrite = 6
};

/// What becomes of one write on a drive handle.
enum class WriteFate { written, failed, lost };

/// Arms fault injection (see above) and restarts the access counters.
void setDriveFaults(FaultKind kind, std::int64_t n);
/// Reads (1), writes (2), flushes (3) or refused misaligned transfers (4) on drive
/// handles since the last setDriveFaults; -1 otherwise.
std::int64_t driveAccessCount(int kind);

/// Counts one access on a drive handle; false when it is to fail as injected.
bool countDriveRead();
/// Counts one write on a drive handle: whether it is written, fails, or is lost.
WriteFate countDriveWrite();
bool countDriveFlush();
/// Counts one transfer refused as not whole aligned sectors.
void countMisalignedTransfer();

} // namespace platform
