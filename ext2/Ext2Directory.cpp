// The directory iterator: an Ext2Directory is a read-only InodeStream on a directory that
// delivers its used entries one by one, and openDir and openListing hand it out by path.
//
// Each block is read once and walked once with the chain rules (FolderWalk, DirRecords);
// its used entries are then delivered in order. A block whose chain breaks delivers the
// entries before the break and then -5, so that callers (the emptiness check before a
// removal, listings) learn that the walk did not see the whole directory.
#include "ext2/Ext2Directory.h"

#include "ext2/Ext2FileSystem.h"

#include <algorithm>
#include <cstring>

namespace ext2bridge {

Ext2Directory::Ext2Directory(Ext2FileSystem& fs, std::uint32_t number)
    : InodeStream(fs, number, false), walk_(*this) {}

std::int32_t Ext2Directory::next(DirEntryInfo& entry) {
    if (!isOpen)
        return -err::badFile;
    for (;;) {
        while (nextPending_ < pending_.size()) {
            const RecordSpan span = walk_.span();
            DirRecord record;
            (void)readRecord(span, pending_[nextPending_++], record); // checked when the block was walked
            const bool dots = span.names(record, ".", 1) || span.names(record, "..", 2);
            if (!dots && std::find(hidden.begin(), hidden.end(), record.inode) != hidden.end())
                continue;
            entry.inodeNumber = record.inode;
            std::memcpy(entry.name, span.name(record), record.nameLength);
            entry.name[record.nameLength] = '\0';
            return 1;
        }
        if (broken_)
            return -err::io;
        if (nextBlock_ >= walk_.blocks())
            return walk_.sizeSound() ? 0 : -err::io;
        if (std::int32_t r = loadBlock(nextBlock_, 0); r < 0)
            return r;
    }
}

std::int32_t Ext2Directory::loadBlock(std::uint32_t index, std::uint32_t from) {
    pending_.clear();
    nextPending_ = 0;
    broken_ = false;
    nextBlock_ = index + 1;
    if (std::int32_t r = walk_.load(index); r < 0)
        return r;
    const SpanWalk w = walkRecords(walk_.span(), [&](const DirRecord& record) {
        if (record.used() && record.offset >= from)
            pending_.push_back(record.offset);
        return unsigned(visitNext);
    });
    broken_ = w.broken;
    return 0;
}

DirPosition Ext2Directory::position() const {
    if (nextBlock_ == 0)
        return {};
    return {nextBlock_ - 1, nextPending_ < pending_.size() ? pending_[nextPending_] : walk_.spanBytes()};
}

std::int32_t Ext2Directory::resumeAt(DirPosition where) {
    if (!isOpen)
        return -err::badFile;
    pending_.clear();
    nextPending_ = 0;
    broken_ = false;
    if (where.block >= walk_.blocks()) {
        nextBlock_ = walk_.blocks();
        return 0;
    }
    return loadBlock(where.block, where.record);
}

namespace {

/// The iterator for the folder `number` of a resolved path, or the reason it has none.
std::unique_ptr<DirIterator> folderIterator(Ext2FileSystem& fs, std::int32_t number) {
    if (number < 0)
        return std::make_unique<ErrorDirIterator>(err::noEntry);
    std::unique_ptr<InodeImage> record = fs.readInode(std::uint32_t(number));
    if (!record)
        return std::make_unique<ErrorDirIterator>(err::io);
    if (record->type() != modeDirectory)
        return std::make_unique<ErrorDirIterator>(err::notDir);
    // A folder larger than the volume can hold is damaged: refuse it rather than list a part.
    if (fs.fileSize(*record) > fs.maxDataBytes())
        return std::make_unique<ErrorDirIterator>(err::io);
    auto directory = std::make_unique<Ext2Directory>(fs, std::uint32_t(number));
    if (!directory->valid())
        return std::make_unique<ErrorDirIterator>(err::io);
    return directory;
}

} // namespace

std::unique_ptr<DirIterator> Ext2FileSystem::openDir(const char* path) {
    return folderIterator(*this, resolvePath(path, true));
}

std::unique_ptr<DirIterator> Ext2FileSystem::openListing(const char* path) {
    std::vector<std::uint32_t> chain;
    std::unique_ptr<DirIterator> iterator = folderIterator(*this, resolveChain(path, chain));
    if (auto* directory = dynamic_cast<Ext2Directory*>(iterator.get()))
        directory->hidden = std::move(chain);
    return iterator;
}

} // namespace ext2bridge
