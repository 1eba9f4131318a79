// Folder listings for the host. FsFindFirst prepares a whole listing at once (the root:
// one folder per Linux partition of every drive; inside a partition: the entries of one
// ext2 directory), FsFindNext hands the prepared entries out one by one and touches no
// disk, FsFindClose releases them.
#include "plugin/Listing.h"

#include "plugin/CallBoundary.h"

#include "disk/PartitionTable.h"
#include "plugin/ListedDisks.h"
#include "ext2/Ext2FileSystem.h"
#include "ext2/OnDisk.h"
#include "ext2/InodeStream.h"
#include "plugin/NameCodec.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace ext2bridge {

namespace {

constexpr int driveCount = 8;

/// Entries one folder listing holds at most, so a damaged directory cannot exhaust memory:
/// about 17 MiB of prepared entries, and 26 MiB while the array grows to it, well inside
/// what a 32-bit host can still give.
constexpr std::size_t listingLimit = 1u << 15;
static_assert(listingLimit * sizeof(ListingEntry) * 3 / 2 < (32u << 20));

bool isInvalidHandle(const void* handle) {
    auto value = reinterpret_cast<std::intptr_t>(handle);
    return value == 0 || value == 1 || value == -1;
}

void* failedFind() { return reinterpret_cast<void*>(std::intptr_t(-1)); }

} // namespace

std::unique_ptr<Listing> buildListing(const char* path) {
    auto listing = std::make_unique<Listing>();
    if (std::strcmp(path, "\\") == 0)
        listRoot(*listing);
    else
        listPartitionFolder(path, *listing);
    if (listing->empty())
        return nullptr;
    return listing;
}

void listRoot(Listing& listing) {
    forgetListedPartitions();
    for (int drive = 0; drive < driveCount; ++drive) {
        std::uint8_t sector[sectorBytes];
        if (readBootSector(drive, sector) != 0)
            continue;
        std::unique_ptr<PartitionTable> table = copyPartitionTable(sector);
        if (!table)
            continue;
        for (int slot = 0; slot < 4; ++slot) {
            const PartitionEntry& partition = table->entries[slot];
            if (partition.partitionType != linuxPartitionType)
                continue;
            ListingEntry& entry = listing.emplace_back();
            std::snprintf(entry.name, sizeof entry.name, "hd%c%d", 'a' + drive, slot + 1);
            entry.folder = 1;
            entry.mode = modeDirectory;
            entry.size = std::uint64_t(partition.sectorCount.get()) * sectorBytes;
            entry.time = noTime;
            recordListedPartition(drive, slot + 1, primaryIdentity(sector, partition));
        }
        releasePartitionTable(std::move(table));
    }
}

void listPartitionFolder(const char* path, Listing& listing) {
    std::string innerPath;
    int drive = 0;
    int partition = 0;
    std::unique_ptr<FileSystem> fileSystem = mountPluginPath(path, innerPath, &drive, &partition);
    auto* volume = dynamic_cast<Ext2FileSystem*>(fileSystem.get());
    if (!volume)
        return;
    noteMountedVolume(drive, partition, *volume);
    std::unique_ptr<DirIterator> iterator = volume->openDir(innerPath.c_str());
    if (!iterator)
        return;
    if (iterator->error() != 0)
        return;
    // A read error part-way ends the walk; what was gathered until then is shown.
    DirEntryInfo found;
    std::string shown;
    while (listing.size() < listingLimit && iterator->next(found) > 0) {
        if (std::strcmp(found.name, ".") == 0)
            continue;
        // A name with a separator is hidden: the host would split it, so no plug-in path
        // could reach it. So is one whose shown form does not fit the host's record.
        if (!showName(found.name, shown) || shown.size() >= sizeof(host::FindData::fileName))
            continue;
        StatInfo info;
        {
            InodeStream stream(*volume, found.inodeNumber, false);
            if (!stream.valid() || stream.stat(info) != 0)
                continue;
        }
        ListingEntry& entry = listing.emplace_back();
        copyText(entry.name, sizeof entry.name, shown.c_str());
        entry.mode = info.mode;
        entry.folder = (info.mode & modeTypeMask) == modeDirectory ? 1 : 0;
        entry.size = entry.folder ? 0 : info.size;
        unixTimeToFileTime(static_cast<std::int32_t>(info.modifyTime), &entry.time);
    }
    iterator->close();
}

void fillFindData(const ListingEntry& entry, host::FindData* data) {
    if (!copyText(data->fileName, sizeof data->fileName, entry.name))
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
        return failedFind();
    auto handle = std::make_unique<FindHandle>();
    // The path and its appended backslash must fit the search-path field; else nothing is listed.
    if (!copyText(handle->searchPath, sizeof handle->searchPath, path))
        return failedFind();
    std::size_t length = std::strlen(handle->searchPath);
    if (length > 1) {
        if (length + 1 >= sizeof handle->searchPath)
            return failedFind();
        handle->searchPath[length] = '\\';
        handle->searchPath[length + 1] = '\0';
    }
    handle->listing = buildListing(handle->searchPath);
    if (!handle->listing)
        return failedFind();
    handle->nextIndex = 0;
    if (findNext(handle.get(), findData) == 0)
        return failedFind();
    return handle.release();
}

static int findNext(void* handle, host::FindData* findData) {
    if (isInvalidHandle(handle) || !findData)
        return 0;
    auto* find = static_cast<FindHandle*>(handle);
    if (!find->listing || find->nextIndex < 0 || std::size_t(find->nextIndex) >= find->listing->size())
        return 0;
    fillFindData((*find->listing)[std::size_t(find->nextIndex)], findData);
    ++find->nextIndex;
    return 1;
}

static int findClose(void* handle) {
    if (isInvalidHandle(handle))
        return 0;
    std::unique_ptr<FindHandle> owned(static_cast<FindHandle*>(handle));
    return 0;
}

} // extern "C"

// The exports: each one behind the module's call boundary. A prepared listing needs no
// lock between the calls; each call takes it for its own length.
extern "C" {

void* HOST_CALL FsFindFirst(char* path, host::FindData* findData) {
    return atBoundary(failedFind(), FlushRule::notReported, [&] { return findFirst(path, findData); });
}

int HOST_CALL FsFindNext(void* handle, host::FindData* findData) {
    return atBoundary(0, FlushRule::notReported, [&] { return findNext(handle, findData); });
}

int HOST_CALL FsFindClose(void* handle) {
    return atBoundary(0, FlushRule::notReported, [&] { return findClose(handle); });
}

} // extern "C"
