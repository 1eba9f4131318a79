// "exec PATH properties --dialog STEPS": the native module's stand-in dialog manager
// plays STEPS as the user's actions (see platform/posix/DialogStandIn.h for their form).
// The driver hands the steps over through the module's FsDialogScript export, runs the
// command and prints what the dialog showed when it opened, then the command's result.
#include "tools/DialogDriver.h"

#include <cstdio>

#if !defined(_WIN32)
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
#else
DialogScriptProc findDialogScript(const ModuleFunctions&) { return nullptr; }
#endif

} // namespace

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
    char verb[] = "properties";
    int result = module.executeFile(mainWindow, pathBuffer, verb);
    if (report[0])
        std::printf("dialog %s\n", report);
    std::printf("%d\n", result);
    return 0;
}

} // namespace fshost
