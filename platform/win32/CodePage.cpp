// Code-page conversions on Windows: MultiByteToWideChar and WideCharToMultiByte on the
// process's ANSI code page (CP_ACP). Invalid input is refused (MB_ERR_INVALID_CHARS), no
// character is replaced by a look-alike (WC_NO_BEST_FIT_CHARS) or the default character,
// and what was converted to the code page is converted back and compared, so a fullwidth
// backslash can never arrive as a backslash.
#include "platform/Platform.h"

#include <windows.h>

#include <climits>

namespace platform {

std::uint32_t hostCodePage() {
    return GetACP();
}

bool hostToWide(const char *text, std::size_t length, std::u16string &out) {
    out.clear();
    if (length == 0)
        return true;
    if (length > std::size_t(INT_MAX / 2))
        return false;
    const int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, int(length), nullptr, 0);
    if (n <= 0)
        return false;
    out.resize(std::size_t(n));
    static_assert(sizeof(wchar_t) == sizeof(char16_t));
    return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, int(length),
                               reinterpret_cast<wchar_t *>(out.data()), n) == n;
}

bool wideToHost(const char16_t *text, std::size_t length, std::string &out) {
    out.clear();
    if (length == 0)
        return true;
    if (length > std::size_t(INT_MAX / 4))
        return false;
    const auto *wide = reinterpret_cast<const wchar_t *>(text);
    // UTF-8 takes neither flag nor a default-character report; it has a form for every
    // character but unpaired surrogates, which WC_ERR_INVALID_CHARS refuses.
    const bool utf8 = GetACP() == codePageUtf8;
    const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL usedDefault = FALSE;
    BOOL *usedDefaultOut = utf8 ? nullptr : &usedDefault;
    const int n = WideCharToMultiByte(CP_ACP, flags, wide, int(length), nullptr, 0, nullptr, usedDefaultOut);
    if (n <= 0 || usedDefault)
        return false;
    out.resize(std::size_t(n));
    if (WideCharToMultiByte(CP_ACP, flags, wide, int(length), out.data(), n, nullptr, usedDefaultOut) != n ||
        usedDefault)
        return false;
    std::u16string back;
    return hostToWide(out.data(), out.size(), back) && back == std::u16string(text, length);
}

} // namespace platform
