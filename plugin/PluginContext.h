// Module-wide state: the module instance and what FsInit handed over.
#pragma once

#include "plugin/HostApi.h"

namespace ext2bridge {

struct PluginContext {
    platform::ModuleHandle moduleInstance = nullptr;
    int pluginNumber = 0;
    host::ProgressCallback progress = nullptr;
    host::LogCallback log = nullptr; ///< stored, never called
    host::RequestCallback request = nullptr;
};

extern PluginContext pluginContext;

/// Calls the host's progress callback (0 when none is set): nonzero means abort.
int reportProgress(const char* source, const char* target, int percent);

} // namespace ext2bridge
