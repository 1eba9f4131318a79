// The host's code page on POSIX. Windows gives every process an ANSI code page; the
// stand-in has one too, 1252 unless the test host chooses another, and converts with
// iconv as Windows converts with its code-page tables (no best fit, invalid input refused).
//
// Exported from the POSIX shared library only (plain C, found with dlsym by the test host):
//
//   int FsSetCodePage(unsigned codePage)
//       Makes `codePage` (1252, 1251, 932, 936, 65001, ... any "CPnnnn" iconv knows) the
//       process's code page: 1 when it can be converted, 0 (nothing changed) otherwise.
#pragma once

#include <cstdint>

namespace platform {

/// The code page the stand-in starts with, as a Western Windows does.
inline constexpr std::uint32_t defaultCodePage = 1252;

/// Chooses the code page hostCodePage reports; false (unchanged) when iconv has no converter.
bool setHostCodePage(std::uint32_t codePage);

} // namespace platform
