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

/// The prepared listing of `path` (root "\" or a folder inside a partition), or null when empty.
std::unique_ptr<Listing> buildListing(const char* path);
void listRoot(Listing& listing);
void listPartitionFolder(const char* path, Listing& listing);
/// Fills the host's record from a prepared entry.
void fillFindData(const ListingEntry& entry, host::FindData* data);

} // namespace ext2bridge
