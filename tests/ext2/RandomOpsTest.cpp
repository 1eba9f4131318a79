// A seeded random sequence of engine operations (create, write, truncate, mkdir, rmdir,
// unlink, link, rename, symlink, chmod, setAttributes) run against an in-memory model of
// the tree. Every operation mounts the volume anew, as the plug-in does. Every 50
// operations e2fsck must find the volume clean; every 500 and at the end debugfs must
// also read back exactly the model: names, kinds, contents, sizes, modes, owners, times, link counts, link targets.
// EXT2B_RANDOM_OPS (default 300) and EXT2B_RANDOM_SEED (default 1) scale and vary it.
#include "ext2/EngineHelpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <set>

using namespace ext2test;
using namespace ext2bridge;

namespace {

// The expected state of one inode. Hard links are several paths in Model::entries that lead to the
// same Node, so a change made through one name shows under all of them.
struct Node {
    int kind = 0;     ///< typeRegular, typeDirectory or typeSymlink
    std::string data; ///< contents or link target
    std::uint32_t perm = 0;
    std::uint32_t uid = 0, gid = 0;
    std::int64_t time = 0; ///< 0: not set by the test (creation time)
    // Counts the names of a file or symbolic link; 0 marks a removed node. For directories
    // verify() derives the count from the tree instead.
    int links = 1;
};

class Model {
public:
    std::map<std::string, int> entries; ///< path -> node (the root "/" is not listed)
    std::vector<Node> nodes;

    // Nodes are only appended and removed ones stay in place, so an id remains valid for the whole
    // run. A reference into `nodes` does not survive a call, since the vector may reallocate.
    int add(const Node& n) {
        nodes.push_back(n);
        return int(nodes.size()) - 1;
    }
    // The root comes first, as "", so that parent + "/" + name gives "/name" there too. The rmdir
    // step relies on that position.
    std::vector<std::string> dirs() const {
        std::vector<std::string> out = {""};
        for (const auto& [path, id] : entries)
            if (nodes[std::size_t(id)].kind == typeDirectory)
                out.push_back(path);
        return out;
    }
    std::vector<std::string> ofKind(int kind) const {
        std::vector<std::string> out;
        for (const auto& [path, id] : entries)
            if (kind == 0 || nodes[std::size_t(id)].kind == kind)
                out.push_back(path);
        return out;
    }
    // Direct children only. For "/a", the path "/a/b" gives "b"; "/ab" fails the slash test and
    // "/a/b/c" has a further slash.
    std::vector<std::string> children(const std::string& dir) const {
        std::vector<std::string> out;
        for (const auto& [path, id] : entries)
            if (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/' &&
                path.find('/', dir.size() + 1) == std::string::npos)
                out.push_back(path.substr(dir.size() + 1));
        std::sort(out.begin(), out.end());
        return out;
    }
    int subdirs(const std::string& dir) const {
        int count = 0;
        for (const std::string& name : children(dir))
            count += nodes[std::size_t(entries.at(dir + "/" + name))].kind == typeDirectory;
        return count;
    }
    // Walks nodes rather than paths, so hard-linked contents count once, and skips removed nodes,
    // which still hold their data.
    std::size_t totalData() const {
        std::size_t total = 0;
        for (const Node& n : nodes)
            if (n.links > 0)
                total += n.data.size();
        return total;
    }
};

// An unset or empty variable gives the fallback; text that does not start with a number gives 0,
// as strtoull does.
std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

class RandomOps : public ::testing::TestWithParam<VolumeKind> {};

// Each step draws an operation, applies it to a fresh mount, asserts the result and only then
// updates the model. All choices come from one generator, so adding or reordering a draw changes
// every later step of a given seed.
TEST_P(RandomOps, EngineMatchesModel) {
    const std::uint64_t operations = envNumber("EXT2B_RANDOM_OPS", 300);
    const std::uint64_t start = envNumber("EXT2B_RANDOM_SEED", 1);
    SCOPED_TRACE("start " + std::to_string(start) + ", " + std::to_string(operations) + " operations");
    TempDir dir;
    DiskImage image = makeDisk(dir, 65536, GetParam().options);
    // The kind's name goes into the seed so that volume kinds run different sequences. std::hash
    // differs between standard libraries, so a seed repeats a run only with the same one.
    std::mt19937_64 rng(start * 1000003 + std::hash<std::string>()(GetParam().name));
    // `n` must not be 0, and so pick() needs a non-empty list; the conditions on the branches
    // below see to that.
    auto below = [&](std::size_t n) { return std::size_t(rng() % n); };
    auto pick = [&](const std::vector<std::string>& v) { return v[below(v.size())]; };
    std::size_t blockSize = 0;
    {
        auto fs = mounted(image);
        blockSize = std::size_t(fs->blockSize);
    }
    // Checked before a create or write, so the total can pass it by the size of one operation.
    const std::size_t dataLimit = 24u << 20;
    Model model;
    {
        // mke2fs creates this directory, so the model must start with it. From then on it is an
        // ordinary entry that steps may rename, fill or remove.
        Node lostFound;
        lostFound.kind = typeDirectory;
        lostFound.perm = 0700;
        model.entries["/lost+found"] = model.add(lostFound);
    }
    auto freshName = [&](const std::string& parent) {
        for (;;) {
            std::string name;
            // One name in ten is 100 to 255 bytes long, up to the ext2 limit; the others have 1 to
            // 12.
            const std::size_t length = below(10) == 0 ? 100 + below(156) : 1 + below(12);
            for (std::size_t i = 0; i < length; ++i)
                name += "abcdefghij_.-XYZ"[below(16)];
            // The alphabet contains a dot, so short draws can produce these two reserved names.
            if (name == "." || name == "..")
                continue;
            if (!model.entries.count(parent + "/" + name))
                return parent + "/" + name;
        }
    };
    auto randomData = [&]() {
        const std::size_t r = below(100);
        // Most files stay within the 12 direct blocks, some need the single indirect block, and a
        // few can pass 12 + 256 = 268 blocks, where double indirection starts with 1024-byte
        // blocks.
        const std::size_t length = r < 60 ? below(3 * blockSize) : r < 95 ? below(40 * blockSize) : below(300 * blockSize);
        return pattern(length, unsigned(rng()));
    };

    // Reads the image with external tools, so the engine's own reading cannot hide a writing
    // error. Call it with the volume unmounted.
    auto verify = [&]() {
        expectClean(image);
        for (const std::string& d : model.dirs())
            EXPECT_EQ(debugfsNames(image, d.empty() ? "/" : d), model.children(d)) << "listing of " << d;
        for (const auto& [path, id] : model.entries) {
            const Node& n = model.nodes[std::size_t(id)];
            auto st = debugfsStat(image, path);
            static const std::map<int, std::string> kinds = {
                {typeRegular, "regular"}, {typeDirectory, "directory"}, {typeSymlink, "symlink"}};
            EXPECT_EQ(st["type"], kinds.at(n.kind)) << path;
            char mode[16];
            std::snprintf(mode, sizeof mode, "0%03o", n.perm);
            EXPECT_EQ(st["mode"], mode) << path;
            EXPECT_EQ(st["uid"], std::to_string(n.uid)) << path;
            EXPECT_EQ(st["gid"], std::to_string(n.gid)) << path;
            // A directory has its own name, its "." and one ".." from each subdirectory: with
            // three subdirectories, 5 links.
            const int links = n.kind == typeDirectory ? 2 + model.subdirs(path) : n.links;
            EXPECT_EQ(st["links"], std::to_string(links)) << path;
            // Only setAttributes sets this time in the model, so later writes, truncates and
            // chmods are expected to leave mtime alone.
            if (n.time != 0) {
                char hex[16];
                std::snprintf(hex, sizeof hex, "%x", std::uint32_t(n.time));
                EXPECT_EQ(st["mtime"], hex) << path;
            }
            if (n.kind == typeDirectory)
                continue;
            EXPECT_EQ(st["size"], std::to_string(n.data.size())) << path;
            // A target below 60 bytes fits in the inode's block-number area (15 numbers of 4
            // bytes), where debugfs shows it as a fast link; a longer one is read back like file
            // contents.
            if (n.kind == typeSymlink && n.data.size() < 60)
                EXPECT_EQ(st["fastlink"], n.data) << path;
            else
                EXPECT_EQ(debugfsContents(image, dir, path), n.data) << path;
        }
    };

    // Stops at the first failure, because from there on the model and the volume may differ and
    // later mismatches would mean nothing.
    for (std::uint64_t step = 0; step < operations && !HasFailure(); ++step) {
        auto fs = mounted(image);
        // When a branch's condition does not hold, the chain goes on; a step that matches no
        // branch changes nothing but still counts.
        const std::size_t op = below(11);
        std::string what;
        if (op == 0 && model.totalData() < dataLimit) { // create
            const std::string path = freshName(pick(model.dirs()));
            Node n;
            n.kind = typeRegular;
            n.data = randomData();
            n.perm = 0777;
            what = "create " + path;
            ASSERT_EQ(engineWrite(*fs, path, n.data, 0x101, 1 + below(3 * blockSize)), 0) << what;
            model.entries[path] = model.add(n);
        } else if (op == 1 && model.totalData() < dataLimit && !model.ofKind(typeRegular).empty()) { // write
            const std::string path = pick(model.ofKind(typeRegular));
            Node& n = model.nodes[std::size_t(model.entries[path])];
            // The start may lie up to almost two blocks past the end, which leaves a gap in the
            // file.
            const std::size_t at = below(n.data.size() + blockSize * 2);
            const std::string bytes = pattern(below(blockSize * 5) + 1, unsigned(rng()));
            what = "write " + path;
            auto s = fs->open(path.c_str(), 1);
            ASSERT_EQ(s->error(), 0) << what;
            ASSERT_EQ(s->seek(std::int64_t(at), 0), std::int64_t(at));
            ASSERT_EQ(s->write(bytes.data(), std::int32_t(bytes.size())), std::int32_t(bytes.size())) << what;
            (void)s->close();
            // The gap reads as zeros: with 100 bytes of data and 10 written at 5000, the size
            // becomes 5010 and bytes 100 to 4999 are zero.
            if (n.data.size() < at + bytes.size())
                n.data.resize(at + bytes.size(), '\0');
            n.data.replace(at, bytes.size(), bytes);
        } else if (op == 2 && !model.ofKind(typeRegular).empty()) { // truncate
            const std::string path = pick(model.ofKind(typeRegular));
            what = "truncate " + path;
            auto s = fs->open(path.c_str(), 1);
            ASSERT_EQ(s->error(), 0) << what;
            ASSERT_EQ(s->truncate(), 0) << what;
            (void)s->close();
            model.nodes[std::size_t(model.entries[path])].data.clear();
        } else if (op == 3) { // mkdir
            const std::string path = freshName(pick(model.dirs()));
            what = "mkdir " + path;
            ASSERT_EQ(fs->mkdir(path.c_str()), 0) << what;
            Node n;
            n.kind = typeDirectory;
            // mkdir takes no mode; this is the one new directories are expected to get.
            n.perm = 0755;
            model.entries[path] = model.add(n);
        } else if (op == 4 && model.dirs().size() > 1) { // rmdir
            std::vector<std::string> dirs = model.dirs();
            // Drops the root, which cannot be removed. The branch condition leaves at least one
            // other directory to pick.
            dirs.erase(dirs.begin());
            const std::string path = pick(dirs);
            what = "rmdir " + path;
            if (!model.children(path).empty()) {
                // The refusal must change nothing, so the model stays as it is.
                ASSERT_EQ(fs->rmdir(path.c_str()), -err::notEmpty) << what;
            } else {
                ASSERT_EQ(fs->rmdir(path.c_str()), 0) << what;
                model.nodes[std::size_t(model.entries[path])].links = 0;
                model.entries.erase(path);
            }
        } else if ((op == 5 || op == 0 || op == 1) && !model.ofKind(typeRegular).empty()) { // unlink
            // Create and write steps also land here once the data limit is reached, which frees
            // space again. A symbolic link is removed itself, whatever its target says.
            std::vector<std::string> victims = model.ofKind(typeRegular);
            for (const std::string& l : model.ofKind(typeSymlink))
                victims.push_back(l);
            const std::string path = pick(victims);
            what = "unlink " + path;
            ASSERT_EQ(fs->unlink(path.c_str()), 0) << what;
            model.nodes[std::size_t(model.entries[path])].links--;
            model.entries.erase(path);
        } else if (op == 6 && !model.ofKind(typeRegular).empty()) { // link
            // One time in four the source is a symbolic link, if there is one. The new name must
            // then share the link's own inode, not its target's.
            const std::string from = pick(model.ofKind(below(4) == 0 && !model.ofKind(typeSymlink).empty()
                                                           ? typeSymlink
                                                           : typeRegular));
            const std::string to = freshName(pick(model.dirs()));
            what = "link " + from + " " + to;
            ASSERT_EQ(fs->link(from.c_str(), to.c_str()), 0) << what;
            const int id = model.entries[from];
            model.nodes[std::size_t(id)].links++;
            model.entries[to] = id;
        } else if (op == 7 && !model.entries.empty()) { // rename
            const std::string from = pick(model.ofKind(0));
            const std::string parent = pick(model.dirs());
            // The new name is always unused, so these steps never replace an existing entry.
            const std::string to = freshName(parent);
            what = "rename " + from + " " + to;
            const int id = model.entries[from];
            const bool isDir = model.nodes[std::size_t(id)].kind == typeDirectory;
            // A directory cannot move into itself or its own subtree. The added slash keeps
            // siblings apart: "/a" may move into "/ab" but not into "/a/b".
            if (isDir && (parent == from || parent.compare(0, from.size() + 1, from + "/") == 0)) {
                ASSERT_EQ(fs->rename(from.c_str(), to.c_str()), -err::invalid) << what;
            } else {
                ASSERT_EQ(fs->rename(from.c_str(), to.c_str()), 0) << what;
                // Everything below a renamed directory moves with it: from "/a" to "/c", "/a/b"
                // becomes "/c/b". Collecting the new paths apart keeps them out of the walk over
                // the old ones.
                std::map<std::string, int> moved;
                for (auto it = model.entries.begin(); it != model.entries.end();) {
                    if (it->first == from || it->first.compare(0, from.size() + 1, from + "/") == 0) {
                        moved[to + it->first.substr(from.size())] = it->second;
                        it = model.entries.erase(it);
                    } else {
                        ++it;
                    }
                }
                model.entries.insert(moved.begin(), moved.end());
            }
        } else if (op == 8) { // symlink
            const std::string path = freshName(pick(model.dirs()));
            Node n;
            n.kind = typeSymlink;
            n.perm = 0777;
            // Half the targets have 1 to 59 bytes and stay in the inode; the rest start at 60 and
            // stay shorter than one block, with 1024-byte blocks at most 359. Targets are random
            // text that no step follows.
            const std::size_t length = below(2) ? 1 + below(59) : 60 + below(std::min<std::size_t>(blockSize - 61, 300));
            for (std::size_t i = 0; i < length; ++i)
                n.data += "abc/.xyz"[below(8)];
            what = "symlink " + path;
            ASSERT_EQ(fs->symlink(n.data.c_str(), path.c_str()), 0) << what;
            model.entries[path] = model.add(n);
        } else if (op == 9 && !model.entries.empty()) { // chmod
            // Any kind may be drawn; for a symbolic link the mode of the link itself must change.
            const std::string path = pick(model.ofKind(0));
            const std::int32_t mode = std::int32_t(below(010000));
            what = "chmod " + path;
            ASSERT_EQ(fs->chmod(path.c_str(), mode), 0) << what;
            Node& n = model.nodes[std::size_t(model.entries[path])];
            // chmod replaces only the nine permission bits and keeps the upper three: 04755 with
            // mode 01600 becomes 04600. setAttributes below replaces all twelve.
            n.perm = (n.perm & ~0777u) | (std::uint32_t(mode) & 0777u);
        } else if (op == 10 && !model.entries.empty()) { // setAttributes
            const std::string path = pick(model.ofKind(0));
            // A drawn time lies between 1000000000 and 1699999999, which fits the 32-bit field; 0
            // passes no time. For mode, uid and gid, -1 means leave unchanged.
            const std::int64_t time = below(3) ? std::int64_t(1000000000 + below(700000000)) : 0;
            const std::int32_t mode = below(2) ? std::int32_t(below(010000)) : -1;
            const std::int32_t uid = below(2) ? std::int32_t(below(70000)) : -1;
            const std::int32_t gid = below(2) ? std::int32_t(below(70000)) : -1;
            what = "setAttributes " + path;
            const auto stamp = time != 0 ? std::optional<ext2bridge::Timestamp>(ext2bridge::Timestamp{time, 0}) : std::nullopt;
            ASSERT_EQ(fs->setAttributes(path.c_str(), stamp, mode, uid, gid), 0) << what;
            Node& n = model.nodes[std::size_t(model.entries[path])];
            if (time != 0)
                n.time = time;
            if (mode >= 0)
                n.perm = std::uint32_t(mode) & 07777u;
            // Draws go up to 69999, but the model expects only the low 16 bits to be kept: 69999
            // reads back as 4463.
            if (uid >= 0)
                n.uid = std::uint32_t(uid) & 0xFFFF;
            if (gid >= 0)
                n.gid = std::uint32_t(gid) & 0xFFFF;
        }
        // The volume must be closed before e2fsck and debugfs open the image.
        fs.reset();
        // e2fsck at intervals, the whole read-back every 500 operations and at the end.
        if ((step + 1) % 500 == 0) {
            SCOPED_TRACE("after step " + std::to_string(step) + " (" + what + ")");
            verify();
        } else if ((step + 1) % 50 == 0) {
            // Multiples of 500 are multiples of 50 too, so that test has to come first. The trace
            // names the last step only; the damage may come from any step since the previous
            // check.
            SCOPED_TRACE("after step " + std::to_string(step) + " (" + what + ")");
            expectClean(image);
        }
    }
    // Also runs after a loop cut short by a failure, and when the number of operations is 0.
    verify();
}

// Runs the whole sequence once for each volume kind. The kind's name becomes part of the test
// name, so it must be unique and valid for GoogleTest.
INSTANTIATE_TEST_SUITE_P(Kinds, RandomOps, ::testing::ValuesIn(writeScenarioKinds),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
