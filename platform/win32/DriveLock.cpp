// The change lock of a drive on Windows: the first instance of a named pipe. Only one
// instance may exist (FILE_FLAG_FIRST_PIPE_INSTANCE refuses a second one, in any process),
// a pipe name is one for the whole machine, the handle may be closed by any thread, and
// the system closes it when its process ends. A named mutex would be the thread's that
// took it (a later call on another thread could not release it) and a semaphore would
// stay taken when its holder is killed.
#include "platform/Platform.h"

#include <windows.h>

#include <cstdio>

namespace platform {

namespace {

/// Pause between two tries while another process holds the lock.
constexpr DWORD retryMilliseconds = 10;

} // namespace

Handle acquireDriveLock(int drive, std::uint32_t waitMilliseconds) {
    char name[64];
    std::snprintf(name, sizeof name, "\\\\.\\pipe\\ext2bridge-drive-%d", drive);
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        // Inbound, one instance, no buffers: no client ever needs to connect to it.
        HANDLE pipe = CreateNamedPipeA(name, PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 0, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE)
            return reinterpret_cast<Handle>(pipe);
        const DWORD code = GetLastError();
        if (code != ERROR_ACCESS_DENIED && code != ERROR_PIPE_BUSY) {
            SetLastError(code);
            return invalidHandle;
        }
        if (GetTickCount64() - start >= waitMilliseconds) {
            SetLastError(ERROR_LOCK_VIOLATION);
            return invalidHandle;
        }
        Sleep(retryMilliseconds);
    }
}

void releaseDriveLock(Handle lock) {
    if (lock != invalidHandle)
        CloseHandle(reinterpret_cast<HANDLE>(lock));
}

} // namespace platform
