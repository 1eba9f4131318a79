// Module-wide state and the entry points that only fill or read it: the module entry
// point (Windows), FsInit, FsGetDefRootName and FsStatusInfo, plus the one place that
// calls the host's progress callback.
#include "plugin/PluginContext.h"

#include "plugin/CallBoundary.h"

#include <cstring>
#include <string>

namespace ext2bridge {

PluginContext pluginContext;

int reportProgress(const char* source, const char* target, int percent) {
    if (!pluginContext.progress)
        return 0;
    // The host's callback takes non-const texts but does not change them.
    return pluginContext.progress(pluginContext.pluginNumber, const_cast<char*>(source), const_cast<char*>(target),
                                  percent);
}

void logLine(const char* text) {
    if (!pluginContext.log || !text)
        return;
    // The host's callback takes a non-const text; it gets a copy of its own.
    std::string line(text);
    pluginContext.log(pluginContext.pluginNumber, host::logImportantError, line.data());
}

} // namespace ext2bridge

using namespace ext2bridge;

#if defined(_WIN32)
// The loader's entry point: the instance is kept for the properties dialog's resource.
// Declared here by hand (BOOL DllMain(HINSTANCE, DWORD, LPVOID)) so that no platform
// header is needed outside platform/.
extern "C" int HOST_CALL DllMain(void* instance, unsigned long reason, void* reserved);
extern "C" int HOST_CALL DllMain(void* instance, unsigned long, void*) {
    pluginContext.moduleInstance = instance;
    return 1;
}
#endif

// These neither allocate nor call anything that can throw or write: they take the
// module lock and nothing more of the call boundary.
extern "C" {

int HOST_CALL FsInit(int pluginNumber, host::ProgressCallback progress, host::LogCallback log,
                     host::RequestCallback request) {
    ModuleCall call;
    pluginContext.pluginNumber = pluginNumber;
    pluginContext.progress = progress;
    pluginContext.log = log;
    pluginContext.request = request;
    return 0;
}

void HOST_CALL FsGetDefRootName(char* name, int maxLength) {
    ModuleCall call;
    static constexpr char rootName[] = "Linux ext2 partitions";
    if (!name || maxLength < 1)
        return;
    int count = static_cast<int>(sizeof rootName - 1);
    if (count > maxLength - 1)
        count = maxLength - 1;
    std::memcpy(name, rootName, static_cast<std::size_t>(count));
    name[count] = '\0';
}

// The brackets of one host operation (0 at its start, 1 at its end): why a change was
// refused is told once in it.
void HOST_CALL FsStatusInfo(char*, int startEnd, int) {
    ModuleCall call;
    refusalsOperation(startEnd == 0);
}

} // extern "C"
