// The volume's journal (jbd2: big-endian records in the blocks of inode 8) as a reader of a
// volume that needs recovery sees it. The scan walks the log from s_start as a replay does:
// transaction after transaction of descriptor blocks (each with the tags of the blocks
// that follow it), revoke blocks and one commit block, each transaction verified by the
// checksums the journal's features ask for. It stops at the first block that does not
// continue the log and at the first transaction that does not verify (a torn last
// transaction is never applied). The result is what a replay would write: for each home
// block the journal block holding its last committed copy that no later revoke cancels.
// Nothing is written; the caller reads the copies in place of the home blocks.
//
// Everything read is input: the geometry of the journal superblock is checked against the
// journal's own length, the walk visits at most one journal's worth of blocks, tags and
// revoke records never leave their block, and the memory kept grows at most with the
// blocks visited.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

namespace ext2bridge {

/// A run of journal blocks that lie one after another on the volume.
struct JournalExtent {
    std::uint64_t first = 0; ///< journal block (0: the journal superblock)
    std::uint64_t at = 0;    ///< volume block that holds it
    std::uint64_t count = 0;
};

/// Where the scan reads the journal.
struct JournalSource {
    std::uint32_t blockSize = 0;
    std::uint64_t volumeBlocks = 0;     ///< tags naming a block at or above this are passed over
    std::vector<JournalExtent> extents; ///< the journal's blocks in order, without holes
    /// Reads volume block `block` (blockSize bytes) into `out`: 0 or a negative error.
    std::function<std::int32_t(std::uint64_t block, std::uint8_t* out)> readBlock;
};

/// The last committed copy of one home block.
struct JournalCopy {
    std::uint64_t at = 0;  ///< volume block that holds it (inside the journal)
    bool escaped = false;  ///< its first four bytes were changed because they read as the journal's magic
};

/// What a replay of the journal would do.
struct JournalReplay {
    bool empty = true;                 ///< s_start is 0: the journal holds nothing
    std::uint32_t transactions = 0;    ///< committed transactions the replay applies
    bool fastCommitPending = false;    ///< the fast-commit area holds commits that follow the log
    std::unordered_map<std::uint64_t, JournalCopy> blocks; ///< home block -> its copy
};

/// Reads the journal superblock and, when the journal holds transactions, walks the log:
/// 0 with `replay` filled, -22 when the superblock is not a journal this scan can read
/// (bad magic or geometry, a block size other than the volume's, unknown incompatible
/// features, a failed superblock checksum), -5 when the journal cannot be read or memory
/// runs out. A log that ends early or is damaged is not an error: the replay stops there.
std::int32_t scanJournal(const JournalSource& source, JournalReplay& replay);

/// The journal's magic number, which opens every journal block's header (big-endian).
inline constexpr std::uint32_t journalMagic = 0xC03B3998;

} // namespace ext2bridge
