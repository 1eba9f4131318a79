// Two hosts changing one partition at the same time, as two windows of a file manager
// (or two file managers) do: each runs `fshost batch` with rounds of mkdir, a put into
// the new folder and a put at the top. Afterwards the volume must be e2fsck-clean, every
// change that reported success must be there whole, and every put that failed must have
// told the host's log why. The native and the wine tests play the same rounds.
#pragma once

#include "support/TestImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

/// One writer's rounds: its batch script and the ext2 paths each line changes.
struct WriterRounds {
    std::string script;
    std::vector<std::string> paths; ///< per line: the folder made or the file put
    std::vector<bool> isPut;
};

/// `rounds` rounds of writer `name`: mkdir /NAME_i, put LOCAL into it as f, put LOCAL at
/// the top as NAME_top_i. `local` is the local file as the host names it.
inline WriterRounds writerRounds(const std::string& name, const std::string& local, int rounds) {
    WriterRounds w;
    for (int i = 0; i < rounds; ++i) {
        const std::string folder = "/" + name + "_" + std::to_string(i);
        const std::string inside = folder + "/f", top = "/" + name + "_top_" + std::to_string(i);
        w.script += "mkdir /hda1" + folder + "\n";
        w.script += "put '" + local + "' /hda1" + inside + "\n";
        w.script += "put '" + local + "' /hda1" + top + "\n";
        w.paths.insert(w.paths.end(), {folder, inside, top});
        w.isPut.insert(w.isPut.end(), {false, true, true});
    }
    return w;
}

/// What one batch printed.
struct BatchOutput {
    std::string out, err;
};

/// Runs the two batch hosts `hostA` and `hostB` (commands reading standard input) side by
/// side with the scripts of `a` and `b`, starting both scripts together: each host first
/// answers one listing of \hda1, and only when both have (both are loaded and running)
/// do the rounds go to them. Files go to `dir`. Line ends come back as \n.
inline std::pair<BatchOutput, BatchOutput> runSideBySide(const std::string& hostA, const std::string& hostB,
                                                         const WriterRounds& a, const WriterRounds& b,
                                                         const TempDir& dir) {
    writeFile(dir.file("a.script"), a.script);
    writeFile(dir.file("b.script"), b.script);
    auto f = [&](const char* name) { return quote(dir.file(name)); };
    const std::string started = "grep -q '^exit' " + f("a.out") + " && grep -q '^exit' " + f("b.out");
    const std::string command =
        "mkfifo " + f("a.in") + " " + f("b.in") + " && ( " + hostA + " <" + f("a.in") + " >" + f("a.out") + " 2>" +
        f("a.err") + " & " + hostB + " <" + f("b.in") + " >" + f("b.out") + " 2>" + f("b.err") + " & exec 3>" +
        f("a.in") + " 4>" + f("b.in") + "; echo 'ls /hda1' >&3; echo 'ls /hda1' >&4; " +
        "for i in $(seq 1200); do " + started + " && break; sleep 0.05; done; " + "cat " + f("a.script") +
        " >&3; cat " + f("b.script") + " >&4; exec 3>&- 4>&-; wait )";
    CommandResult r = run(command);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    auto text = [&](const char* name) {
        std::string out;
        for (char c : readFile(dir.file(name)))
            if (c != '\r')
                out += c;
        return out;
    };
    // The listing that started each host is not one of its rounds.
    auto rounds = [](std::string out) { return out.substr(std::min(out.find("exit 0\n") + 7, out.size())); };
    return {{rounds(text("a.out")), text("a.err")}, {rounds(text("b.out")), text("b.err")}};
}

/// The "exit N" values of a batch's output, in order.
inline std::vector<int> batchExits(const std::string& out) {
    std::vector<int> exits;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("exit ", 0) == 0)
            exits.push_back(std::stoi(line.substr(5)));
    return exits;
}

/// Checks one writer's outcome on partition 1 of `disk`: each change that reported
/// success is there (a put with `content`), and each put that failed (4) is matched by a
/// log line saying that another process was changing the drive.
inline void expectWriterOutcome(const DiskImage& disk, const WriterRounds& w, const std::string& out,
                                const std::string& err, const std::string& content) {
    const std::vector<int> exits = batchExits(out);
    ASSERT_EQ(exits.size(), w.paths.size()) << out << err;
    int failedPuts = 0; // of those whose folder was there
    bool folderMade = false;
    for (std::size_t i = 0; i < exits.size(); ++i) {
        const bool inFolder = i % 3 == 1;
        if (!w.isPut[i]) {
            folderMade = exits[i] == 0;
            if (folderMade) {
                EXPECT_NE(disk.debugfs(1, "stat " + w.paths[i]).output.find("Type: directory"), std::string::npos)
                    << w.paths[i];
            }
        } else if (exits[i] == 0) {
            EXPECT_NE(disk.debugfs(1, "cat " + w.paths[i]).output.find(content), std::string::npos) << w.paths[i];
        } else if (!inFolder || folderMade) {
            EXPECT_EQ(exits[i], 4) << w.paths[i];
            ++failedPuts;
        }
    }
    std::size_t told = 0;
    for (std::size_t at = err.find("another process is changing the drive"); at != std::string::npos;
         at = err.find("another process is changing the drive", at + 1))
        ++told;
    EXPECT_GE(told, std::size_t(failedPuts)) << err;
}

} // namespace testsupport
