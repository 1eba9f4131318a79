// Shared helpers of the plug-in tests: running the test host (the module loaded with
// dlopen, as a file manager loads it) on mapped drive images, a sample tree for mke2fs -d,
// and in-process drive mapping for the calls that check find-data fields directly.
#pragma once

#include "platform/posix/DriveMap.h"
#include "plugin/ListedDisks.h"
#include "support/TestImage.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace plugintest {

using namespace testsupport;

struct HostResult {
    int exitCode = -1;
    std::string out; ///< stdout
    std::string err; ///< stderr
};

/// Runs fshost with `drives` (index, image) mapped and `arguments` (each word quoted).
inline HostResult runHost(const std::vector<std::pair<int, std::string>>& drives,
                          const std::vector<std::string>& arguments) {
    TempDir scratch;
    std::string command = quote(EXT2B_FSHOST) + " --module " + quote(EXT2B_MODULE);
    for (const auto& [drive, image] : drives)
        command += " --drive " + quote(std::to_string(drive) + "=" + image);
    for (const std::string& word : arguments)
        command += " " + quote(word);
    std::string errFile = scratch.file("stderr");
    CommandResult r = run("( " + command + " 2>" + quote(errFile) + " )");
    return {r.exitCode, r.output, readFile(errFile)};
}

inline HostResult runHost(const std::string& image, const std::vector<std::string>& arguments) {
    return runHost({{0, image}}, arguments);
}

/// Runs `fshost batch` with `drives` mapped before it and `script` (one command a line)
/// on its standard input: one loaded module for every line.
inline HostResult runHostBatch(const std::vector<std::pair<int, std::string>>& drives, const std::string& script) {
    TempDir scratch;
    std::string input = scratch.file("stdin");
    writeFile(input, script);
    std::string command = quote(EXT2B_FSHOST) + " --module " + quote(EXT2B_MODULE);
    for (const auto& [drive, image] : drives)
        command += " --drive " + quote(std::to_string(drive) + "=" + image);
    std::string errFile = scratch.file("stderr");
    CommandResult r = run("( " + command + " batch <" + quote(input) + " 2>" + quote(errFile) + " )");
    return {r.exitCode, r.output, readFile(errFile)};
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

/// The stderr lines that start with `prefix`.
inline std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : lines(text))
        if (line.compare(0, prefix.size(), prefix) == 0)
            out.push_back(line);
    return out;
}

/// Maps an in-process stand-in drive for the length of a test. The module forgets what
/// earlier root listings showed, as a freshly loaded one would: an earlier test's disk in
/// this drive is no disk this test's calls were shown.
class DriveMapping {
public:
    DriveMapping(int drive, const std::string& path) : drive_(drive) {
        ext2bridge::forgetListedPartitions();
        EXPECT_TRUE(platform::mapDrive(drive, path.c_str()));
    }
    ~DriveMapping() {
        platform::mapDrive(drive_, nullptr);
        platform::setDriveFaults(platform::FaultKind::off, 0);
        ext2bridge::forgetListedPartitions();
    }
    DriveMapping(const DriveMapping&) = delete;
    DriveMapping& operator=(const DriveMapping&) = delete;

private:
    int drive_;
};

/// Sets the modification time of a file or link in a tree before mke2fs -d copies it.
inline void touchAt(const std::string& path, long long unixTime) {
    CommandResult r = run("touch -h -d @" + std::to_string(unixTime) + " " + quote(path));
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

} // namespace plugintest
