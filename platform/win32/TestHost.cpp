// The Windows test host's window work: common controls, the hidden main window and the
// scripted user of the properties dialog (see TestHost.h). The user lives on the dialog's
// own thread: a WH_CALLWNDPROCRET hook sees the dialog finish WM_INITDIALOG and starts a
// timer on it, and each tick, run by the dialog's modal loop, plays one step through real
// window messages (SetFocus, WM_SETTEXT, DTM_SETSYSTEMTIME, BM_CLICK), so the module's
// dialog procedure gets exactly the notifications a user's actions produce.
#include "platform/win32/TestHost.h"

#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <string>
#include <vector>

namespace platform::testhost {

namespace {

constexpr int idOk = 1;
constexpr int idCancel = 2;
constexpr int idUid = 1000;
constexpr int idGid = 1010;
constexpr int idMode = 1011;
constexpr int idPicker = 1012;
constexpr UINT_PTR stepTimer = 0xE2B;
constexpr UINT tickMs = 20;
constexpr DWORD settleMs = 300; ///< how long a new dialog gets to be drawn before its picture
constexpr DWORD flushMs = 150;  ///< from the last repaint to the picture

struct Step {
    enum Kind { type, pick, click } kind = click;
    int id = 0;
    std::string text;
    SYSTEMTIME time{};
};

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

bool parseNumber(const std::string& text, int& out) {
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::stoi(text);
    return true;
}

/// "YYYY-MM-DDTHH:MM:SS"; the round trip through FILETIME checks the date and fills in
/// the day of the week.
bool parseTime(const std::string& text, SYSTEMTIME& out) {
    unsigned y, mo, d, h, mi, s;
    char tail;
    if (std::sscanf(text.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6)
        return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59)
        return false;
    SYSTEMTIME t{};
    t.wYear = WORD(y);
    t.wMonth = WORD(mo);
    t.wDay = WORD(d);
    t.wHour = WORD(h);
    t.wMinute = WORD(mi);
    t.wSecond = WORD(s);
    FILETIME ft;
    SYSTEMTIME back;
    if (!SystemTimeToFileTime(&t, &ft) || !FileTimeToSystemTime(&ft, &back) || back.wDay != t.wDay)
        return false;
    out = back;
    return true;
}

bool parseStep(const std::string& item, Step& step) {
    if (item == "ok" || item == "cancel") {
        step.kind = Step::click;
        step.id = item == "ok" ? idOk : idCancel;
        return true;
    }
    std::size_t eq = item.find('=');
    if (eq == std::string::npos)
        return false;
    std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    if (key == "uid" || key == "gid" || key == "mode") {
        step.kind = Step::type;
        step.id = key == "uid" ? idUid : key == "gid" ? idGid : idMode;
        step.text = value;
        return true;
    }
    if (key == "time") {
        step.kind = Step::pick;
        step.id = idPicker;
        return parseTime(value, step.time);
    }
    if (key == "click") {
        step.kind = Step::click;
        return parseNumber(value, step.id) &&
               (step.id == idOk || step.id == idCancel || (step.id >= 1001 && step.id <= 1009));
    }
    return false;
}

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

bool initCommonControls() {
    INITCOMMONCONTROLSEX classes{};
    classes.dwSize = sizeof classes;
    classes.dwICC = ICC_DATE_CLASSES | ICC_STANDARD_CLASSES;
    return InitCommonControlsEx(&classes) != FALSE;
}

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
    std::string all = steps ? steps : "";
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t comma = all.find(',', start);
        std::string item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? all.size() : comma + 1;
        if (item.empty())
            continue;
        Step step;
        if (!parseStep(item, step))
            return 0;
        parsed.push_back(step);
    }
    std::string shot = script.shotFile;
    script = Script{true, std::move(parsed), report, reportSize, shot};
    if (report && reportSize > 0)
        report[0] = '\0';
    if (!hook)
        hook = SetWindowsHookExA(WH_CALLWNDPROCRET, afterWindowProc, nullptr, GetCurrentThreadId());
    return hook ? 1 : 0;
}

void setDialogShot(const char* bmpFile) { script.shotFile = bmpFile ? bmpFile : ""; }

} // namespace platform::testhost
