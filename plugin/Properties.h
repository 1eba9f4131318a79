// The properties dialog (resource 102) and the mode conversion of the commands.
#pragma once

#include "platform/Platform.h"

#include <cstdint>

namespace ext2bridge {

inline constexpr int propertiesDialogId = 102;

/// The values the dialog edits; module-wide, refilled before each use.
struct PropertiesState {
    platform::FileTime time{};
    std::uint16_t mode = 0;
    std::uint16_t gid = 0;
    std::uint16_t uid = 0;
};

extern PropertiesState propertiesState;

/// Decimal digits read as octal digits: thousands -> setuid/setgid/sticky ... units -> other.
std::uint32_t octalDigitsToMode(std::int32_t n);
void showMode(platform::WindowHandle dialog);
std::intptr_t HOST_CALL propertiesDialogProc(platform::WindowHandle dialog, std::uint32_t message,
                                             std::uintptr_t wParam, std::intptr_t lParam);

} // namespace ext2bridge
