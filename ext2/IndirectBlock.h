// An indirect block held in memory: blockSize / 4 little-endian block numbers.
#pragma once

#include "ext2/OnDisk.h"

#include <cstdint>
#include <vector>

namespace ext2bridge {

// Keeps one block's bytes in their disk form and converts a number only as get or set touches it,
// so data() exposes the block with no conversion step.
class IndirectBlock {
public:
    // Zero-filled, so every entry starts as a hole.
    explicit IndirectBlock(std::int32_t blockSize) : bytes_(std::size_t(blockSize), 0) {}
    std::uint32_t entries() const { return std::uint32_t(bytes_.size() / 4); }
    // Unchecked: i must be below entries(); entry 3 is bytes 12 to 15.
    std::uint32_t get(std::uint32_t i) const { return loadLe32(&bytes_[std::size_t(i) * 4]); }
    void set(std::uint32_t i, std::uint32_t block) { storeLe32(&bytes_[std::size_t(i) * 4], block); }
    void clear() { std::fill(bytes_.begin(), bytes_.end(), std::uint8_t(0)); }
    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }

private:
    std::vector<std::uint8_t> bytes_;
};

} // namespace ext2bridge
