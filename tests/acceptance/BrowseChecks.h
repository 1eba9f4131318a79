// The browsing and copy-out checks of the acceptance tests, written once for every host
// that runs them (the native test host, fshost.exe with the DLL under wine): the image of a
// source tree, `find` against the tree's lstat listing, `get` of each entry against its
// bytes or link target and its modification time.
#pragma once

#include "acceptance/SourceTree.h"
#include "support/TestImage.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace acceptance {

struct HostOutcome {
    int exitCode = -1;
    std::string out; ///< stdout
    std::string err; ///< stderr
};

/// How one host is driven: its command runner and the form it wants local paths in.
struct Host {
    std::function<HostOutcome(const std::vector<std::string> &)> run;
    std::function<std::string(const std::string &)> localPath = [](const std::string &p) { return p; };
};

struct Geometry {
    int blockSize;
    int inodeSize;
    bool tripleIndirect; ///< only with 1 KiB blocks is the triple-indirect range cheap to reach
};

/// Builds the source tree below `tree` and an image of it at `imagePath` with mke2fs -d.
/// Fails the test (fatally) when either cannot be made.
inline void makeTreeImage(const std::string &tree, const std::string &imagePath, const Geometry &g,
                          std::vector<SourceEntry> &source, testsupport::DiskImage &disk) {
    using namespace testsupport;
    ASSERT_EQ(run("mkdir -p " + quote(tree)).exitCode, 0);
    TreeOptions options;
    options.blockSize = g.blockSize;
    options.tripleIndirect = g.tripleIndirect;
    std::string failure = buildSourceTree(tree, options);
    ASSERT_EQ(failure, "");
    source = listSourceTree(tree);
    PartitionSpec slot;
    slot.sizeKiB = 32768;
    slot.mkfsOptions = "-b " + std::to_string(g.blockSize) + " -I " + std::to_string(g.inodeSize);
    slot.populateFrom = tree;
    disk = DiskImage::create(imagePath, {slot});
    ASSERT_FALSE(::testing::Test::HasFailure()) << "the image could not be made";
}

/// `find \hda1` lists every entry of the source as lstat sees it, under the name shown in
/// code page 1252, nothing more, nothing twice.
inline void expectFindMatchesSource(const Host &host, const std::vector<SourceEntry> &source) {
    HostOutcome found = host.run({"find", "\\hda1"});
    ASSERT_EQ(found.exitCode, 0) << found.err;
    std::vector<std::string> duplicates;
    std::map<std::string, std::string> listed = parseFind(found.out, &duplicates);
    EXPECT_TRUE(duplicates.empty()) << "listed twice: " << duplicates.front();
    for (const SourceEntry &e : source) {
        std::string path = shownPluginPath("\\hda1", e.relative);
        auto it = listed.find(path);
        if (it == listed.end()) {
            ADD_FAILURE() << "not listed: " << path;
            continue;
        }
        EXPECT_EQ(it->second, e.line) << path;
        listed.erase(it);
    }
    for (const auto &[path, line] : listed)
        ADD_FAILURE() << "listed but not in the source: " << path << "\t" << line;
}

/// `get` of each non-folder entry that `include` accepts, by its shown name (code page
/// 1252): a file's bytes or a link's
/// target text, with the entry's modification time; anything else is refused with 3.
/// The copies go to `outDir` and are removed once checked.
inline void expectGetReturnsSource(const Host &host, const std::vector<SourceEntry> &source,
                                   const std::string &tree, const std::string &outDir,
                                   const std::function<bool(const SourceEntry &)> &include = nullptr) {
    int index = 0;
    for (const SourceEntry &e : source) {
        if (e.isFolder || (include && !include(e)))
            continue;
        std::string remote = shownPluginPath("\\hda1", e.relative);
        std::string local = outDir + "/" + std::to_string(index++);
        HostOutcome r = host.run({"get", remote, host.localPath(local)});
        if (!e.isRegular && !e.isLink) {
            EXPECT_EQ(r.exitCode, 3) << remote << " is neither a file nor a link";
            ::unlink(local.c_str());
            continue;
        }
        if (r.exitCode != 0) {
            ADD_FAILURE() << "get " << remote << " gave " << r.exitCode << "\n" << r.err;
            continue;
        }
        if (e.isLink)
            EXPECT_EQ(testsupport::readFile(local), e.linkTarget) << remote;
        else
            EXPECT_EQ(compareFiles(tree + "/" + e.relative, local), "") << remote;
        struct stat st {};
        ASSERT_EQ(::stat(local.c_str(), &st), 0) << local;
        EXPECT_EQ(utcText(st.st_mtime), utcText(e.modifyTime)) << remote;
        ::unlink(local.c_str());
    }
}

struct Ext4Volume {
    const char* name;
    const char* options; ///< mke2fs options after -t ext4
    int blockSize;
};

inline void PrintTo(const Ext4Volume& v, std::ostream* os) { *os << v.name << " (" << v.options << ")"; }

/// Builds the tree and its ext4 image: mke2fs -d, e2fsck -fD to index the large folder, an
/// unwritten extent over the preallocated file's hole. Checks that the image has what the
/// tests rely on (a two-level extent tree, the unwritten extent, the index) and is clean.
inline void makeExt4TreeImage(const std::string &tree, const std::string &imagePath, const Ext4Volume &v,
                              int largeFolderEntries, std::vector<SourceEntry> &source,
                              testsupport::DiskImage &disk) {
    using namespace testsupport;
    ASSERT_EQ(run("mkdir -p " + quote(tree)).exitCode, 0);
    TreeOptions options;
    options.blockSize = v.blockSize;
    options.largeFolderEntries = largeFolderEntries;
    options.fragmentedFile = true;
    options.preallocatedFile = true;
    options.hugeSparseFile = true;
    ASSERT_EQ(buildSourceTree(tree, options), "");
    source = listSourceTree(tree);
    PartitionSpec slot;
    slot.sizeKiB = 49152;
    slot.fsType = "ext4";
    slot.mkfsOptions = v.options;
    slot.populateFrom = tree;
    disk = DiskImage::create(imagePath, {slot});
    ASSERT_FALSE(::testing::Test::HasFailure()) << "the image could not be made";

    // mke2fs -d with inline data stores a file that ends in a hole with the size of its last
    // data block: the sizes of the files with holes are set from the tree.
    std::vector<std::string> sizes;
    for (const SourceEntry &e : source)
        if (e.isRegular && e.relative.rfind("sparse/", 0) == 0)
            sizes.push_back("sif /" + e.relative + " size " + e.line.substr(2, e.line.find('\t', 2) - 2));
    CommandResult sized = disk.debugfsWrite(1, sizes);
    ASSERT_EQ(sized.exitCode, 0) << sized.output;

    CommandResult indexed = run("e2fsck -fyD " + quote(disk.device(1)));
    ASSERT_LE(indexed.exitCode, 1) << indexed.output;
    const PreallocatedRange hole = preallocatedBlocks(v.blockSize);
    CommandResult r = disk.debugfsWrite(1, {"fallocate /sparse/preallocated " + std::to_string(hole.first) + " " +
                                            std::to_string(hole.last)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    r = disk.fsck(1);
    ASSERT_EQ(r.exitCode, 0) << r.output;

    std::smatch m;
    r = disk.debugfs(1, "ex /sparse/fragmented");
    ASSERT_TRUE(std::regex_search(r.output, m, std::regex(R"(\n\s*0/\s*(\d+))"))) << r.output;
    EXPECT_GE(std::stoi(m[1]), 2) << "the fragmented file's extent tree is not two levels deep";
    EXPECT_NE(disk.debugfs(1, "ex /sparse/preallocated").output.find("Uninit"), std::string::npos);
    r = disk.debugfs(1, "htree /large");
    EXPECT_NE(r.output.find("Root node dump"), std::string::npos) << "the large folder has no index";
}

} // namespace acceptance
