// Why a device or a volume takes no change: the first reason met is kept, so that the
// plug-in can tell the user what stands in the way (the user can act on most of them).
// New reasons go at the end of their group; the plug-in's text for each is in Refusals.cpp.
#pragma once

namespace ext2bridge {

enum class ReadOnlyReason {
    none, ///< changes are taken
    other, ///< read-only for a reason nobody recorded

    // The device refuses writes.
    readingCall,    ///< opened for a call that only reads: nothing is refused
    deviceRefuses,  ///< a device that refuses writes for a reason of its own
    writeDenied,    ///< the drive may be read but not written by this user
    writeProtected, ///< the drive's medium is write-protected
    driveBusy,      ///< another process kept the drive's change lock for the whole wait
    untrustedBounds, ///< the partition table gives bounds that overlap others or leave the disk

    // The volume has to be checked (or changed by a program that knows it) first.
    notClean,             ///< the state is not clean: unmounted uncleanly, or a change was cut short
    markedWithErrors,     ///< the state carries the error bit
    journalNeedsRecovery, ///< the journal may hold changes not yet applied
    unsupportedFeature,   ///< a feature this version cannot change (named with it)
    unsoundLayout,        ///< descriptors put a bitmap or table where no writer may touch it
    largerThanPartition,  ///< the volume claims blocks its partition does not have
    damageFound,          ///< damage met during a change (s_errors asks for read-only then)
    transferFailed,       ///< a read or write on the drive failed (s_errors asks for read-only then)
    checksumFailed,       ///< the superblock or a group descriptor fails its checksum
};

} // namespace ext2bridge
