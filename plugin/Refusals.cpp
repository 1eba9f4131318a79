// The texts of refusals and the record of what this operation told (see Refusals.h).
#include "plugin/Refusals.h"

#include "plugin/PluginContext.h"

#include <set>

namespace ext2bridge {

namespace {

/// The lines told in the current operation. Guarded by the module lock; bounded by the
/// volumes a host can name times the reasons.
std::set<std::string> told;
// While this is true, refusalsAtCallStart keeps the set, so lines stay told across the calls of
// one operation; refusalsOperation alone changes it.
bool operationOpen = false;

// Builds the prefix that parsePluginPath reads: drive 1, partition 5 gives "\hdb5". A drive
// outside 0 to 25 is shown as letter a, so the result is a well-formed name but not proof of the
// drive.
std::string volumeName(int drive, int partition) {
    std::string name = "\\hd";
    name += char('a' + (drive >= 0 && drive < 26 ? drive : 0));
    name += std::to_string(partition);
    return name;
}

} // namespace

// The finished text is also the key by which tellRefusal knows a repeat, so the volume name must
// stay in it: without it, one volume's refusal would silence the same one for another.
std::string refusalText(int drive, int partition, ReadOnlyReason why, const std::string& feature) {
    const std::string volume = volumeName(drive, partition);
    const std::string readOnly = volume + " is read-only: ";
    const char* checkIt = "; check it with e2fsck.";
    switch (why) {
    case ReadOnlyReason::none:
    case ReadOnlyReason::readingCall:
        return {};
    case ReadOnlyReason::other:
        return volume + " is read-only.";
    case ReadOnlyReason::deviceRefuses:
        return readOnly + "its drive refuses writes.";
    case ReadOnlyReason::writeDenied:
        return readOnly + "its drive was opened read-only, as writing to it was denied (run the file manager as "
                          "administrator to change it).";
    case ReadOnlyReason::writeProtected:
        return readOnly + "its drive is write-protected.";
    // Worded without the read-only lead, since this refusal passes once the other process is done.
    case ReadOnlyReason::driveBusy:
        return volume + " was not changed: another process is changing the drive (try again when it is done).";
    case ReadOnlyReason::untrustedBounds:
        return readOnly + "the partition table gives it bounds that overlap another partition or leave the disk.";
    case ReadOnlyReason::notClean:
        return readOnly + "the volume is not clean (it was not unmounted cleanly, or a change was cut short)" +
               checkIt;
    case ReadOnlyReason::markedWithErrors:
        return readOnly + "the volume is marked as having errors" + checkIt;
    case ReadOnlyReason::journalNeedsRecovery:
        return readOnly + "its journal needs recovery (mount it once in Linux)" + checkIt;
    case ReadOnlyReason::unsupportedFeature:
        if (feature.empty())
            return readOnly + "this version cannot change a volume with the features it has.";
        // A ", " in the list chooses the plural: "a" ends as "feature a.", "a, b" as "features a,
        // b."
        return readOnly + "this version cannot change a volume with the feature" +
               (feature.find(", ") == std::string::npos ? " " : "s ") + feature + ".";
    case ReadOnlyReason::unsoundLayout:
        return readOnly + "its superblock or group descriptors put the volume's own structures where a change "
                          "could overwrite them" + checkIt;
    case ReadOnlyReason::largerThanPartition:
        return readOnly + "the volume claims more blocks than its partition holds.";
    case ReadOnlyReason::damageFound:
        return readOnly + "damage was found on the volume" + checkIt;
    case ReadOnlyReason::transferFailed:
        return readOnly + "a read or write on its drive failed" + checkIt;
    case ReadOnlyReason::checksumFailed:
        return readOnly + "the checksum of its superblock or of a group descriptor does not match" + checkIt;
    }
    // Reached only by a value that no case names; the switch has no default.
    return volume + " is read-only.";
}

std::string refusalText(int drive, int partition, CallRefusal why) {
    const std::string volume = volumeName(drive, partition);
    switch (why) {
    case CallRefusal::diskChanged:
        return volume + " was not changed: the disk in its drive changed since it was listed (refresh the listing).";
    case CallRefusal::accessDenied:
        return volume + ": access to its drive was denied (run the file manager as administrator).";
    }
    return {};
}

void tellRefusal(const std::string& text) {
    // The insert both tests and records: its second is false when the text was already there. The
    // line counts as told even if logLine finds no log callback set.
    if (text.empty() || !told.insert(text).second)
        return;
    logLine(text.c_str());
}

// Has to run before the call's first tellRefusal, or lines left from an earlier call outside the
// brackets would suppress its own.
void refusalsAtCallStart() {
    if (!operationOpen)
        told.clear();
}

// Clears at both ends, so nothing told before the brackets silences a line inside them, nor the
// reverse. The flag is no counter: a second opening starts afresh, and the first close ends the
// operation.
void refusalsOperation(bool open) {
    operationOpen = open;
    told.clear();
}

} // namespace ext2bridge
