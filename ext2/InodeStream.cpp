// One inode as a byte stream: reads and writes at a 64-bit position (partial head and tail
// blocks through one scratch block, whole blocks straight between the caller's buffer and
// the volume, one transfer per run of contiguous volume blocks), seeking, the inode-level
// operations, and the write-back of the record at close. Times are never changed here.
//
// Sizes are 64-bit: a write may grow a file as far as its block map addresses (-7 beyond),
// and before a file reaches 2 GiB the volume gets the large-file feature.
#include "ext2/InodeStream.h"

#include "ext2/Ext2FileSystem.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace ext2bridge {

namespace {

/// A file that reaches this many bytes needs the large-file feature.
constexpr std::uint64_t largeFileBytes = std::uint64_t(1) << 31;
/// Folder and link blocks one read of a block not yet cached brings in (64 KiB on 4 KiB blocks).
constexpr std::uint64_t metadataReadAhead = 16;

} // namespace

InodeStream::InodeStream(Ext2FileSystem& fs, std::uint32_t number, bool canWrite)
    : blockSize(fs.blockSize), blockShift(fs.blockShift), fileSystem(fs), inodeNumber(number),
      writable(canWrite) {
    inode = fs.readInode(number);
    if (!inode) {
        isOpen = false;
        return;
    }
    size = fs.fileSize(*inode);
    if (inode->rec.i_flags.get() & inlineDataFlag) {
        isInline = true;
        // Inline data on a volume without that feature is damage: it reads as an error.
        inlineUnreadable = !fs.inodeFeaturesKnown(*inode) || fs.readInlineData(*inode, inlineData) < 0;
    }
}

void InodeStream::abandon() {
    if (!isOpen)
        return;
    isOpen = false;
    if (writable && !fileSystem.inOperation())
        fileSystem.discardChanges();
}

InodeStream::~InodeStream() {
    if (!isOpen || !writable)
        return; // nothing to write back or discard
    // Inside an operation the record goes to the cache with the rest of it. A stream of
    // the caller's that was never closed belongs to a change cut short: it is discarded.
    if (fileSystem.inOperation())
        (void)InodeStream::close();
    else
        abandon();
}

BlockMap* InodeStream::blockMap() {
    if (!map && inode)
        map = makeBlockMap(fileSystem, *inode, inodeNumber, writable);
    return map.get();
}

std::int64_t InodeStream::lookupBlock(std::uint64_t k) {
    BlockMap* blocks = blockMap();
    if (!blocks)
        return 0;
    BlockRun run;
    if (std::int32_t r = blocks->lookup(k, 1, run); r < 0)
        return r;
    return std::int64_t(run.block);
}

std::int32_t InodeStream::readWhole(std::uint8_t* buffer, std::uint64_t k, std::uint64_t count) {
    const std::uint64_t bytesPerBlock = std::uint64_t(blockSize);
    if (isInline) {
        // Inline data is shorter than a block: it is block 0, every later block is zeros.
        if (inlineUnreadable)
            return -err::io;
        std::memset(buffer, 0, std::size_t(count * bytesPerBlock));
        if (k == 0 && !inlineData.empty())
            std::memcpy(buffer, inlineData.data(), std::min<std::size_t>(inlineData.size(), std::size_t(bytesPerBlock)));
        return 0;
    }
    BlockMap* blocks = blockMap();
    while (count > 0) {
        BlockRun run;
        if (!blocks) {
            run.count = count;
        } else if (std::int32_t r = blocks->lookup(k, std::min(count, fileSystem.maxRunBlocks()), run); r < 0) {
            return r;
        }
        const std::size_t bytes = std::size_t(run.count * bytesPerBlock);
        if (run.block == 0) {
            std::memset(buffer, 0, bytes);
        } else if (holdsMetadata()) {
            // Directory and link blocks are read once per call, whoever asks for them.
            if (blocks)
                readAhead(*blocks, k, run.block);
            for (std::uint64_t i = 0; i < run.count; ++i) {
                std::shared_ptr<CachedBlock> cached;
                if (std::int32_t r = fileSystem.cachedBlock(run.block + i, cached); r < 0)
                    return r;
                std::memcpy(buffer + i * bytesPerBlock, cached->bytes.data(), std::size_t(bytesPerBlock));
            }
        } else if (std::int32_t r = fileSystem.readBlocks(buffer, run.block, std::int32_t(bytes)); r < 0) {
            return r;
        }
        buffer += bytes;
        k += run.count;
        count -= run.count;
    }
    return 0;
}

std::int32_t InodeStream::readPiece(std::uint8_t* out, std::uint64_t k, std::uint64_t from, std::uint64_t length,
                                    std::vector<std::uint8_t>& scratch) {
    // A folder is read a record window at a time: the window comes straight from the
    // cached block.
    BlockMap* blocks = blockMap();
    if (blocks && holdsMetadata()) {
        BlockRun run;
        if (std::int32_t r = blocks->lookup(k, 1, run); r < 0)
            return r;
        if (run.block == 0) {
            std::memset(out, 0, std::size_t(length));
            return 0;
        }
        readAhead(*blocks, k, run.block);
        std::shared_ptr<CachedBlock> cached;
        if (std::int32_t r = fileSystem.cachedBlock(run.block, cached); r < 0)
            return r;
        std::memcpy(out, cached->bytes.data() + from, std::size_t(length));
        return 0;
    }
    scratch.resize(std::size_t(blockSize));
    if (std::int32_t r = readWhole(scratch.data(), k, 1); r < 0)
        return r;
    std::memcpy(out, scratch.data() + from, std::size_t(length));
    return 0;
}

void InodeStream::readAhead(BlockMap& blocks, std::uint64_t k, std::uint64_t block) {
    // A block not read yet brings the rest of its run along in the same transfer: a walk
    // over the folder goes on there. A read-ahead that fails leaves each block to be read,
    // and its failure reported, on its own.
    BlockRun ahead;
    if (!fileSystem.heldBlock(block) && blocks.lookup(k, metadataReadAhead, ahead) == 0 && ahead.block == block)
        (void)fileSystem.cacheRun(ahead.block, ahead.count);
}

bool InodeStream::holdsMetadata() const { return inode && inode->type() != modeRegular; }

std::int32_t InodeStream::readBlock(void* buffer, std::uint64_t k) {
    if (!isOpen)
        return -err::badFile;
    return readWhole(static_cast<std::uint8_t*>(buffer), k, 1);
}

std::int32_t InodeStream::allowSize(std::uint64_t last) {
    // The flag goes to the disk first: when that write fails nothing has been mapped, and
    // the write fails whole.
    Ext2FileSystem& fs = fileSystem;
    const bool needsLargeFile = (last + 1) << blockShift >= largeFileBytes &&
                                !(fs.superblock.s_feature_ro_compat.get() & roCompatLargeFile);
    if (!needsLargeFile)
        return 0;
    fs.superblock.s_feature_ro_compat.set(fs.superblock.s_feature_ro_compat.get() | roCompatLargeFile);
    if (std::int32_t r = fs.writeSuperblock() < 0 ? -err::readOnly : fs.flush(); r < 0) {
        fs.superblock.s_feature_ro_compat.set(fs.superblock.s_feature_ro_compat.get() & ~roCompatLargeFile);
        return r;
    }
    return 0;
}

std::int32_t InodeStream::writeWhole(const std::uint8_t* buffer, std::uint64_t k, std::uint64_t count,
                                     std::uint64_t& done) {
    done = 0;
    if (!isOpen || !inode)
        return -err::badFile;
    if (!writable || !fileSystem.writable || isInline)
        return -err::readOnly;
    BlockMap* blocks = blockMap();
    if (!blocks)
        return -err::io;
    if (k >= blocks->capacity() || count > blocks->capacity() - k)
        return -err::tooBig;
    if (std::int32_t r = allowSize(k + count - 1); r < 0)
        return r;
    const std::uint64_t bytesPerBlock = std::uint64_t(blockSize);
    bool checkpointed = false;
    while (count > 0) {
        BlockRun run;
        std::int32_t mapped = blocks->mapForWrite(k, std::min(count, fileSystem.maxRunBlocks()), run);
        if (mapped == -err::noSpace && !checkpointed && fileSystem.holdsFreedBlocks()) {
            // Blocks freed in this call (a file cut back before it is rewritten) are taken
            // again only once their frees are on the disk, with this record naming what the
            // file holds now.
            checkpointed = true;
            if (std::int32_t r = writeRecord(std::max(size, k << blockShift)); r < 0)
                return r;
            if (std::int32_t r = fileSystem.flush(); r < 0)
                return r;
            continue;
        }
        if (mapped < 0)
            return mapped;
        const std::size_t bytes = std::size_t(run.count * bytesPerBlock);
        std::int32_t written = 0;
        if (holdsMetadata()) {
            // Directory and link blocks go back with the operation's other metadata.
            const WriteOrder order = run.fresh ? WriteOrder::fresh : WriteOrder::record;
            const bool folder = inode->type() == modeDirectory;
            for (std::uint64_t i = 0; i < run.count && written == 0; ++i) {
                written = fileSystem.writeCachedBlock(run.block + i, buffer + i * bytesPerBlock, order);
                if (folder && written == 0)
                    fileSystem.sealAs(run.block + i, Ext2FileSystem::SealKind::folder,
                                      fileSystem.inodeSeedOf(inodeNumber, *inode));
            }
        } else {
            written = std::min(fileSystem.writeBlocks(buffer, run.block, std::int32_t(bytes)), 0);
        }
        if (written < 0) {
            // New blocks that did not get their bytes go back: the file never names them.
            if (run.fresh)
                blocks->abandonLast();
            return written;
        }
        buffer += bytes;
        k += run.count;
        count -= run.count;
        done += run.count;
    }
    return 0;
}

std::int32_t InodeStream::writeBlock(const void* buffer, std::uint64_t k) {
    std::uint64_t done = 0;
    return writeWhole(static_cast<const std::uint8_t*>(buffer), k, 1, done);
}

std::int32_t InodeStream::read(void* buffer, std::int32_t length) {
    if (length <= 0 || position >= size)
        return 0;
    if (!isOpen)
        return -err::badFile;
    const std::uint64_t count = std::min<std::uint64_t>(std::uint64_t(length), size - position);
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::uint64_t bytesPerBlock = std::uint64_t(blockSize);
    std::vector<std::uint8_t> scratch;
    std::uint64_t at = position;
    const std::uint64_t end = position + count;
    while (at < end) {
        const std::uint64_t index = at >> blockShift;
        const std::uint64_t inBlock = at & (bytesPerBlock - 1);
        if (inBlock == 0 && end - at >= bytesPerBlock) {
            const std::uint64_t whole = (end - at) >> blockShift;
            if (std::int32_t r = readWhole(out, index, whole); r < 0)
                return r;
            out += whole << blockShift;
            at += whole << blockShift;
            continue;
        }
        const std::uint64_t piece = std::min(bytesPerBlock - inBlock, end - at);
        if (std::int32_t r = readPiece(out, index, inBlock, piece, scratch); r < 0)
            return r;
        out += piece;
        at += piece;
    }
    position = end;
    return std::int32_t(count);
}

std::int32_t InodeStream::write(const void* buffer, std::int32_t length) {
    if (length <= 0)
        return 0;
    if (!isOpen)
        return -err::badFile;
    if (!writable)
        return -err::readOnly;
    const std::uint64_t end = position + std::uint64_t(length);
    if (end < position)
        return -err::tooBig;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    const std::uint64_t bytesPerBlock = std::uint64_t(blockSize);
    std::vector<std::uint8_t> scratch;
    std::uint64_t at = position;
    // A write that fails part-way keeps the blocks it already wrote; the size must cover
    // them, or the volume would hold allocated blocks beyond the end of the file.
    // A write that wrote nothing leaves the size as it was.
    auto failed = [&](std::int32_t result) {
        if (at > position)
            size = std::max(size, at);
        return result;
    };
    while (at < end) {
        const std::uint64_t index = at >> blockShift;
        const std::uint64_t inBlock = at & (bytesPerBlock - 1);
        if (inBlock == 0 && end - at >= bytesPerBlock) {
            // Whole blocks in runs; on a failure part-way, the runs before it are written.
            const std::uint64_t whole = (end - at) >> blockShift;
            std::uint64_t done = 0;
            const std::int32_t r = writeWhole(in, index, whole, done);
            in += done << blockShift;
            at += done << blockShift;
            if (r < 0)
                return failed(r);
            continue;
        }
        // A partial block is read first, so the bytes the write does not cover stay.
        const std::uint64_t piece = std::min(bytesPerBlock - inBlock, end - at);
        scratch.resize(std::size_t(blockSize));
        if (std::int32_t r = readBlock(scratch.data(), index); r < 0)
            return failed(r);
        std::memcpy(scratch.data() + inBlock, in, std::size_t(piece));
        if (std::int32_t r = writeBlock(scratch.data(), index); r < 0)
            return failed(r);
        in += piece;
        at += piece;
    }
    position = end;
    size = std::max(size, position);
    return length;
}

std::int64_t InodeStream::seek(std::int64_t offset, std::int32_t whence) {
    std::uint64_t base;
    switch (whence) {
    case 0: base = 0; break;
    case 1: base = position; break;
    case 2: base = size; break;
    default: return -err::invalid;
    }
    // Worked out unsigned: the size and the position come from disk and may lie anywhere
    // up to 2^64 - 1. A result before the start, or past what the signed result can carry,
    // is refused and the position stays.
    constexpr std::uint64_t limit = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    std::uint64_t target;
    if (offset >= 0) {
        if (base > limit || std::uint64_t(offset) > limit - base)
            return -err::invalid;
        target = base + std::uint64_t(offset);
    } else {
        const std::uint64_t back = std::uint64_t(-(offset + 1)) + 1;
        if (back > base || base - back > limit)
            return -err::invalid;
        target = base - back;
    }
    position = target;
    return std::int64_t(position);
}

std::int32_t InodeStream::chown(std::int32_t uid, std::int32_t gid) {
    if (!writable || !inode)
        return -err::readOnly;
    if (uid >= 0)
        inode->rec.i_uid.set(std::uint16_t(uid));
    if (gid >= 0)
        inode->rec.i_gid.set(std::uint16_t(gid));
    return 0;
}

std::int32_t InodeStream::chmod(std::int32_t mode) {
    if (!writable || !inode)
        return -err::readOnly;
    const std::uint32_t kept = inode->rec.i_mode.get() & modeTypeMask;
    inode->rec.i_mode.set(std::uint16_t(kept | (std::uint32_t(mode) & 0x0FFF)));
    return 0;
}

std::int32_t InodeStream::truncate() {
    if (!writable || !inode)
        return -err::readOnly;
    if (!fileSystem.writable)
        return -err::readOnly;
    // A map block that cannot be read cannot be freed with what it lists; clearing the
    // pointer to it would lose those blocks for good. So the whole map is read first.
    if (BlockMap* blocks = blockMap())
        if (blocks->visit([](std::uint64_t, std::uint64_t, bool) {}) < 0)
            return -err::io;
    // The map is cleared in memory even when a bitmap write fails: the record must never
    // name blocks that may already be free. Such a failure leaks blocks, and is reported.
    const std::int32_t freed = freeAllBlocks(true);
    position = 0;
    size = 0;
    return freed;
}

std::int32_t InodeStream::stat(StatInfo& info) {
    if (!inode)
        return -err::io;
    fileSystem.statOf(*inode, inodeNumber, info);
    return 0;
}

std::int32_t InodeStream::setAttributes(const AttributeChange& change) {
    if (!isOpen || !inode)
        return -err::badFile;
    if (!writable)
        return -err::readOnly;
    applyAttributeChange(*inode, change);
    return 0;
}

std::int32_t InodeStream::close() {
    isOpen = false;
    if (!inode || !writable)
        return 0;
    // The record is the last step of every change made through the stream: when it does
    // not reach the disk (the write fails, or a failed access turned the volume read-only)
    // the change did not happen, and the caller must hear so.
    if (!fileSystem.writable)
        return fileSystem.finishOperation(-err::readOnly);
    // A stream the caller opened is an operation of its own: its changes go to the disk now.
    return fileSystem.finishOperation(writeRecord(size));
}

std::int32_t InodeStream::writeRecord(std::uint64_t bytes) {
    inode->rec.i_size.set(std::uint32_t(bytes));
    // On a large-file volume a regular file's size has a high word; keep it true.
    if (inode->type() == modeRegular && (fileSystem.superblock.s_feature_ro_compat.get() & roCompatLargeFile))
        inode->rec.i_dir_acl.set(std::uint32_t(bytes >> 32));
    return fileSystem.writeInode(inodeNumber, std::make_unique<InodeImage>(*inode));
}

} // namespace ext2bridge
