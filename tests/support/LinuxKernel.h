// The Linux kernel as a test oracle: Debian's user-mode Linux (linux.uml) boots as an
// ordinary process with the host's root as its own (hostfs), sees a test disk as
// /dev/ubda with its partitions as /dev/ubda1..., and runs a generated init script: the
// caller's shell commands with the first partition mounted at $MNT, then an unmount. What
// the commands print and the kernel's log come back through files in a scratch folder;
// the boot is bounded by a timeout, so a panic or a hang ends as a failed run.
#pragma once

#include "support/TestImage.h"

#include <string>

namespace testsupport {

struct KernelRun {
    bool finished = false;  ///< the script ran to its end and the kernel powered off
    bool mounted = false;   ///< the partition mounted
    bool unmounted = false; ///< and unmounted again
    int status = -1;        ///< exit status of the caller's commands
    std::string output;     ///< what the commands printed (stdout and stderr)
    std::string log;        ///< the kernel's log (dmesg) at the end
    std::string console;    ///< everything the kernel wrote to its console, for failures
    /// Lines of the log that report trouble with the volume: ext4 or jbd2 errors and
    /// warnings, checksum failures, corruption.
    std::string volumeTrouble() const;
};

/// Whether linux.uml is installed (tests skip without it).
bool kernelAvailable();

/// Boots the kernel with `diskImage` as its disk and runs `commands` (sh syntax) with
/// partition `partition` mounted as `fsType` at $MNT (mount options `options`, may be
/// empty); the commands may read and write files below `scratch` (hostfs). Never hangs:
/// after `timeoutSeconds` the kernel is killed and `finished` stays false.
KernelRun runUnderKernel(const TempDir& scratch, const std::string& diskImage, const std::string& commands,
                         int partition = 1, const std::string& fsType = "ext4", const std::string& options = "",
                         int timeoutSeconds = 120);

} // namespace testsupport
