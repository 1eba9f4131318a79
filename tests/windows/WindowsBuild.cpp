#include "windows/WindowsBuild.h"

#include <chrono>
#include <cstdlib>
#include <sys/stat.h>

namespace wintest {

namespace {

bool isFile(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string withoutCarriageReturns(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out += text[i];
    return out;
}

HostRun runCaptured(const std::string& command) {
    TempDir scratch;
    std::string outFile = scratch.file("stdout"), errFile = scratch.file("stderr");
    CommandResult r = run("( " + command + " >" + quote(outFile) + " 2>" + quote(errFile) + " )");
    return {r.exitCode, withoutCarriageReturns(readFile(outFile)), withoutCarriageReturns(readFile(errFile))};
}

std::string driveOptions(const std::vector<std::pair<int, std::string>>& drives) {
    std::string text;
    for (const auto& [drive, image] : drives)
        text += " --drive " + quote(std::to_string(drive) + "=" + image);
    return text;
}

std::string wordList(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words)
        text += " " + quote(word);
    return text;
}

} // namespace

std::optional<WindowsBuild> findWindowsBuild(const std::string& arch, std::string* why) {
    const char* variable = arch == "i686" ? "EXT2B_WIN32_DIR" : "EXT2B_WIN64_DIR";
    const char* given = std::getenv(variable);
    WindowsBuild build{arch, given && *given ? given : std::string(EXT2B_SOURCE_DIR) + "/build/win-" + arch};
    if (!isFile(build.dll()) || !isFile(build.exe())) {
        if (why)
            *why = "no Windows build for " + arch + " in " + build.dir + " (scripts/build.sh makes it; " + variable +
                   " names another folder)";
        return std::nullopt;
    }
    return build;
}

std::string wineMissing() {
    static const std::string answer = [] {
        CommandResult r = run("command -v wine && command -v wineserver");
        return r.exitCode == 0 ? std::string() : std::string("wine is not installed (scripts/setup.sh installs it)");
    }();
    return answer;
}

std::string windowsPath(const std::string& unixPath) {
    std::string out = "Z:";
    for (char c : unixPath)
        out += c == '/' ? '\\' : c;
    return out;
}

HostRun runNativeHost(const std::vector<std::pair<int, std::string>>& drives, const std::vector<std::string>& words) {
    return runCaptured(quote(EXT2B_FSHOST) + " --module " + quote(EXT2B_MODULE) + driveOptions(drives) +
                       wordList(words));
}

HostRun runWineHost(const WindowsBuild& build, const std::vector<std::pair<int, std::string>>& drives,
                    const std::vector<std::string>& words, const std::string& environment) {
    std::string wrapper = std::string(EXT2B_SOURCE_DIR) + "/tools/wine-fshost.sh";
    return runCaptured("EXT2B_WIN_DIR=" + quote(build.dir) + " " + environment + " " + quote(wrapper) +
                       driveOptions(drives) + wordList(words));
}

std::string artifactsDir() {
    std::string dir = std::string(EXT2B_BINARY_DIR) + "/artifacts";
    run("mkdir -p " + quote(dir));
    return dir;
}

std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace wintest
