// The POSIX stand-in dialog manager's own controls, beyond the Win32-like calls of
// Platform.h: a script of user steps for the next dialog, the report of what that dialog
// showed, and where messages to the host's main window go. Natively a test host reaches
// these through the C exports FsDialogScript and FsSetMessageSink of the module.
#pragma once

#include <cstdint>
#include <string>

namespace platform::standin {

/// Sets the user's steps for the next dialog that opens (one dialog uses them up).
/// STEPS is a comma list: "uid=TEXT", "gid=TEXT", "mode=TEXT" type TEXT into that edit;
/// "time=YYYY-MM-DDTHH:MM:SS" picks a time; "click=ID" clicks a box or button;
/// "ok" and "cancel" press those buttons. A dialog whose steps run out is cancelled.
/// False (script unchanged) for an unknown step or a bad value.
bool setDialogScript(const char* steps);

/// What the last dialog showed when it opened and when it closed, each as one line
/// "boxes=rwxr-xr-x mode=0755 uid=0 gid=0 time=2024-05-01T12:00:00"; empty before any.
struct DialogReport {
    std::string opened;
    std::string closed;
    std::intptr_t result = -1; ///< what the dialog returned
};
const DialogReport& lastDialogReport();

/// Forgets the registered window classes, as in a process that has registered none: the
/// next dialog cannot be created until registerDateControls runs again.
void forgetWindowClasses();
/// While set, no dialog can be created (-1, error 8: no window can be made).
void setDialogsUncreatable(bool uncreatable);

/// Where sendMessage to a window other than a dialog goes (the host's main window, whose
/// answer is 0).
using MessageSink = void (*)(void* window, unsigned message, std::uintptr_t wParam, std::intptr_t lParam);
void setMessageSink(MessageSink sink);

} // namespace platform::standin

/// C exports of the native module for its test host (found with dlsym).
extern "C" {
/// Sets the steps of the next dialog; its opening report is later written, NUL-terminated
/// and cut to `reportSize`, into `report` (which must stay valid until then; may be null).
/// 1 when the steps were accepted, else 0.
__attribute__((visibility("default"))) int FsDialogScript(const char* steps, char* report, int reportSize);
__attribute__((visibility("default"))) void FsSetMessageSink(platform::standin::MessageSink sink);
}
