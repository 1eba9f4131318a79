// The ownership scan (Ownership.h). It reads, group by group, the inode-table blocks that
// hold an inode its bitmap marks in use, in runs of up to 1 MiB; walks the map of every
// in-use inode (links > 0) but the one being released; and, when names count, reads every
// folder's blocks and counts the entries naming that inode. Reads go through the volume,
// so what this call changed already (the entry just removed) is what the scan sees. The
// cost is the number of blocks read (blocksRead), bounded by ownershipBudgetBytes.
#include "ext2/Ownership.h"

#include "ext2/BlockMap.h"
#include "ext2/DirRecords.h"
#include "ext2/Ext2FileSystem.h"

#include <algorithm>
#include <new>

namespace ext2bridge {

bool spansMeet(const std::vector<BlockSpan>& spans, std::uint64_t first, std::uint64_t count) {
    // The first span that ends after `first`.
    auto at = std::upper_bound(spans.begin(), spans.end(), first,
                               [](std::uint64_t b, const BlockSpan& s) { return b < s.first + s.count; });
    return at != spans.end() && at->first < first + count;
}

void mergeSpans(std::vector<BlockSpan>& spans) {
    std::sort(spans.begin(), spans.end(), [](const BlockSpan& a, const BlockSpan& b) { return a.first < b.first; });
    std::size_t out = 0;
    for (const BlockSpan& s : spans) {
        if (s.count == 0)
            continue;
        if (out > 0 && s.first <= spans[out - 1].first + spans[out - 1].count) {
            BlockSpan& last = spans[out - 1];
            last.count = std::max(last.first + last.count, s.first + s.count) - last.first;
        } else {
            spans[out++] = s;
        }
    }
    spans.resize(out);
}

namespace {

bool bitSet(const std::uint8_t* bitmap, std::uint32_t k) { return (bitmap[k / 8] >> (k % 8)) & 1u; }

} // namespace

std::int32_t Ext2FileSystem::checkOwnership(OwnershipCheck& check) {
    check.complete = false;
    check.blocksShared = false;
    check.names = 0;
    check.attributeUsers = 0;
    check.blocksRead = 0;
    const std::uint64_t budget = std::max<std::uint64_t>(ownershipBudgetBytes >> blockShift, 1);
    const std::uint32_t perBlock = std::uint32_t(blockSize) / inodeSize();
    const std::uint64_t chunkBlocks = std::min<std::uint64_t>(maxRunBlocks(), std::max(inodeTableBlocks(), 1u));
    std::vector<std::uint8_t> table, folder;
    try {
        table.resize(std::size_t(chunkBlocks) << blockShift);
        folder.resize(std::size_t(blockSize));
    } catch (const std::bad_alloc&) {
        return 0; // incomplete: nothing is freed
    }
    bool over = false;
    auto spend = [&](std::uint64_t blocks) {
        check.blocksRead += blocks;
        over = over || check.blocksRead > budget;
        return !over;
    };
    // Whether a run some map holds is one of the volume's own structures or one of the
    // released inode's blocks.
    auto claimed = [&](std::uint64_t first, std::uint64_t count) {
        if (spansMeet(check.blocks, first, count) ||
            (check.attributeBlock >= first && check.attributeBlock < first + count))
            return true;
        for (std::uint64_t b = first; b < first + count;) {
            const std::uint64_t clear = systemFreeSpan(b);
            if (clear == 0)
                return true;
            b += clear;
        }
        return false;
    };
    bool unknown = false; // an inode whose map or folder could not be trusted whole
    std::int32_t readFailure = 0; // a read that failed: the change fails with it

    // The entries of one folder block naming the released inode.
    auto countNames = [&](std::uint64_t block) {
        if (std::int32_t r = readBlocks(folder.data(), block, blockSize); r < 0) {
            readFailure = readFailure < 0 ? readFailure : r;
            return;
        }
        const RecordSpan span{folder.data(), std::uint32_t(blockSize)};
        const SpanWalk w = walkRecords(span, [&](const DirRecord& r) {
            if (r.used() && r.inode == check.inode && !span.names(r, ".", 1) && !span.names(r, "..", 2))
                ++check.names;
            return unsigned(visitNext);
        });
        if (w.broken)
            unknown = true; // names past the break cannot be told
    };

    const std::uint32_t firstOrdinary = firstFreeableInode();
    auto examine = [&](std::uint32_t number, const std::uint8_t* raw, bool marked) {
        InodeImage image;
        loadInode(raw, image);
        if (image.rec.i_links_count.get() == 0)
            return; // deleted (its bit a leak): it owns nothing
        if (!marked && image.rec.i_dtime.get() != 0)
            return; // free by its bit and its record
        // The volume's own inodes (journal, resize inode, bad-block list) may name its own
        // structures; what they name is still never freed as another file's.
        const bool ordinary = number >= firstOrdinary || number == rootInode;
        const std::uint64_t attribute = image.rec.i_file_acl.get();
        if (attribute != 0 && attribute == check.attributeBlock)
            ++check.attributeUsers;
        else if (attribute != 0 && spansMeet(check.blocks, attribute, 1))
            check.blocksShared = true;
        if (!inodeFeaturesKnown(image)) {
            unknown = true; // its i_block is no map of ours: what it names cannot be told
            return;
        }
        if (!holdsBlockNumbers(image))
            return;
        std::unique_ptr<BlockMap> map = makeBlockMap(*this, image, number, false);
        if (!map)
            return;
        const bool folderNames = check.countNames && image.type() == modeDirectory;
        const std::int32_t walked = map->visit([&](std::uint64_t first, std::uint64_t count, bool mapBlock) {
            if (over)
                return;
            if (ordinary ? claimed(first, count)
                         : spansMeet(check.blocks, first, count) ||
                               (check.attributeBlock >= first && check.attributeBlock < first + count))
                check.blocksShared = true;
            if (mapBlock) {
                spend(1);
                return;
            }
            if (!folderNames)
                return;
            for (std::uint64_t b = first; b < first + count && spend(1); ++b)
                countNames(b);
        });
        if (walked < 0 && walked != -err::io)
            readFailure = readFailure < 0 ? readFailure : walked;
        else if (walked < 0 && ordinary)
            unknown = true;
    };

    const std::uint32_t groups = std::uint32_t(std::max(groupCount, 0));
    for (std::uint32_t g = 0; g < groups && !over; ++g) {
        const std::uint64_t firstNumber = std::uint64_t(g) * inodesPerGroup;
        if (firstNumber >= inodesCount)
            break;
        const std::uint32_t bits = std::uint32_t(std::min<std::uint64_t>(inodesPerGroup, inodesCount - firstNumber));
        if (!groupUsable(g))
            return 0; // a group whose table cannot be reached: incomplete
        std::shared_ptr<CachedBlock> bitmap;
        if (std::int32_t r = cachedBlock(inodeBitmapOf(g), bitmap); r < 0)
            return r;
        if (!spend(1))
            break;
        const std::uint8_t* bm = bitmap->bytes.data();
        // Table blocks with an inode in use, in runs of consecutive ones.
        const std::uint32_t tableBlocks = (bits + perBlock - 1) / perBlock;
        auto used = [&](std::uint32_t t) {
            for (std::uint32_t i = t * perBlock; i < std::min(bits, (t + 1) * perBlock); ++i)
                if (bitSet(bm, i))
                    return true;
            return false;
        };
        for (std::uint32_t t = 0; t < tableBlocks && !over;) {
            if (!used(t)) {
                ++t;
                continue;
            }
            std::uint32_t n = 1;
            while (t + n < tableBlocks && n < chunkBlocks && used(t + n))
                ++n;
            if (!spend(n))
                break;
            if (std::int32_t r = readBlocks(table.data(), inodeTableOf(g) + t, std::int32_t(n) << blockShift); r < 0)
                return r;
            for (std::uint32_t i = t * perBlock; i < std::min(bits, (t + n) * perBlock) && !over; ++i) {
                const std::uint32_t number = std::uint32_t(firstNumber + i + 1);
                if (number == check.inode)
                    continue;
                // An inode in use with its bit clear (damage) owns its blocks all the same.
                examine(number, table.data() + std::size_t(i - t * perBlock) * inodeSize(), bitSet(bm, i));
            }
            t += n;
        }
    }
    if (readFailure < 0)
        return readFailure;
    check.complete = !over && !unknown;
    return 0;
}

} // namespace ext2bridge
