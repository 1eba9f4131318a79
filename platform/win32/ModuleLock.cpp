// The module-wide lock on Windows: one critical section, made while the loader runs the
// module's static constructors (one thread, before any export can be called).
#include "platform/Platform.h"

#include <windows.h>

namespace platform {

namespace {

struct CriticalSection {
    CRITICAL_SECTION section;
    CriticalSection() { InitializeCriticalSection(&section); }
    ~CriticalSection() { DeleteCriticalSection(&section); }
};

CriticalSection moduleLock;

} // namespace

void enterModuleLock() { EnterCriticalSection(&moduleLock.section); }

void leaveModuleLock() { LeaveCriticalSection(&moduleLock.section); }

} // namespace platform
