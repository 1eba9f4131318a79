// What the Windows test host (fshost.exe) needs from Windows beyond loading the module:
// a hidden main window that receives the module's messages, and a scripted user who works
// the real properties dialog through window messages. It registers no common controls, as
// a host need not: the module registers what its dialog uses. Only fshost.exe links
// platform/win32/TestHost.cpp; the module does not. This header names no Windows type.
#pragma once

#include <cstdint>

namespace platform::testhost {

/// The process's ANSI code page (GetACP), the one the module converts names with.
unsigned processCodePage();

using MessageSink = void (*)(void* window, unsigned message, std::uintptr_t wParam, std::intptr_t lParam);

/// A hidden top-level window standing for the file manager's main window: every message
/// from WM_USER on is handed to `sink`. Null when no window can be made (no display).
void* createMainWindow(MessageSink sink);

/// Arms the user for the next dialog titled "Properties" that this thread opens. STEPS is
/// a comma list: "uid=TEXT", "gid=TEXT", "mode=TEXT" type TEXT into that edit (WM_SETTEXT
/// after the edit got the focus); "time=YYYY-MM-DDTHH:MM:SS" sets the picker; "click=ID"
/// clicks a box or button (focus, then BM_CLICK); "ok" and "cancel" press those buttons.
/// Moving to the next control takes the focus away, so an edit reports EN_KILLFOCUS as it
/// does for a user. A dialog whose steps run out is cancelled. When the dialog has opened,
/// a line "boxes=rwxr-xr-x mode=0755 uid=0 gid=0 time=2024-05-01T12:00:00" describing it
/// is written into `report` (cut to `reportSize`, NUL-terminated). Returns 1 when the steps
/// were accepted, else 0 (nothing armed). Same contract as the native FsDialogScript.
int dialogScript(const char* steps, char* report, int reportSize);

/// The calling thread's last error (GetLastError), as the module left it.
unsigned lastError();

/// Saves a picture of the next armed dialog, once it is drawn, as a 24-bit BMP file.
void setDialogShot(const char* bmpFile);

} // namespace platform::testhost
