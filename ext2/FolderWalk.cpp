// FolderWalk: a folder's blocks through its inode stream, one block buffer per walk. A
// folder kept inside its inode (inline data) is walked as up to three spans instead: "."
// and ".." (made from its own number and the parent's number it stores first), the rest
// of i_block, and the value of its system.data attribute. Such a folder is only read.
#include "ext2/FolderWalk.h"

#include "ext2/Ext2FileSystem.h"

#include <algorithm>
#include <cstring>

namespace ext2bridge {

FolderWalk::FolderWalk(InodeStream& stream) : stream_(stream), block_(std::size_t(stream.blockSize)) {
    if (stream.isInline) {
        takeInlineSpans();
        return;
    }
    const std::uint64_t bytes = std::uint64_t(stream.blockSize);
    // A folder larger than the volume can hold is damaged: none of it is walked.
    if (stream.size > stream.fileSystem.maxDataBytes()) {
        sound_ = false;
        return;
    }
    blocks_ = std::uint32_t(std::min<std::uint64_t>(stream.size / bytes, 0xFFFFFFFFu));
    sound_ = stream.size % bytes == 0;
}

void FolderWalk::takeInlineSpans() {
    InlineFolder folder;
    if (stream_.inlineUnreadable || !splitInlineFolder(stream_.inlineData, folder)) {
        sound_ = false; // no part of it is walked, and the walk ends with -5
        return;
    }
    // The folder keeps no "." and ".." records: a span of its own stands for them.
    std::vector<std::uint8_t> dots(2 * minRecordLength, 0);
    auto put = [&](std::uint32_t at, std::uint32_t inode, const char* name, std::uint8_t nameLength) {
        Ext2DirEntry header{};
        header.inode.set(inode);
        header.rec_len.set(std::uint16_t(minRecordLength));
        header.name_len = nameLength;
        header.file_type = typeDirectory;
        storeRecord(&dots[at], header);
        std::memcpy(&dots[at + dirEntryHeaderBytes], name, nameLength);
    };
    put(0, stream_.inodeNumber, ".", 1);
    put(minRecordLength, folder.parent, "..", 2);
    inlineSpans_.push_back(std::move(dots));
    for (const InlineFolder::Chain& chain : folder.chains)
        if (chain.length > 0)
            inlineSpans_.emplace_back(stream_.inlineData.begin() + std::ptrdiff_t(chain.offset),
                                      stream_.inlineData.begin() + std::ptrdiff_t(chain.offset + chain.length));
    blocks_ = std::uint32_t(inlineSpans_.size());
}

std::int32_t FolderWalk::mappedPastSize() {
    if (stream_.isInline)
        return 0;
    BlockMap* map = stream_.blockMap();
    if (!map)
        return 0;
    // Holes go by in runs as long as the map leaves them empty: the walk takes as many
    // steps as the map has entries past the size, at most.
    const std::uint64_t capacity = map->capacity();
    for (std::uint64_t k = std::uint64_t(stream_.size) >> stream_.blockShift; k < capacity;) {
        BlockRun run;
        if (map->lookup(k, capacity - k, run) < 0 || run.count == 0)
            return -err::io;
        if (run.block != 0)
            return 1;
        k += run.count;
    }
    return 0;
}

std::int32_t FolderWalk::load(std::uint32_t index) {
    index_ = index;
    if (stream_.isInline) {
        if (index >= inlineSpans_.size())
            return -err::io;
        block_ = inlineSpans_[index];
        return 0;
    }
    if (std::int32_t r = stream_.readBlock(block_.data(), index); r < 0)
        return r;
    // A folder about to change: each block it reads must be what its checksum speaks for
    // (a block this call changed already carries our bytes, sealed at write-back).
    Ext2FileSystem& fs = stream_.fileSystem;
    if (stream_.writable && fs.folderTails()) {
        const std::int64_t at = stream_.lookupBlock(index);
        if (at > 0 && !fs.sealPending(std::uint64_t(at))) {
            const std::uint32_t seed = fs.inodeSeedOf(stream_.inodeNumber, *stream_.inode);
            const bool valid = fs.checksums.isIndexNode(block_.data()) ? fs.checksums.indexNodeValid(seed, block_.data())
                                                                      : fs.checksums.folderBlockValid(seed, block_.data());
            if (!valid)
                return fs.refuseDamaged();
        }
    }
    return 0;
}

void FolderWalk::fresh(std::uint32_t index) {
    index_ = index;
    std::fill(block_.begin(), block_.end(), std::uint8_t(0));
}

std::int32_t FolderWalk::store() { return stream_.writeBlock(block_.data(), index_); }

} // namespace ext2bridge
