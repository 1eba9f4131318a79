// FsDeleteFile / FsRemoveDir and FsMkDir: removing a file, a link or an empty folder, and
// making a folder. The host's two delete entry points are one and the same function: the
// Windows .def exports FsRemoveDir as another name of FsDeleteFile, natively an alias does.
#include "plugin/CallBoundary.h"
#include "plugin/HostApi.h"
#include "plugin/MountedPath.h"

using namespace ext2bridge;

extern "C" int HOST_CALL FsDeleteFile(char* remoteName) {
    return atBoundary(0, FlushRule::failsTheCall, [&] { return removePath(remoteName); });
}

#if !defined(_WIN32)
extern "C" int HOST_CALL FsRemoveDir(char* remoteName) __attribute__((alias("FsDeleteFile")));
#endif

extern "C" int HOST_CALL FsMkDir(char* path) {
    return atBoundary(0, FlushRule::failsTheCall, [&] {
        MountedPath mounted(path);
        return mounted.makeDirectory() == 0 ? 1 : 0;
    });
}
