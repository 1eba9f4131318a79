// Folder listings for the host: prepared entries, the handle of one enumeration, the
// root listing (one folder per Linux partition) and the listing inside a partition.
#pragma once

#include "plugin/HostApi.h"
#include "plugin/PluginPath.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ext2bridge {

struct ListingEntry {
    std::uint32_t nameAt = 0; ///< where the entry's NUL-terminated name starts in Listing::names
    std::int32_t folder = 0;
    platform::FileTime time{};
    std::uint32_t mode = 0;
    std::uint64_t size = 0;
};

/// A prepared listing: the entries, and their names side by side in one text (a folder of
/// ten thousand short names takes well under a megabyte).
struct Listing {
    std::vector<ListingEntry> entries;
    std::string names;

    bool empty() const { return entries.empty(); }
    std::size_t size() const { return entries.size(); }
    const char* nameOf(const ListingEntry& entry) const { return names.c_str() + entry.nameAt; }
    /// A new entry named `name` (its other fields zero).
    ListingEntry& add(std::string_view name);
    void clear() {
        entries.clear();
        names.clear();
    }
};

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
/// Fills the host's record from entry `index` of a prepared listing.
void fillFindData(const Listing& listing, std::size_t index, host::FindData* data);

} // namespace ext2bridge
