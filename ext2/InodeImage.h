// One whole on-disk inode record as the volume hands it out: the 128 bytes the engine
// interprets, and whatever bytes follow them (s_inode_size - 128), kept unchanged.
#pragma once

#include "disk/StatInfo.h"
#include "ext2/OnDisk.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace ext2bridge {

struct InodeImage {
    InodeRecord rec{};
    std::vector<std::uint8_t> extra; ///< bytes 128 .. s_inode_size - 1 of the on-disk record

    /// The 60-byte i_block area as bytes (a fast symbolic link's target).
    std::uint8_t* blockArea() { return reinterpret_cast<std::uint8_t*>(rec.i_block); }
    const std::uint8_t* blockArea() const { return reinterpret_cast<const std::uint8_t*>(rec.i_block); }
    std::uint32_t mode() const { return rec.i_mode.get(); }
    std::uint32_t type() const { return rec.i_mode.get() & modeTypeMask; }
};

/// What one attribute change does to a record: the fields to set, the rest unchanged.
struct AttributeChange {
    std::optional<Timestamp> time; ///< access, change and modify time; none: times stay
    std::int32_t mode = -1;        ///< < 0: mode stays
    std::uint32_t modeBits = 0;    ///< which bits of i_mode `mode` replaces
    std::int32_t uid = -1;
    std::int32_t gid = -1;
};

/// Sets the fields `change` names in `record` (Attributes.cpp).
void applyAttributeChange(InodeImage& record, const AttributeChange& change);

} // namespace ext2bridge
