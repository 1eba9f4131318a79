// Helpers of the Windows tests, which the native test build drives: finding the two
// cross-compiled trees (ext2bridge.dll and fshost.exe for i686 and x86_64), running the
// Windows test host under wine through tools/wine-fshost.sh, and the native test host with
// the same words, so that a scenario can be played on both and the results compared.
//
// The trees are build/win-i686 and build/win-x86_64 below the source folder (what
// scripts/build.sh makes), or the folders named by EXT2B_WIN32_DIR and EXT2B_WIN64_DIR.
// A test whose tree or wine is missing is skipped with a message saying so.
#pragma once

#include "support/TestImage.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wintest {

using namespace testsupport;

/// One cross-compiled tree.
struct WindowsBuild {
    std::string arch; ///< "i686" or "x86_64"
    std::string dir;
    std::string dll() const { return dir + "/ext2bridge.dll"; }
    std::string exe() const { return dir + "/fshost.exe"; }
    /// The mingw binutils prefix of this architecture ("i686-w64-mingw32-").
    std::string toolPrefix() const { return arch + "-w64-mingw32-"; }
};

/// The tree of `arch`, or nothing (with `why` set) when its DLL or fshost.exe is missing.
std::optional<WindowsBuild> findWindowsBuild(const std::string& arch, std::string* why);

/// Why wine cannot run here, or empty when it can.
std::string wineMissing();

/// Z:\... for an absolute Unix path (wine maps Z: to /).
std::string windowsPath(const std::string& unixPath);

struct HostRun {
    int exitCode = -1;
    std::string out; ///< stdout, line ends normalised to \n
    std::string err; ///< stderr, line ends normalised to \n
};

/// Runs the native fshost on the native module with `drives` mapped; `environment` is put
/// before the command (for example "TZ=UTC").
HostRun runNativeHost(const std::vector<std::pair<int, std::string>>& drives, const std::vector<std::string>& words,
                      const std::string& environment = "");

/// Runs fshost.exe of `build` under wine with the same command line; `environment` is put
/// before the command (for example "EXT2B_WINE_DISPLAY=:5").
HostRun runWineHost(const WindowsBuild& build, const std::vector<std::pair<int, std::string>>& drives,
                    const std::vector<std::string>& words, const std::string& environment = "");

/// `words` of an fshost command line with every argument (not the command, not an option
/// or its value) as hex digits of its bytes, behind --hex: wine converts a command line
/// into the program's code page, which would change the bytes of names outside ASCII.
std::vector<std::string> hexArguments(const std::vector<std::string>& words);

/// The seconds one run took, widened a little: a clock reading in it is "now".
struct RunWindow {
    std::int64_t from = 0, to = 0;
    bool holds(std::int64_t t) const { return t >= from - 2 && t <= to + 2; }
};

/// Empty when two images of `layout`'s partitions (the first `partitions` of them) are equal
/// but for clock fields (superblock mount/write/check times, inode access/change/
/// modification/deletion times) whose values each lie in their own run; else the first
/// differing bytes.
std::string compareImages(std::string native, std::string wine, const DiskImage& layout, int partitions,
                          const RunWindow& nativeRun, const RunWindow& wineRun);

/// The native build folder's artifacts folder (made on first use).
std::string artifactsDir();

/// Seconds since 1970 now.
std::int64_t unixNow();

} // namespace wintest
