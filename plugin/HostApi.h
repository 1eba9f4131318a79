// The contract with the host file manager: the find-data record it lists, its callback
// types, its result codes and the functions the module exports. Written from the host's
// published behaviour; only plugin/ includes this header.
#pragma once

#include "platform/Platform.h"

#include <cstddef>
#include <cstdint>

namespace ext2bridge::host {

/// The host's find-data record (the Win32 WIN32_FIND_DATAA layout).
struct FindData {
    std::uint32_t attributes;
    platform::FileTime creationTime;
    platform::FileTime lastAccessTime;
    platform::FileTime lastWriteTime;
    std::uint32_t sizeHigh;
    std::uint32_t sizeLow;
    std::uint32_t reserved0; ///< carries the entry's Unix mode
    std::uint32_t reserved1;
    char fileName[260];
    char alternateName[14];
};
static_assert(offsetof(FindData, fileName) == 44 && sizeof(FindData) == 320);

inline constexpr int maxPath = 260; ///< the host's path buffers, NUL included

using ProgressCallback = int(HOST_CALL*)(int pluginNumber, char* sourceName, char* targetName, int percentDone);
using LogCallback = void(HOST_CALL*)(int pluginNumber, int messageType, char* text);
using RequestCallback = int(HOST_CALL*)(int pluginNumber, int requestType, char* customTitle, char* customText,
                                        char* returnedText, int maxLength);

inline constexpr int requestYesNo = 9;

/// Message type of a log line the host shows as an important error.
inline constexpr int logImportantError = 6;

// Copy flags of FsGetFile / FsPutFile.
inline constexpr int copyOverwrite = 1;
inline constexpr int copyResume = 2;
inline constexpr int copyMove = 4;

// Results of FsGetFile, FsPutFile, FsRenMovFile.
inline constexpr int fileOk = 0;
inline constexpr int fileExists = 1;
inline constexpr int fileNotFound = 2;
inline constexpr int fileReadError = 3;
inline constexpr int fileWriteError = 4;
inline constexpr int fileUserAbort = 5;
inline constexpr int fileNotSupported = 6;

// Results of FsExecuteFile.
inline constexpr int execOk = 0;
inline constexpr int execError = -1;
inline constexpr int execSymlink = -2;

// Attribute bits of find data.
inline constexpr std::uint32_t attributeUnixMode = 0x80000000u;
inline constexpr std::uint32_t attributeDirectory = 0x10u;

// The host's re-read command (WM_USER + 51, wParam 540).
inline constexpr std::uint32_t messageHostCommand = 1075;
inline constexpr std::uintptr_t commandReread = 540;

} // namespace ext2bridge::host

#if defined(_WIN32)
#define EXT2B_EXPORT
#else
#define EXT2B_EXPORT __attribute__((visibility("default")))
#endif

// The exported entry points, undecorated.
extern "C" {
EXT2B_EXPORT int HOST_CALL FsInit(int pluginNumber, ext2bridge::host::ProgressCallback progress,
                                  ext2bridge::host::LogCallback log, ext2bridge::host::RequestCallback request);
EXT2B_EXPORT void HOST_CALL FsGetDefRootName(char* name, int maxLength);
EXT2B_EXPORT void HOST_CALL FsStatusInfo(char* remoteDir, int startEnd, int operation);
EXT2B_EXPORT void* HOST_CALL FsFindFirst(char* path, ext2bridge::host::FindData* findData);
EXT2B_EXPORT int HOST_CALL FsFindNext(void* handle, ext2bridge::host::FindData* findData);
EXT2B_EXPORT int HOST_CALL FsFindClose(void* handle);
EXT2B_EXPORT int HOST_CALL FsGetFile(char* remoteName, char* localName, int copyFlags, void* remoteInfo);
EXT2B_EXPORT int HOST_CALL FsPutFile(char* localName, char* remoteName, int copyFlags);
EXT2B_EXPORT int HOST_CALL FsRenMovFile(char* oldName, char* newName, int move, int overwrite, void* remoteInfo);
EXT2B_EXPORT int HOST_CALL FsDeleteFile(char* remoteName);
EXT2B_EXPORT int HOST_CALL FsRemoveDir(char* remoteName);
EXT2B_EXPORT int HOST_CALL FsMkDir(char* path);
EXT2B_EXPORT int HOST_CALL FsExecuteFile(platform::WindowHandle mainWindow, char* remoteName, char* verb);
}
