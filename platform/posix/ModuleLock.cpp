// The module-wide lock of the POSIX stand-in: one recursive mutex.
#include "platform/Platform.h"

#include <mutex>

namespace platform {

namespace {
std::recursive_mutex moduleLock;
} // namespace

void enterModuleLock() { moduleLock.lock(); }

void leaveModuleLock() { moduleLock.unlock(); }

} // namespace platform
