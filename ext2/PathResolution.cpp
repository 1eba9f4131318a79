// Path resolution: a slash path inside the volume -> an inode number. Each component is
// looked up in its folder block by block, stopping at the match; symbolic links are
// followed in the middle of a path always and at its end when asked. The nesting counter lookupDepth is process-wide
// because a followed link restarts resolution through a nested resolve call, possibly on
// a path that leads back into the same links; 15 nested calls end it with -44.
//
// A directory whose data cannot be read, or whose record chain breaks before the match,
// gives -5, never "not found": callers that create names must not take it for a free one.
//
// The namespace operations resolve a path once: resolveEntry hands them the folder that
// holds the last name and what the folder holds under it.
#include "ext2/Ext2FileSystem.h"
#include "ext2/PathParts.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace ext2bridge {

std::int32_t lookupDepth = 0;

namespace {

constexpr std::int32_t maxLookupDepth = 15;

/// Holds one level of lookupDepth for the life of a resolve call.
struct DepthGuard {
    DepthGuard() { ++lookupDepth; }
    ~DepthGuard() { --lookupDepth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

} // namespace

namespace {

/// Steps the chain of folders a resolution has walked through by one component that led to
/// `inode`: ".." leaves the last folder, "." stays, a name enters `inode`. A ".." entry is
/// not trusted to name the folder the chain returns to: the inode it names joins the chain.
void stepChain(std::vector<std::uint32_t>* chain, const char* name, std::size_t length, std::uint32_t inode) {
    if (!chain)
        return;
    const bool dot = length == 1 && name[0] == '.';
    const bool dotDot = length == 2 && name[0] == '.' && name[1] == '.';
    if (dotDot && chain->size() > 1)
        chain->pop_back();
    if ((!dot && !dotDot) || chain->empty() || chain->back() != inode)
        chain->push_back(inode);
}

} // namespace

std::int32_t Ext2FileSystem::resolve(std::uint32_t start, const char* path, bool followLast) {
    return resolve(start, path, followLast, nullptr);
}

std::int32_t Ext2FileSystem::resolve(std::uint32_t start, const char* path, bool followLast,
                                     std::vector<std::uint32_t>* chain) {
    DepthGuard depth;
    if (lookupDepth > maxLookupDepth)
        return -err::tooManyLinks;
    std::uint32_t current = start;
    if (!path)
        return std::int32_t(current);

    const char* p = path;
    for (;;) {
        while (*p == '/')
            ++p;
        if (*p == '\0')
            return std::int32_t(current);
        const char* componentEnd = std::strchr(p, '/');
        if (!componentEnd)
            componentEnd = p + std::strlen(p);
        const std::size_t length = std::size_t(componentEnd - p);
        if (length > std::size_t(maxNameLength))
            return -err::nameTooLong;

        DirLookup lookup;
        if (std::int32_t r = lookupEntry(current, p, length, LookupScope::toMatch, lookup); r < 0)
            return r; // -20 for a component that is no folder, else -5
        const std::uint32_t found = lookup.inode;
        if (found == 0)
            return -err::noEntry;
        // An entry naming an inode the volume cannot have is damage, not a name.
        if (found > inodesCount || found > std::uint32_t(std::numeric_limits<std::int32_t>::max()))
            return -err::io;

        const std::uint32_t parent = current;
        current = found;
        const bool slashFollows = *componentEnd == '/';
        const char* component = p;
        p = componentEnd;
        if (!slashFollows && !followLast) {
            stepChain(chain, component, length, current);
            continue;
        }

        std::unique_ptr<InodeImage> inode = readInode(current);
        if (!inode)
            return -err::io;
        if (inode->type() == modeSymlink) {
            std::unique_ptr<char[]> target;
            std::size_t targetLength = 0;
            if (std::int32_t r = readLinkTarget(*inode, target, targetLength); r < 0)
                return r;
            targetLength = std::strlen(target.get()); // the target ends at its first NUL byte
            // The rest of the path (from the slash after the link) goes after the target.
            const std::size_t restLength = std::strlen(componentEnd);
            std::unique_ptr<char[]> next(new (std::nothrow) char[targetLength + restLength + 1]);
            if (!next)
                return -err::io;
            std::memcpy(next.get(), target.get(), targetLength);
            std::memcpy(next.get() + targetLength, componentEnd, restLength + 1);
            target.reset();
            const std::uint32_t from = next[0] == '/' ? rootInode : parent;
            // The target is walked from the link's folder, or from the root.
            if (chain && from == rootInode)
                chain->assign(1, rootInode);
            return resolve(from, next.get(), followLast, chain);
        }
        if (slashFollows && inode->type() != modeDirectory)
            return -err::notDir;
        stepChain(chain, component, length, current);
    }
}

std::int32_t Ext2FileSystem::readLinkTarget(const InodeImage& link, std::unique_ptr<char[]>& target,
                                            std::size_t& length) {
    // An encrypted link's text is ciphertext: no target to follow or to copy.
    if (link.rec.i_flags.get() & encryptedFlag)
        return -err::io;
    const bool fast = isFastSymlink(link);
    // A fast target never comes from beyond the 60-byte i_block area, whatever i_size says.
    const std::uint64_t size =
        fast ? std::min<std::uint64_t>(link.rec.i_size.get(), blockAreaBytes) : link.rec.i_size.get();
    if (size > maxDataBytes())
        return -err::io;
    target.reset(new (std::nothrow) char[std::size_t(size) + 1]);
    if (!target)
        return -err::io;
    target[std::size_t(size)] = '\0';
    length = std::size_t(size);
    if (fast) {
        std::memcpy(target.get(), link.blockArea(), length);
        return 0;
    }
    return readInodeData(reinterpret_cast<std::uint8_t*>(target.get()), std::uint32_t(size), link);
}

std::int32_t Ext2FileSystem::resolveEntry(const char* path, LookupScope scope, EntryRef& entry) {
    entry = EntryRef{};
    const PathParts parts = splitForChange(path);
    const std::size_t length = path ? std::strlen(path) : 0;
    entry.trailingSlash = !parts.name.empty() && length > 0 && path[length - 1] == '/';
    // The folder's text ends in a slash: a link there is followed and must lead to a folder.
    const std::int32_t parent = resolvePath(parts.parent.c_str(), true);
    if (parent < 0)
        return parent;
    entry.parent = std::uint32_t(parent);
    entry.parentRecord = readInode(entry.parent);
    if (!entry.parentRecord)
        return -err::io;
    if (entry.parentRecord->type() != modeDirectory)
        return -err::notDir;
    entry.name = parts.name;
    if (entry.name.empty())
        return 0;
    if (entry.name.size() > std::size_t(maxNameLength))
        return -err::nameTooLong;
    if (std::int32_t r = lookupEntry(entry.parent, entry.name.c_str(), entry.name.size(), scope, entry.found); r < 0)
        return r;
    // An entry naming an inode the volume cannot have is damage, not a name.
    if (entry.found.inode > inodesCount || entry.found.inode > std::uint32_t(std::numeric_limits<std::int32_t>::max()))
        return -err::io;
    return 0;
}

std::int32_t Ext2FileSystem::followEntry(const EntryRef& entry) {
    if (entry.name.empty())
        return std::int32_t(entry.parent);
    if (!entry.exists())
        return -err::noEntry;
    std::unique_ptr<InodeImage> inode = readInode(entry.found.inode);
    if (!inode)
        return -err::io;
    if (inode->type() == modeSymlink) {
        // Following the link nests one resolution, as resolve does for a final link.
        DepthGuard depth;
        if (lookupDepth > maxLookupDepth)
            return -err::tooManyLinks;
        std::unique_ptr<char[]> target;
        std::size_t targetLength = 0;
        if (std::int32_t r = readLinkTarget(*inode, target, targetLength); r < 0)
            return r;
        std::string next = target.get(); // the target ends at its first NUL byte
        if (entry.trailingSlash)
            next += '/';
        const std::uint32_t from = !next.empty() && next[0] == '/' ? rootInode : entry.parent;
        return resolve(from, next.c_str(), true);
    }
    if (entry.trailingSlash && inode->type() != modeDirectory)
        return -err::notDir;
    return std::int32_t(entry.found.inode);
}

std::int32_t Ext2FileSystem::resolveChain(const char* path, std::vector<std::uint32_t>& chain) {
    chain.assign(1, rootInode);
    return resolve(rootInode, path, true, &chain);
}

bool splitPath(const char* path, char* parent, std::size_t parentSize, const char** name) {
    if (!path || !parent || parentSize == 0 || !name)
        return false;
    const char* slash = std::strrchr(path, '/');
    if (!slash) {
        if (parentSize < 2)
            return false;
        parent[0] = '/';
        parent[1] = '\0';
        *name = path;
        return true;
    }
    const std::size_t length = std::size_t(slash - path) + 1;
    if (length + 1 > parentSize)
        return false;
    std::memcpy(parent, path, length);
    parent[length] = '\0';
    *name = slash + 1;
    return true;
}

} // namespace ext2bridge
