// Physical drives on POSIX. Windows reaches drive N as "\\.\PhysicalDriveN"; here such a
// path opens only when the host mapped drive N (0..7) to a disk image or block device,
// and an unmapped drive does not exist (its open fails with error 2, as a missing device
// does on Windows). The machine's own disks are never touched unless mapped.
//
// Handles opened through a drive path are drive handles: they cannot grow the medium
// (a write reaching past the size the drive had when it was opened fails with 27,
// "sector not found"), and they are where faults can be injected for failing-disk tests.
//
// Exported from the POSIX shared library only (plain C, found with dlsym by the test host):
//
//   int FsMapDrive(int drive, const char* path)
//       Maps drive 0..7 to `path` (null or empty unmaps). 1 on success, 0 for a bad
//       drive number. The path is not checked here; a missing file fails at open.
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
//                 below an exported function would.
//       A failed access transfers nothing, leaves the buffer untouched and reports
//       error 23 (ERROR_CRC, "data error"), which the disk layer hands up as -23.
//
//   long long FsDriveAccessCount(int kind)
//       Reads (kind 1), writes (kind 2) or flushes (kind 3) on drive handles since the
//       last FsDriveFaults call (or since load); -1 for another kind.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

inline constexpr int mappableDrives = 8;
/// Error reported by an injected drive fault (Win32 ERROR_CRC).
inline constexpr std::uint32_t errorCrc = 23;
/// Error of a drive write past the end of the medium (Win32 ERROR_SECTOR_NOT_FOUND).
inline constexpr std::uint32_t errorSectorNotFound = 27;

/// Maps drive `drive` (0..7) to an image or block device; a null or empty path unmaps.
/// False only for a drive number out of range.
bool mapDrive(int drive, const char *path);

/// Recognizes "\\.\PhysicalDriveN" exactly as formatDrivePath writes it: true with the
/// drive number in `drive` (any int, mapped or not), false for any other path.
bool parseDrivePath(const char *path, int *drive);

/// The file mapped for `drive`, or an empty string when the drive is unmapped.
std::string mappedDrivePath(int drive);

enum class FaultKind { off = 0, nthRead = 1, nthWrite = 2, fromNth = 3, nthFlush = 4, throwAtNthRead = 5 };

/// Arms fault injection (see above) and restarts the access counters.
void setDriveFaults(FaultKind kind, std::int64_t n);
/// Reads (1), writes (2) or flushes (3) on drive handles since the last setDriveFaults;
/// -1 otherwise.
std::int64_t driveAccessCount(int kind);

/// Counts one access on a drive handle; false when it is to fail as injected.
bool countDriveRead();
bool countDriveWrite();
bool countDriveFlush();

} // namespace platform
