// Writes on damaged volumes. Each case damages a small populated volume with a few debugfs
// requests (or byte patches) and then makes, through the host's entry points, the writes
// that such damage turned into lost data: a metadata block handed out to a file, a file's
// map freeing the inode table, an extent header read as block numbers, a lying "..", a
// link count wrapping, a second name of a folder removing the folder, an inode in use
// handed out again. Afterwards every file the writes did not name reads back unchanged,
// e2fsck still opens the volume, every write that reported success did its work, and the
// writes marked as refused were refused.
#include "disk/MappedDrive.h"
#include "ext2/OnDisk.h"
#include "plugin/HostApi.h"
#include "robustness/RobustnessSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace robustness;
using testsupport::DiskImage;
using testsupport::PartitionSpec;
using testsupport::TempDir;

namespace {

struct DamagedWrite {
    const char* name;
    /// debugfs -w requests. $B(path,k): file block k of path; $IND(path): its single-
    /// indirect block; $I(path): its inode; $BB(g), $IB(g), $IT(g): group g's block bitmap,
    /// inode bitmap and inode table; $J: the journal's first block.
    std::vector<const char*> requests;
    /// Byte patches "BLOCKEXPR OFFSET WIDTH VALUE": WIDTH 1, 2, 4, "be32" or "fill32".
    std::vector<const char*> patches;
    /// "put PATH" (a 30,000-byte local file), "over PATH" (put replacing what is there),
    /// "get PATH", "mkdir PATH", "rm PATH", "rmdir PATH", "mv OLD NEW", "chmod PATH"; a
    /// leading '!' means the write must be refused.
    std::vector<const char*> writes;
    /// Paths the damage itself made unreadable (left out of the read-back).
    std::vector<const char*> damaged = {};
    /// The volume must end with its error bit set (damage met during a write).
    bool marksErrors = false;
    const char* mkfsExtra = "";
    /// debugfs -w requests made after `requests`, expanded on the volume they left.
    std::vector<const char*> thenRequests = {};
    /// debugfs requests whose answers the writes must leave as they were (the records of
    /// reserved inodes, an attribute block's values).
    std::vector<const char*> untouched = {};
};

void PrintTo(const DamagedWrite& value, std::ostream* os) { *os << value.name; }

/// Files of the tree that must read back unchanged, and folders that must stay.
const std::vector<std::string> files = {"/hello", "/keep/a.bin", "/keep/b.bin", "/keep/sub/c.txt",
                                        "/keep/holes", "/old.txt", "/gone.txt", "/victim/v.txt"};
const std::vector<std::string> folders = {"/keep", "/keep/sub", "/docs", "/emptydir", "/victim", "/wide"};

/// A name long enough that no folder block of /wide has room for it beside its own names.
#define LONG_NAME "a-name-long-enough-that-it-needs-a-record-of-its-own-in-a-fresh-folder-block"

std::string hostPath(const std::string& inner) {
    std::string path = "\\hda1" + inner;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

/// Whether `path` is `named` or lies below it.
bool under(const std::string& path, const std::string& named) {
    return path == named || (path.size() > named.size() && path.compare(0, named.size(), named) == 0 &&
                             path[named.size()] == '/');
}

class RobustnessDamagedWrites : public ::testing::TestWithParam<DamagedWrite> {
protected:
    void SetUp() override { FsInit(7, &noProgress, nullptr, &answerNo); }

    std::string first(const std::string& request, const std::string& pattern) {
        auto r = image.debugfs(1, request);
        std::smatch m;
        EXPECT_TRUE(std::regex_search(r.output, m, std::regex(pattern))) << request << "\n" << r.output;
        return m.size() > 1 ? m[1].str() : "0";
    }

    std::string expand(std::string text) {
        enum Kind { fileBlock, indirect, inode, group, journal, attribute };
        struct Rule {
            const char* pattern;
            Kind kind;
            const char* answer;
        };
        const Rule rules[] = {
            {R"(\$B\(([^,]+),(\d+)\))", fileBlock, ""},
            {R"(\$IND\(([^)]+)\))", indirect, R"(\(IND\):(\d+))"},
            {R"(\$I\(([^)]+)\))", inode, R"(Inode: (\d+))"},
            {R"(\$ACL\(([^)]+)\))", attribute, R"(File ACL: (\d+))"},
            {R"(\$BB\((\d+)\))", group, "block bitmap at (\\d+)"},
            {R"(\$IB\((\d+)\))", group, "inode bitmap at (\\d+)"},
            {R"(\$IT\((\d+)\))", group, "inode table at (\\d+)"},
            {R"(\$J)", journal, ""},
        };
        // debugfs prints its banner first; a bare number stands on a line of its own.
        const std::string number = "(?:^|\n)(\\d+)(?:\n|$)";
        std::smatch m;
        for (const Rule& rule : rules) {
            while (std::regex_search(text, m, std::regex(rule.pattern))) {
                std::string value;
                switch (rule.kind) {
                case fileBlock: value = first("bmap " + m[1].str() + " " + m[2].str(), number); break;
                case journal: value = first("bmap <8> 0", number); break;
                case indirect:
                case attribute:
                case inode: value = first("stat " + m[1].str(), rule.answer); break;
                case group: value = first("stats", "Group +" + m[1].str() + ": [^\\n]*" + rule.answer); break;
                }
                text = m.prefix().str() + value + m.suffix().str();
            }
        }
        return text;
    }

    void damage(const DamagedWrite& c) {
        std::vector<std::string> requests, patches;
        for (const char* p : c.patches)
            patches.push_back(expand(p)); // block numbers of the undamaged volume
        for (const char* r : c.requests)
            requests.push_back(expand(r));
        if (!requests.empty()) {
            auto r = image.debugfsWrite(1, requests);
            ASSERT_EQ(r.exitCode, 0) << r.output;
        }
        requests.clear();
        for (const char* r : c.thenRequests)
            requests.push_back(expand(r));
        if (!requests.empty()) {
            auto r = image.debugfsWrite(1, requests);
            ASSERT_EQ(r.exitCode, 0) << r.output;
        }
        auto bytes = loadBytes(image.path());
        const std::size_t base = std::size_t(image.startSector(1)) * 512;
        for (const auto& p : patches) {
            std::istringstream in(p);
            std::size_t block, offset;
            std::string width, valueText;
            in >> block >> offset >> width >> valueText;
            ASSERT_TRUE(in && block > 0) << p;
            const std::uint32_t value = std::uint32_t(std::stoull(valueText, nullptr, 0));
            std::uint8_t* at = bytes->data() + base + block * 1024 + offset;
            if (width == "fill32") {
                for (std::size_t i = 0; i < 1024; i += 4)
                    ext2bridge::storeLe32(bytes->data() + base + block * 1024 + i, value);
            } else if (width == "be32") {
                for (int i = 0; i < 4; ++i)
                    at[i] = std::uint8_t(value >> (24 - 8 * i));
            } else {
                for (int i = 0; i < std::stoi(width); ++i)
                    at[i] = std::uint8_t(value >> (8 * i));
            }
        }
        saveBytes(image.path(), *bytes);
    }

    /// Makes one write; true when it reported success.
    bool perform(const std::string& write) {
        std::istringstream in(write);
        std::string verb, a, b;
        in >> verb >> a >> b;
        std::string first = hostPath(a), second = hostPath(b);
        std::string localName = local, outName = dir.file("out.bin");
        if (verb == "put")
            return FsPutFile(localName.data(), first.data(), 0) == 0;
        if (verb == "over")
            return FsPutFile(localName.data(), first.data(), ext2bridge::host::copyOverwrite) == 0;
        if (verb == "chmod") {
            char command[] = "chmod 600";
            FsExecuteFile(nullptr, first.data(), command);
            return false; // the host hears nothing of a failed chmod
        }
        if (verb == "get") {
            std::remove(outName.c_str());
            return FsGetFile(first.data(), outName.data(), 0, nullptr) == 0;
        }
        if (verb == "mkdir")
            return FsMkDir(first.data()) == 1;
        if (verb == "rm")
            return FsDeleteFile(first.data()) == 1;
        if (verb == "rmdir")
            return FsRemoveDir(first.data()) == 1;
        if (verb == "mv")
            return FsRenMovFile(first.data(), second.data(), 1, 0, nullptr) == 0;
        ADD_FAILURE() << "unknown write " << write;
        return false;
    }

    /// What a write that reported success must have done, or "".
    std::string done(const std::string& write) {
        std::istringstream in(write);
        std::string verb, a, b;
        in >> verb >> a >> b;
        auto exists = [&](const std::string& path) {
            return image.debugfs(1, "stat " + path).output.find("Inode:") != std::string::npos;
        };
        if (verb == "put" || verb == "over") {
            std::string out = dir.file("readback");
            std::remove(out.c_str());
            image.debugfs(1, "dump " + a + " " + out);
            return testsupport::readFile(out) == testsupport::readFile(local) ? "" : a + " does not hold what was put";
        }
        if (verb == "get")
            return "a damaged file was copied out as if whole";
        if (verb == "mkdir")
            return image.debugfs(1, "stat " + a).output.find("Type: directory") != std::string::npos
                       ? ""
                       : a + " is no folder";
        if (verb == "rm" || verb == "rmdir")
            return exists(a) ? a + " is still there" : "";
        if (verb == "mv")
            return exists(b) && !exists(a) ? "" : a + " did not move to " + b;
        return "";
    }

    std::string readBack(const std::vector<std::string>& named, const std::vector<const char*>& damagedPaths) {
        auto skipped = [&](const std::string& path) {
            for (const auto& n : named)
                if (under(path, n))
                    return true;
            for (const char* d : damagedPaths)
                if (under(path, d))
                    return true;
            return false;
        };
        for (const auto& f : files) {
            if (skipped(f))
                continue;
            if (contents(f) != reference[f])
                return f + " changed";
        }
        for (const auto& d : folders) {
            if (skipped(d))
                continue;
            const std::string stat = image.debugfs(1, "stat " + d).output;
            if (stat.find("Type: directory") == std::string::npos || stat.find("Links: 0") != std::string::npos)
                return d + " is no longer a folder in use";
            // Every name it held still names the same inode, unless a write named it.
            const std::vector<std::string> now = entries(d);
            for (const auto& e : listed[d])
                if (!skipped(d + "/" + e.substr(e.find(' ') + 1)) &&
                    std::find(now.begin(), now.end(), e) == now.end())
                    return d + " lost its entry " + e;
        }
        return "";
    }

    /// What debugfs reads from file `path` now.
    std::string contents(const std::string& path) {
        std::string out = dir.file("readback");
        std::remove(out.c_str());
        image.debugfs(1, "dump " + path + " " + out);
        return testsupport::readFile(out);
    }

    /// The files as the damage left them (mostly as the tree holds them; a damage case may
    /// have changed a file's bytes itself).
    void takeReference() {
        for (const auto& f : files)
            reference[f] = contents(f);
        for (const auto& d : folders)
            listed[d] = entries(d);
    }

    /// "INODE NAME" for every entry of folder `path`, as debugfs lists it.
    std::vector<std::string> entries(const std::string& path) {
        std::vector<std::string> found;
        const std::string text = image.debugfs(1, "ls -p " + path).output;
        const std::regex line(R"(^/(\d+)/\d+/\d+/\d+/([^/]*)/)");
        std::istringstream in(text);
        std::string l;
        std::smatch m;
        while (std::getline(in, l))
            if (std::regex_search(l, m, line))
                found.push_back(m[1].str() + " " + m[2].str());
        return found;
    }

    TempDir dir;
    DiskImage image;
    std::string tree, local;
    std::map<std::string, std::string> reference;
    std::map<std::string, std::vector<std::string>> listed;
};

TEST_P(RobustnessDamagedWrites, NothingUnnamedIsLostAndSuccessMeansDone) {
    const DamagedWrite& c = GetParam();
    tree = dir.file("tree");
    makeTree(tree);
    // A folder of three blocks: 60 names of 44-byte records.
    ASSERT_EQ(run("mkdir " + quote(tree + "/wide") + " && cd " + quote(tree + "/wide") +
                  " && for i in $(seq 10 69); do : > entry-of-a-folder-three-blocks-long-$i; done")
                  .exitCode,
              0);
    local = dir.file("local.bin");
    ASSERT_EQ(run("head -c 30000 /dev/urandom > " + quote(local)).exitCode, 0);
    // 16 MiB of 1 KiB blocks: two groups.
    image = DiskImage::create(dir.file("disk.img"),
                              {PartitionSpec{16384, "83", std::string("-b 1024 -I 128 ") + c.mkfsExtra, tree}});
    damage(c);
    if (HasFatalFailure())
        return;
    takeReference();
    std::vector<std::string> answers;
    for (const char* request : c.untouched)
        answers.push_back(image.debugfs(1, request).output);

    // e2fsck -n itself gives up on some damage; where it could open the volume before the
    // writes, it must after them.
    const bool opensBefore = (run("e2fsck -fn " + quote(image.device(1))).exitCode & 8) == 0;
    std::vector<std::string> named, puts;
    {
        ext2bridge::disktest::MappedDrive drive(0, image.path());
        for (const char* w : c.writes) {
            const bool refused = w[0] == '!';
            const std::string write = refused ? w + 1 : w;
            std::istringstream in(write);
            std::string verb, a, b;
            in >> verb >> a >> b;
            const bool ok = perform(write);
            if (ok) {
                // A later write that names it ends what this one must keep.
                std::erase_if(puts, [&](const std::string& p) { return under(p, a) || (!b.empty() && under(p, b)); });
                if ((verb == "put" || verb == "over"))
                    puts.push_back(write);
                named.push_back(a);
                if (!b.empty())
                    named.push_back(b);
            } else if (verb == "chmod") {
                named.push_back(a);
            }
            if (refused) {
                EXPECT_FALSE(ok) << write << " was not refused";
            } else if (ok) {
                EXPECT_EQ(done(write), "") << write << " reported success";
            }
        }
    }
    EXPECT_EQ(readBack(named, c.damaged), "");
    // What the puts wrote is still there after the writes that came after them.
    for (const auto& p : puts)
        EXPECT_EQ(done(p), "") << "after the later writes";
    for (std::size_t i = 0; i < c.untouched.size(); ++i)
        EXPECT_EQ(image.debugfs(1, c.untouched[i]).output, answers[i]) << c.untouched[i] << " changed";
    if (opensBefore) {
        auto fsck = run("e2fsck -fn " + quote(image.device(1)));
        EXPECT_EQ(fsck.exitCode & 8, 0) << "e2fsck cannot open the volume:\n" << fsck.output;
        EXPECT_NE(fsck.output.find("Pass 5"), std::string::npos) << fsck.output;
    }
    if (c.marksErrors) {
        EXPECT_NE(image.debugfs(1, "stats").output.find("with errors"), std::string::npos)
            << "the damage met was not recorded";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RobustnessDamagedWrites,
    ::testing::Values(
        // The volume's own blocks with their bits clear: the group is passed over.
        DamagedWrite{"superblockBitClear", {"freeb 1"}, {}, {"put /new.bin", "mkdir /newdir"}, {}, true},
        DamagedWrite{"descriptorBitClear", {"freeb 2"}, {}, {"put /new.bin", "mkdir /newdir"}, {}, true},
        DamagedWrite{"inodeTableBitsClear", {"freeb $IT(0) 20"}, {}, {"put /new.bin", "mkdir /newdir"}, {}, true},
        DamagedWrite{"blockBitmapBitClear", {"freeb $BB(0)"}, {}, {"put /new.bin", "mkdir /newdir"}, {}, true},
        // Maps naming the volume's own blocks: never freed, never written through.
        DamagedWrite{"fileMapsInodeTable", {"sif /gone.txt block[1] $IT(0)"}, {}, {"rm /gone.txt", "put /new.bin"},
                     {}, true},
        DamagedWrite{"fileMapsDescriptors", {"sif /gone.txt block[0] 2"}, {}, {"rm /gone.txt", "put /new.bin"}, {},
                     true},
        DamagedWrite{"indirectIsInodeTable", {"sif /keep/b.bin block[IND] $IT(0)"}, {},
                     {"rm /keep/b.bin", "put /new.bin", "mkdir /newdir"}, {}, true},
        DamagedWrite{"folderBlockIsInodeTable", {"sif /victim block[0] $IT(0)"}, {},
                     {"!put /victim/new.bin", "put /new.bin"}, {"/victim"}},
        // A descriptor's bitmap pointer naming a file's block whose bytes (all ones) mark
        // the group's own structures: that file is never written as a bitmap.
        DamagedWrite{"blockBitmapIsFileData", {"set_bg 0 block_bitmap $B(/gone.txt,0)"},
                     {"$B(/gone.txt,0) 0 fill32 0xFFFFFFFF"}, {"rm /old.txt", "put /new.bin", "mkdir /newdir"}, {},
                     true},
        DamagedWrite{"inodeBitmapIsFileData", {"set_bg 0 inode_bitmap $B(/gone.txt,0)"},
                     {"$B(/gone.txt,0) 0 fill32 0xFFFFFFFF"}, {"rm /old.txt", "put /new.bin", "mkdir /newdir"}, {},
                     true},
        // A folder whose size is shorter than its map: the blocks past the size are never
        // written over, nor is the folder taken for empty.
        DamagedWrite{"folderShorterThanItsMap", {"sif /wide size 1024"}, {},
                     {"!put /wide/" LONG_NAME, "!mkdir /wide/" LONG_NAME, "!mv /hello /wide/" LONG_NAME,
                      "put /new.bin"},
                     {}, true},
        DamagedWrite{"folderShorterThanItsMapLooksEmpty", {"sif /wide size 1024"}, {"$B(/wide,0) 16 2 1012"},
                     {"!rmdir /wide", "mkdir /newdir"}, {}, true},
        // Another file's blocks: an indirect block naming them next to impossible numbers,
        // blocks two files share, an attribute block two files use with a count of 1.
        DamagedWrite{"indirectNamesOthersAndImpossible", {},
                     {"$IND(/keep/b.bin) 0 4 $B(/keep/a.bin,0)", "$IND(/keep/b.bin) 4 4 0xdeadbeef",
                      "$IND(/keep/b.bin) 8 4 0x7fffffff", "$IND(/keep/b.bin) 12 4 $B(/old.txt,1)"},
                     {"rm /keep/b.bin", "put /new.bin", "put /new2.bin", "put /new3.bin"}, {}, true},
        DamagedWrite{"crossLinkedBlocks",
                     {"sif /gone.txt block[0] $B(/keep/a.bin,0)", "sif /gone.txt block[1] $B(/keep/a.bin,1)"}, {},
                     {"rm /gone.txt", "put /new.bin", "put /new2.bin"}, {}, true},
        DamagedWrite{"crossLinkedBlocksOverwritten", {"sif /gone.txt block[1] $B(/old.txt,2)"}, {},
                     {"over /gone.txt", "put /new.bin"}, {}, true},
        DamagedWrite{"sharedAttributeBlock",
                     {"ea_set /hello user.note a-value-kept-in-a-block-of-its-own"},
                     {},
                     {"rm /old.txt", "put /new.bin", "put /new2.bin"},
                     {},
                     true,
                     "",
                     {"sif /old.txt file_acl $ACL(/hello)"},
                     {"ea_list /hello"}},
        // Names the link count does not know of, and a name left behind for a free inode.
        DamagedWrite{"linkCountBelowNames", {"ln /hello /docs/hello-again"}, {},
                     {"rm /docs/hello-again", "put /new.bin", "put /new2.bin"}, {}, true},
        DamagedWrite{"entryNamesAFreeInode", {"ln /gone.txt /docs/stale", "rm /gone.txt"}, {},
                     {"put /new.bin", "rm /docs/stale", "put /new2.bin", "chmod /docs/stale"}, {"/gone.txt"}, true},
        // Entries naming the volume's reserved inodes: only the name ever goes.
        DamagedWrite{"entriesNameTheJournalAndResizeInode",
                     {"ln <8> /docs/journal", "ln <7> /docs/resize"},
                     {},
                     {"rm /docs/journal", "rm /docs/resize", "put /new.bin", "mkdir /newdir"},
                     {},
                     true,
                     "-O has_journal",
                     {},
                     {"stat <8>", "testi <8>", "stat <7>", "testi <7>", "ffb 1 1"}},
        DamagedWrite{"entriesNameReservedInodes",
                     {"ln <1> /docs/one", "ln <3> /docs/three", "ln <5> /docs/five", "ln <9> /docs/nine"},
                     {},
                     {"over /docs/one", "over /docs/three", "over /docs/five", "chmod /docs/nine", "rm /docs/nine",
                      "put /new.bin"},
                     {},
                     true,
                     "",
                     {},
                     {"stat <1>", "testi <1>", "testi <3>", "testi <5>", "stat <9>", "testi <9>"}},
        // The bad-block list naming an inode-table block: read-only until e2fsck moves it.
        DamagedWrite{"badBlockInInodeTable", {"sif <1> block[0] $IT(0)", "sif <1> size 1024", "sif <1> blocks 2"},
                     {}, {"!put /new.bin", "!mkdir /newdir", "!rm /old.txt"}},
        // Descriptors pointing at the superblock or the descriptors: read-only.
        DamagedWrite{"blockBitmapOnDescriptors", {"set_bg 0 block_bitmap 2"}, {}, {"!put /new.bin", "!mkdir /newdir"}},
        DamagedWrite{"inodeBitmapOnSuperblock", {"set_bg 0 inode_bitmap 1"}, {}, {"!put /new.bin", "!rm /old.txt"}},
        DamagedWrite{"groupTableOnBackupSuperblock", {"set_bg 1 inode_table 8193"}, {}, {"!put /new.bin"}},
        // Flags of features the volume does not have: nothing of such an inode is trusted.
        // (An extent header and inline text in i_block, as ext4 writes them.)
        DamagedWrite{"extentsFlagOnFile",
                     {"sif /keep/a.bin flags 0x80000", "sif /keep/a.bin block[0] 0x1F30A", "sif /keep/a.bin block[1] 4",
                      "sif /keep/a.bin block[2] 0", "sif /keep/a.bin block[3] 0", "sif /keep/a.bin block[4] 5",
                      "sif /keep/a.bin block[5] $B(/keep/a.bin,0)"},
                     {},
                     {"!rm /keep/a.bin", "!get /keep/a.bin", "put /new.bin"}, {"/keep/a.bin"}},
        DamagedWrite{"inlineDataFlagOnFile",
                     {"sif /hello flags 0x10000000", "sif /hello block[0] 0x6c6c6568", "sif /hello block[1] 0x0a6f"},
                     {},
                     {"!rm /hello", "put /new.bin"},
                     {"/hello"}},
        DamagedWrite{"extentsFlagOnFolder", {"sif /docs flags 0x80000"}, {}, {"!mkdir /docs/new", "put /new.bin"},
                     {"/docs"}},
        // A map that repeats itself: reads end with an error, the freeing frees each block once.
        DamagedWrite{"indirectNamesItself", {"sif /keep/b.bin size 0x4000000"},
                     {"$IND(/keep/b.bin) 0 fill32 $IND(/keep/b.bin)"},
                     {"!get /keep/b.bin", "rm /keep/b.bin", "put /new.bin"}},
        DamagedWrite{"directBlocksRepeat",
                     {"sif /keep/a.bin block[1] $B(/keep/a.bin,0)", "sif /keep/a.bin block[2] $B(/keep/a.bin,0)",
                      "sif /keep/a.bin block[3] $B(/keep/a.bin,0)", "sif /keep/a.bin block[4] $B(/keep/a.bin,0)",
                      "sif /keep/a.bin block[5] $B(/keep/a.bin,0)", "sif /keep/a.bin block[6] $B(/keep/a.bin,0)",
                      "sif /keep/a.bin blocks 2", "sif /keep/a.bin size 7168"},
                     {},
                     {"!get /keep/a.bin", "rm /keep/a.bin", "put /new.bin"}},
        // Namespace: a lying "..", the link limit, a folder with two names.
        DamagedWrite{"dotDotLies", {}, {"$B(/keep/sub,0) 12 4 2"}, {"!mv /keep /keep/sub/moved", "mkdir /newdir"}},
        DamagedWrite{"folderAtLinkLimit", {"sif /docs links_count 65535"}, {},
                     {"!mkdir /docs/new", "!mv /victim /docs/victim", "mkdir /newdir"}},
        DamagedWrite{"hardLinkedFolder", {"ln /emptydir /docs/alias", "sif /emptydir links_count 3"}, {},
                     {"rmdir /docs/alias", "put /new.bin", "mkdir /newdir"}},
        // An inode in use whose bit is clear is not handed out again.
        DamagedWrite{"inodeInUseMarkedFree", {"freei /hello", "freei /old.txt"}, {},
                     {"put /new.bin", "mkdir /newdir", "put /new2.bin"}, {}, true},
        // State flags and the journal: only read.
        DamagedWrite{"notCleanlyUnmounted", {"ssv state 0"}, {}, {"!put /new.bin", "!rm /old.txt"}},
        DamagedWrite{"errorBitSet", {"ssv state 3"}, {}, {"!mkdir /newdir", "!mv /old.txt /keep/old.txt"}},
        DamagedWrite{"journalHoldsTransactions", {}, {"$J 28 be32 1"}, {"!put /new.bin", "!rm /old.txt"}, {}, false,
                     "-O has_journal"}),
    [](const ::testing::TestParamInfo<DamagedWrite>& param) { return std::string(param.param.name); });

} // namespace
