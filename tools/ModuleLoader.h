// Loading the plug-in module the way a file manager does: a shared library opened by
// path, its entry points found by their undecorated export names. dlopen/dlsym natively,
// LoadLibraryA/GetProcAddress in the Windows build.
#pragma once

#include <string>

namespace fshost {

class ModuleLoader {
public:
    ModuleLoader() = default;
    ~ModuleLoader();
    ModuleLoader(const ModuleLoader&) = delete;
    ModuleLoader& operator=(const ModuleLoader&) = delete;

    /// Loads the module at `path`; false with error() set on failure.
    bool load(const std::string& path);
    /// The address of an exported function, or null when the module has no such export.
    void* symbol(const char* name) const;
    /// Why the last load failed.
    const std::string& error() const { return error_; }

private:
    void* module_ = nullptr;
    std::string error_;
};

/// The folder holding the running executable (no trailing separator); "." if unknown.
std::string executableDirectory(const char* argv0);
/// The module loaded when --module is not given: the library next to the executable.
std::string defaultModulePath(const char* argv0);

} // namespace fshost
