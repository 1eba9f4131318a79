// What a lookup of one name in one folder finds, and a path's last name as the namespace
// operations take it: resolved once per operation, then handed to the change.
#pragma once

#include "ext2/InodeImage.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ext2bridge {

/// How far a lookup reads its folder.
enum class LookupScope {
    toMatch,     ///< block by block, stopping at the match (resolution, reads)
    wholeFolder, ///< every block, so that a folder with a broken chain is never changed
};

/// One name looked up in one folder.
struct DirLookup {
    std::uint32_t inode = 0; ///< 0: no used entry has the name
    std::uint8_t fileType = 0;
    std::uint32_t block = 0; ///< folder block of the match
    /// wholeFolder only: the lookup saw every record, and where the first record with room
    /// for the name is (an insertion goes there; none: the folder grows).
    bool complete = false;
    bool haveRoom = false;
    std::uint32_t roomBlock = 0;
};

/// The last name of a path: the folder that holds it and what the folder holds under it.
struct EntryRef {
    std::uint32_t parent = 0;
    std::unique_ptr<InodeImage> parentRecord;
    std::string name;           ///< empty for the root (or an empty path)
    bool trailingSlash = false; ///< the path named the entry as a folder ("a/b/")
    DirLookup found;            ///< found.inode 0: the folder holds no such name
    bool exists() const { return found.inode != 0; }
};

} // namespace ext2bridge
