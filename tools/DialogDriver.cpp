// Placeholder for the scripted properties dialog; the driver replaces this file.
#include "tools/DialogDriver.h"

#include <cstdio>

namespace fshost {

int runPropertiesDialog(const ModuleFunctions&, char*, const std::string&) {
    std::fprintf(stderr, "fshost: --dialog is not available in this build\n");
    return 2;
}

} // namespace fshost
