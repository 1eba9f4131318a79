// The POSIX stand-in dialog manager. It knows the one dialog template of the module
// (resource 102: push buttons 1 and 2, edits 1000/1010/1011, automatic check boxes
// 1001-1009, date-time picker 1012), keeps each control's check state, text and time,
// and runs a dialog by sending WM_INITDIALOG to its procedure and then playing the user's
// steps that the host set beforehand, delivering the WM_COMMAND notifications that such
// actions produce under Windows (focus changes included). With no steps left the user
// presses Cancel. Messages to other windows (the host's main window) go to a sink.
// As on Windows, the dialog cannot be created (-1, error 1407) until the process has
// registered the date-time picker's class (registerDateControls).
#include "platform/DialogSteps.h"
#include "platform/Platform.h"
#include "platform/posix/DialogStandIn.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace platform {

namespace {

constexpr std::uint32_t bnClicked = 0x0000;
constexpr std::uint32_t enSetFocus = 0x0100;
constexpr std::uint32_t enChange = 0x0300;
constexpr int propertiesTemplate = 102;
using steps::idCancel;
using steps::idOk;
using steps::idPicker;
using steps::Step;
/// Notifications sent from inside a procedure's own calls nest at most this deep.
constexpr int maxNesting = 16;

enum class Kind { pushButton, checkBox, edit, picker };

struct Control {
    int id;
    Kind kind;
    bool checked = false;
    std::string text;
    SystemTime time{};
    std::string format;
};

struct Dialog {
    DialogProc proc = nullptr;
    std::vector<Control> controls;
    int focus = 0;
    int nesting = 0;
    bool ended = false;
    std::intptr_t result = 0;

    Control* find(int id) {
        for (Control& c : controls)
            if (c.id == id)
                return &c;
        return nullptr;
    }
};

struct Script {
    bool set = false;
    std::vector<Step> steps;
    char* reportBuffer = nullptr;
    int reportSize = 0;
};

bool dateControlsRegistered = false;
bool dialogsUncreatable = false;
std::vector<Dialog*> openDialogs;
Script nextScript;
standin::DialogReport report;
standin::MessageSink messageSink = nullptr;

Dialog* dialogOf(WindowHandle handle) {
    for (Dialog* d : openDialogs)
        if (d == handle)
            return d;
    return nullptr;
}

Control* controlOf(WindowHandle dialog, int id) {
    Dialog* d = dialogOf(dialog);
    return d ? d->find(id) : nullptr;
}

SystemTime localNow() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    SystemTime t{};
    t.year = std::uint16_t(parts.tm_year + 1900);
    t.month = std::uint16_t(parts.tm_mon + 1);
    t.dayOfWeek = std::uint16_t(parts.tm_wday);
    t.day = std::uint16_t(parts.tm_mday);
    t.hour = std::uint16_t(parts.tm_hour);
    t.minute = std::uint16_t(parts.tm_min);
    t.second = std::uint16_t(parts.tm_sec < 60 ? parts.tm_sec : 59);
    return t;
}

/// The controls of resource 102, in resource (tab) order; labels and group boxes have no
/// behaviour and are left out.
Control makeControl(int id, Kind kind, const char* text = "") {
    Control c{id, kind, false, text, SystemTime{}, std::string()};
    if (kind == Kind::picker)
        c.time = localNow(); // a fresh picker shows the current time
    return c;
}

std::vector<Control> propertiesControls() {
    std::vector<Control> controls;
    controls.push_back(makeControl(idOk, Kind::pushButton, "OK"));
    controls.push_back(makeControl(idCancel, Kind::pushButton, "Cancel"));
    controls.push_back(makeControl(1000, Kind::edit));
    for (int id = 1001; id <= 1009; ++id)
        controls.push_back(makeControl(id, Kind::checkBox));
    controls.push_back(makeControl(1010, Kind::edit));
    controls.push_back(makeControl(1011, Kind::edit));
    controls.push_back(makeControl(idPicker, Kind::picker, "DateTimePicker1"));
    return controls;
}

void notify(Dialog& d, Control& c, std::uint32_t code) {
    if (d.nesting >= maxNesting)
        return;
    ++d.nesting;
    d.proc(&d, wmCommand, (std::uintptr_t(code) << 16) | std::uintptr_t(c.id & 0xFFFF),
           reinterpret_cast<std::intptr_t>(&c));
    --d.nesting;
}

/// Moves the focus as a click or a tab into control `id` does: the edit left behind
/// reports EN_KILLFOCUS, an edit entered reports EN_SETFOCUS.
void moveFocus(Dialog& d, int id) {
    if (d.focus == id)
        return;
    Control* old = d.find(d.focus);
    d.focus = id;
    if (old && old->kind == Kind::edit)
        notify(d, *old, enKillFocus);
    Control* entered = d.find(id);
    if (!d.ended && entered && entered->kind == Kind::edit)
        notify(d, *entered, enSetFocus);
}

void play(Dialog& d, const Step& step) {
    Control* c = d.find(step.id);
    if (!c)
        return;
    moveFocus(d, step.id);
    if (d.ended)
        return;
    switch (step.kind) {
    case Step::type:
        c->text = step.text;
        notify(d, *c, enChange);
        break;
    case Step::pick:
        // The picker's own DTN_DATETIMECHANGE notice is not sent: the module ignores it.
        c->time = step.time;
        break;
    case Step::click:
        if (c->kind == Kind::checkBox)
            c->checked = !c->checked;
        notify(d, *c, bnClicked);
        break;
    }
}

std::string formatTime(const SystemTime& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

std::string describe(Dialog& d) {
    std::string boxes;
    static constexpr char letters[] = "rwx";
    for (int i = 0; i < 9; ++i) {
        Control* box = d.find(1001 + i);
        boxes += box && box->checked ? letters[i % 3] : '-';
    }
    auto text = [&](int id) {
        Control* c = d.find(id);
        return c ? c->text : std::string();
    };
    Control* picker = d.find(idPicker);
    return "boxes=" + boxes + " mode=" + text(1011) + " uid=" + text(1000) + " gid=" + text(1010) +
           " time=" + (picker ? formatTime(picker->time) : std::string());
}

/// Win32 GetDlgItemInt: blanks around decimal digits (a '-' only when signed); no digits,
/// other characters or a value beyond 32 bits fail.
bool parseItemInt(const std::string& text, bool isSigned, std::uint32_t& out) {
    std::size_t i = 0, n = text.size();
    while (i < n && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (isSigned && i < n && text[i] == '-') {
        negative = true;
        ++i;
    }
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        value = value * 10 + std::uint64_t(text[i] - '0');
        if (value > 0xFFFFFFFFull)
            return false;
    }
    while (i < n && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    if (digits == 0 || i != n)
        return false;
    if (isSigned) {
        if (value > (negative ? 0x80000000ull : 0x7FFFFFFFull))
            return false;
        out = negative ? std::uint32_t(0u - std::uint32_t(value)) : std::uint32_t(value);
        return true;
    }
    out = std::uint32_t(value);
    return true;
}

} // namespace

namespace standin {

bool setDialogScript(const char* steps) {
    std::vector<Step> parsed;
    if (!steps::parseSteps(steps, parsed))
        return false;
    nextScript.set = true;
    nextScript.steps = std::move(parsed);
    return true;
}

const DialogReport& lastDialogReport() { return report; }

void setMessageSink(MessageSink sink) { messageSink = sink; }

} // namespace standin

bool registerDateControls() {
    dateControlsRegistered = true;
    return true;
}

namespace standin {

void forgetWindowClasses() { dateControlsRegistered = false; }

void setDialogsUncreatable(bool uncreatable) { dialogsUncreatable = uncreatable; }

} // namespace standin

std::intptr_t dialogBoxParam(ModuleHandle, int resourceId, WindowHandle, DialogProc proc, std::intptr_t param) {
    if (resourceId != propertiesTemplate || !proc) {
        setLastError(1814); // the resource name is not found
        return -1;
    }
    if (!dateControlsRegistered) {
        setLastError(1407); // the picker's window class is not registered
        return -1;
    }
    if (dialogsUncreatable) {
        setLastError(8); // not enough memory (resources) for a window
        return -1;
    }
    Script script = std::move(nextScript);
    nextScript = Script{};

    Dialog d;
    d.proc = proc;
    d.controls = propertiesControls();
    openDialogs.push_back(&d);
    report = standin::DialogReport{};

    if (proc(&d, wmInitDialog, 0, param) != 0)
        d.focus = idOk; // the dialog manager's choice: the first control of the tab order
    report.opened = describe(d);
    if (script.reportBuffer && script.reportSize > 0) {
        std::snprintf(script.reportBuffer, std::size_t(script.reportSize), "%s", report.opened.c_str());
    }
    for (const Step& step : script.steps) {
        if (d.ended)
            break;
        play(d, step);
    }
    if (!d.ended)
        play(d, Step{Step::click, idCancel, {}, {}});
    report.closed = describe(d);
    openDialogs.pop_back();
    // A procedure that never ends its dialog would hang a real one; here it fails.
    report.result = d.ended ? d.result : -1;
    return report.result;
}

bool endDialog(WindowHandle dialog, std::intptr_t result) {
    Dialog* d = dialogOf(dialog);
    if (!d)
        return false;
    d->ended = true;
    d->result = result;
    return true;
}

std::intptr_t sendMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
    if (Dialog* d = dialogOf(window))
        return d->proc(d, message, wParam, lParam);
    if (messageSink)
        messageSink(window, message, wParam, lParam);
    return 0;
}

std::intptr_t sendDlgItemMessage(WindowHandle dialog, int id, std::uint32_t message, std::uintptr_t wParam,
                                 std::intptr_t lParam) {
    Control* c = controlOf(dialog, id);
    if (!c || c->kind != Kind::picker)
        return 0;
    switch (message) {
    case dtmSetFormatA:
        c->format = lParam ? reinterpret_cast<const char*>(lParam) : "";
        return 1;
    case dtmSetSystemTime: {
        const auto* t = reinterpret_cast<const SystemTime*>(lParam);
        // Only a valid time can be set: the picker has no "no date" state.
        if (wParam != gdtValid || !t || !steps::validTime(*t))
            return 0;
        c->time = *t;
        c->time.dayOfWeek = steps::dayOfWeek(t->year, t->month, t->day);
        return 1;
    }
    case dtmGetSystemTime: {
        auto* t = reinterpret_cast<SystemTime*>(lParam);
        if (!t)
            return -1; // GDT_ERROR
        *t = c->time;
        return gdtValid;
    }
    default:
        return 0;
    }
}

bool checkDlgButton(WindowHandle dialog, int id, std::uint32_t check) {
    Control* c = controlOf(dialog, id);
    if (!c || c->kind != Kind::checkBox)
        return false;
    c->checked = check == buttonChecked;
    return true;
}

std::uint32_t isDlgButtonChecked(WindowHandle dialog, int id) {
    Control* c = controlOf(dialog, id);
    return c && c->kind == Kind::checkBox && c->checked ? buttonChecked : buttonUnchecked;
}

bool setDlgItemText(WindowHandle dialog, int id, const char* text) {
    Dialog* d = dialogOf(dialog);
    Control* c = d ? d->find(id) : nullptr;
    if (!c)
        return false;
    c->text = text ? text : "";
    // A single-line edit reports a changed text also when the program set it.
    if (c->kind == Kind::edit)
        notify(*d, *c, enChange);
    return true;
}

bool setDlgItemInt(WindowHandle dialog, int id, std::uint32_t value, bool isSigned) {
    char text[16];
    if (isSigned)
        std::snprintf(text, sizeof text, "%d", int(std::int32_t(value)));
    else
        std::snprintf(text, sizeof text, "%u", unsigned(value));
    return setDlgItemText(dialog, id, text);
}

std::uint32_t getDlgItemInt(WindowHandle dialog, int id, bool* translated, bool isSigned) {
    Control* c = controlOf(dialog, id);
    std::uint32_t value = 0;
    bool ok = c && parseItemInt(c->text, isSigned, value);
    if (translated)
        *translated = ok;
    return ok ? value : 0;
}

} // namespace platform

extern "C" int FsDialogScript(const char* steps, char* report, int reportSize) {
    if (!platform::standin::setDialogScript(steps))
        return 0;
    platform::nextScript.reportBuffer = report;
    platform::nextScript.reportSize = reportSize;
    if (report && reportSize > 0)
        report[0] = '\0';
    return 1;
}

extern "C" void FsSetMessageSink(platform::standin::MessageSink sink) { platform::standin::setMessageSink(sink); }
