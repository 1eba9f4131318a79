// Folder listings for the host: prepared entries, the handle of one enumeration, the
// root listing (one folder per Linux partition) and the listing inside a partition.
#pragma once

#include "ext2/Ext2Directory.h"
#include "plugin/HostApi.h"
#include "plugin/PluginPath.h"

#include <array>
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

/// What identifies the state of a listed folder between two pages of its listing: the
/// volume, the folder's inode and the fields any change of its entries changes.
struct FolderState {
    std::array<std::uint8_t, 16> volume{};
    std::uint32_t inode = 0;
    std::array<std::uint32_t, 6> fields{}; ///< size (both halves), change and modify time, generation, links

    bool operator==(const FolderState&) const = default;
};

/// Where the listing of a folder inside a partition stands between its pages, and what the
/// walk passed over so far.
struct FolderCursor {
    bool started = false; ///< a first page was listed
    bool more = false;    ///< the page in hand was full: entries may follow it
    DirPosition position; ///< where the next page begins
    FolderState state;
    std::uint64_t listed = 0;   ///< entries of the pages before the one in hand
    std::uint32_t tooLong = 0;  ///< names passed over whose shown form or path the host cannot take
    std::uint32_t withSlash = 0; ///< names passed over that hold a slash
    bool reported = false;      ///< the names passed over were logged
    bool changed = false;       ///< a later page found the volume or the folder changed
};

struct FindHandle {
    std::int32_t nextIndex = 0; ///< in the page in hand
    char searchPath[textFieldSize] = {};
    std::unique_ptr<Listing> listing;
    FolderCursor cursor;
};

/// The host's marker for an entry without a time.
inline constexpr platform::FileTime noTime{0xFFFFFFFEu, 0xFFFFFFFFu};

/// Entries a page of a folder listing holds at most. A folder of more is listed page by
/// page, each page read when the host has taken the one before.
inline constexpr std::size_t listingPageEntries = 1u << 14;

/// The prepared listing of `path` (root "\" or a folder inside a partition; for a folder,
/// its first page, with `cursor` set for the next), or null when empty; then `lastError`
/// (when given) receives the platform error that says why: no more files, path not found,
/// or access denied.
std::unique_ptr<Listing> buildListing(const char* path, FolderCursor& cursor, std::uint32_t* lastError = nullptr);

/// What probing the drives found, beside the listed partitions.
struct RootScan {
    int drivesOpened = 0; ///< drives that opened and were read
    int drivesDenied = 0; ///< drives whose open was refused as access denied
};
/// One folder per Linux partition of drives 0..25 (hda1 .. hdz128).
RootScan listRoot(Listing& listing);
/// Lists into `listing` (emptied first) the next page of the folder `path` names: its first
/// page when `cursor` has not started, else the page at its position, when the volume and
/// the folder are as they were. 0, or the platform error that says why nothing could be
/// listed. A name the host could not be given is passed over and counted in `cursor`; the
/// walk's end logs how many.
std::uint32_t listPartitionFolder(const char* path, Listing& listing, FolderCursor& cursor);
/// Fills the host's record from entry `index` of a prepared listing.
void fillFindData(const Listing& listing, std::size_t index, host::FindData* data);

} // namespace ext2bridge
