// Dialogs on Windows: the modal dialog manager and the dialog-item calls of user32.
// The dialog procedure has the DLGPROC signature (HOST_CALL is __stdcall on 32-bit).
#include "platform/Platform.h"

#include <windows.h>
#include <commctrl.h>

namespace platform {

namespace {

HWND toWindow(WindowHandle w) { return static_cast<HWND>(w); }

/// The module that holds this code: the dialog resource lives in the same DLL.
HINSTANCE ownModule() {
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&ownModule), &module);
    return module;
}

} // namespace

bool registerDateControls() {
    INITCOMMONCONTROLSEX classes{};
    classes.dwSize = sizeof classes;
    classes.dwICC = ICC_DATE_CLASSES;
    return InitCommonControlsEx(&classes) != FALSE;
}

std::intptr_t dialogBoxParam(ModuleHandle module, int resourceId, WindowHandle parent, DialogProc proc,
                             std::intptr_t param) {
    // Without a stored instance the resource would be looked up in the executable.
    HINSTANCE instance = module ? static_cast<HINSTANCE>(module) : ownModule();
    auto dialogProc = reinterpret_cast<DLGPROC>(reinterpret_cast<void (*)()>(proc));
    return DialogBoxParamA(instance, MAKEINTRESOURCEA(resourceId), toWindow(parent), dialogProc, param);
}

bool endDialog(WindowHandle dialog, std::intptr_t result) { return EndDialog(toWindow(dialog), result) != FALSE; }

std::intptr_t sendMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
    return SendMessageA(toWindow(window), message, wParam, lParam);
}

std::intptr_t sendDlgItemMessage(WindowHandle dialog, int id, std::uint32_t message, std::uintptr_t wParam,
                                 std::intptr_t lParam) {
    return SendDlgItemMessageA(toWindow(dialog), id, message, wParam, lParam);
}

bool checkDlgButton(WindowHandle dialog, int id, std::uint32_t check) {
    return CheckDlgButton(toWindow(dialog), id, check) != FALSE;
}

std::uint32_t isDlgButtonChecked(WindowHandle dialog, int id) { return IsDlgButtonChecked(toWindow(dialog), id); }

bool setDlgItemInt(WindowHandle dialog, int id, std::uint32_t value, bool isSigned) {
    return SetDlgItemInt(toWindow(dialog), id, value, isSigned ? TRUE : FALSE) != FALSE;
}

std::uint32_t getDlgItemInt(WindowHandle dialog, int id, bool* translated, bool isSigned) {
    BOOL ok = FALSE;
    UINT value = GetDlgItemInt(toWindow(dialog), id, &ok, isSigned ? TRUE : FALSE);
    if (translated)
        *translated = ok != FALSE;
    return value;
}

bool setDlgItemText(WindowHandle dialog, int id, const char* text) {
    return SetDlgItemTextA(toWindow(dialog), id, text) != FALSE;
}

} // namespace platform
