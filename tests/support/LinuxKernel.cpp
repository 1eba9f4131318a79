/*
 * Writes two shell scripts into the scratch folder, boots the kernel binary with one of them as
 * init, and turns the files the guest leaves behind into a KernelRun. The guest's root is the
 * host's, so the same absolute paths name the same files on both sides. Progress travels through
 * the state file, one line per step, which is parsed after the boot to set the flags and the
 * status. The saved log is what volumeTrouble later filters.
 */
#include "support/LinuxKernel.h"

#include <sstream>
#include <sys/stat.h>

namespace testsupport {

namespace {

constexpr const char* kernelBinary = "/usr/bin/linux.uml";

} // namespace

bool kernelAvailable() {
    struct stat st {};
    return ::stat(kernelBinary, &st) == 0 && (st.st_mode & S_IXUSR);
}

// Crash markers count on any line, the word list only on lines naming an ext driver or JBD2, so an
// unrelated driver's "failed" is ignored. "EXT4-fs error (device ubda1)" is kept, a plain "EXT4-fs
// (ubda1): mounted filesystem" is dropped. An empty log gives an empty result too, so it proves
// nothing unless `finished` is set.
std::string KernelRun::volumeTrouble() const {
    std::istringstream in(log);
    std::string line, trouble;
    const char* words[] = {"error", "warning", "checksum", "corrupt", "invalid", "bad", "failed"};
    while (std::getline(in, line)) {
        bool bad = line.find("BUG") != std::string::npos || line.find("Oops") != std::string::npos ||
                   line.find("Kernel panic") != std::string::npos;
        if (line.find("EXT4-fs") != std::string::npos || line.find("JBD2") != std::string::npos ||
            line.find("EXT2-fs") != std::string::npos || line.find("EXT3-fs") != std::string::npos)
            for (const char* word : words)
                bad = bad || line.find(word) != std::string::npos;
        if (bad)
            trouble += line + "\n";
    }
    return trouble;
}

KernelRun runUnderKernel(const TempDir& scratch, const std::string& diskImage, const std::string& commands,
                         int partition, const std::string& fsType, const std::string& options, int timeoutSeconds) {
    KernelRun result;
    const std::string mountPoint = scratch.file("kernel-mnt");
    const std::string userScript = scratch.file("kernel-commands.sh");
    const std::string init = scratch.file("kernel-init.sh");
    const std::string outFile = scratch.file("kernel-output.txt");
    const std::string logFile = scratch.file("kernel-log.txt");
    const std::string stateFile = scratch.file("kernel-state.txt");
    // Files of an earlier boot in the same scratch folder would otherwise be read as this one's if
    // the guest dies early.
    run("rm -f " + quote(outFile) + " " + quote(logFile) + " " + quote(stateFile) + " && mkdir -p " +
        quote(mountPoint));
    writeFile(userScript, "MNT=" + quote(mountPoint) + "\ncd \"$MNT\" || exit 99\n" + commands + "\n");

    // init: PID 1 of the guest. Every step records itself in the state file; whatever
    // happens, the log is saved and the guest powers off.
    std::string device = "/dev/ubda" + std::to_string(partition);
    std::string mountOptions = options.empty() ? "" : " -o " + quote(options);
    std::ostringstream s;
    // "finished" is written outside the if, so a refused mount ends with finished true, mounted
    // false and status -1, and mount's message in the output file. dmesg runs after the unmount so
    // that trouble reported then is in the log as well.
    s << "#!/bin/sh\n"
      << "export PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
      << "mount -t proc proc /proc 2>/dev/null\n"
      << "state=" << quote(stateFile) << "\n"
      << "echo booted > \"$state\"\n"
      << "if mount -t " << fsType << mountOptions << " " << device << " " << quote(mountPoint) << " > "
      << quote(outFile) << " 2>&1; then\n"
      << "  echo mounted >> \"$state\"\n"
      << "  sh " << quote(userScript) << " >> " << quote(outFile) << " 2>&1\n"
      << "  echo \"status $?\" >> \"$state\"\n"
      << "  cd /\n"
      << "  umount " << quote(mountPoint) << " >> " << quote(outFile) << " 2>&1 && echo unmounted >> \"$state\"\n"
      << "fi\n"
      << "dmesg > " << quote(logFile) << " 2>&1\n"
      << "echo finished >> \"$state\"\n"
      << "sync\n"
      << "poweroff -f\n";
    writeFile(init, s.str());
    // The kernel executes init directly, so it needs the execute bit; the user script is handed to
    // sh and does not.
    run("chmod +x " + quote(init));

    // The guest's memory file and its pid files stay in the scratch folder; timeout sends
    // KILL to the kernel's whole process group.
    const std::string command = "TMPDIR=" + quote(scratch.path()) + " timeout -s KILL " +
                                std::to_string(timeoutSeconds) + " " + kernelBinary + " ubda=" + quote(diskImage) +
                                " rootfstype=hostfs rootflags=/ rw mem=512M uml_dir=" + quote(scratch.path()) +
                                " init=" + quote(init) + " con=null con0=fd:0,fd:1 </dev/null";
    CommandResult booted = run(command);
    result.console = booted.output;
    result.output = readFile(outFile);
    result.log = readFile(logFile);
    std::istringstream state(readFile(stateFile));
    std::string line;
    // A line "status 3" gives 3, the text after the seven characters of the prefix. "booted"
    // matches no branch. If the guest was killed while the commands ran, the steps not reached
    // keep their defaults.
    while (std::getline(state, line)) {
        if (line == "mounted")
            result.mounted = true;
        else if (line == "unmounted")
            result.unmounted = true;
        else if (line == "finished")
            result.finished = true;
        else if (line.rfind("status ", 0) == 0)
            result.status = std::stoi(line.substr(7));
    }
    return result;
}

} // namespace testsupport
