// Placeholder so the tree links while the real implementation is written.
#include "platform/Platform.h"
namespace platform {
std::intptr_t dialogBoxParam(ModuleHandle, int, WindowHandle, DialogProc, std::intptr_t) { return -1; }
bool endDialog(WindowHandle, std::intptr_t) { return false; }
std::intptr_t sendMessage(WindowHandle, std::uint32_t, std::uintptr_t, std::intptr_t) { return 0; }
std::intptr_t sendDlgItemMessage(WindowHandle, int, std::uint32_t, std::uintptr_t, std::intptr_t) { return 0; }
bool checkDlgButton(WindowHandle, int, std::uint32_t) { return false; }
std::uint32_t isDlgButtonChecked(WindowHandle, int) { return 0; }
bool setDlgItemInt(WindowHandle, int, std::uint32_t, bool) { return false; }
std::uint32_t getDlgItemInt(WindowHandle, int, bool* t, bool) { if (t) *t = false; return 0; }
bool setDlgItemText(WindowHandle, int, const char*) { return false; }
} // namespace platform
