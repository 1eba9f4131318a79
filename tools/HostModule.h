// The test host's view of the plug-in interface: the find-data record, the callback and
// entry-point types, and the table of entry points found in a loaded module. Written from
// the host's side on purpose, so the module's own declarations are checked against it.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define FSHOST_CALL __attribute__((stdcall))
#else
#define FSHOST_CALL
#endif

namespace fshost {

struct FileTime {
    std::uint32_t low;
    std::uint32_t high;
};

/// WIN32_FIND_DATAA.
struct FindData {
    std::uint32_t attributes;
    FileTime creationTime;
    FileTime lastAccessTime;
    FileTime lastWriteTime;
    std::uint32_t sizeHigh;
    std::uint32_t sizeLow;
    std::uint32_t reserved0;
    std::uint32_t reserved1;
    char fileName[260];
    char alternateName[14];
};
static_assert(offsetof(FindData, fileName) == 44 && sizeof(FindData) == 320);

inline constexpr int maxPath = 260;
inline constexpr std::uint32_t attributeDirectory = 0x10;

using ProgressProc = int(FSHOST_CALL*)(int pluginNumber, char* source, char* target, int percent);
using LogProc = void(FSHOST_CALL*)(int pluginNumber, int messageType, char* text);
using RequestProc = int(FSHOST_CALL*)(int pluginNumber, int requestType, char* title, char* text, char* answer,
                                      int answerLength);

/// The module's entry points; null where the module lacks an export.
struct ModuleFunctions {
    int(FSHOST_CALL* init)(int, ProgressProc, LogProc, RequestProc) = nullptr;
    void(FSHOST_CALL* getDefRootName)(char*, int) = nullptr;
    void*(FSHOST_CALL* findFirst)(char*, FindData*) = nullptr;
    int(FSHOST_CALL* findNext)(void*, FindData*) = nullptr;
    int(FSHOST_CALL* findClose)(void*) = nullptr;
    int(FSHOST_CALL* getFile)(char*, char*, int, void*) = nullptr;
    int(FSHOST_CALL* putFile)(char*, char*, int) = nullptr;
    int(FSHOST_CALL* renMovFile)(char*, char*, int, int, void*) = nullptr;
    int(FSHOST_CALL* deleteFile)(char*) = nullptr;
    int(FSHOST_CALL* removeDir)(char*) = nullptr;
    int(FSHOST_CALL* mkDir)(char*) = nullptr;
    int(FSHOST_CALL* executeFile)(void*, char*, char*) = nullptr;
    /// Native builds only: maps drive N to an image or block device (1 done).
    int (*mapDrive)(int, const char*) = nullptr;
    /// Native builds only: a drive's logical sector size and how it opens (1 done).
    int (*driveSectorSize)(int, int) = nullptr;
    int (*driveAccess)(int, int) = nullptr;
    /// Native builds only: the module's last error of this thread (the stand-in keeps it).
    unsigned (*lastError)() = nullptr;

    /// The last error a failed FsFindFirst left for the host.
    unsigned lastFindError() const;
};

/// The window handle the host passes to FsExecuteFile (null: the native build has none).
inline void* const mainWindow = nullptr;

} // namespace fshost
