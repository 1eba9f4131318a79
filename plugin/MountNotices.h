// What a mount has to tell the user (a journal that needs recovery, shown as replayed)
// goes to the host's log once, not on every operation that mounts the partition again.
#pragma once

#include <string>

namespace ext2bridge {

/// Logs `notice` for partition `partition` of drive `drive` unless it is empty or the
/// same text was the last one logged for that partition.
void logMountNotice(int drive, int partition, const std::string& notice);

} // namespace ext2bridge
