// The blocks of one folder, one at a time: each block is read through the folder's inode
// stream, walked as a span of records and, when a visitor changed it, written back.
// Listing, lookup, insertion, removal, the emptiness check and the ".." rewrite all walk
// folders with it, so they agree on where a folder's records are and which of them count.
//
// A folder whose size is not a whole number of blocks ends in a block that cannot hold a
// whole chain: the walk reports that block as broken, like a block whose chain breaks.
#pragma once

#include "ext2/DirRecords.h"
#include "ext2/InodeStream.h"

#include <cstdint>
#include <vector>

namespace ext2bridge {

class FolderWalk {
public:
    /// `stream` is open on the folder (writable when the walk is to change it).
    explicit FolderWalk(InodeStream& stream);

    /// Whole blocks of the folder's data (a partial last block is not counted).
    std::uint32_t blocks() const { return blocks_; }
    /// Whether the folder's size is a whole number of blocks and within the volume.
    bool sizeSound() const { return sound_; }
    /// Whether a walk ended because the folder's records or size broke the rules (damage
    /// on disk), as opposed to a read or write that failed.
    bool chainBroken() const { return chainBroken_; }

    /// Whether the folder's map holds a block at or past its size (damage: such a block is
    /// no part of the folder for a reader, yet another name's data may be there): 1, 0, or
    /// -5 when the map past the size cannot be read (taken as damage too).
    std::int32_t mappedPastSize();

    /// Reads folder block `index` into the buffer: 0 or the read's error.
    std::int32_t load(std::uint32_t index);
    /// The loaded block as a span.
    RecordSpan span() { return RecordSpan{block_.data(), std::uint32_t(block_.size())}; }
    /// The size of the loaded block's span.
    std::uint32_t spanBytes() const { return std::uint32_t(block_.size()); }
    /// Makes the buffer a zero-filled block that will be block `index` (growing the folder).
    void fresh(std::uint32_t index);
    /// Writes the loaded block back: 0 or the write's error.
    std::int32_t store();
    std::uint32_t loaded() const { return index_; }

    /// Walks blocks `first` up to (not including) `end`: `visit(std::uint32_t block, const
    /// RecordSpan&, const DirRecord&)` returns visit* flags; a changed block is written back
    /// before the walk goes on. 1 when a visitor stopped the walk, 0 when every record was
    /// seen, -5 when a block breaks the chain rules (or, at the folder's end, its size
    /// does), or the error of a read or write.
    template <class Visit> std::int32_t walk(std::uint32_t first, std::uint32_t end, Visit&& visit) {
        const std::uint32_t last = end < blocks_ ? end : blocks_;
        for (std::uint32_t b = first; b < last; ++b) {
            if (std::int32_t r = load(b); r < 0)
                return r;
            const RecordSpan s = span();
            const SpanWalk w = walkRecords(s, [&](const DirRecord& record) { return visit(b, s, record); });
            if (w.changed)
                if (std::int32_t r = store(); r < 0)
                    return r;
            if (w.stopped)
                return 1;
            if (w.broken) {
                chainBroken_ = true;
                return -err::io;
            }
        }
        if (sound_ || end < blocks_)
            return 0;
        chainBroken_ = true;
        return -err::io;
    }
    /// The whole folder from block `first` on.
    template <class Visit> std::int32_t walk(std::uint32_t first, Visit&& visit) {
        return walk(first, blocks_, visit);
    }

private:
    InodeStream& stream_;
    std::vector<std::uint8_t> block_;
    std::uint32_t blocks_ = 0;
    std::uint32_t index_ = 0;
    bool sound_ = true;
    bool chainBroken_ = false;
    /// The spans of an inline folder, each walked as one block.
    std::vector<std::vector<std::uint8_t>> inlineSpans_;
    void takeInlineSpans();
};

} // namespace ext2bridge
