// The one place that names operating-system calls. disk/, ext2/ and plugin/ reach files,
// raw drives, clocks and dialogs only through these functions; platform/win32 implements
// them with the Win32 calls of the same name, platform/posix with a stand-in of the same
// semantics (Windows error numbers included), so the logic above runs unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Calling convention of everything the host calls or the module hands to the system
// (exports, host callbacks, dialog procedures): __stdcall on 32-bit Windows.
#if defined(_WIN32) && !defined(_WIN64)
#define HOST_CALL __attribute__((stdcall))
#else
#define HOST_CALL
#endif

namespace platform {

/// An OS handle of an open file or device; `invalidHandle` after a failed open.
using Handle = std::intptr_t;
inline constexpr Handle invalidHandle = -1;

/// Window and module handles: opaque, pointer-sized, as the host passes them.
using WindowHandle = void*;
using ModuleHandle = void*;

/// 100-nanosecond units since 1601-01-01 UTC, low word first (the Win32 layout).
struct FileTime {
    std::uint32_t low;
    std::uint32_t high;
};

/// Broken-down calendar time (the Win32 SYSTEMTIME layout).
struct SystemTime {
    std::uint16_t year;
    std::uint16_t month;
    std::uint16_t dayOfWeek;
    std::uint16_t day;
    std::uint16_t hour;
    std::uint16_t minute;
    std::uint16_t second;
    std::uint16_t milliseconds;
};

// Access, sharing, creation and attribute values of createFile (Win32 values).
inline constexpr std::uint32_t accessRead = 0x80000000u;
inline constexpr std::uint32_t accessWrite = 0x40000000u;
inline constexpr std::uint32_t shareRead = 0x1;
inline constexpr std::uint32_t shareWrite = 0x2;
inline constexpr std::uint32_t shareDelete = 0x4;
/// What a local source is opened with: other programs may hold it open, even for writing.
inline constexpr std::uint32_t shareAll = shareRead | shareWrite | shareDelete;
inline constexpr std::uint32_t createNew = 1;
inline constexpr std::uint32_t createAlways = 2;
inline constexpr std::uint32_t openExisting = 3;
inline constexpr std::uint32_t attributeNormal = 0x80;

// Platform error numbers the logic compares with (Win32 values on every platform).
inline constexpr std::uint32_t errorFileNotFound = 2;
inline constexpr std::uint32_t errorPathNotFound = 3;
inline constexpr std::uint32_t errorAccessDenied = 5;
inline constexpr std::uint32_t errorInvalidHandle = 6;
inline constexpr std::uint32_t errorNoMoreFiles = 18;
inline constexpr std::uint32_t errorWriteProtect = 19;
inline constexpr std::uint32_t errorReadFault = 30;
inline constexpr std::uint32_t errorFileExists = 80;
inline constexpr std::uint32_t errorAlreadyExists = 183;
inline constexpr std::uint32_t errorFilenameTooLong = 206;
inline constexpr std::uint32_t errorSharingViolation = 32;
inline constexpr std::uint32_t errorLockViolation = 33;
inline constexpr std::uint32_t errorInvalidParameter = 87;

// Kinds of open file (GetFileType values).
inline constexpr std::uint32_t fileTypeUnknown = 0;
inline constexpr std::uint32_t fileTypeDisk = 1;
inline constexpr std::uint32_t fileTypeChar = 2;
inline constexpr std::uint32_t fileTypePipe = 3;

// --- files and raw drives ---------------------------------------------------------
// A drive is opened by its device path "\\.\PhysicalDriveN". On POSIX such a path is
// known only when the host mapped drive N to an image or block device (mapDrive);
// otherwise its open fails as a missing device does on Windows.

/// Opens or creates a file or device; invalidHandle on failure (see getLastError).
Handle createFile(const char* path, std::uint32_t access, std::uint32_t share, std::uint32_t disposition,
                  std::uint32_t attributes);
/// One read at the current position; false on failure. `done` receives the count.
bool readFile(Handle h, void* buffer, std::uint32_t length, std::uint32_t* done);
/// One write at the current position; false on failure. `done` receives the count.
bool writeFile(Handle h, const void* buffer, std::uint32_t length, std::uint32_t* done);
/// Moves the position (whence 0 begin, 1 current, 2 end); false on failure.
bool setFilePointer(Handle h, std::int64_t offset, int whence, std::int64_t* newPosition);
/// Size of an open file or drive; false on failure.
bool getFileSize(Handle h, std::uint64_t* size);
/// Logical sector size of an open drive (the drive's geometry); 512 when it cannot be
/// learnt. Raw transfers on a drive move whole sectors of this size at offsets that are
/// multiples of it, from buffers aligned to it.
std::uint32_t driveSectorSize(Handle h);
/// False only when the drive says its medium is write-protected; an unknown answer is true.
bool driveIsWritable(Handle h);
/// Creation, last-access and last-write time of an open file; null outputs are skipped.
bool getFileTime(Handle h, FileTime* creation, FileTime* access, FileTime* write);
/// Sets the three times of an open file; null inputs leave that time alone.
bool setFileTime(Handle h, const FileTime* creation, const FileTime* access, const FileTime* write);
/// Writes what the system holds of an open local file to its disk (FlushFileBuffers;
/// fsync in the stand-in); false on failure.
bool flushFile(Handle h);
bool closeHandle(Handle h);
bool deleteFile(const char* path);
/// What an open handle is (fileTypeDisk for a file on a disk); fileTypeUnknown on failure.
std::uint32_t getFileType(Handle h);
/// Renames `from` to `to`, replacing an existing `to` in one step (MoveFileExA with
/// MOVEFILE_REPLACE_EXISTING); false on failure, when both stay as they were.
bool moveFileReplacing(const char* from, const char* to);
/// Renames `from` to `to` where nothing has that name yet (MoveFileExA without flags):
/// false when `to` exists (errorAlreadyExists) or on any other failure; both stay then.
bool moveFileNew(const char* from, const char* to);
/// False when a drive handle written since it was opened failed its flush at close, at any
/// time since the last call (which this clears). Every drive handle that was written is
/// flushed when it is closed (FlushFileBuffers; fsync in the stand-in), so a change is on
/// the platter by the time the handle is gone.
bool takeFlushResult();
/// The calling thread's last platform error number (0 when none).
std::uint32_t getLastError();
void setLastError(std::uint32_t code);

// --- the change lock of a drive, shared by every process of the machine ---------------
// One process at a time changes a physical drive: the module's lock covers only its own
// process, and two processes writing one volume hand out the same blocks. The lock is no
// thread's: it may be taken in one call and released in a later one, on another thread.
// It dies with its process, so a process that is killed never leaves the drive locked.
// Windows: the first instance of the named pipe \\.\pipe\ext2bridge-drive-N (a pipe
// name is one for the whole machine, every session included); the stand-in: flock on the
// image or device mapped for drive N. Not counted: a process that holds the lock and asks
// for it again waits for itself (DriveLock.h counts per process).

/// Takes the change lock of drive `drive`, waiting for another process's hold at most
/// `waitMilliseconds`: the held lock, or invalidHandle (last error errorLockViolation when
/// another process held it all that time).
Handle acquireDriveLock(int drive, std::uint32_t waitMilliseconds);
/// Gives a lock acquireDriveLock returned back.
void releaseDriveLock(Handle lock);

// --- the module's one lock ---------------------------------------------------------

/// The module-wide lock every exported function holds for its whole duration (a critical
/// section on Windows, a mutex in the stand-in). Recursive: an export may call another.
void enterModuleLock();
void leaveModuleLock();

// --- time -------------------------------------------------------------------------

/// Current time, Unix seconds (UTC).
std::int64_t currentUnixTime();
bool fileTimeToSystemTime(const FileTime* in, SystemTime* out);
bool systemTimeToFileTime(const SystemTime* in, FileTime* out);
bool fileTimeToLocalFileTime(const FileTime* in, FileTime* out);
bool localFileTimeToFileTime(const FileTime* in, FileTime* out);

// --- names in the host's code page -----------------------------------------------
// The host hands texts over in the process's ANSI code page. These convert between it and
// UTF-16 exactly: nothing is replaced by a default character or a look-alike ("best fit"),
// so a text that converts one way converts back to what it was.

/// The code page of UTF-8; a host on it passes names unchanged.
inline constexpr std::uint32_t codePageUtf8 = 65001;

/// The process's ANSI code page (GetACP; on POSIX the one the test host chose, 1252 unless told).
std::uint32_t hostCodePage();
/// `length` bytes in the host's code page as UTF-16; false when they are not valid there.
bool hostToWide(const char* text, std::size_t length, std::u16string& out);
/// UTF-16 in the host's code page; false unless every character has an exact form there
/// that converts back to the same character.
bool wideToHost(const char16_t* text, std::size_t length, std::string& out);

// --- dialogs ----------------------------------------------------------------------

using DialogProc = std::intptr_t(HOST_CALL*)(WindowHandle dialog, std::uint32_t message, std::uintptr_t wParam,
                                             std::intptr_t lParam);

inline constexpr std::uint32_t wmInitDialog = 0x0110;
inline constexpr std::uint32_t wmCommand = 0x0111;
inline constexpr std::uint32_t enKillFocus = 0x0200;
inline constexpr std::uint32_t dtmGetSystemTime = 0x1001;
inline constexpr std::uint32_t dtmSetSystemTime = 0x1002;
inline constexpr std::uint32_t dtmSetFormatA = 0x1005;
inline constexpr std::uint32_t gdtValid = 0;
inline constexpr std::uint32_t buttonChecked = 1;
inline constexpr std::uint32_t buttonUnchecked = 0;

/// Registers the common control classes the dialog uses, the date-time picker among them
/// (InitCommonControlsEx with ICC_DATE_CLASSES); without it the dialog cannot be created.
bool registerDateControls();
/// Runs the modal dialog `resourceId` of `module`; the value given to endDialog, or -1.
std::intptr_t dialogBoxParam(ModuleHandle module, int resourceId, WindowHandle parent, DialogProc proc,
                             std::intptr_t param);
bool endDialog(WindowHandle dialog, std::intptr_t result);
std::intptr_t sendMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);
std::intptr_t sendDlgItemMessage(WindowHandle dialog, int id, std::uint32_t message, std::uintptr_t wParam,
                                 std::intptr_t lParam);
bool checkDlgButton(WindowHandle dialog, int id, std::uint32_t check);
std::uint32_t isDlgButtonChecked(WindowHandle dialog, int id);
bool setDlgItemInt(WindowHandle dialog, int id, std::uint32_t value, bool isSigned);
std::uint32_t getDlgItemInt(WindowHandle dialog, int id, bool* translated, bool isSigned);
bool setDlgItemText(WindowHandle dialog, int id, const char* text);

} // namespace platform
