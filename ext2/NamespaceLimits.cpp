// Rules a change of the namespace keeps on a volume that may lie about itself: a folder
// never gains more links than ext2 allows, and a folder is never moved into its own
// subtree. The subtree check trusts no ".." entry (a damaged one may point anywhere, or
// into a cycle): it walks the target's own path from the root, component by component,
// following symbolic links as resolution does, and treats "." and ".." by name.
#include "ext2/Ext2FileSystem.h"

#include <cstring>
#include <string>
#include <vector>

namespace ext2bridge {

namespace {

/// Links followed in one walk, as resolution allows.
constexpr int maxLinksFollowed = 14;

struct AncestryWalk {
    Ext2FileSystem& fs;
    std::uint32_t moved;
    std::vector<std::uint32_t> chain{rootInode}; ///< the folders the path has named, root first
    int linksFollowed = 0;

    /// Walks `path` on from the current end of the chain: 0, -22 when it passes through
    /// `moved`, -5 when a folder repeats (a cycle in a damaged tree), or a resolution error.
    std::int32_t walk(const std::string& path) {
        std::size_t at = 0;
        while (at < path.size()) {
            const std::size_t slash = path.find('/', at);
            const std::size_t end = slash == std::string::npos ? path.size() : slash;
            const std::string name = path.substr(at, end - at);
            at = end + 1;
            if (name.empty() || name == ".")
                continue;
            if (name == "..") {
                if (chain.size() > 1)
                    chain.pop_back();
                continue;
            }
            if (std::int32_t r = step(name); r < 0)
                return r;
        }
        return 0;
    }

    std::int32_t step(const std::string& name) {
        const std::int32_t child = fs.resolve(chain.back(), name.c_str(), false);
        if (child < 0)
            return child;
        std::unique_ptr<InodeImage> record = fs.readInode(std::uint32_t(child));
        if (!record)
            return -err::io;
        if (record->type() == modeSymlink) {
            if (++linksFollowed > maxLinksFollowed)
                return -err::tooManyLinks;
            std::unique_ptr<char[]> target;
            std::size_t length = 0;
            if (std::int32_t r = fs.readLinkTarget(*record, target, length); r < 0)
                return r;
            const std::string text(target.get()); // the target ends at its first NUL byte
            if (!text.empty() && text[0] == '/')
                chain.assign(1, rootInode);
            return walk(text);
        }
        if (std::uint32_t(child) == moved)
            return -err::invalid;
        for (std::uint32_t seen : chain)
            if (seen == std::uint32_t(child))
                return -err::io;
        chain.push_back(std::uint32_t(child));
        return 0;
    }
};

} // namespace

std::int32_t Ext2FileSystem::moveStaysOutside(std::uint32_t moved, const char* targetParent) {
    if (moved == rootInode)
        return -err::invalid;
    AncestryWalk walk{*this, moved};
    return walk.walk(targetParent ? targetParent : "");
}

std::int32_t Ext2FileSystem::roomForSubfolder(std::uint32_t parent) {
    std::unique_ptr<InodeImage> record = readInode(parent);
    if (!record)
        return -err::io;
    return record->rec.i_links_count.get() >= maxFolderLinks ? -err::tooManyHardLinks : 0;
}

} // namespace ext2bridge
