// The Windows test host's window work: the hidden main window and the
// scripted user of the properties dialog (see TestHost.h). The user lives on the dialog's
// own thread: a WH_CALLWNDPROCRET hook sees the dialog finish WM_INITDIALOG and starts a
// timer on it, and each tick, run by the dialog's modal loop, plays one step through real
// window messages (SetFocus, WM_SETTEXT, DTM_SETSYSTEMTIME, BM_CLICK), so the module's
// dialog procedure gets exactly the notifications a user's actions produce.
#include "platform/win32/TestHost.h"

#include "platform/DialogSteps.h"

#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <string>
#include <vector>

namespace platform::testhost {

namespace {

using steps::idCancel;
using steps::idGid;
using steps::idMode;
using steps::idOk;
using steps::idPicker;
using steps::idUid;
using steps::Step;
// A step's time goes to the picker as it is.
static_assert(sizeof(SystemTime) == sizeof(SYSTEMTIME));
constexpr UINT_PTR stepTimer = 0xE2B;
constexpr UINT tickMs = 20;
constexpr DWORD settleMs = 300; ///< how long a new dialog gets to be drawn before its picture
constexpr DWORD flushMs = 150;  ///< from the last repaint to the picture

struct Script {
    bool armed = false;
    std::vector<Step> steps;
    char* report = nullptr;
    int reportSize = 0;
    std::string shotFile;
};

Script script;
HHOOK hook = nullptr;
HWND dialog = nullptr;
std::size_t nextStep = 0;
DWORD openedAt = 0;
bool described = false;
bool redrawn = false;
DWORD redrawnAt = 0;
MessageSink mainSink = nullptr;

std::string itemText(HWND window, int id) {
    char text[64] = {};
    GetDlgItemTextA(window, id, text, int(sizeof text));
    return text;
}

/// The dialog as a user sees it: the nine boxes, the three edits and the picker's time.
std::string describe(HWND window) {
    std::string boxes;
    static constexpr char letters[] = "rwx";
    for (int i = 0; i < 9; ++i)
        boxes += IsDlgButtonChecked(window, 1001 + i) == BST_CHECKED ? letters[i % 3] : '-';
    std::string time;
    SYSTEMTIME t{};
    if (SendDlgItemMessageA(window, idPicker, DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&t)) == GDT_VALID) {
        char text[32];
        std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour,
                      t.wMinute, t.wSecond);
        time = text;
    }
    return "boxes=" + boxes + " mode=" + itemText(window, idMode) + " uid=" + itemText(window, idUid) +
           " gid=" + itemText(window, idGid) + " time=" + time;
}

bool writeBmp(const std::string& file, int width, int height, const std::vector<unsigned char>& bits) {
    BITMAPFILEHEADER fileHeader{};
    BITMAPINFOHEADER info{};
    info.biSize = sizeof info;
    info.biWidth = width;
    info.biHeight = height; // bottom-up rows, as GetDIBits delivers them
    info.biPlanes = 1;
    info.biBitCount = 24;
    info.biCompression = BI_RGB;
    info.biSizeImage = DWORD(bits.size());
    fileHeader.bfType = 0x4D42; // "BM"
    fileHeader.bfOffBits = DWORD(sizeof fileHeader + sizeof info);
    fileHeader.bfSize = DWORD(fileHeader.bfOffBits + bits.size());
    FILE* out = std::fopen(file.c_str(), "wb");
    if (!out)
        return false;
    bool ok = std::fwrite(&fileHeader, sizeof fileHeader, 1, out) == 1 && std::fwrite(&info, sizeof info, 1, out) == 1 &&
              std::fwrite(bits.data(), 1, bits.size(), out) == bits.size();
    return std::fclose(out) == 0 && ok;
}

/// Copies the dialog's rectangle of the screen into a BMP file.
bool saveShot(HWND window, const std::string& file) {
    RECT r;
    if (!GetWindowRect(window, &r) || r.right <= r.left || r.bottom <= r.top)
        return false;
    int width = r.right - r.left, height = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ old = SelectObject(memory, bitmap);
    bool ok = BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY) != FALSE;
    SelectObject(memory, old);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    std::vector<unsigned char> bits(std::size_t((width * 3 + 3) & ~3) * std::size_t(height));
    ok = ok && GetDIBits(memory, bitmap, 0, UINT(height), bits.data(), &info, DIB_RGB_COLORS) == height;
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return ok && writeBmp(file, width, height, bits);
}

void finish() {
    if (hook)
        UnhookWindowsHookEx(hook);
    hook = nullptr;
    dialog = nullptr;
    script = Script{};
}

/// One user action: the focus goes to the control first, then the action itself.
void play(HWND window, const Step& step) {
    HWND control = GetDlgItem(window, step.id);
    if (!control)
        return;
    SetFocus(control);
    switch (step.kind) {
    case Step::type:
        SendMessageA(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(step.text.c_str()));
        break;
    case Step::pick:
        SendMessageA(control, DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&step.time));
        break;
    case Step::click:
        SendMessageA(control, BM_CLICK, 0, 0);
        break;
    }
}

void CALLBACK onTick(HWND window, UINT, UINT_PTR, DWORD) {
    if (window != dialog)
        return;
    if (!described) {
        std::string line = describe(window);
        if (script.report && script.reportSize > 0)
            std::snprintf(script.report, std::size_t(script.reportSize), "%s", line.c_str());
        described = true;
        return;
    }
    if (!script.shotFile.empty()) {
        DWORD age = GetTickCount() - openedAt;
        if (age < settleMs)
            return;
        if (!redrawn) {
            // Paint everything now, and give the display a few ticks to show it.
            RedrawWindow(window, nullptr, nullptr,
                         RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
            GdiFlush();
            redrawn = true;
            redrawnAt = GetTickCount();
            return;
        }
        if (GetTickCount() - redrawnAt < flushMs)
            return;
        if (!saveShot(window, script.shotFile))
            std::fprintf(stderr, "fshost: cannot save the dialog picture %s\n", script.shotFile.c_str());
        script.shotFile.clear();
        return;
    }
    KillTimer(window, stepTimer);
    if (nextStep < script.steps.size())
        play(window, script.steps[nextStep++]);
    else
        play(window, Step{Step::click, idCancel, {}, {}});
    if (IsWindow(window) && IsWindowVisible(window)) {
        SetTimer(window, stepTimer, tickMs, onTick);
        return;
    }
    finish();
}

bool isPropertiesDialog(HWND window) {
    char name[32] = {}, title[32] = {};
    GetClassNameA(window, name, int(sizeof name));
    GetWindowTextA(window, title, int(sizeof title));
    return std::string(name) == "#32770" && std::string(title) == "Properties";
}

LRESULT CALLBACK afterWindowProc(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HC_ACTION && script.armed) {
        const auto* message = reinterpret_cast<const CWPRETSTRUCT*>(lParam);
        if (message->message == WM_INITDIALOG && !dialog && isPropertiesDialog(message->hwnd)) {
            dialog = message->hwnd;
            script.armed = false;
            nextStep = 0;
            described = false;
            redrawn = false;
            openedAt = GetTickCount();
            SetTimer(dialog, stepTimer, tickMs, onTick);
        }
    }
    return CallNextHookEx(hook, code, wParam, lParam);
}

LRESULT CALLBACK mainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message >= WM_USER && mainSink) {
        mainSink(window, message, wParam, lParam);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

} // namespace

unsigned processCodePage() { return GetACP(); }

void* createMainWindow(MessageSink sink) {
    mainSink = sink;
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = mainWindowProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "fshostMainWindow";
    RegisterClassA(&windowClass);
    return CreateWindowExA(0, windowClass.lpszClassName, "fshost", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                           400, 300, nullptr, nullptr, windowClass.hInstance, nullptr);
}

int dialogScript(const char* steps, char* report, int reportSize) {
    std::vector<Step> parsed;
    if (!steps::parseSteps(steps, parsed))
        return 0;
    std::string shot = script.shotFile;
    script = Script{true, std::move(parsed), report, reportSize, shot};
    if (report && reportSize > 0)
        report[0] = '\0';
    if (!hook)
        hook = SetWindowsHookExA(WH_CALLWNDPROCRET, afterWindowProc, nullptr, GetCurrentThreadId());
    return hook ? 1 : 0;
}

void setDialogShot(const char* bmpFile) { script.shotFile = bmpFile ? bmpFile : ""; }

unsigned lastError() {
    return unsigned(GetLastError());
}

} // namespace platform::testhost
