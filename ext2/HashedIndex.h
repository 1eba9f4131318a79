// Lookups through a folder's hashed index (a tree of hash ranges whose leaves are ordinary
// folder blocks): the index names the block a name must lie in. Every index block is
// checked before it is believed (its fake records, its counts and limits, hashes in order,
// blocks inside the folder); one that does not check out leaves the caller to walk the
// folder. Only a match counts: a name the indexed blocks lack is looked for in the whole
// folder, so a damaged or unfamiliar index can cost time but never hide an entry.
#pragma once

#include "ext2/FolderWalk.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ext2bridge {

class Ext2FileSystem;

/// Whether the folder whose record is `folder` carries an index this module may read.
bool indexReadable(const Ext2FileSystem& fs, const InodeImage& folder);

/// The folder blocks in which the index of the folder open in `walk` places `name`, in the
/// order to search them (its leaf, then the leaves a hash collision continues into): true
/// with `leaves` set, or false when an index block does not check out or cannot be read.
bool indexedLeaves(const Ext2FileSystem& fs, FolderWalk& walk, const char* name, std::size_t length,
                   std::vector<std::uint32_t>& leaves);

} // namespace ext2bridge
