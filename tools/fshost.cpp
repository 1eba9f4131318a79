// fshost: a command-line stand-in for the file manager. It loads the plug-in module as a
// file manager does, hands over its own callbacks with FsInit and makes the calls a file
// manager makes for one command, printing what comes back. Plug-in paths are taken in the
// host's form (\hda1\etc) or with slashes, which are turned into backslashes.
// ModuleFunctions in HostModule.h lists the entry points; the scripted properties dialog
// ("exec PATH properties --dialog STEPS") lives in DialogDriver.cpp.
//
// `fshost batch` keeps the module loaded as a file manager does and runs one command per
// line of standard input (split as a shell splits words, CommandWords.h), printing each
// command's output and then "exit N" with the status the command would have had alone.
// Inside a batch, "drive N=FILE" maps drive N from the next command on and "drive N="
// unmaps it: a disk swapped between two calls of the host.
//
// Output: listings on stdout, one tab-separated line per entry; callbacks on stderr
// ("progress SOURCE -> TARGET P", or a bar when stderr is a terminal; "request TITLE:
// TEXT -> yes|no"; "message MSG WPARAM LPARAM" for a window message the module sends).
#include "tools/CommandWords.h"
#include "tools/DialogDriver.h"
#include "tools/HostModule.h"
#include "tools/ModuleLoader.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include "platform/win32/TestHost.h"
#include <io.h>
#define FSHOST_ISATTY(fd) _isatty(fd)
#else
#include <unistd.h>
#define FSHOST_ISATTY(fd) isatty(fd)
#endif

namespace fshost {

namespace {

constexpr const char* usageText =
    "usage: fshost [--module FILE] [--drive N=FILE]... [--codepage CP] [--hex] [--counts] COMMAND ARGS...\n"
    "  batch                             one COMMAND ARGS per line of stdin, each followed by\n"
    "                                    \"exit N\"; \"drive N=FILE\" / \"drive N=\" (re)map a drive\n"
    "  --drive N=FILE                    drive N (0..25, hda..hdz) is the disk image or device FILE\n"
    "  --sector-size N=BYTES             drive N has logical sectors of 512 or 4096 bytes (native)\n"
    "  --drive-access N=KIND             drive N opens: normal, read-only, denied, write-protected (native)\n"
    "  root                              print the root name\n"
    "  ls PATH                           list one folder\n"
    "  find PATH                         list below PATH recursively\n"
    "  get PLUGINPATH LOCAL [--overwrite] [--move]\n"
    "  put LOCAL PLUGINPATH [--overwrite] [--move] [--answer yes|no]\n"
    "  mv OLD NEW [--copy] [--overwrite]\n"
    "  mkdir PATH | rm PATH | rmdir PATH\n"
    "  exec PATH VERB [--dialog STEPS]   VERB: open, properties, \"chmod 755\"\n"
    "  --shot FILE                       with --dialog: a BMP picture of the dialog (Windows build)\n"
    "  --abort-at P                      the progress callback aborts from percent P on (get, put, mv)\n"
    "  --codepage CP                     the host's ANSI code page (1252 unless given; the Windows\n"
    "                                    build only checks that the process has it)\n"
    "  --hex                             every ARG is given as the hex digits of its bytes\n"
    "  --counts                          at the end, the drive read, write and flush calls the\n"
    "                                    module made, on stderr (native build)\n";

constexpr int exitUsage = 2;
constexpr int pluginNumber = 1;
/// How deep find descends; a damaged volume can hold a folder loop.
constexpr int findDepthLimit = 32;

// What the callbacks answer; set from the command line.
int abortAtPercent = -1;
bool answerYes = false;
bool progressIsTerminal = false;
bool progressBarOpen = false;

int FSHOST_CALL onProgress(int, char* source, char* target, int percent) {
    if (progressIsTerminal) {
        int filled = percent < 0 ? 0 : percent > 100 ? 40 : percent * 40 / 100;
        std::fprintf(stderr, "\r[%-40.*s] %3d%%", filled, "########################################", percent);
        std::fflush(stderr);
        progressBarOpen = true;
    } else {
        std::fprintf(stderr, "progress %s -> %s %d\n", source ? source : "", target ? target : "", percent);
    }
    return abortAtPercent >= 0 && percent >= abortAtPercent ? 1 : 0;
}

void FSHOST_CALL onLog(int, int messageType, char* text) {
    std::fprintf(stderr, "log %d %s\n", messageType, text ? text : "");
}

int FSHOST_CALL onRequest(int, int, char* title, char* text, char*, int) {
    std::fprintf(stderr, "request %s: %s -> %s\n", title ? title : "", text ? text : "", answerYes ? "yes" : "no");
    return answerYes ? 1 : 0;
}

/// Where the native module's messages to the host's main window arrive (its stand-in
/// for SendMessageA hands them to the sink set with FsSetMessageSink).
void onMessage(void*, unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    std::fprintf(stderr, "message %u %llu %lld\n", message, static_cast<unsigned long long>(wParam),
                 static_cast<long long>(lParam));
}
using MessageSink = void (*)(void*, unsigned, std::uintptr_t, std::intptr_t);

void closeProgressBar() {
    if (progressBarOpen)
        std::fputc('\n', stderr);
    progressBarOpen = false;
}

/// Plug-in paths may be typed with slashes; the host hands them over with backslashes.
std::string hostPath(std::string path) {
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

/// Appends `value` in decimal, at least `width` digits (zero-padded).
char* putNumber(char* out, std::uint64_t value, int width = 1) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n < width)
        digits[n++] = '0';
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

/// Appends "YYYY-MM-DDTHH:MM:SSZ" of a FILETIME, or "-" for the no-time marker.
char* putTime(char* out, const FileTime& time) {
    if (time.high == 0xFFFFFFFFu && time.low == 0xFFFFFFFEu) {
        *out++ = '-';
        return out;
    }
    auto units = static_cast<std::int64_t>((std::uint64_t(time.high) << 32) | time.low);
    std::int64_t seconds = units / 10000000 - 11644473600LL;
    if (units % 10000000 < 0)
        --seconds;
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Days since 1970-01-01 to a civil date (proleptic Gregorian).
    std::int64_t z = days + 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    if (year < 0)
        *out++ = '-';
    out = putNumber(out, std::uint64_t(year < 0 ? -year : year), year < 0 ? 3 : 4);
    *out++ = '-';
    out = putNumber(out, std::uint64_t(month), 2);
    *out++ = '-';
    out = putNumber(out, std::uint64_t(day), 2);
    *out++ = 'T';
    out = putNumber(out, std::uint64_t(rest / 3600), 2);
    *out++ = ':';
    out = putNumber(out, std::uint64_t(rest / 60 % 60), 2);
    *out++ = ':';
    out = putNumber(out, std::uint64_t(rest % 60), 2);
    *out++ = 'Z';
    return out;
}

/// One listing line: name, d or -, size, the mode in octal (six digits), the time. Formatted
/// by hand: a listing of ten thousand entries would spend more in printf than in the module.
void printEntry(const char* name, const FindData& data) {
    std::fputs(name, stdout);
    char line[96];
    char* out = line;
    *out++ = '\t';
    *out++ = (data.attributes & attributeDirectory) ? 'd' : '-';
    *out++ = '\t';
    out = putNumber(out, (std::uint64_t(data.sizeHigh) << 32) | data.sizeLow);
    *out++ = '\t';
    char octal[12];
    int n = 0;
    for (std::uint32_t mode = data.reserved0; mode != 0 || n < 6; mode >>= 3)
        octal[n++] = char('0' + (mode & 7));
    while (n > 0)
        *out++ = octal[--n];
    *out++ = '\t';
    out = putTime(out, data.lastWriteTime);
    *out++ = '\n';
    std::fwrite(line, 1, std::size_t(out - line), stdout);
}

} // namespace

unsigned ModuleFunctions::lastFindError() const {
#if defined(_WIN32)
    return platform::testhost::lastError();
#else
    return lastError ? lastError() : 0u;
#endif
}

namespace {

bool isFailedFind(void* handle) { return reinterpret_cast<std::intptr_t>(handle) == -1; }

/// Lists one folder, calling `each` per entry; false when FsFindFirst fails.
template <typename Each>
bool listFolder(const ModuleFunctions& module, const std::string& path, Each each) {
    std::vector<char> buffer(path.begin(), path.end());
    buffer.push_back('\0');
    FindData data{};
    void* handle = module.findFirst(buffer.data(), &data);
    if (isFailedFind(handle)) {
        std::fprintf(stderr, "FsFindFirst failed: last error %u\n", module.lastFindError());
        return false;
    }
    do {
        each(data);
        data = FindData{};
    } while (module.findNext(handle, &data));
    module.findClose(handle);
    return true;
}

/// Lists below `path` recursively. Names are joined with a backslash, but for a top path
/// typed with one at its end: only an ASCII one is known to end there (in 932 the last
/// character of "\hda1\ソ" ends in the byte 0x5C too).
void findBelow(const ModuleFunctions& module, const std::string& path, int depth) {
    bool endsInSeparator = depth == 1 && !path.empty() && path.back() == '\\' &&
                           std::all_of(path.begin(), path.end(), [](char c) { return (unsigned char)c < 0x80; });
    std::vector<std::pair<std::string, bool>> children;
    listFolder(module, path, [&](const FindData& data) {
        std::string name = data.fileName;
        if (name == "." || name == "..")
            return;
        std::string full = path + (endsInSeparator ? "" : "\\") + name;
        printEntry(full.c_str(), data);
        children.emplace_back(full, (data.attributes & attributeDirectory) != 0);
    });
    if (depth >= findDepthLimit)
        return;
    for (const auto& [full, isFolder] : children)
        if (isFolder)
            findBelow(module, full, depth + 1);
}

struct Options {
    std::string module;
    std::vector<std::pair<int, std::string>> drives;
    std::vector<std::pair<int, int>> sectorSizes; ///< drive, logical sector size
    std::vector<std::pair<int, int>> driveAccess; ///< drive, how it opens
    std::vector<std::string> words;
    bool overwrite = false;
    bool move = false;
    bool copy = false;
    bool answerGiven = false;
    bool abortGiven = false;
    bool dialogGiven = false;
    std::string dialogSteps;
    std::string shotFile;
    int codePage = 0; ///< 0: not given
    bool hex = false;
    bool counts = false;
};

int usage(const char* why) {
    if (why)
        std::fprintf(stderr, "fshost: %s\n", why);
    std::fputs(usageText, stderr);
    return exitUsage;
}

bool parseNumber(const std::string& text, int low, int high, int* out) {
    if (text.empty() || text.size() > 9)
        return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high)
        return false;
    *out = value;
    return true;
}

/// Drive N=FILE as --drive and the batch's drive command write it; false for a bad one.
/// An empty FILE (unmapping) is accepted only when `allowEmpty`.
bool parseDriveMapping(const std::string& mapping, bool allowEmpty, std::pair<int, std::string>& out) {
    std::size_t eq = mapping.find('=');
    int drive = 0;
    if (eq == std::string::npos || !parseNumber(mapping.substr(0, eq), 0, 25, &drive) ||
        (!allowEmpty && eq + 1 == mapping.size()))
        return false;
    out = {drive, mapping.substr(eq + 1)};
    return true;
}

/// Splits a command's words into options and words; a message on bad input. Inside a
/// batch (`inBatch`) the module and the drives are the batch's own and cannot be given.
const char* parseOptions(const std::vector<std::string>& args, bool inBatch, Options& options) {
    // The callbacks' answers belong to one command.
    abortAtPercent = -1;
    answerYes = false;
    const std::size_t argc = args.size();
    for (std::size_t i = 0; i < argc; ++i) {
        const std::string& arg = args[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? args[++i].c_str() : nullptr; };
        if (inBatch && (arg == "--module" || arg == "--drive" || arg == "--sector-size" || arg == "--drive-access")) {
            return "--module and the drive options go before batch; inside it use drive N=FILE";
        } else if (inBatch && arg == "--codepage") {
            return "--codepage goes before batch: the code page is the process's";
        } else if (arg == "--module") {
            const char* v = value();
            if (!v)
                return "--module needs a file";
            options.module = v;
        } else if (arg == "--drive") {
            const char* v = value();
            std::pair<int, std::string> mapping;
            if (!v || !parseDriveMapping(v, false, mapping))
                return "--drive needs N=FILE with N from 0 to 25";
            options.drives.push_back(mapping);
        } else if (arg == "--sector-size") {
            const char* v = value();
            std::string setting = v ? v : "";
            std::size_t eq = setting.find('=');
            int drive = 0;
            int bytes = 0;
            if (eq == std::string::npos || !parseNumber(setting.substr(0, eq), 0, 25, &drive) ||
                !parseNumber(setting.substr(eq + 1), 512, 4096, &bytes) || (bytes != 512 && bytes != 4096))
                return "--sector-size needs N=512 or N=4096 with N from 0 to 25";
            options.sectorSizes.emplace_back(drive, bytes);
        } else if (arg == "--drive-access") {
            const char* v = value();
            std::string setting = v ? v : "";
            std::size_t eq = setting.find('=');
            int drive = 0;
            static constexpr const char* kinds[] = {"normal", "read-only", "denied", "write-protected"};
            int kind = -1;
            if (eq != std::string::npos)
                for (int k = 0; k < 4; ++k)
                    if (setting.substr(eq + 1) == kinds[k])
                        kind = k;
            if (eq == std::string::npos || !parseNumber(setting.substr(0, eq), 0, 25, &drive) || kind < 0)
                return "--drive-access needs N=normal|read-only|denied|write-protected with N from 0 to 25";
            options.driveAccess.emplace_back(drive, kind);
        } else if (arg == "--abort-at") {
            const char* v = value();
            if (!v || !parseNumber(v, 0, 100, &abortAtPercent))
                return "--abort-at needs a percent from 0 to 100";
            options.abortGiven = true;
        } else if (arg == "--answer") {
            const char* v = value();
            if (!v || (std::strcmp(v, "yes") != 0 && std::strcmp(v, "no") != 0))
                return "--answer needs yes or no";
            answerYes = std::strcmp(v, "yes") == 0;
            options.answerGiven = true;
        } else if (arg == "--dialog") {
            const char* v = value();
            if (!v)
                return "--dialog needs steps";
            options.dialogSteps = v;
            options.dialogGiven = true;
        } else if (arg == "--shot") {
            const char* v = value();
            if (!v || !*v)
                return "--shot needs a file";
            options.shotFile = v;
        } else if (arg == "--codepage") {
            const char* v = value();
            if (!v || !parseNumber(v, 1, 65535, &options.codePage))
                return "--codepage needs a code page number";
        } else if (arg == "--hex") {
            options.hex = true;
        } else if (arg == "--counts" && !inBatch) {
            options.counts = true;
        } else if (arg == "--overwrite") {
            options.overwrite = true;
        } else if (arg == "--move") {
            options.move = true;
        } else if (arg == "--copy") {
            options.copy = true;
        } else if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            return "unknown option";
        } else {
            options.words.push_back(arg);
        }
    }
    return nullptr;
}

/// The bytes of a word given as hex digits (two per byte); false when it is none.
bool fromHex(const std::string& digits, std::string& bytes) {
    auto value = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    if (digits.size() % 2 != 0)
        return false;
    bytes.clear();
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        int high = value(digits[i]), low = value(digits[i + 1]);
        if (high < 0 || low < 0 || (high == 0 && low == 0))
            return false;
        bytes.push_back(char(high * 16 + low));
    }
    return true;
}

/// With --hex, every argument after the command from its hex digits; a message when one
/// is not hex. A command line may change texts outside ASCII on the way in (wine converts
/// it into the code page); as hex digits they reach the module byte for byte.
const char* decodeHexWords(Options& options) {
    for (std::size_t i = 1; options.hex && i < options.words.size(); ++i)
        if (std::string digits = options.words[i]; !fromHex(digits, options.words[i]))
            return "--hex needs every argument as pairs of hex digits (no 00)";
    return nullptr;
}

/// The command's word count and the options it accepts; a message when they do not match.
const char* checkCommand(const Options& o) {
    struct Rule {
        const char* name;
        std::size_t args;
        bool overwrite, move, copy, answer, abort, dialog;
    };
    static constexpr Rule rules[] = {
        {"batch", 0, false, false, false, false, false, false},
        {"root", 0, false, false, false, false, false, false},
        {"ls", 1, false, false, false, false, false, false},
        {"find", 1, false, false, false, false, false, false},
        {"get", 2, true, true, false, false, true, false},
        {"put", 2, true, true, false, true, true, false},
        {"mv", 2, true, false, true, false, true, false},
        {"mkdir", 1, false, false, false, false, false, false},
        {"rm", 1, false, false, false, false, false, false},
        {"rmdir", 1, false, false, false, false, false, false},
        {"exec", 2, false, false, false, false, false, true},
    };
    if (o.words.empty())
        return "no command";
    for (const Rule& rule : rules) {
        if (o.words[0] != rule.name)
            continue;
        if (o.words.size() != rule.args + 1)
            return "wrong number of arguments";
        if ((o.overwrite && !rule.overwrite) || (o.move && !rule.move) || (o.copy && !rule.copy) ||
            (o.answerGiven && !rule.answer) || (o.abortGiven && !rule.abort) || (o.dialogGiven && !rule.dialog))
            return "option not valid for this command";
        if (o.dialogGiven && o.words[2] != "properties")
            return "--dialog goes with the properties verb";
        if (!o.shotFile.empty() && !o.dialogGiven)
            return "--shot goes with --dialog";
        return nullptr;
    }
    return "unknown command";
}

template <typename T>
bool find(const ModuleLoader& loader, const char* name, T& slot) {
    slot = reinterpret_cast<T>(loader.symbol(name));
    return slot != nullptr;
}

/// A mutable NUL-terminated copy, as the host hands its texts over.
std::vector<char> textBuffer(const std::string& text) {
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    return buffer;
}

int runCommand(const ModuleFunctions& module, const Options& o) {
    const std::string& command = o.words[0];
    if (command == "root") {
        char name[maxPath] = {};
        module.getDefRootName(name, maxPath);
        std::printf("%s\n", name);
        return 0;
    }
    if (command == "ls") {
        bool listed = listFolder(module, hostPath(o.words[1]),
                                 [](const FindData& data) { printEntry(data.fileName, data); });
        return listed ? 0 : 1;
    }
    if (command == "find") {
        std::string top = hostPath(o.words[1]);
        std::vector<char> probe = textBuffer(top);
        FindData data{};
        void* handle = module.findFirst(probe.data(), &data);
        if (isFailedFind(handle)) {
            std::fprintf(stderr, "FsFindFirst failed: last error %u\n", module.lastFindError());
            return 1;
        }
        module.findClose(handle);
        findBelow(module, top, 1);
        return 0;
    }
    if (command == "get") {
        auto remote = textBuffer(hostPath(o.words[1]));
        auto local = textBuffer(o.words[2]);
        int flags = (o.overwrite ? 1 : 0) | (o.move ? 4 : 0);
        return module.getFile(remote.data(), local.data(), flags, nullptr);
    }
    if (command == "put") {
        auto local = textBuffer(o.words[1]);
        auto remote = textBuffer(hostPath(o.words[2]));
        int flags = (o.overwrite ? 1 : 0) | (o.move ? 4 : 0);
        return module.putFile(local.data(), remote.data(), flags);
    }
    if (command == "mv") {
        auto from = textBuffer(hostPath(o.words[1]));
        auto to = textBuffer(hostPath(o.words[2]));
        return module.renMovFile(from.data(), to.data(), o.copy ? 0 : 1, o.overwrite ? 1 : 0, nullptr);
    }
    if (command == "mkdir" || command == "rm" || command == "rmdir") {
        auto path = textBuffer(hostPath(o.words[1]));
        auto call = command == "mkdir" ? module.mkDir : command == "rm" ? module.deleteFile : module.removeDir;
        return call(path.data()) == 1 ? 0 : 1;
    }
    // exec: the module may rewrite the path in the host's buffer of maxPath bytes.
    std::string path = hostPath(o.words[1]);
    if (path.size() >= std::size_t(maxPath))
        return usage("path too long for the host's buffer");
    char buffer[maxPath] = {};
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    if (!o.shotFile.empty() && !setDialogShot(o.shotFile))
        return usage("--shot needs the Windows build, where the dialog is a real window");
    if (o.dialogGiven)
        return runPropertiesDialog(module, buffer, o.dialogSteps);
    auto verb = textBuffer(o.words[2]);
    int result = module.executeFile(mainWindow, buffer, verb.data());
    std::printf("%d\n", result);
    if (result == -2)
        std::printf("%s\n", buffer);
    return 0;
}

/// Maps drive N for the module (native build: the module's own drive table). A Windows
/// host cannot remap a physical drive; there the wine wrapper links the drives before.
bool mapDrive(const ModuleFunctions& module, int drive, const std::string& file) {
    if (!module.mapDrive)
        return false;
    return module.mapDrive(drive, file.c_str()) == 1;
}

/// One batch line: its status as "exit N" after whatever the command printed.
void runBatchLine(const ModuleFunctions& module, const std::string& line) {
    std::vector<std::string> words;
    std::string why;
    int status = exitUsage;
    Options o;
    if (!splitCommandWords(line, words, why)) {
        std::fprintf(stderr, "fshost: %s\n", why.c_str());
    } else if (words.empty() || words[0][0] == '#') {
        return; // blank lines and comments run nothing
    } else if (words[0] == "drive") {
        std::pair<int, std::string> mapping;
        if (words.size() != 2 || !parseDriveMapping(words[1], true, mapping))
            std::fprintf(stderr, "fshost: drive needs N=FILE or N= with N from 0 to 25\n");
        else if (!mapDrive(module, mapping.first, mapping.second))
            std::fprintf(stderr, "fshost: this module cannot map drives\n");
        else
            status = 0;
    } else if (const char* bad = parseOptions(words, true, o)) {
        std::fprintf(stderr, "fshost: %s\n", bad);
    } else if (const char* wrong = checkCommand(o)) {
        std::fprintf(stderr, "fshost: %s\n", wrong);
    } else if (const char* notHex = decodeHexWords(o)) {
        std::fprintf(stderr, "fshost: %s\n", notHex);
    } else if (o.words[0] == "batch") {
        std::fprintf(stderr, "fshost: a batch does not nest\n");
    } else {
        status = runCommand(module, o);
        closeProgressBar();
    }
    std::fflush(stderr);
    std::printf("exit %d\n", status);
    std::fflush(stdout);
}

/// `fshost batch`: every line of standard input against the one loaded module; 0 once
/// the input has ended (each command's own status is in its "exit N" line).
int runBatch(const ModuleFunctions& module) {
    for (std::string line; std::getline(std::cin, line);)
        runBatchLine(module, line);
    return 0;
}

} // namespace

} // namespace fshost

int main(int argc, char** argv) {
    using namespace fshost;
    Options options;
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (const char* why = parseOptions(args, false, options))
        return usage(why);
    if (const char* why = checkCommand(options))
        return usage(why);
    if (const char* why = decodeHexWords(options))
        return usage(why);

    std::string modulePath = options.module.empty() ? defaultModulePath(argc > 0 ? argv[0] : nullptr) : options.module;
    ModuleLoader loader;
    if (!loader.load(modulePath)) {
        std::fprintf(stderr, "fshost: cannot load %s: %s\n", modulePath.c_str(), loader.error().c_str());
        return exitUsage;
    }
    ModuleFunctions module;
    bool complete = find(loader, "FsInit", module.init) && find(loader, "FsGetDefRootName", module.getDefRootName) &&
                    find(loader, "FsFindFirst", module.findFirst) && find(loader, "FsFindNext", module.findNext) &&
                    find(loader, "FsFindClose", module.findClose) && find(loader, "FsGetFile", module.getFile) &&
                    find(loader, "FsPutFile", module.putFile) && find(loader, "FsRenMovFile", module.renMovFile) &&
                    find(loader, "FsDeleteFile", module.deleteFile) && find(loader, "FsRemoveDir", module.removeDir) &&
                    find(loader, "FsMkDir", module.mkDir) && find(loader, "FsExecuteFile", module.executeFile);
    if (!complete) {
        std::fprintf(stderr, "fshost: %s lacks a plug-in entry point\n", modulePath.c_str());
        return exitUsage;
    }

#if !defined(_WIN32)
    // Natively the module converts names with the code page the host chooses for it.
    int (*setCodePage)(unsigned) = nullptr;
    if (options.codePage && (!find(loader, "FsSetCodePage", setCodePage) || !setCodePage(unsigned(options.codePage)))) {
        std::fprintf(stderr, "fshost: %s cannot take code page %d\n", modulePath.c_str(), options.codePage);
        return exitUsage;
    }
    // Natively the drives are images or block devices mapped by the module itself.
    if (!find(loader, "FsMapDrive", module.mapDrive) && !options.drives.empty()) {
        std::fprintf(stderr, "fshost: %s cannot map drives\n", modulePath.c_str());
        return exitUsage;
    }
    for (const auto& [drive, file] : options.drives)
        module.mapDrive(drive, file.c_str());
    if ((!options.sectorSizes.empty() && !find(loader, "FsDriveSectorSize", module.driveSectorSize)) ||
        (!options.driveAccess.empty() && !find(loader, "FsDriveAccess", module.driveAccess))) {
        std::fprintf(stderr, "fshost: %s cannot set up drives\n", modulePath.c_str());
        return exitUsage;
    }
    for (const auto& [drive, bytes] : options.sectorSizes)
        module.driveSectorSize(drive, bytes);
    for (const auto& [drive, kind] : options.driveAccess)
        module.driveAccess(drive, kind);
    find(loader, "FsLastError", module.lastError);
    void (*setMessageSink)(MessageSink) = nullptr;
    if (find(loader, "FsSetMessageSink", setMessageSink))
        setMessageSink(onMessage);
#else
    // The Windows build sees real window messages; a wrapper maps the drives. The host
    // registers no common controls: the module must register the dialog's picker itself.
    (void)onMessage;
    if (!options.sectorSizes.empty() || !options.driveAccess.empty()) {
        std::fprintf(stderr, "fshost: --sector-size and --drive-access are for the native build\n");
        return exitUsage;
    }
    // The process's code page comes from the system (under wine: the locale); a test that
    // names one must not run under another.
    if (options.codePage && unsigned(options.codePage) != platform::testhost::processCodePage()) {
        std::fprintf(stderr, "fshost: the code page is %u, not %d\n", platform::testhost::processCodePage(),
                     options.codePage);
        return exitUsage;
    }
#endif

    progressIsTerminal = FSHOST_ISATTY(2) != 0;
    module.init(pluginNumber, onProgress, onLog, onRequest);
    int status = 0;
    if (options.words[0] == "batch") {
        status = runBatch(module);
    } else {
        status = runCommand(module, options);
        closeProgressBar();
    }
    std::fflush(stdout);
    // The stand-in counts every drive transfer the module asks the platform for.
    long long (*accessCount)(int) = nullptr;
    if (options.counts && find(loader, "FsDriveAccessCount", accessCount))
        std::fprintf(stderr, "drive calls: %lld reads, %lld writes, %lld flushes\n", accessCount(1), accessCount(2),
                     accessCount(3));
    return status;
}
