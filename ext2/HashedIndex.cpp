// The hashed index, read: the root block (folder block 0) holds "." and ".." records, an
// 8-byte header (reserved zero, hash version, header length 8, levels below the root,
// flags) and at byte 32 the root's entries; an interior block holds one empty record over
// the whole block and its entries at byte 8. Entries are 8 bytes: hash and folder block;
// the first entry's hash slot carries the limit and the count instead (its hash is 0).
// A hash with its low bit set continues a collision from the block before.
#include "ext2/HashedIndex.h"

#include "ext2/DirHash.h"
#include "ext2/Ext2FileSystem.h"

#include <algorithm>

namespace ext2bridge {

namespace {

constexpr std::uint32_t rootEntriesAt = 32;
constexpr std::uint32_t nodeEntriesAt = 8;
constexpr std::uint32_t entryBytes = 8;

struct IndexEntry {
    std::uint32_t hash = 0;
    std::uint32_t block = 0;
};

std::uint32_t le32(const std::uint8_t* p) { return loadLe32(p); }
std::uint16_t le16(const std::uint8_t* p) { return loadLe16(p); }

/// The entries of an index block whose entries start at `at`, each checked: false when the
/// counts, the hash order or a block number break the rules.
bool readEntries(const RecordSpan& span, std::uint32_t at, std::uint32_t folderBlocks,
                 std::vector<IndexEntry>& entries) {
    if (at + entryBytes > span.size)
        return false;
    const std::uint32_t limit = le16(span.bytes + at);
    const std::uint32_t count = le16(span.bytes + at + 2);
    if (count == 0 || count > limit || limit > (span.size - at) / entryBytes)
        return false;
    entries.assign(count, IndexEntry{});
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = span.bytes + at + i * entryBytes;
        entries[i].hash = i == 0 ? 0 : le32(entry);
        entries[i].block = le32(entry + 4);
        // Block 0 is the root; an index never points back at it.
        if (entries[i].block == 0 || entries[i].block >= folderBlocks)
            return false;
        if (i > 0 && entries[i].hash < entries[i - 1].hash)
            return false;
    }
    return true;
}

/// The last entry whose hash is not above `hash`.
std::size_t entryFor(const std::vector<IndexEntry>& entries, std::uint32_t hash) {
    auto after = std::upper_bound(entries.begin() + 1, entries.end(), hash,
                                  [](std::uint32_t h, const IndexEntry& e) { return h < e.hash; });
    return std::size_t(after - entries.begin()) - 1;
}

} // namespace

bool indexReadable(const Ext2FileSystem& fs, const InodeImage& folder) {
    return (folder.rec.i_flags.get() & indexedDirectoryFlag) != 0 &&
           (folder.rec.i_flags.get() & inlineDataFlag) == 0 &&
           (fs.superblock.s_feature_compat.get() & compatDirIndex) != 0;
}

bool indexedLeaves(const Ext2FileSystem& fs, FolderWalk& walk, const char* name, std::size_t length,
                   std::vector<std::uint32_t>& leaves) {
    leaves.clear();
    const std::uint32_t folderBlocks = walk.blocks();
    if (folderBlocks < 2 || walk.load(0) < 0)
        return false;
    RecordSpan root = walk.span();
    const std::uint32_t blockSize = root.size;
    if (blockSize < 1024)
        return false;
    // "." over 12 bytes, ".." over the rest of the block, then the header.
    const std::uint8_t* b = root.bytes;
    if (le16(b + 4) != 12 || b[6] != 1 || b[8] != '.' || le16(b + 12 + 4) != blockSize - 12 || b[12 + 6] != 2 ||
        b[12 + 8] != '.' || b[12 + 9] != '.')
        return false;
    const std::uint8_t version = b[24 + 4];
    const std::uint8_t headerLength = b[24 + 5];
    const std::uint32_t levelsBelow = b[24 + 6];
    const std::uint32_t maxLevels = fs.hasIncompat(incompatLargeDir) ? 2 : 1;
    if (le32(b + 24) != 0 || headerLength != 8 || levelsBelow > maxLevels || version > 5)
        return false;
    DirHashSeed seed;
    for (int i = 0; i < 4; ++i)
        seed.words[i] = fs.superblock.s_hash_seed[i].get();
    // Versions 3 to 5 are 0 to 2 over unsigned bytes; the superblock's flag says which a
    // volume uses for the plain ones.
    seed.unsignedChars = version >= 3 || (fs.superblock.s_flags.get() & 0x2u) != 0;
    std::uint32_t hash = 0;
    if (!dirHash(DirHashVersion(version % 3), seed, name, length, hash))
        return false;

    std::vector<IndexEntry> entries;
    if (!readEntries(root, rootEntriesAt, folderBlocks, entries))
        return false;
    std::size_t at = entryFor(entries, hash);
    for (std::uint32_t level = 0; level < levelsBelow; ++level) {
        if (walk.load(entries[at].block) < 0)
            return false;
        const RecordSpan node = walk.span();
        // One empty record over the whole block.
        if (le32(node.bytes) != 0 || le16(node.bytes + 4) != storedLength(blockSize) || node.bytes[6] != 0)
            return false;
        if (!readEntries(node, nodeEntriesAt, folderBlocks, entries))
            return false;
        at = entryFor(entries, hash);
    }
    leaves.push_back(entries[at].block);
    // Names of one hash may go on in the next leaves: those that start at the same hash.
    for (std::size_t next = at + 1; next < entries.size() && (entries[next].hash & ~1u) == hash; ++next)
        leaves.push_back(entries[next].block);
    return true;
}

} // namespace ext2bridge
