// "exec PATH properties --dialog STEPS": a scripted user works the properties dialog.
// STEPS is a comma list: "uid=TEXT", "gid=TEXT", "mode=TEXT" type into that edit,
// "time=YYYY-MM-DDTHH:MM:SS" picks a time, "click=ID" clicks a box or button, "ok" and
// "cancel" press those buttons; a dialog whose steps run out is cancelled. The driver
// runs the command and prints what the dialog showed when it opened
// ("dialog boxes=rw-r--r-- mode=0644 uid=0 gid=0 time=...") and then the result.
//
// Natively the module's stand-in dialog manager plays the steps (handed over through its
// FsDialogScript export). In the Windows build the dialog is the real one: a thread timer,
// dispatched by the dialog's own modal loop, reads the controls and plays the steps with
// the messages a user's clicks and typing cause; a hidden main window prints the messages
// the module sends it, as the native sink does.
#include "tools/DialogDriver.h"

#include <cstdio>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <commctrl.h>
#else
#include <dlfcn.h>
#endif

namespace fshost {

namespace {

#if !defined(_WIN32)
using DialogScriptProc = int (*)(const char* steps, char* report, int reportSize);

/// The module's FsDialogScript: found through the library that holds FsExecuteFile, which
/// the host already loaded (RTLD_NOLOAD only takes another reference to it).
DialogScriptProc findDialogScript(const ModuleFunctions& module) {
    Dl_info where{};
    if (!module.executeFile || !dladdr(reinterpret_cast<void*>(module.executeFile), &where) || !where.dli_fname)
        return nullptr;
    void* library = dlopen(where.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (!library)
        return nullptr;
    auto script = reinterpret_cast<DialogScriptProc>(dlsym(library, "FsDialogScript"));
    dlclose(library); // the host's own reference keeps the module loaded
    return script;
}
#endif

} // namespace

#if !defined(_WIN32)
int runPropertiesDialog(const ModuleFunctions& module, char* pathBuffer, const std::string& steps) {
    DialogScriptProc script = findDialogScript(module);
    if (!script) {
        std::fprintf(stderr, "fshost: this module has no scripted dialog\n");
        return 2;
    }
    char report[512] = {};
    if (!script(steps.c_str(), report, int(sizeof report))) {
        std::fprintf(stderr, "fshost: cannot read the dialog steps \"%s\"\n", steps.c_str());
        return 2;
    }
    char verb[] = "properties";
    int result = module.executeFile(mainWindow, pathBuffer, verb);
    if (report[0])
        std::printf("dialog %s\n", report);
    std::printf("%d\n", result);
    return 0;
}
#endif

#if defined(_WIN32)
namespace {

struct Step {
    enum Kind { type, pick, click } kind = click;
    int id = 0;
    std::string text;
    SYSTEMTIME time{};
};

constexpr int idFirstBox = 1001;
constexpr UINT hostCommandMessage = WM_USER + 51;

bool parseStep(const std::string& item, Step& step) {
    if (item == "ok" || item == "cancel") {
        step.id = item == "ok" ? IDOK : IDCANCEL;
        return true;
    }
    std::size_t eq = item.find('=');
    if (eq == std::string::npos)
        return false;
    std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    if (key == "uid" || key == "gid" || key == "mode") {
        step.kind = Step::type;
        step.id = key == "uid" ? 1000 : key == "gid" ? 1010 : 1011;
        step.text = value;
        return true;
    }
    if (key == "time") {
        unsigned y, mo, d, h, mi, sec;
        char tail;
        if (std::sscanf(value.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u%c", &y, &mo, &d, &h, &mi, &sec, &tail) != 6)
            return false;
        step.kind = Step::pick;
        step.id = 1012;
        step.time = SYSTEMTIME{WORD(y), WORD(mo), 0, WORD(d), WORD(h), WORD(mi), WORD(sec), 0};
        FILETIME check;
        return mo >= 1 && mo <= 12 && h < 24 && mi < 60 && sec < 60 && SystemTimeToFileTime(&step.time, &check);
    }
    if (key == "click") {
        if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos)
            return false;
        step.id = std::stoi(value);
        return step.id == IDOK || step.id == IDCANCEL || (step.id >= idFirstBox && step.id <= idFirstBox + 8);
    }
    return false;
}

bool parseSteps(const std::string& all, std::vector<Step>& steps) {
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t comma = all.find(',', start);
        std::string item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? all.size() : comma + 1;
        if (item.empty())
            continue;
        Step step;
        if (!parseStep(item, step))
            return false;
        steps.push_back(step);
    }
    return true;
}

// The one scripted dialog of this process.
std::vector<Step> script;
std::string openedReport;
UINT_PTR timer = 0;
int waitedTicks = 0;

BOOL CALLBACK findDialog(HWND window, LPARAM found) {
    char name[16] = {};
    GetClassNameA(window, name, sizeof name);
    if (std::string(name) == "#32770" && IsWindowVisible(window)) {
        *reinterpret_cast<HWND*>(found) = window;
        return FALSE;
    }
    return TRUE;
}

std::string describe(HWND dialog) {
    std::string boxes;
    for (int i = 0; i < 9; ++i)
        boxes += IsDlgButtonChecked(dialog, idFirstBox + i) == BST_CHECKED ? "rwx"[i % 3] : '-';
    auto text = [&](int id) {
        char buffer[64] = {};
        GetDlgItemTextA(dialog, id, buffer, sizeof buffer);
        return std::string(buffer);
    };
    SYSTEMTIME t{};
    SendDlgItemMessageA(dialog, 1012, DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&t));
    char time[64];
    std::snprintf(time, sizeof time, "%04u-%02u-%02uT%02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                  t.wSecond);
    return "boxes=" + boxes + " mode=" + text(1011) + " uid=" + text(1000) + " gid=" + text(1010) + " time=" + time;
}

/// Plays one step as the user's action: focus moves to the control first (the edit left
/// behind reports EN_KILLFOCUS), typing sets the text (EN_CHANGE), a click is BM_CLICK.
void play(HWND dialog, const Step& step) {
    HWND control = GetDlgItem(dialog, step.id);
    if (!control)
        return;
    SetFocus(control);
    switch (step.kind) {
    case Step::type:
        SetWindowTextA(control, step.text.c_str());
        break;
    case Step::pick:
        SendMessageA(control, DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&step.time));
        break;
    case Step::click:
        SendMessageA(control, BM_CLICK, 0, 0);
        break;
    }
}

/// Runs inside the dialog's modal loop once the dialog is shown.
void CALLBACK onTick(HWND, UINT, UINT_PTR, DWORD) {
    HWND dialog = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), findDialog, reinterpret_cast<LPARAM>(&dialog));
    if (!dialog) {
        if (++waitedTicks > 200) // ten seconds: the dialog did not come
            KillTimer(nullptr, timer);
        return;
    }
    KillTimer(nullptr, timer);
    openedReport = describe(dialog);
    bool ended = false;
    for (const Step& step : script) {
        play(dialog, step);
        if (step.kind == Step::click && (step.id == IDOK || step.id == IDCANCEL)) {
            ended = true;
            break;
        }
    }
    if (!ended)
        play(dialog, Step{Step::click, IDCANCEL, {}, {}});
}

LRESULT CALLBACK mainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == hostCommandMessage) {
        std::fprintf(stderr, "message %u %llu %lld\n", message, static_cast<unsigned long long>(wParam),
                     static_cast<long long>(lParam));
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

/// A hidden main window for the module to own its dialog and to send its messages to.
HWND makeMainWindow() {
    WNDCLASSA type{};
    type.lpfnWndProc = mainWindowProc;
    type.hInstance = GetModuleHandleA(nullptr);
    type.lpszClassName = "fshostMain";
    RegisterClassA(&type);
    return CreateWindowA("fshostMain", "fshost", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                         type.hInstance, nullptr);
}

} // namespace

int runPropertiesDialog(const ModuleFunctions& module, char* pathBuffer, const std::string& steps) {
    if (!parseSteps(steps, script)) {
        std::fprintf(stderr, "fshost: cannot read the dialog steps \"%s\"\n", steps.c_str());
        return 2;
    }
    // The host registers the picker's window class; the module relies on it.
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_DATE_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    HWND hostWindow = makeMainWindow();
    timer = SetTimer(nullptr, 0, 50, onTick);
    char verb[] = "properties";
    int result = module.executeFile(hostWindow, pathBuffer, verb);
    if (timer)
        KillTimer(nullptr, timer);
    if (hostWindow)
        DestroyWindow(hostWindow);
    if (!openedReport.empty())
        std::printf("dialog %s\n", openedReport.c_str());
    std::printf("%d\n", result);
    return 0;
}
#endif

} // namespace fshost
