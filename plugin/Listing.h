// Folder listings for the host: prepared entries, the handle of one enumeration, the
// root listing (one folder per Linux partition) and the listing inside a partition.
#pragma once

#include "plugin/HostApi.h"
#include "plugin/PluginPath.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace ext2bridge {

struct ListingEntry {
    char name[textFieldSize] = {};
    std::int32_t folder = 0;
    platform::FileTime time{};
    std::uint32_t mode = 0;
    std::uint64_t size = 0;
};

using Listing = std::vector<ListingEntry>;

struct FindHandle {
    std::int32_t nextIndex = 0;
    char searchPath[textFieldSize] = {};
    std::unique_ptr<Listing> listing;
};

/// The host's marker for an entry without a time.
inline constexpr platform::FileTime noTime{0xFFFFFFFEu, 0xFFFFFFFFu};

/// The prepared listing of `path` (root "\" or a folder inside a partition), or null when
/// empty; then `lastError` (when given) receives the platform error that says why: no
/// more files, path not found, or access denied.
std::unique_ptr<Listing> buildListing(const char* path, std::uint32_t* lastError = nullptr);

/// What probing the drives found, beside the listed partitions.
struct RootScan {
    int drivesOpened = 0; ///< drives that opened and were read
    int drivesDenied = 0; ///< drives whose open was refused as access denied
};
/// One folder per Linux partition of drives 0..25 (hda1 .. hdz128).
RootScan listRoot(Listing& listing);
/// 0, or the platform error that says why nothing could be listed.
std::uint32_t listPartitionFolder(const char* path, Listing& listing);
/// Fills the host's record from a prepared entry.
void fillFindData(const ListingEntry& entry, host::FindData* data);

} // namespace ext2bridge
