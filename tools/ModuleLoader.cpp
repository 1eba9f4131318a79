// Module loading for the test host: the only place in tools/ that names the loader of
// the operating system.
#include "tools/ModuleLoader.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#endif

namespace fshost {

#if defined(_WIN32)

// Addresses handed out by symbol() must not be called after this, since unloading may unmap their
// code.
ModuleLoader::~ModuleLoader() {
    if (module_)
        FreeLibrary(static_cast<HMODULE>(module_));
}

bool ModuleLoader::load(const std::string& path) {
    HMODULE module = LoadLibraryA(path.c_str());
    if (!module) {
        error_ = "LoadLibrary failed with error " + std::to_string(GetLastError());
        return false;
    }
    module_ = module;
    return true;
}

void* ModuleLoader::symbol(const char* name) const {
    if (!module_)
        return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module_), name));
}

std::string executableDirectory(const char* argv0) {
    char buffer[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    // GetModuleFileNameA returns 0 on failure and the full buffer size when it cuts the path
    // short, so both cases fall back to argv0.
    std::string path = n > 0 && n < MAX_PATH ? std::string(buffer, n) : std::string(argv0 ? argv0 : "");
    std::size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
}

std::string defaultModulePath(const char* argv0) { return executableDirectory(argv0) + "\\ext2bridge.dll"; }

#else

ModuleLoader::~ModuleLoader() {
    if (module_)
        dlclose(module_);
}

bool ModuleLoader::load(const std::string& path) {
    // A bare name would make dlopen search the library path; the host means this file.
    std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL
    // keeps the module's symbols from resolving those of libraries loaded later.
    module_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module_) {
        // dlerror clears its message when read, so it is called once and the result kept.
        const char* why = dlerror();
        error_ = why ? why : "dlopen failed";
        return false;
    }
    return true;
}

void* ModuleLoader::symbol(const char* name) const {
    // dlsym takes a null handle on glibc as a search of the whole process, which could find a
    // symbol outside the module.
    if (!module_)
        return nullptr;
    return dlsym(module_, name);
}

std::string executableDirectory(const char* argv0) {
    char buffer[PATH_MAX + 1] = {};
    ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
    // readlink writes no terminator, so the length comes from n; -1 falls back to argv0.
    std::string path = n > 0 ? std::string(buffer, std::size_t(n)) : std::string(argv0 ? argv0 : "");
    std::size_t cut = path.rfind('/');
    // For "/fshost" the cut is 0 and the folder is empty, so defaultModulePath still gives
    // "/libext2bridge.so".
    return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
}

std::string defaultModulePath(const char* argv0) { return executableDirectory(argv0) + "/libext2bridge.so"; }

#endif

} // namespace fshost
