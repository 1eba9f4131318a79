// Reads many inode records in ascending number order, as a listing needs them: the table
// blocks come in runs of up to `runBlocks` (one transfer each, into one reused buffer), so
// each table block is read once and no per-block copy is kept. Changes the call's cache
// holds show through, as in every raw read.
#pragma once

#include "ext2/Ext2FileSystem.h"

#include <cstdint>
#include <vector>

namespace ext2bridge {

class InodeTableReader {
public:
    explicit InodeTableReader(Ext2FileSystem& volume, std::uint32_t runBlocks = 16);

    /// Fills `image` with inode `number`'s record: false where the volume's readInode gives
    /// null (unusable number or group, failed read).
    bool read(std::uint32_t number, InodeImage& image);

private:
    /// Reads `count` blocks from `first` into the window: false when the read fails.
    bool load(std::uint64_t first, std::uint64_t count);

    Ext2FileSystem& volume_;
    std::uint32_t runBlocks_;
    std::vector<std::uint8_t> window_; ///< blocks first_ .. first_ + count_ - 1
    std::uint64_t first_ = 0;
    std::uint64_t count_ = 0;
};

} // namespace ext2bridge
