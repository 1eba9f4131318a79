// Module-wide state: the module instance and what FsInit handed over.
#pragma once

#include "plugin/HostApi.h"

namespace ext2bridge {

struct PluginContext {
    platform::ModuleHandle moduleInstance = nullptr;
    int pluginNumber = 0;
    host::ProgressCallback progress = nullptr;
    host::LogCallback log = nullptr; ///< called only through logLine
    host::RequestCallback request = nullptr;
};

extern PluginContext pluginContext;

/// Calls the host's progress callback (0 when none is set): nonzero means abort.
int reportProgress(const char* source, const char* target, int percent);

/// Sends one line to the host's log as an important error (nothing when no log is set).
/// The one way the module tells the user why something was refused.
void logLine(const char* text);

} // namespace ext2bridge
