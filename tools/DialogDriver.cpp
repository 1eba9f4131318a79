// "exec PATH properties --dialog STEPS": a scripted user works the properties dialog.
// STEPS is a comma list: "uid=TEXT", "gid=TEXT", "mode=TEXT" type into that edit,
// "time=YYYY-MM-DDTHH:MM:SS" picks a time, "click=ID" clicks a box or button, "ok" and
// "cancel" press those buttons; a dialog whose steps run out is cancelled. The driver
// runs the command and prints what the dialog showed when it opened
// ("dialog boxes=rw-r--r-- mode=0644 uid=0 gid=0 time=...") and then the result.
//
// Natively the module's stand-in dialog manager plays the steps (handed over through its
// FsDialogScript export). In the Windows build the dialog is the real one, worked through
// window messages by platform/win32/TestHost (the Windows calls stay in platform/): it
// finds the dialog titled "Properties" from its own modal loop, reads the controls, plays
// the steps as a user's focus changes, typing and clicks, and can take a picture of it; a
// hidden main window prints the messages the module sends it, as the native sink does.
#include "tools/DialogDriver.h"

#include <cstdint>
#include <cstdio>
#include <string>

#if defined(_WIN32)
#include "platform/win32/TestHost.h"
#else
#include <dlfcn.h>
#endif

namespace fshost {

namespace {

using DialogScriptProc = int (*)(const char* steps, char* report, int reportSize);

#if !defined(_WIN32)
/// The module's FsDialogScript: found through the library that holds FsExecuteFile, which
/// the host already loaded (RTLD_NOLOAD only takes another reference to it).
DialogScriptProc findDialogScript(const ModuleFunctions& module) {
    Dl_info where{};
    if (!module.executeFile || !dladdr(reinterpret_cast<void*>(module.executeFile), &where) || !where.dli_fname)
        return nullptr;
    void* library = dlopen(where.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (!library)
        return nullptr;
    auto script = reinterpret_cast<DialogScriptProc>(dlsym(library, "FsDialogScript"));
    dlclose(library); // the host's own reference keeps the module loaded
    return script;
}

/// Natively the module's stand-in hands the main window's messages to the host's sink.
void* hostWindow() { return mainWindow; }
#else
std::string shotFile;

DialogScriptProc findDialogScript(const ModuleFunctions&) { return platform::testhost::dialogScript; }

void printMessage(void*, unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    std::fprintf(stderr, "message %u %llu %lld\n", message, static_cast<unsigned long long>(wParam),
                 static_cast<long long>(lParam));
}

/// The host owns the dialog with its main window, which gets the module's re-read
/// command; it registers no common controls (the module registers the picker's class
/// itself, as it must in a host that has not). Without a
/// window (wine found no display driver) no dialog can open either: that is said, so the
/// bare result that follows is not taken for a cancelled dialog.
void* hostWindow() {
    void* window = platform::testhost::createMainWindow(printMessage);
    if (!window)
        std::fprintf(stderr, "fshost: no window can be made here (is the display reachable?)\n");
    return window;
}
#endif

} // namespace

bool setDialogShot(const std::string& file) {
#if defined(_WIN32)
    shotFile = file;
    return true;
#else
    (void)file;
    return false;
#endif
}

int runPropertiesDialog(const ModuleFunctions& module, char* pathBuffer, const std::string& steps) {
    DialogScriptProc script = findDialogScript(module);
    if (!script) {
        std::fprintf(stderr, "fshost: this module has no scripted dialog\n");
        return 2;
    }
    char report[512] = {};
    if (!script(steps.c_str(), report, int(sizeof report))) {
        std::fprintf(stderr, "fshost: cannot read the dialog steps \"%s\"\n", steps.c_str());
        return 2;
    }
#if defined(_WIN32)
    if (!shotFile.empty())
        platform::testhost::setDialogShot(shotFile.c_str());
#endif
    char verb[] = "properties";
    int result = module.executeFile(hostWindow(), pathBuffer, verb);
    if (report[0])
        std::printf("dialog %s\n", report);
    std::printf("%d\n", result);
    return 0;
}

} // namespace fshost
