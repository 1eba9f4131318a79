// Folder listings for the host. FsFindFirst prepares a listing (the root: one folder per
// Linux partition of every drive; inside a partition: the first page of the entries of one
// ext2 directory), FsFindNext hands the prepared entries out one by one and, when a page
// is used up and more may follow, mounts the partition again and reads the next page from
// where the walk stood; FsFindClose releases them.
#include "plugin/Listing.h"

#include "plugin/CallBoundary.h"

#include "disk/DiskLayout.h"
#include "disk/PartitionDevice.h"
#include "plugin/ListedDisks.h"
#include "plugin/PluginContext.h"
#include "ext2/Ext2FileSystem.h"
#include "ext2/InodeTableReader.h"
#include "ext2/OnDisk.h"
#include "plugin/NameCodec.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace ext2bridge {

namespace {

constexpr int driveCount = 26;

/// A page holds at most about 5 MiB of prepared entries and names (shown names of 259
/// bytes), and 7 MiB while the arrays grow to it, well inside what a 32-bit host can still give; a
/// folder of any size is listed within that.
static_assert(listingPageEntries * (sizeof(ListingEntry) + sizeof(host::FindData::fileName)) * 3 / 2 < (8u << 20));

/// Marks an entry whose inode could not be read, until dropUnread removes it.
constexpr std::uint32_t unreadName = 0xFFFFFFFFu;

/// Removes the entries marked unread, keeping the order of the others and only their names.
void dropUnread(Listing& listing) {
    Listing kept;
    kept.entries.reserve(listing.entries.capacity());
    for (const ListingEntry& entry : listing.entries) {
        if (entry.nameAt == unreadName)
            continue;
        ListingEntry& copy = kept.add(listing.nameOf(entry));
        const std::uint32_t nameAt = copy.nameAt;
        copy = entry;
        copy.nameAt = nameAt;
    }
    listing = std::move(kept);
}

bool isInvalidHandle(const void* handle) {
    auto value = reinterpret_cast<std::intptr_t>(handle);
    return value == 0 || value == 1 || value == -1;
}

/// -1 with the reason set as the thread's last error, for the host to show.
void* failedFind(std::uint32_t reason) {
    platform::setLastError(reason);
    return reinterpret_cast<void*>(std::intptr_t(-1));
}

/// The one log line of a root listing that found drives but could open none of them.
void reportAccessDenied() {
    logLine("Raw disk access was denied: run the file manager as administrator to see Linux partitions.");
}

/// The length of a search path without its trailing separator, for the log.
int shownLength(const char* path) {
    const std::size_t length = std::strlen(path);
    return int(length > 1 && path[length - 1] == '\\' ? length - 1 : length);
}

/// The one log line of a folder whose walk passed over names the host could not be given.
void reportPassedOver(const char* path, FolderCursor& cursor) {
    if (cursor.reported || cursor.tooLong + cursor.withSlash == 0)
        return;
    cursor.reported = true;
    char line[textFieldSize + 200];
    std::snprintf(line, sizeof line,
                  "%.*s: %lu names are not listed: %lu too long for the host's names or paths, %lu holding a slash.",
                  shownLength(path), path, static_cast<unsigned long>(cursor.tooLong) + cursor.withSlash,
                  static_cast<unsigned long>(cursor.tooLong), static_cast<unsigned long>(cursor.withSlash));
    logLine(line);
}

/// The one log line of a listing that stopped after its first page.
void reportStopped(const char* path, const FolderCursor& cursor) {
    char line[textFieldSize + 200];
    std::snprintf(line, sizeof line, "%.*s: the listing stopped after %llu entries: %s", shownLength(path), path,
                  static_cast<unsigned long long>(cursor.listed),
                  cursor.changed ? "the folder changed while it was listed; list it again to see all of it."
                          : "the rest of the folder could not be read.");
    logLine(line);
}

/// The state of folder `inode` of `volume`; false when its record cannot be read.
bool readFolderState(Ext2FileSystem& volume, std::uint32_t inode, FolderState& state) {
    std::unique_ptr<InodeImage> record = volume.readInode(inode);
    if (!record)
        return false;
    std::memcpy(state.volume.data(), volume.superblock.s_uuid, state.volume.size());
    state.inode = inode;
    state.fields = {record->rec.i_size.get(), record->rec.i_dir_acl.get(), record->rec.i_ctime.get(),
                    record->rec.i_mtime.get(), record->rec.i_generation.get(), record->rec.i_links_count.get()};
    return true;
}

} // namespace

std::unique_ptr<Listing> buildListing(const char* path, FolderCursor& cursor, std::uint32_t* lastError) {
    auto listing = std::make_unique<Listing>();
    std::uint32_t reason = platform::errorNoMoreFiles;
    if (std::strcmp(path, "\\") == 0) {
        RootScan scan = listRoot(*listing);
        if (listing->empty() && scan.drivesOpened == 0 && scan.drivesDenied > 0) {
            reason = platform::errorAccessDenied;
            reportAccessDenied();
        }
    } else if (std::uint32_t failure = listPartitionFolder(path, *listing, cursor); failure != 0) {
        reason = failure;
    }
    if (listing->empty()) {
        if (lastError)
            *lastError = reason;
        return nullptr;
    }
    return listing;
}

RootScan listRoot(Listing& listing) {
    RootScan scan;
    forgetListedPartitions();
    for (int drive = 0; drive < driveCount; ++drive) {
        // An absent drive costs this one failed open.
        DiskDevice disk(drive, DriveOpen::read);
        if (disk.state() < 0) {
            if (disk.state() == -std::int32_t(platform::errorAccessDenied))
                ++scan.drivesDenied;
            continue;
        }
        DiskLayout layout;
        if (readDiskLayout(disk, layout) < 0)
            continue;
        ++scan.drivesOpened;
        for (const DiskPartition& partition : layout.partitions) {
            if (!partition.linux)
                continue;
            char name[16];
            std::snprintf(name, sizeof name, "hd%c%d", 'a' + drive, partition.number);
            ListingEntry& entry = listing.add(name);
            entry.folder = 1;
            entry.mode = modeDirectory;
            entry.size = partition.sectorCount * layout.sectorSize;
            entry.time = noTime;
            recordListedPartition(drive, partition.number, partitionIdentity(layout, partition));
        }
    }
    return scan;
}

std::uint32_t listPartitionFolder(const char* path, Listing& listing, FolderCursor& cursor) {
    listing.clear();
    std::string innerPath;
    int drive = 0;
    int partition = 0;
    std::unique_ptr<FileSystem> fileSystem = mountPluginPath(path, innerPath, &drive, &partition, DriveOpen::read);
    auto* volume = dynamic_cast<Ext2FileSystem*>(fileSystem.get());
    if (!volume) {
        if (cursor.started)
            return platform::errorReadFault;
        // Tell a drive the user may not open from a partition that is not there.
        if (parsePluginPath(path, &drive, &partition) != 0 &&
            DiskDevice(drive, DriveOpen::read).state() == -std::int32_t(platform::errorAccessDenied))
            return platform::errorAccessDenied;
        return platform::errorPathNotFound;
    }
    noteMountedVolume(drive, partition, *volume);
    // The listing never shows, as a folder, the listed folder or one on its path: the host
    // would recurse into a cycle of hard-linked folders without end.
    std::unique_ptr<DirIterator> iterator = volume->openListing(innerPath.c_str());
    auto* directory = dynamic_cast<Ext2Directory*>(iterator.get());
    if (!directory || iterator->error() != 0)
        return cursor.started ? platform::errorReadFault : platform::errorPathNotFound;
    // A later page goes on where the last one stopped, in the same folder as it was then;
    // a folder changed in between (or another volume in the drive) ends the listing.
    FolderState state;
    if (!readFolderState(*volume, directory->inodeNumber, state))
        return cursor.started ? platform::errorReadFault : platform::errorPathNotFound;
    if (cursor.started) {
        if (!(state == cursor.state)) {
            cursor.changed = true;
            return platform::errorReadFault;
        }
        if (directory->resumeAt(cursor.position) < 0)
            return platform::errorReadFault;
    }
    cursor.started = true;
    cursor.state = state;
    // Room for a whole page at once: growing a vector of 10,000 entries by doubling costs
    // more than the whole walk (every step maps, copies and faults in fresh pages). What a
    // small folder leaves unused is given back below; untouched pages never cost memory.
    listing.entries.reserve(listingPageEntries);
    // The walk gathers the names first; the records follow in inode order, so that each
    // inode-table block is read once, in runs, however the folder orders its entries (a
    // hashed folder's order is a random one). Entries whose record cannot be read are not
    // shown; the walk then goes on, so a page still counts shown entries.
    InodeTableReader records(*volume);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pending; // inode, entry index
    DirEntryInfo found;
    InodeImage record;
    std::string shown;
    const std::size_t pathLength = std::strlen(path);
    std::int32_t step = 1;
    while (step > 0) {
        pending.clear();
        while (listing.size() < listingPageEntries && (step = iterator->next(found)) > 0) {
            if (std::strcmp(found.name, ".") == 0)
                continue;
            // A name with a slash is passed over: the host would split it, so no plug-in path
            // could reach it. So is one whose shown form does not fit the host's record, or
            // whose path (and a folder's trailing separator) the host could not give back.
            if (!showName(found.name, shown)) {
                ++cursor.withSlash;
                continue;
            }
            if (shown.size() >= sizeof(host::FindData::fileName) || pathLength + shown.size() + 1 >= textFieldSize) {
                ++cursor.tooLong;
                continue;
            }
            pending.emplace_back(found.inodeNumber, static_cast<std::uint32_t>(listing.size()));
            listing.add(shown);
        }
        if (pending.empty())
            break;
        std::sort(pending.begin(), pending.end());
        bool anyUnread = false;
        for (const auto& [inode, index] : pending) {
            ListingEntry& entry = listing.entries[index];
            if (!records.read(inode, record)) {
                entry.nameAt = unreadName;
                anyUnread = true;
                continue;
            }
            StatInfo info;
            volume->statOf(record, inode, info);
            entry.mode = info.mode;
            entry.folder = (info.mode & modeTypeMask) == modeDirectory ? 1 : 0;
            entry.size = entry.folder ? 0 : info.size;
            timestampToFileTime(info.modifyTime, &entry.time);
        }
        if (anyUnread)
            dropUnread(listing);
    }
    cursor.position = directory->position();
    cursor.more = step > 0;
    iterator->close();
    if (listing.entries.capacity() > 4 * listing.size() + 64)
        listing.entries.shrink_to_fit();
    // A folder that cannot be read to its end (a failed read, a broken record chain) is not
    // shown in part as if it were whole: the listing fails with a read error.
    if (step < 0) {
        listing.clear();
        return platform::errorReadFault;
    }
    if (step == 0)
        reportPassedOver(path, cursor);
    return 0;
}

ListingEntry& Listing::add(std::string_view name) {
    ListingEntry& entry = entries.emplace_back();
    entry.nameAt = static_cast<std::uint32_t>(names.size());
    names.append(name);
    names.push_back('\0');
    return entry;
}

void fillFindData(const Listing& listing, std::size_t index, host::FindData* data) {
    const ListingEntry& entry = listing.entries[index];
    if (!copyText(data->fileName, sizeof data->fileName, listing.nameOf(entry)))
        data->fileName[0] = '\0';
    data->attributes = host::attributeUnixMode | (entry.folder ? host::attributeDirectory : 0u);
    data->creationTime = entry.time;
    data->lastAccessTime = entry.time;
    data->lastWriteTime = entry.time;
    data->sizeHigh = static_cast<std::uint32_t>(entry.size >> 32);
    data->sizeLow = static_cast<std::uint32_t>(entry.size);
    data->reserved0 = entry.mode;
}

} // namespace ext2bridge

using namespace ext2bridge;

extern "C" {

static int findNext(void* handle, host::FindData* findData);

static void* findFirst(char* path, host::FindData* findData) {
    if (!path || !findData)
        return failedFind(platform::errorInvalidParameter);
    auto handle = std::make_unique<FindHandle>();
    // The path and its appended backslash must fit the search-path field; else nothing is listed.
    if (!copyText(handle->searchPath, sizeof handle->searchPath, path))
        return failedFind(platform::errorPathNotFound);
    std::size_t length = std::strlen(handle->searchPath);
    if (length > 1) {
        if (length + 1 >= sizeof handle->searchPath)
            return failedFind(platform::errorPathNotFound);
        handle->searchPath[length] = '\\';
        handle->searchPath[length + 1] = '\0';
    }
    std::uint32_t reason = platform::errorNoMoreFiles;
    handle->listing = buildListing(handle->searchPath, handle->cursor, &reason);
    if (!handle->listing)
        return failedFind(reason);
    handle->nextIndex = 0;
    if (findNext(handle.get(), findData) == 0)
        return failedFind(platform::errorNoMoreFiles);
    return handle.release();
}

static int findNext(void* handle, host::FindData* findData) {
    if (isInvalidHandle(handle) || !findData)
        return 0;
    auto* find = static_cast<FindHandle*>(handle);
    if (!find->listing || find->nextIndex < 0)
        return 0;
    // The page in hand is used up: the next one, when the last was full.
    while (std::size_t(find->nextIndex) >= find->listing->size()) {
        FolderCursor& cursor = find->cursor;
        if (!cursor.more)
            return 0;
        cursor.listed += find->listing->size();
        find->nextIndex = 0;
        if (std::uint32_t failure = listPartitionFolder(find->searchPath, *find->listing, cursor); failure != 0) {
            cursor.more = false;
            find->listing->clear();
            reportStopped(find->searchPath, cursor);
            platform::setLastError(failure);
            return 0;
        }
    }
    fillFindData(*find->listing, std::size_t(find->nextIndex), findData);
    ++find->nextIndex;
    return 1;
}

static int findClose(void* handle) {
    if (isInvalidHandle(handle))
        return 0;
    std::unique_ptr<FindHandle> owned(static_cast<FindHandle*>(handle));
    // A host that stops early still learns of the names passed over so far.
    if (owned->cursor.started)
        reportPassedOver(owned->searchPath, owned->cursor);
    return 0;
}

} // extern "C"

// The exports: each one behind the module's call boundary. A prepared listing needs no
// lock between the calls; each call takes it for its own length.
extern "C" {

void* HOST_CALL FsFindFirst(char* path, host::FindData* findData) {
    void* const failed = reinterpret_cast<void*>(std::intptr_t(-1));
    return atBoundary(failed, FlushRule::notReported, [&] { return findFirst(path, findData); });
}

int HOST_CALL FsFindNext(void* handle, host::FindData* findData) {
    return atBoundary(0, FlushRule::notReported, [&] { return findNext(handle, findData); });
}

int HOST_CALL FsFindClose(void* handle) {
    return atBoundary(0, FlushRule::notReported, [&] { return findClose(handle); });
}

} // extern "C"
