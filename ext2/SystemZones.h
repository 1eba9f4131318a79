// The blocks of a volume that hold its own structures: the superblock and its backups,
// the group-descriptor blocks and the blocks reserved for their growth, every group's
// bitmaps and inode table, and whatever lies below s_first_data_block. No file ever owns
// one of them, so the allocator never hands one out and the freeing run never returns
// one, whatever a (damaged) bitmap or block map says.
//
// Built once at mount from the superblock and the descriptor table; layoutSound() tells
// whether the descriptors describe a layout that can be written to without harm.
#pragma once

#include "ext2/OnDisk.h"

#include <cstdint>
#include <vector>

namespace ext2bridge {

class Ext2FileSystem;

class SystemZones {
public:
    /// Records the layout of `fs` (mounted geometry and descriptor table). false when out
    /// of memory: the caller then treats the layout as unsound.
    bool build(const Ext2FileSystem& fs);

    /// Whether every group's bitmaps and inode table lie inside their group (anywhere on
    /// the volume with flex_bg), off every superblock copy and descriptor block, and off
    /// each other.
    bool layoutSound() const { return sound; }

    /// Whether `block` is one of the volume's own structures (or below the first data block).
    bool contains(std::uint64_t block) const;
    /// How many blocks from `block` on hold none of the volume's structures, up to the end of
    /// its group at most: 0 when `block` itself is one (or lies outside the groups).
    std::uint64_t clearSpan(std::uint64_t block) const;

    /// Calls `visit(first, count)` for each run of system blocks inside group `group`
    /// (clipped to the group), in ascending order.
    template <class Visit> void forEachInGroup(std::uint32_t group, Visit visit) const;

    /// Number of the first block of group `group`.
    std::uint64_t groupStart(std::uint32_t group) const { return firstData + std::uint64_t(group) * perGroup; }

private:
    struct Run {
        std::uint64_t first;
        std::uint64_t count;
    };
    /// Superblock copy and descriptor blocks at the start of `group` (0 blocks when none).
    Run baseRun(std::uint32_t group) const;

    std::uint64_t firstData = 0;
    std::uint64_t blocks = 0;
    std::uint64_t perGroup = 0;
    std::uint32_t groups = 0;
    bool sparse = false;            ///< sparse_super: copies only in groups 0, 1 and powers of 3, 5, 7
    bool sparse2 = false;           ///< sparse_super2: copies only in the two groups the superblock names
    bool bootBlockFirst = false;    ///< 1 KiB blocks from block 0: the superblock is block 1
    std::uint32_t backupGroups[2] = {};
    bool metaGroups = false;        ///< meta_bg: descriptors spread over the groups they describe
    std::uint32_t firstMetaGroup = 0;
    std::uint32_t descriptorsPerBlock = 0;
    std::uint64_t descriptorBlocks = 0; ///< descriptor blocks after group 0's superblock (classic layout)
    std::uint64_t reservedBlocks = 0;   ///< s_reserved_gdt_blocks with resize_inode
    std::vector<Run> runs;          ///< bitmaps and inode tables, sorted and merged
    bool sound = false;
};

template <class Visit> void SystemZones::forEachInGroup(std::uint32_t group, Visit visit) const {
    if (group >= groups)
        return;
    const std::uint64_t start = groupStart(group);
    const std::uint64_t end = group + 1 == groups ? blocks : start + perGroup;
    const Run base = baseRun(group);
    if (base.count > 0)
        visit(base.first, base.count);
    // The first run that ends after the group's start, then every run that starts before its end.
    std::size_t lo = 0, hi = runs.size();
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (runs[mid].first + runs[mid].count <= start)
            lo = mid + 1;
        else
            hi = mid;
    }
    for (std::size_t i = lo; i < runs.size() && runs[i].first < end; ++i) {
        const std::uint64_t first = runs[i].first < start ? start : runs[i].first;
        const std::uint64_t last = runs[i].first + runs[i].count < end ? runs[i].first + runs[i].count : end;
        if (last > first)
            visit(first, last - first);
    }
}

} // namespace ext2bridge
