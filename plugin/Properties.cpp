// The properties dialog (resource 102): its procedure shows the entry's permission bits,
// mode, owner, group and time from the module-wide PropertiesState and writes the user's
// edits back into it. Only platform dialog calls are used, so the same procedure runs
// under the real Win32 dialog manager and under the POSIX stand-in.
#include "plugin/Properties.h"

#include <cstdio>

namespace ext2bridge {

PropertiesState propertiesState;

namespace {

// Control ids of resource 102.
constexpr int idOk = 1;
constexpr int idCancel = 2;
constexpr int idUid = 1000;
constexpr int idFirstBox = 1001; // 1001..1009: owner rwx, group rwx, other rwx
constexpr int idLastBox = 1009;
constexpr int idGid = 1010;
constexpr int idMode = 1011;
constexpr int idTime = 1012;

constexpr char timeFormat[] = "dd'-'MMM'-'yyyy'  'HH':'mm':'ss";

/// Box 1001 + i stands for mode bit 8 - i.
constexpr std::uint16_t boxBit(int i) { return std::uint16_t(1u << (8 - i)); }

/// Reads an id edit on leaving it: a valid number replaces the value (low 16 bits), and
/// the stored value is shown again either way, so invalid text disappears.
void takeIdEdit(platform::WindowHandle dialog, int id, std::uint16_t& value) {
    bool translated = false;
    std::uint32_t typed = platform::getDlgItemInt(dialog, id, &translated, false);
    if (translated)
        value = std::uint16_t(typed);
    platform::setDlgItemInt(dialog, id, value, false);
}

} // namespace

std::uint32_t octalDigitsToMode(std::int32_t n) {
    return std::uint32_t((((n / 1000) % 10) & 7) * 512 + (((n / 100) % 10) & 7) * 64 + (((n / 10) % 10) & 7) * 8 +
                         ((n % 10) & 7));
}

void showMode(platform::WindowHandle dialog) {
    for (int i = 0; i < 9; ++i)
        platform::checkDlgButton(dialog, idFirstBox + i,
                                 (propertiesState.mode & boxBit(i)) ? platform::buttonChecked
                                                                    : platform::buttonUnchecked);
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(propertiesState.mode & 07777));
    platform::setDlgItemText(dialog, idMode, text);
}

std::intptr_t HOST_CALL propertiesDialogProc(platform::WindowHandle dialog, std::uint32_t message,
                                             std::uintptr_t wParam, std::intptr_t lParam) {
    PropertiesState& state = propertiesState;
    if (message == platform::wmInitDialog) {
        showMode(dialog);
        platform::setDlgItemInt(dialog, idUid, state.uid, false);
        platform::setDlgItemInt(dialog, idGid, state.gid, false);
        platform::SystemTime shown{};
        platform::fileTimeToSystemTime(&state.time, &shown);
        platform::sendDlgItemMessage(dialog, idTime, platform::dtmSetFormatA, 0,
                                     reinterpret_cast<std::intptr_t>(timeFormat));
        platform::sendDlgItemMessage(dialog, idTime, platform::dtmSetSystemTime, platform::gdtValid,
                                     reinterpret_cast<std::intptr_t>(&shown));
        return 1; // let the dialog manager set the focus
    }
    if (message != platform::wmCommand)
        return 0;

    const int id = int(wParam & 0xFFFF);
    const std::uint32_t code = std::uint32_t((wParam >> 16) & 0xFFFF);
    switch (id) {
    case idOk: {
        platform::SystemTime picked{};
        platform::sendDlgItemMessage(dialog, idTime, platform::dtmGetSystemTime, 0,
                                     reinterpret_cast<std::intptr_t>(&picked));
        platform::systemTimeToFileTime(&picked, &state.time); // still local time
        platform::endDialog(dialog, 1);
        break;
    }
    case idCancel:
        platform::endDialog(dialog, 0); // the state keeps the edits; nothing is written
        break;
    case idUid:
        if (code == platform::enKillFocus)
            takeIdEdit(dialog, idUid, state.uid);
        break;
    case idGid:
        if (code == platform::enKillFocus)
            takeIdEdit(dialog, idGid, state.gid);
        break;
    case idMode:
        if (code == platform::enKillFocus) {
            bool translated = false;
            std::uint32_t typed = platform::getDlgItemInt(dialog, idMode, &translated, false);
            // The typed digits replace the whole mode word; only its low 12 bits are ever written.
            if (translated)
                state.mode = std::uint16_t(octalDigitsToMode(std::int32_t(typed)));
            showMode(dialog);
        }
        break;
    default:
        if (id >= idFirstBox && id <= idLastBox) {
            for (int i = 0; i < 9; ++i) {
                if (platform::isDlgButtonChecked(dialog, idFirstBox + i) == platform::buttonChecked)
                    state.mode = std::uint16_t(state.mode | boxBit(i));
                else
                    state.mode = std::uint16_t(state.mode & ~boxBit(i));
            }
            showMode(dialog);
        }
        break;
    }
    (void)lParam;
    return 0;
}

} // namespace ext2bridge
