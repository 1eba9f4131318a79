// The block map: file block index -> volume block number through the twelve direct
// entries and the single-, double- and triple-indirect trees of i_block. A 0 entry at any
// level is a hole that reads as zeros.
//
// An index is turned into its path through the trees once (mapPath) and every walk uses
// that path. Block numbers come from disk: one at or past s_blocks_count is an error (-5),
// never an address outside the volume; every loop is bounded by the size of the map.
#include "ext2/Ext2FileSystem.h"
#include "ext2/InodeStream.h"

#include <algorithm>
#include <cstring>

namespace ext2bridge {

namespace {

/// Where a file block index sits in the map: depth 0 = direct entry `offsets[0]`, depth
/// 1..3 = entry `offsets[0]` of the tree's top block, then one offset per level below.
struct MapPath {
    int depth = -1; ///< -1: beyond the map
    std::uint32_t offsets[3] = {};
};

MapPath mapPath(std::uint64_t k, int blockShift) {
    MapPath path;
    const int s = blockShift - 2;
    const std::uint64_t n = std::uint64_t(1) << s;
    const std::uint64_t mask = n - 1;
    if (k < directBlocks) {
        path.depth = 0;
        path.offsets[0] = std::uint32_t(k);
        return path;
    }
    k -= directBlocks;
    if (k < n) {
        path.depth = 1;
        path.offsets[0] = std::uint32_t(k);
        return path;
    }
    k -= n;
    if (k < n * n) {
        path.depth = 2;
        path.offsets[0] = std::uint32_t(k >> s);
        path.offsets[1] = std::uint32_t(k & mask);
        return path;
    }
    k -= n * n;
    if (k < n * n * n) {
        path.depth = 3;
        path.offsets[0] = std::uint32_t(k >> 2 * s);
        path.offsets[1] = std::uint32_t((k >> s) & mask);
        path.offsets[2] = std::uint32_t(k & mask);
    }
    return path;
}

} // namespace

std::int64_t InodeStream::lookupBlock(std::uint32_t k) {
    if (!inode || !fileSystem.holdsBlockNumbers(*inode))
        return 0;
    const MapPath path = mapPath(k, blockShift);
    std::uint64_t block = 0;
    switch (path.depth) {
    case 0: block = inode->rec.i_block[path.offsets[0]].get(); break;
    case 1: block = singleIndirect ? singleIndirect->get(path.offsets[0]) : 0; break;
    case 2: block = doubleIndirect ? doubleIndirect->get(path.offsets[0]) : 0; break;
    case 3: block = tripleIndirect ? tripleIndirect->get(path.offsets[0]) : 0; break;
    default: return 0;
    }
    // A tree whose top block could not be read is not a hole: its data exists somewhere.
    if (path.depth >= 1 && block == 0 && topUnreadable[path.depth - 1])
        return -err::io;
    // The levels below the cached top block are read from disk at every lookup.
    if (path.depth >= 2 && block != 0) {
        IndirectBlock scratch(blockSize);
        for (int level = 1; level < path.depth && block != 0; ++level) {
            if (fileSystem.readBlocks(scratch.data(), std::uint32_t(block), blockSize) < 0)
                return -err::io;
            block = scratch.get(path.offsets[level]);
        }
    }
    if (block >= fileSystem.blocksCount)
        return -err::io;
    return std::int64_t(block);
}

std::int32_t InodeStream::readBlock(void* buffer, std::uint32_t k) {
    if (!isOpen)
        return -err::badFile;
    std::int64_t block = lookupBlock(k);
    if (block < 0)
        return std::int32_t(block);
    if (block == 0) {
        std::memset(buffer, 0, std::size_t(blockSize));
        return 0;
    }
    std::int32_t result = fileSystem.readBlocks(buffer, std::uint32_t(block), blockSize);
    return result < 0 ? result : 0;
}

namespace {

/// One walk over the map for readInodeData: reads the entries of one tree level into the
/// output, descending `level` times below it. `want` is what is still wanted from `out`.
struct DataReader {
    Ext2FileSystem& fs;
    std::uint64_t n; ///< entries per indirect block

    /// Bytes covered by one entry at `level` (0 = a data block).
    std::uint64_t span(int level) const {
        std::uint64_t bytes = std::uint64_t(fs.blockSize);
        for (int i = 0; i < level; ++i)
            bytes *= n;
        return bytes;
    }

    /// Handles one entry `block` covering span(level) bytes at `out`; `want` shrinks by
    /// what the entry covers.
    std::int32_t entry(std::uint32_t block, int level, std::uint8_t*& out, std::uint64_t& want) {
        const std::uint64_t covered = std::min(span(level), want);
        if (block != 0) {
            if (block >= fs.blocksCount)
                return -err::io;
            if (level == 0) {
                std::int32_t r = fs.readBlocks(out, block, std::int32_t(covered));
                if (r < 0)
                    return r;
            } else {
                IndirectBlock list(fs.blockSize);
                std::int32_t r = fs.readBlocks(list.data(), block, fs.blockSize);
                if (r < 0)
                    return r;
                std::uint8_t* p = out;
                std::uint64_t rest = covered;
                for (std::uint32_t i = 0; i < list.entries() && rest > 0; ++i)
                    if (std::int32_t e = entry(list.get(i), level - 1, p, rest); e < 0)
                        return e;
            }
        }
        out += covered;
        want -= covered;
        return 0;
    }
};

} // namespace

std::int32_t Ext2FileSystem::readInodeData(std::uint8_t* buffer, std::uint32_t length, const InodeImage& record) {
    if (length == 0)
        return 0;
    std::memset(buffer, 0, length);
    if (!holdsBlockNumbers(record))
        return -err::io;
    DataReader reader{*this, std::uint64_t(blockSize) / 4};
    std::uint8_t* out = buffer;
    std::uint64_t want = length;
    for (int slot = 0; slot < 15 && want > 0; ++slot) {
        const int level = slot < directBlocks ? 0 : slot - directBlocks + 1;
        if (std::int32_t r = reader.entry(record.rec.i_block[slot].get(), level, out, want); r < 0)
            return r;
    }
    return 0;
}

} // namespace ext2bridge
