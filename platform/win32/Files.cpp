// Files and raw drives on Windows: every function is the Win32 call of the same name.
// A drive path "\\.\PhysicalDriveN" is opened like any file; its sectors are read and
// written in whole logical sectors (the size its geometry gives) through ReadFile/WriteFile
// after SetFilePointerEx. A device handle that was written is flushed (FlushFileBuffers)
// when it is closed. The table of open device handles needs no lock of its own: every
// call comes under the module lock.
#include "platform/Platform.h"

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <vector>

namespace platform {

namespace {

HANDLE toHandle(Handle h) { return reinterpret_cast<HANDLE>(h); }

struct DeviceHandle {
    Handle handle;
    bool written;
};
std::vector<DeviceHandle> deviceHandles;
bool flushFailed = false;

DeviceHandle* deviceHandle(Handle h) {
    for (DeviceHandle& d : deviceHandles)
        if (d.handle == h)
            return &d;
    return nullptr;
}

} // namespace

Handle createFile(const char* path, std::uint32_t access, std::uint32_t share, std::uint32_t disposition,
                  std::uint32_t attributes) {
    HANDLE h = CreateFileA(path, access, share, nullptr, disposition, attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return invalidHandle;
    if (std::strncmp(path, "\\\\.\\", 4) == 0)
        deviceHandles.push_back({reinterpret_cast<Handle>(h), false});
    return reinterpret_cast<Handle>(h);
}

bool readFile(Handle h, void* buffer, std::uint32_t length, std::uint32_t* done) {
    DWORD count = 0;
    BOOL ok = ReadFile(toHandle(h), buffer, length, &count, nullptr);
    if (done)
        *done = count;
    return ok != FALSE;
}

bool writeFile(Handle h, const void* buffer, std::uint32_t length, std::uint32_t* done) {
    DWORD count = 0;
    if (DeviceHandle* device = deviceHandle(h))
        device->written = true;
    BOOL ok = WriteFile(toHandle(h), buffer, length, &count, nullptr);
    if (done)
        *done = count;
    return ok != FALSE;
}

bool setFilePointer(Handle h, std::int64_t offset, int whence, std::int64_t* newPosition) {
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER reached;
    reached.QuadPart = 0;
    if (!SetFilePointerEx(toHandle(h), distance, &reached, static_cast<DWORD>(whence)))
        return false;
    if (newPosition)
        *newPosition = reached.QuadPart;
    return true;
}

bool getFileSize(Handle h, std::uint64_t* size) {
    LARGE_INTEGER length;
    if (GetFileSizeEx(toHandle(h), &length)) {
        *size = static_cast<std::uint64_t>(length.QuadPart);
        return true;
    }
    // A physical drive has no file size on Windows; ask the disk driver instead.
    DWORD saved = GetLastError();
    GET_LENGTH_INFORMATION info{};
    DWORD returned = 0;
    if (DeviceIoControl(toHandle(h), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof info, &returned,
                        nullptr)) {
        *size = static_cast<std::uint64_t>(info.Length.QuadPart);
        return true;
    }
    SetLastError(saved);
    return false;
}

std::uint32_t driveSectorSize(Handle h) {
    // The geometry record is followed by partition and detection data the driver may
    // append; a generous, aligned buffer takes all of it.
    alignas(8) unsigned char buffer[512] = {};
    DWORD returned = 0;
    DWORD saved = GetLastError();
    BOOL ok = DeviceIoControl(toHandle(h), IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, buffer, sizeof buffer,
                              &returned, nullptr);
    SetLastError(saved);
    if (!ok || returned < sizeof(DISK_GEOMETRY))
        return 512;
    DISK_GEOMETRY geometry;
    std::memcpy(&geometry, buffer, sizeof geometry);
    return geometry.BytesPerSector;
}

bool driveIsWritable(Handle h) {
    DWORD returned = 0;
    DWORD saved = GetLastError();
    BOOL ok = DeviceIoControl(toHandle(h), IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0, &returned, nullptr);
    bool protectedMedium = !ok && GetLastError() == ERROR_WRITE_PROTECT;
    SetLastError(saved);
    return !protectedMedium;
}

bool getFileTime(Handle h, FileTime* creation, FileTime* access, FileTime* write) {
    FILETIME c{}, a{}, w{};
    if (!GetFileTime(toHandle(h), creation ? &c : nullptr, access ? &a : nullptr, write ? &w : nullptr))
        return false;
    if (creation)
        *creation = {c.dwLowDateTime, c.dwHighDateTime};
    if (access)
        *access = {a.dwLowDateTime, a.dwHighDateTime};
    if (write)
        *write = {w.dwLowDateTime, w.dwHighDateTime};
    return true;
}

bool setFileTime(Handle h, const FileTime* creation, const FileTime* access, const FileTime* write) {
    FILETIME c{}, a{}, w{};
    if (creation)
        c = {creation->low, creation->high};
    if (access)
        a = {access->low, access->high};
    if (write)
        w = {write->low, write->high};
    return SetFileTime(toHandle(h), creation ? &c : nullptr, access ? &a : nullptr, write ? &w : nullptr) != FALSE;
}

bool flushFile(Handle h) { return FlushFileBuffers(toHandle(h)) != FALSE; }

bool closeHandle(Handle h) {
    if (DeviceHandle* device = deviceHandle(h)) {
        if (device->written && !FlushFileBuffers(toHandle(h)))
            flushFailed = true;
        *device = deviceHandles.back();
        deviceHandles.pop_back();
    }
    return CloseHandle(toHandle(h)) != FALSE;
}

bool deleteFile(const char* path) { return DeleteFileA(path) != FALSE; }

std::uint32_t getFileType(Handle h) { return GetFileType(toHandle(h)); }

bool moveFileReplacing(const char* from, const char* to) {
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != FALSE;
}

bool moveFileNew(const char* from, const char* to) { return MoveFileExA(from, to, 0) != FALSE; }

bool takeFlushResult() {
    const bool ok = !flushFailed;
    flushFailed = false;
    return ok;
}

std::uint32_t getLastError() { return GetLastError(); }

void setLastError(std::uint32_t code) { SetLastError(code); }

} // namespace platform
