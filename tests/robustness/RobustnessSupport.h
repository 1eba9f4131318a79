// Helpers of the robustness tests: plain volume images made with mke2fs and changed with
// debugfs or byte patches, a meter of the heap the engine takes during one operation
// (through the sanitizer's allocation hooks), the host's entry points set up for direct
// calls, and a reading of e2fsck's complaints by kind.
#pragma once

#include "plugin/HostApi.h"
#include "support/TestImage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define EXT2B_HEAP_METER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EXT2B_HEAP_METER 1
#endif
#endif
#ifdef EXT2B_HEAP_METER
// The sanitizer runtime's allocation hooks (declared here: gcc ships no header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                          void (*free_hook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace robustness {

/// Host callbacks for direct calls: progress that never aborts, and a question answered
/// no or yes.
inline int HOST_CALL noProgress(int, char*, char*, int) { return 0; }
inline int HOST_CALL answerNo(int, int, char*, char*, char*, int) { return 0; }
inline int HOST_CALL answerYes(int, int, char*, char*, char*, int) { return 1; }

using testsupport::quote;
using testsupport::run;

inline std::shared_ptr<std::vector<std::uint8_t>> loadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
}

inline void saveBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

/// A small tree for mke2fs -d: files of several sizes (direct and indirect blocks, a hole),
/// folders, fast and slow links, a link chain.
inline void makeTree(const std::string& dir) {
    auto r = run("set -e; d=" + quote(dir) +
                 "; mkdir -p $d/keep/sub $d/docs $d/emptydir $d/victim; "
                 "printf 'hello\\n' > $d/hello; "
                 "head -c 5000 /dev/urandom > $d/keep/a.bin; "
                 "head -c 40000 /dev/urandom > $d/keep/b.bin; "
                 "printf 'sub\\n' > $d/keep/sub/c.txt; "
                 "printf 'end' | dd of=$d/keep/holes bs=1 seek=20000 status=none; "
                 "head -c 3000 /dev/urandom > $d/old.txt; "
                 "head -c 2000 /dev/urandom > $d/gone.txt; "
                 "printf 'v\\n' > $d/victim/v.txt; "
                 "for i in $(seq 1 30); do : > $d/docs/entry-number-$i; done; "
                 "ln -s hello $d/fast; "
                 "ln -s keep/sub/../sub/./c.txt-and-a-target-longer-than-sixty-bytes-for-a-slow-link $d/slow; "
                 "ln -s l2 $d/l1; ln -s keep/sub $d/l2");
    ASSERT_EQ(r.exitCode, 0) << r.output;
}

/// A plain volume image (no partition table) of `sizeKiB`, populated from `tree`.
inline std::string makeVolume(const testsupport::TempDir& dir, const std::string& name, const std::string& tree,
                              int sizeKiB, const std::string& options, const std::string& fsType = "ext2") {
    std::string image = dir.file(name);
    auto r = run("rm -f " + quote(image) + " && truncate -s " + std::to_string(sizeKiB) + "k " + quote(image) +
                 " && mke2fs -q -F -t " + fsType + " " + options + (tree.empty() ? "" : " -d " + quote(tree)) + " " +
                 quote(image) + " " + std::to_string(sizeKiB) + "k");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return image;
}

/// debugfs -w requests on a plain image.
inline testsupport::CommandResult debugfsWrite(const std::string& image, const std::vector<std::string>& requests) {
    std::string script = image + ".requests";
    std::string text;
    for (const auto& r : requests)
        text += r + "\n";
    testsupport::writeFile(script, text);
    return run("debugfs -w -f " + quote(script) + " " + quote(image));
}

/// The number printed by a debugfs request (bmap, an inode number in ls -l ...), or -1.
inline long long debugfsNumber(const std::string& image, const std::string& request) {
    auto r = run("(debugfs -R " + quote(request) + " " + quote(image) + " 2>/dev/null)");
    std::smatch m;
    if (!std::regex_search(r.output, m, std::regex(R"((\d+))")))
        return -1;
    return std::stoll(m[1]);
}

/// The heap the process takes between start() and stop(): the peak of live bytes above
/// the level at start(), and the largest single block. Without ASan nothing is measured.
class HeapMeter {
public:
    static bool available() {
#ifdef EXT2B_HEAP_METER
        return true;
#else
        return false;
#endif
    }
    void start() {
        state().live = 0;
        state().peak = 0;
        state().largest = 0;
        state().on = true;
#ifdef EXT2B_HEAP_METER
        static bool installed = false;
        if (!installed) {
            __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree);
            installed = true;
        }
#endif
    }
    void stop() { state().on = false; }
    std::int64_t peak() const { return state().peak; }
    std::int64_t largest() const { return state().largest; }

private:
    struct State {
        bool on = false;
        std::int64_t live = 0, peak = 0, largest = 0;
    };
    static State& state() {
        static State s;
        return s;
    }
#ifdef EXT2B_HEAP_METER
    static void onMalloc(const volatile void*, std::size_t size) {
        State& s = state();
        if (!s.on)
            return;
        s.live += std::int64_t(size);
        if (s.live > s.peak)
            s.peak = s.live;
        if (std::int64_t(size) > s.largest)
            s.largest = std::int64_t(size);
    }
    static void onFree(const volatile void* p) {
        State& s = state();
        if (!s.on || p == nullptr)
            return;
        s.live -= std::int64_t(__sanitizer_get_allocated_size(p));
    }
#endif
};

/// Inode numbers that are free on `device` (new inodes of an operation are among them).
inline std::vector<long long> freeInodes(const std::string& device) {
    std::vector<long long> inodes;
    auto r = run("dumpe2fs " + quote(device) + " 2>/dev/null | grep '^  Free inodes:'");
    std::regex range(R"((\d+)(-(\d+))?)");
    for (std::sregex_iterator it(r.output.begin(), r.output.end(), range), end; it != end; ++it) {
        long long first = std::stoll((*it)[1]);
        long long last = (*it)[3].matched ? std::stoll((*it)[3]) : first;
        for (long long n = first; n <= last && inodes.size() < 100000; ++n)
            inodes.push_back(n);
    }
    return inodes;
}

/// One complaint of e2fsck -fn sorted into a kind. The kinds a lost or refused write can
/// explain are "free counts", "bitmap", "leaked inode", "link count" and "target inode";
/// any other kind means the volume lost or mixed up data that was there before.
struct FsckReport {
    int exitCode = 0;
    std::map<std::string, int> kinds; ///< kind -> number of complaints
    std::vector<std::string> unexplained;
    std::string output;

    bool clean() const { return exitCode == 0; }
    std::string summary() const {
        if (kinds.empty())
            return exitCode == 0 ? "clean" : "e2fsck exit " + std::to_string(exitCode) + ", nothing recognized";
        std::string s;
        for (const auto& [k, n] : kinds)
            s += (s.empty() ? "" : ", ") + k + " x" + std::to_string(n);
        return s;
    }
};

inline bool explainedKind(const std::string& kind) {
    return kind == "free counts" || kind == "bitmap" || kind == "leaked inode" || kind == "link count" ||
           kind == "target inode";
}

/// Runs e2fsck -fn on `device` ("image" or "image?offset=N") and sorts its complaints.
/// `targetInodes` are the inode numbers the operation was working on (complaints about
/// their records are "target inode").
inline FsckReport fsckReport(const std::string& device, const std::vector<long long>& targetInodes = {},
                             const std::vector<std::string>& targetNames = {}) {
    FsckReport report;
    auto r = run("e2fsck -fn " + quote(device));
    report.exitCode = r.exitCode;
    report.output = r.output;
    if (r.exitCode == 0)
        return report;
    auto isTarget = [&](const std::string& line) {
        std::smatch m;
        if (std::regex_search(line, m, std::regex(R"(^Entry '([^']*)')")))
            for (const auto& name : targetNames)
                if (m[1] == name)
                    return true;
        if (!std::regex_search(line, m, std::regex(R"([Ii]node (\d+))")) &&
            !std::regex_search(line, m, std::regex(R"(\((\d+)\))")))
            return false;
        long long n = std::stoll(m[1]);
        for (long long t : targetInodes)
            if (t == n)
                return true;
        return false;
    };
    struct Rule {
        const char* pattern;
        const char* kind;
    };
    static const Rule rules[] = {
        {"Free (blocks|inodes) count wrong", "free counts"},
        {"Directories count wrong", "free counts"},
        {"(Block|Inode) bitmap differences", "bitmap"},
        {"Padding at end of", "bitmap"},
        {"Unattached (zero-length )?inode", "leaked inode"},
        {"ref count is", "link count"},
        {"multiply-claimed|[Dd]uplicate (or bad )?blocks|claimed by", "cross-linked blocks"},
        {"has deleted/unused inode|has an incorrect filetype", "entry to a free inode"},
        {"directory corrupted|bad rec_len|has rec_len of|Directory entry .* is corrupt", "damaged folder"},
        {"zero-length directory|has an unallocated block|i_size is|i_blocks is|has zero dtime|in use, but has dtime|illegal block|Illegal block|has an invalid extent|bad inode", "damaged inode"},
        {"'..' in .* has|'.' directory entry|Missing '\\.\\.'|Missing '\\.'|has no '\\.\\.'|should be|is a link to", "folder links"},
        {"Unconnected directory inode", "unconnected folder"},
        {"Root inode", "root"},
        {"superblock|Superblock|group descriptor|Group descriptor", "superblock"},
    };
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Pass ", 0) == 0 || line.empty() || line.find("e2fsck") == 0 || line.find("files,") != std::string::npos ||
            line.find("WARNING") != std::string::npos || line.find("was not cleanly") != std::string::npos)
            continue;
        if (line[0] == ' ' || line[0] == '\t' || std::regex_match(line, std::regex(R"(\w[\w /+]*\? no)")) ||
            line.find("files (") != std::string::npos)
            continue;
        bool matched = false;
        for (const Rule& rule : rules) {
            if (std::regex_search(line, std::regex(rule.pattern))) {
                matched = true;
                std::string kind = rule.kind;
                if ((kind == "damaged inode" || kind == "entry to a free inode" || kind == "unconnected folder" ||
                     kind == "folder links") &&
                    isTarget(line))
                    kind = "target inode";
                ++report.kinds[kind];
                if (!explainedKind(kind))
                    report.unexplained.push_back(line);
                break;
            }
        }
        if (!matched) {
            ++report.kinds["other"];
            report.unexplained.push_back(line);
        }
    }
    return report;
}

} // namespace robustness
