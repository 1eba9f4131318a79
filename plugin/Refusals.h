// Why a change was refused, told to the user: one line in the host's log (logLine) for
// each refusal the user can act on (check the volume with e2fsck, run as administrator,
// wait for the other process, refresh the listing). A line is told once per volume and
// reason in one host operation (a call outside FsStatusInfo's brackets is an operation of
// its own), so a put of a hundred files onto a read-only volume says why once, not a
// hundred times.
#pragma once

#include "disk/ReadOnlyReason.h"

#include <string>

namespace ext2bridge {

/// Refusals that are not a read-only volume's.
enum class CallRefusal {
    diskChanged,  ///< the drive no longer holds the disk and volume the listing showed
    accessDenied, ///< the drive cannot be opened at all
};

/// The log line for a change to partition `partition` of drive `drive` refused because
/// the volume is read-only for `why`; empty where there is nothing to tell (none, or a
/// call that only reads). `feature` names the unsupported features.
std::string refusalText(int drive, int partition, ReadOnlyReason why, const std::string& feature = {});
std::string refusalText(int drive, int partition, CallRefusal why);

/// Tells the host's log `text` (nothing when empty), unless this operation told it already.
void tellRefusal(const std::string& text);

/// A call begins: outside an operation's brackets it is an operation of its own, which
/// has told nothing yet.
void refusalsAtCallStart();
/// The host opens (true) or closes (false) an operation's brackets.
void refusalsOperation(bool open);

} // namespace ext2bridge
