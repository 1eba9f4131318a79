// Where a volume keeps its own structures. The superblock copies and the descriptor
// blocks follow from the geometry and the feature flags (sparse_super, sparse_super2,
// resize_inode, meta_bg); the bitmaps and inode tables are wherever the descriptors say,
// which is input: build() checks that they lie where they may and off each other.
#include "ext2/SystemZones.h"

#include "ext2/Ext2FileSystem.h"

#include <algorithm>
#include <new>

namespace ext2bridge {

namespace {

constexpr std::uint32_t compatResizeInode = 0x0010;

bool isPowerOf(std::uint32_t value, std::uint32_t base) {
    while (value > 1 && value % base == 0)
        value /= base;
    return value == 1;
}

} // namespace

bool SystemZones::build(const Ext2FileSystem& fs) {
    sound = false;
    runs.clear();
    const std::uint32_t compat = fs.superblock.s_feature_compat.get();
    const std::uint32_t incompat = fs.superblock.s_feature_incompat.get();

    firstData = fs.firstDataBlock();
    bootBlockFirst = fs.superblockBlock() > firstData;
    blocks = fs.blocksCount;
    perGroup = fs.blocksPerGroup;
    groups = std::uint32_t(std::max(fs.groupCount, 0));
    sparse = (fs.superblock.s_feature_ro_compat.get() & roCompatSparseSuper) != 0;
    sparse2 = (compat & compatSparseSuper2) != 0;
    backupGroups[0] = fs.superblock.s_backup_bgs[0].get();
    backupGroups[1] = fs.superblock.s_backup_bgs[1].get();
    metaGroups = (incompat & incompatMetaBg) != 0;
    firstMetaGroup = fs.superblock.s_first_meta_bg.get();
    descriptorsPerBlock = std::max<std::uint32_t>(std::uint32_t(fs.blockSize) / std::max<std::uint32_t>(fs.descriptorSize, 1), 1);
    const std::uint64_t tableBlocks = (std::uint64_t(groups) + descriptorsPerBlock - 1) / descriptorsPerBlock;
    descriptorBlocks = metaGroups ? std::min<std::uint64_t>(firstMetaGroup, tableBlocks) : tableBlocks;
    reservedBlocks = (compat & compatResizeInode) ? fs.superblock.s_reserved_gdt_blocks.get() : 0;

    const bool flexible = (incompat & incompatFlexBg) != 0;
    const std::uint64_t tableLength = fs.inodeTableBlocks();
    bool ok = true;
    try {
        runs.reserve(std::size_t(groups) * 3);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // A structure may lie in its own group (anywhere with flex_bg), never below the first
    // data block, past the volume or on a superblock copy or descriptor block.
    auto place = [&](std::uint32_t g, std::uint64_t first, std::uint64_t count) {
        const std::uint64_t low = flexible ? firstData : groupStart(g);
        const std::uint64_t high = flexible || g + 1 == groups ? blocks : groupStart(g) + perGroup;
        if (count == 0 || first < low || first > high || count > high - first) {
            ok = false;
            return;
        }
        for (std::uint64_t at = first; at < first + count;) {
            const std::uint32_t h = std::uint32_t((at - firstData) / perGroup);
            const Run base = baseRun(h);
            if (at < base.first + base.count) {
                ok = false;
                return;
            }
            at = groupStart(h) + perGroup; // the rest of this group is off its base run
        }
        runs.push_back(Run{first, count});
    };
    for (std::uint32_t g = 0; g < groups && ok; ++g) {
        place(g, fs.blockBitmapOf(g), 1);
        place(g, fs.inodeBitmapOf(g), 1);
        place(g, fs.inodeTableOf(g), tableLength);
    }
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.first < b.first; });
    std::vector<Run> merged;
    merged.reserve(runs.size());
    for (const Run& r : runs) {
        if (!merged.empty() && r.first < merged.back().first + merged.back().count)
            ok = false; // two structures on one block
        if (!merged.empty() && r.first == merged.back().first + merged.back().count)
            merged.back().count += r.count;
        else
            merged.push_back(r);
    }
    runs = std::move(merged);
    sound = ok;
    return true;
}

SystemZones::Run SystemZones::baseRun(std::uint32_t group) const {
    bool copy;
    if (group == 0)
        copy = true;
    else if (sparse2)
        copy = group == backupGroups[0] || group == backupGroups[1];
    else if (!sparse)
        copy = true;
    else
        copy = group == 1 || isPowerOf(group, 3) || isPowerOf(group, 5) || isPowerOf(group, 7);
    // Group 0 may start with the boot block, the superblock in the block after it.
    std::uint64_t count = (copy ? 1 : 0) + (group == 0 && bootBlockFirst ? 1 : 0);
    const std::uint32_t metaGroup = group / descriptorsPerBlock;
    if (!metaGroups || metaGroup < firstMetaGroup) {
        if (copy)
            count += descriptorBlocks + reservedBlocks;
    } else {
        const std::uint32_t at = group % descriptorsPerBlock;
        if (at == 0 || at == 1 || at == descriptorsPerBlock - 1)
            count += 1;
    }
    return Run{groupStart(group), count};
}

bool SystemZones::contains(std::uint64_t block) const {
    if (block < firstData || block >= blocks || perGroup == 0)
        return true;
    const std::uint64_t group = (block - firstData) / perGroup;
    if (group >= groups)
        return true;
    const Run base = baseRun(std::uint32_t(group));
    if (block < base.first + base.count)
        return true;
    auto after = std::upper_bound(runs.begin(), runs.end(), block,
                                  [](std::uint64_t b, const Run& r) { return b < r.first; });
    if (after == runs.begin())
        return false;
    const Run& r = *(after - 1);
    return block < r.first + r.count;
}

std::uint64_t SystemZones::clearSpan(std::uint64_t block) const {
    if (contains(block))
        return 0;
    const std::uint64_t group = (block - firstData) / perGroup;
    std::uint64_t end = std::min(groupStart(std::uint32_t(group + 1)), blocks);
    auto after = std::upper_bound(runs.begin(), runs.end(), block,
                                  [](std::uint64_t b, const Run& r) { return b < r.first; });
    if (after != runs.end())
        end = std::min(end, after->first);
    return end > block ? end - block : 0;
}

} // namespace ext2bridge
