/*
 * Runs one fshost command line on the native build and on a Windows build under wine, then
 * compares what each left behind. runNativeHost and runWineHost build their shell lines from the
 * same drive and word helpers and hand them to runCaptured, so both results come back in the same
 * form. compareImages then takes the two drive images and blanks the clock fields that timeFields
 * locates before it compares bytes. The caller reads unixNow before and after each run to make the
 * windows that decide which clock differences are accepted.
 */
#include "windows/WindowsBuild.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace wintest {

namespace {

// stat follows symbolic links, so a link to a regular file counts; a folder or a missing path does
// not.
bool isFile(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Drops a \r only when a \n follows directly: "a\r\n" becomes "a\n", while a lone \r stays and
// still shows up as a difference.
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
    // The subshell ends with the status of the host command, so r.exitCode is the host's own.
    CommandResult r = run("( " + command + " >" + quote(outFile) + " 2>" + quote(errFile) + " )");
    return {r.exitCode, withoutCarriageReturns(readFile(outFile)), withoutCarriageReturns(readFile(errFile))};
}

/// Byte offsets of the clock fields of one ext2 partition: the superblock's mount, write
/// and check times and each inode's access, change, modification and deletion times.
/// The time fields of a partition's superblock and inode records: seconds into `fields`;
/// the extra fields of large records (sub-second parts and epoch bits, set alongside the
/// seconds) into `fractions`.
std::vector<std::size_t> timeFields(const std::string& image, std::size_t partition, std::size_t length,
                                    std::vector<std::size_t>& fractions) {
    std::vector<std::size_t> fields;
    auto le32 = [&](std::size_t at) -> std::uint32_t {
        // A read past the end of the image yields 0, which the checks below turn into an early
        // return when the superblock is cut off.
        if (at + 4 > image.size())
            return 0;
        const auto* p = reinterpret_cast<const unsigned char*>(image.data() + at);
        return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
    };
    std::size_t sb = partition + 1024;
    for (std::size_t f : {44u, 48u, 64u})
        fields.push_back(sb + f);
    std::uint32_t logBlock = le32(sb + 24);
    // Block size is 1024 << logBlock, so 6 means 64 KiB. A larger value is no usable superblock,
    // and only its three time fields are returned.
    if (logBlock > 6)
        return fields;
    std::size_t blockSize = std::size_t(1024) << logBlock;
    std::uint32_t blocks = le32(sb + 4), firstData = le32(sb + 20), perGroup = le32(sb + 32);
    std::uint32_t inodesPerGroup = le32(sb + 40);
    // Revision 0 has no inode size field and uses 128-byte records; later revisions store the size
    // as 16 bits at offset 88.
    std::size_t inodeSize = le32(sb + 76) >= 1 ? (le32(sb + 88) & 0xFFFF) : 128;
    if (perGroup == 0 || blocks <= firstData || inodeSize < 128 || inodeSize > blockSize)
        return fields;
    // Rounds up so that a short last group counts: 4096 blocks from block 1 with 8192 per group
    // give 12286 / 8192 = 1 group.
    std::size_t groups = (blocks - firstData + perGroup - 1) / perGroup;
    // The group descriptors start in the block after the superblock's: at byte 2048 with 1 KiB
    // blocks (first data block 1), at 4096 with 4 KiB blocks (first data block 0).
    std::size_t table = partition + (firstData + 1) * blockSize;
    // Descriptors are 32 bytes apart, with the inode table's block number at offset 8. The cap of
    // 4096 groups bounds the work whatever the header claims.
    for (std::size_t g = 0; g < groups && g < 4096; ++g) {
        std::size_t inodes = partition + std::size_t(le32(table + g * 32 + 8)) * blockSize;
        for (std::size_t i = 0; i < inodesPerGroup && inodes + (i + 1) * inodeSize <= partition + length; ++i) {
            for (std::size_t f : {8u, 12u, 16u, 20u, 144u}) // i_crtime at 144, in large records
                if (f + 4 <= inodeSize)
                    fields.push_back(inodes + i * inodeSize + f);
            for (std::size_t f : {132u, 136u, 140u, 148u})
                if (f + 4 <= inodeSize)
                    fractions.push_back(inodes + i * inodeSize + f);
        }
    }
    return fields;
}

// Each option brings its own leading space, so the result can be appended straight to a command;
// no drives give an empty string.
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
    // An empty variable counts as unset and falls back to the build folder.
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
    // The static is filled once per process, so the shell is asked only on the first call.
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

HostRun runNativeHost(const std::vector<std::pair<int, std::string>>& drives, const std::vector<std::string>& words,
                      const std::string& environment) {
    // `environment` goes in unquoted so that the shell reads it as assignments; a value with
    // spaces must arrive already quoted.
    return runCaptured(environment + " " + quote(EXT2B_FSHOST) + " --module " + quote(EXT2B_MODULE) + driveOptions(drives) +
                       wordList(words));
}

// {"--drive", "0=x", "get", "ab"} becomes {"--hex", "--drive", "0=x", "get", "6162"}. An option
// missing from `valued` is taken as a plain flag, so a new option with a value must be added
// there, or its value would be taken for the command or turned into hex.
std::vector<std::string> hexArguments(const std::vector<std::string>& words) {
    static const char* const valued[] = {"--module", "--drive", "--abort-at", "--answer", "--dialog", "--shot",
                                         "--codepage"};
    std::vector<std::string> out = {"--hex"};
    bool commandSeen = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word.rfind("--", 0) == 0) {
            out.push_back(word);
            // `word` stays bound to the option while ++i steps over its value, so a value that
            // itself starts with "--" is not read as an option.
            for (const char* option : valued)
                if (word == option && i + 1 < words.size())
                    out.push_back(words[++i]);
            continue;
        }
        if (!commandSeen) {
            commandSeen = true;
            out.push_back(word);
            continue;
        }
        static constexpr char digits[] = "0123456789abcdef";
        std::string hex;
        // The bytes must be unsigned: a negative char shifted right would index outside `digits`.
        for (unsigned char c : word) {
            hex += digits[c >> 4];
            hex += digits[c & 15];
        }
        out.push_back(hex);
    }
    return out;
}

HostRun runWineHost(const WindowsBuild& build, const std::vector<std::pair<int, std::string>>& drives,
                    const std::vector<std::string>& words, const std::string& environment) {
    std::string wrapper = std::string(EXT2B_SOURCE_DIR) + "/tools/wine-fshost.sh";
    return runCaptured("EXT2B_WIN_DIR=" + quote(build.dir) + " " + environment + " " + quote(wrapper) +
                       driveOptions(drives) + wordList(words));
}

// Both images are taken by value because the accepted clock fields are zeroed in them before the
// comparison.
std::string compareImages(std::string native, std::string wine, const DiskImage& layout, int partitions,
                          const RunWindow& nativeRun, const RunWindow& wineRun) {
    if (native.size() != wine.size())
        return "sizes differ";
    for (int p = 1; p <= partitions; ++p) {
        std::size_t start = layout.startSector(p) * 512, length = layout.sectorCount(p) * 512;
        std::vector<std::size_t> fractions;
        // Offsets come from the native image alone and are applied to both. If the inode tables
        // lay elsewhere in the wine image, that difference would remain in the report.
        for (std::size_t at : timeFields(native, start, length, fractions)) {
            if (at + 4 > native.size() || std::memcmp(&native[at], &wine[at], 4) == 0)
                continue;
            auto value = [&](const std::string& image) {
                const auto* b = reinterpret_cast<const unsigned char*>(image.data() + at);
                return std::int64_t(std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
                                    std::uint32_t(b[3]) << 24);
            };
            // Both values must fall in their own run. A stale or wrongly written time on either
            // side is left in place and reported.
            if (nativeRun.holds(value(native)) && wineRun.holds(value(wine))) {
                std::memset(&native[at], 0, 4);
                std::memset(&wine[at], 0, 4);
            }
        }
        // The fractions cannot be checked against windows of whole seconds, so they are blanked
        // without a test; the seconds beside them still count.
        for (std::size_t at : fractions)
            if (at + 4 <= native.size()) {
                std::memset(&native[at], 0, 4);
                std::memset(&wine[at], 0, 4);
            }
    }
    std::string report;
    int shown = 0;
    // Stops after eight differences to keep a failure message readable.
    for (std::size_t i = 0; i < native.size() && shown < 8; ++i) {
        if (native[i] == wine[i])
            continue;
        report += "byte " + std::to_string(i) + ": native " + std::to_string(static_cast<unsigned char>(native[i])) +
                  ", wine " + std::to_string(static_cast<unsigned char>(wine[i])) + "\n";
        ++shown;
    }
    return report;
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
