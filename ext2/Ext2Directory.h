// A directory as an iterator: an InodeStream (read-only) on the directory's inode that
// delivers its used entries one by one, reading the directory one block at a time.
#pragma once

#include "ext2/FileSystem.h"
#include "ext2/FolderWalk.h"
#include "ext2/InodeStream.h"

#include <vector>

namespace ext2bridge {

/// Where a walk of a folder stands: the folder block it delivers from and the offset in
/// that block of the next record to deliver (the block's size once all are delivered).
struct DirPosition {
    std::uint32_t block = 0;
    std::uint32_t record = 0;
};

class Ext2Directory final : public InodeStream, public DirIterator {
public:
    Ext2Directory(Ext2FileSystem& fileSystem, std::uint32_t inodeNumber);
    /// Positive with `entry` filled, 0 at the end, negative on a failed read or a broken
    /// record chain (-5): a listing never looks complete when it is not.
    std::int32_t next(DirEntryInfo& entry) override;
    std::int32_t close() override { return InodeStream::close(); }
    std::int32_t error() override { return 0; }

    /// Entries naming one of these inodes are passed over, "." and ".." excepted.
    std::vector<std::uint32_t> hidden;

    /// Where `next` goes on.
    DirPosition position() const;
    /// Makes `next` go on from `where`, a position an earlier walk of this folder gave: with
    /// the used records of that block at or after its offset (a block that changed since
    /// is walked by its own chain, so only whole records are delivered), then the blocks
    /// after it. 0, or the error of the block's read (then `next` goes on after it).
    std::int32_t resumeAt(DirPosition where);

private:
    /// Reads block `index` and takes its used records from offset `from` on as pending.
    std::int32_t loadBlock(std::uint32_t index, std::uint32_t from);

    FolderWalk walk_;
    std::uint32_t nextBlock_ = 0;
    std::vector<std::uint32_t> pending_; ///< offsets of the used entries of the loaded block
    std::size_t nextPending_ = 0;
    bool broken_ = false;
};

} // namespace ext2bridge
