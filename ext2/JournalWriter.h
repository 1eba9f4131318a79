// Writes one change as one journal transaction, so that a power cut never leaves it half
// done: first the journal superblock points at the log's start, then come the descriptor
// blocks (the tags of every metadata block the change writes), the blocks themselves
// (escaped where they begin with the journal's magic), and last the commit block with the
// checksums the journal's features ask for. A replay applies the change whole once the
// commit block is on the disk and not at all before. The caller then writes the home
// blocks (the checkpoint), flushes, and marks the journal empty again.
//
// The caller's part around it: set needs_recovery in the volume's superblock before
// logTransaction and clear it after markEmpty; write file data to its home blocks before
// logTransaction (ordered mode: a replayed change never names data that is not there).
#pragma once

#include "ext2/Journal.h"
#include "ext2/JournalFormat.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace ext2bridge {

/// One metadata block of a change: its home block and its new bytes (a block of them).
struct LoggedBlock {
    std::uint64_t home = 0;
    const std::uint8_t* bytes = nullptr;
};

/// Where the writer reads and writes the journal: JournalSource's extents and reads, with
/// writes of whole volume blocks and a flush that orders them.
struct JournalTarget {
    JournalSource source;
    /// Writes `bytes` (blockSize of them) to volume block `block`: 0 or a negative error.
    std::function<std::int32_t(std::uint64_t block, const std::uint8_t* bytes)> writeBlock;
    /// Makes every write so far durable before any later one: 0 or a negative error.
    std::function<std::int32_t()> flush;
};

class JournalWriter {
public:
    explicit JournalWriter(JournalTarget target) : target_(std::move(target)) {}

    /// Reads the journal superblock: 0, -22 when it is not a journal this writer writes
    /// (see parseSuperblock; also one asking for both kinds of checksum) or when it is not
    /// empty, -5 when it cannot be read.
    std::int32_t open();

    /// Journal blocks one transaction of `count` blocks takes: descriptors, copies, commit.
    std::uint64_t blocksFor(std::size_t count) const;
    /// Whether a transaction of `count` blocks fits the log (one transaction at a time).
    bool fits(std::size_t count) const { return blocksFor(count) <= geometry_.last - geometry_.first; }

    /// Logs `blocks` as one committed transaction at `commitTime` (seconds): 0; -28 when it
    /// does not fit the journal (nothing is written); -22 for a home block named twice or
    /// not inside `source.volumeBlocks`; or the first failed write (the transaction then has
    /// no commit block and a replay ignores it).
    std::int32_t logTransaction(const std::vector<LoggedBlock>& blocks, std::uint64_t commitTime);

    /// After the home blocks are written and flushed: the journal holds nothing again and
    /// the next transaction takes the next sequence number. 0 or the failed write's error.
    std::int32_t markEmpty();

    /// The sequence number the next transaction gets.
    std::uint32_t nextSequence() const { return sequence_; }

private:
    JournalTarget target_;
    journal::Geometry geometry_;
    std::vector<std::uint8_t> superblock_;
    std::uint32_t sequence_ = 0;
    bool opened_ = false;

    std::uint64_t where(std::uint64_t index) const;
    std::int32_t writeJournalBlock(std::uint64_t index, const std::uint8_t* bytes);
    /// Tags one descriptor block holds.
    std::size_t tagsPerDescriptor() const;
    /// Writes the superblock with s_start and s_sequence as given (and its checksum).
    std::int32_t storeSuperblock(std::uint32_t start, std::uint32_t sequence);
};

} // namespace ext2bridge
