// The source tree of the browsing and copy-out acceptance tests, and what a host listing of
// it must say. The tree is built at test time with POSIX calls (so every name is the exact
// bytes given) and copied into an image by mke2fs -d; its own lstat listing is the oracle
// that `fshost find` is compared with, and its files and link targets are the oracle for
// `fshost get`.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace acceptance {

struct TreeOptions {
    int blockSize = 1024;
    /// Adds a sparse file with data past the double-indirect range of 1 KiB blocks
    /// (block index 65804 and beyond); its copy out is 70 MiB, so only where asked.
    bool tripleIndirect = false;
    /// Entries of the folder "large" (0: no such folder); thousands make a hashed folder
    /// once e2fsck -fD has indexed it.
    int largeFolderEntries = 0;
    /// "sparse/fragmented": data in every other block, so that each data block is an
    /// extent of its own and the extent tree is two levels deep.
    bool fragmentedFile = false;
    /// "sparse/preallocated": data, a hole of `preallocatedBlocks()` blocks (made an
    /// unwritten extent in the image with debugfs fallocate), data.
    bool preallocatedFile = false;
    /// "sparse/five-gib": a sparse file of 5 GiB with data past 4 GiB.
    bool hugeSparseFile = false;
};

/// The file blocks of "sparse/preallocated" that are a hole in the tree: [first, last].
struct PreallocatedRange {
    long long first;
    long long last;
};
PreallocatedRange preallocatedBlocks(int blockSize);

/// Builds the tree below `root` (which must exist and be empty). Returns an empty text on
/// success, else what failed.
std::string buildSourceTree(const std::string &root, const TreeOptions &options);

/// One entry of the source tree as lstat sees it.
struct SourceEntry {
    std::string relative; ///< path below the root, '/'-separated
    bool isFolder = false;
    bool isLink = false;
    bool isRegular = false;
    std::string linkTarget;
    long long modifyTime = 0;
    std::string line; ///< "KIND\tSIZE\tMODE\tMTIME" as the host listing prints it
};

/// Every entry below `root` (not the root itself), in no particular order.
std::vector<SourceEntry> listSourceTree(const std::string &root);

/// The plug-in path the host is shown for an entry in code page 1252 (the native module's
/// default, and wine's for a German locale): `partitionPath` ("\hda1") plus the path with
/// backslashes, each name that is not plain ASCII in its shown form, written out for every
/// such name of the tree.
std::string shownPluginPath(const std::string &partitionPath, const std::string &relative);

/// `fshost find` output as path -> "KIND\tSIZE\tMODE\tMTIME". A path that comes twice is
/// added to `duplicates`.
std::map<std::string, std::string> parseFind(const std::string &output, std::vector<std::string> *duplicates);

/// "YYYY-MM-DDTHH:MM:SSZ" of Unix seconds (negative ones too).
std::string utcText(long long unixTime);

/// Empty when the two files hold the same bytes, else where they first differ.
std::string compareFiles(const std::string &expected, const std::string &actual);

} // namespace acceptance
