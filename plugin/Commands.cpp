// FsExecuteFile: the host's commands on a plug-in entry. "open" sends the host into the
// target of a symbolic link to a folder, "properties" runs the properties dialog and
// writes its values back, "chmod NNN" sets the permission bits without a dialog.
#include "plugin/CallBoundary.h"
#include "plugin/HostApi.h"
#include "plugin/MountedPath.h"
#include "plugin/NameCodec.h"
#include "plugin/PluginContext.h"
#include "plugin/Properties.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ext2bridge {

namespace {

constexpr std::uint32_t typeMask = 0xF000;
constexpr std::uint32_t typeDirectory = 0x4000;

int runProperties(platform::WindowHandle mainWindow, const char* path) {
    PropertiesState& state = propertiesState;
    {
        // Only read while the dialog is open: the drive's change lock is not held for as
        // long as the user takes to answer.
        MountedPath shown(path, DriveOpen::read);
        if (!shown.queryAttributes(&state.time, &state.mode, &state.uid, &state.gid))
            return host::execOk;
    }
    platform::fileTimeToLocalFileTime(&state.time, &state.time);
    // The date-time picker's class is the module's own business: a host need not have
    // registered the common controls.
    platform::registerDateControls();
    std::intptr_t answer = platform::dialogBoxParam(pluginContext.moduleInstance, propertiesDialogId, mainWindow,
                                                    propertiesDialogProc, 0);
    // OK ends the dialog with 1, Cancel with 0; -1 means it never opened: nothing is
    // written, and the host hears that the command was not carried out.
    if (answer < 0)
        return host::execError;
    if (answer > 0) {
        platform::localFileTimeToFileTime(&state.time, &state.time);
        MountedPath mounted(path);
        mounted.applyAttributes(state.time, state.mode, state.uid, state.gid);
        platform::sendMessage(mainWindow, host::messageHostCommand, host::commandReread, 0);
    }
    return host::execOk;
}

} // namespace

std::uint32_t MountedPath::followFolderLink(char* buffer, std::size_t bufferSize) {
    if (!fileSystem_)
        return 0;
    StatInfo followed;
    if (fileSystem_->stat(innerPath(), followed) != 0 || (followed.mode & typeMask) != typeDirectory)
        return 0;
    char target[textFieldSize] = {};
    if (fileSystem_->readlink(innerPath(), target, textFieldSize - 1) != 0 || target[0] == '\0')
        return 0;

    // The inner path and the target are in the volume's form; the host gets its own.
    std::string inner;
    const char* lastSlash = std::strrchr(innerPath(), '/');
    if (target[0] == '/')
        inner = target;
    else if (lastSlash)
        inner.assign(innerPath(), std::size_t(lastSlash - innerPath() + 1)).append(target);
    else
        inner = path_;
    // "." and ".." stay in the path; the host's next listing resolves them.
    std::string shown;
    if (!showPath(inner, shown))
        return 0; // a name the host cannot be given: leave "open" to the host
    char drivePart[8];
    std::snprintf(drivePart, sizeof drivePart, "\\hd%c%d", 'a' + drive_, partition_);
    std::string rewritten = drivePart + shown;
    if (rewritten.size() >= bufferSize)
        return 0; // the host's buffer could not hold it: leave "open" to the host
    std::memcpy(buffer, rewritten.c_str(), rewritten.size() + 1);
    return followed.mode;
}

} // namespace ext2bridge

using namespace ext2bridge;

static int executeFile(platform::WindowHandle mainWindow, char* remoteName, char* verb) {
    if (!remoteName || !verb)
        return host::execError;
    if (std::strcmp(verb, "open") == 0) {
        std::uint32_t mode;
        {
            MountedPath mounted(remoteName, DriveOpen::read);
            mode = mounted.followFolderLink(remoteName, host::maxPath);
        }
        if ((mode & typeMask) == typeDirectory)
            return host::execSymlink;
    }
    if (std::strcmp(verb, "properties") == 0)
        return runProperties(mainWindow, remoteName);
    if (std::strncmp(verb, "chmod ", 6) == 0) {
        std::uint32_t mode = octalDigitsToMode(std::atoi(verb + 6));
        MountedPath mounted(remoteName);
        mounted.changeMode(mode);
        return host::execOk; // whatever chmod made of it
    }
    return host::execError;
}

// A failed write of chmod or of the dialog's values is not reported to the host, and
// neither is a failed flush of it.
extern "C" int HOST_CALL FsExecuteFile(platform::WindowHandle mainWindow, char* remoteName, char* verb) {
    return atBoundary(host::execError, FlushRule::notReported,
                      [&] { return executeFile(mainWindow, remoteName, verb); });
}
