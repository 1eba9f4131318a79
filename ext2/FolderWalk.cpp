// FolderWalk: a folder's blocks through its inode stream, one block buffer per walk.
#include "ext2/FolderWalk.h"

#include "ext2/Ext2FileSystem.h"

#include <algorithm>

namespace ext2bridge {

FolderWalk::FolderWalk(InodeStream& stream) : stream_(stream), block_(std::size_t(stream.blockSize)) {
    const std::uint64_t bytes = std::uint64_t(stream.blockSize);
    // A folder larger than the volume can hold is damaged: none of it is walked.
    if (stream.size > stream.fileSystem.maxDataBytes()) {
        sound_ = false;
        return;
    }
    blocks_ = std::uint32_t(std::min<std::uint64_t>(stream.size / bytes, 0xFFFFFFFFu));
    sound_ = stream.size % bytes == 0;
}

std::int32_t FolderWalk::load(std::uint32_t index) {
    index_ = index;
    return stream_.readBlock(block_.data(), index);
}

void FolderWalk::fresh(std::uint32_t index) {
    index_ = index;
    std::fill(block_.begin(), block_.end(), std::uint8_t(0));
}

std::int32_t FolderWalk::store() { return stream_.writeBlock(block_.data(), index_); }

} // namespace ext2bridge
