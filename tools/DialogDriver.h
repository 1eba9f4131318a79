// "exec PATH properties --dialog STEPS": runs the properties command while a scripted
// user works the dialog. The test host only parses the option and hands the steps here.
#pragma once

#include "tools/HostModule.h"

#include <string>

namespace fshost {

/// Runs FsExecuteFile(path, "properties") with the dialog driven by `steps`; prints what
/// the command prints and returns fshost's exit status (2 for steps it cannot parse).
int runPropertiesDialog(const ModuleFunctions& module, char* pathBuffer, const std::string& steps);

/// Asks for a picture of the dialog, once drawn, as a 24-bit BMP file (`--shot FILE`).
/// False where the dialog is no real window (the native build).
bool setDialogShot(const std::string& file);

} // namespace fshost
