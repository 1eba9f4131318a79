// Test fixtures: real disk images made at test time with sfdisk and mke2fs, checked with
// e2fsck -fn and read back with debugfs (both reach a partition through "?offset=").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct CommandResult {
    int exitCode = -1;
    std::string output; ///< stdout and stderr together
};

/// Runs a shell command and collects its output.
CommandResult run(const std::string& command);
/// Quotes a word for the shell.
std::string quote(const std::string& word);

/// A fresh directory below the build tree's test folder, removed when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

/// One primary partition of a test disk.
struct PartitionSpec {
    std::uint64_t sizeKiB = 4096;
    std::string type = "83";   ///< sfdisk type; "" leaves the slot empty
    std::string mkfsOptions;   ///< e.g. "-b 1024 -I 128"; empty with `format` false means no file system
    std::string populateFrom;  ///< a directory for mke2fs -d, or empty
    bool format = true;
    std::string fsType = "ext2"; ///< mke2fs -t: "ext2", "ext3" or "ext4" (its defaults, then mkfsOptions)
};

/// A disk whose table is made by a partitioning tool's script (logical partitions, GPT,
/// 4,096-byte sectors), read back with fdisk.
struct TableSpec {
    std::uint64_t diskKiB = 40960;
    std::uint32_t sectorSize = 512;
    /// Shell command that writes the table; every "{}" stands for the image path.
    std::string makeTable;
    /// Partitions (by number) that get an ext2 made by mke2fs: options and -d tree of each.
    std::vector<std::pair<int, PartitionSpec>> format;
};

/// A whole-disk image with an MBR: partitions start at 1 MiB and follow each other.
class DiskImage {
public:
    /// Builds `path` with the given slots (index 0 is partition 1). Fails the test on error.
    static DiskImage create(const std::string& path, const std::vector<PartitionSpec>& slots);
    /// Builds `path` with the table `tableSpec` makes. Fails the test on error.
    static DiskImage createWithTable(const std::string& path, const TableSpec& tableSpec);

    const std::string& path() const { return path_; }
    /// In the disk's logical sectors.
    std::uint64_t startSector(int partition) const { return starts_.at(std::size_t(partition - 1)); }
    std::uint64_t sectorCount(int partition) const { return counts_.at(std::size_t(partition - 1)); }
    std::uint32_t sectorSize() const { return sectorSize_; }
    std::uint64_t startByte(int partition) const { return startSector(partition) * sectorSize_; }
    std::uint64_t sizeBytes(int partition) const { return sectorCount(partition) * sectorSize_; }
    /// "image?offset=N" for e2fsprogs.
    std::string device(int partition) const;
    /// e2fsck -fn of a partition; exit code 0 means clean.
    CommandResult fsck(int partition) const;
    /// debugfs -R request on a partition (read-only).
    CommandResult debugfs(int partition, const std::string& request) const;
    /// debugfs -w -f with several requests (for building fixtures).
    CommandResult debugfsWrite(int partition, const std::vector<std::string>& requests) const;
    /// SHA-256 of the whole image.
    std::string checksum() const;
    /// The whole image with the primary superblock of `partition` blanked: what must stay
    /// byte for byte when a change is refused but the volume is marked as having errors.
    std::string bytesOutsideSuperblock(int partition) const;
    /// s_state of the primary superblock of `partition` (1 clean, 2 errors found).
    std::uint16_t superblockState(int partition) const;
    /// The tree of `partition` as debugfs sees it, one line per entry (path, kind, mode,
    /// size, link target) and one per file's content digest, sorted: two volumes hold the
    /// same tree when these texts are equal. `scratch` is an empty folder to dump into.
    std::string treeManifest(int partition, const std::string& scratch) const;

private:
    std::string path_;
    std::vector<std::uint64_t> starts_;
    std::vector<std::uint64_t> counts_;
    std::uint32_t sectorSize_ = 512;
};

/// SHA-256 of a file.
std::string fileChecksum(const std::string& path);
/// Writes `bytes` to `path`.
void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

} // namespace testsupport
