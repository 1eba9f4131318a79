// Path resolution: a slash path inside the volume -> an inode number. Each component is
// looked up by reading its directory whole; symbolic links are followed in the middle of a
// path always and at its end when asked. The nesting counter lookupDepth is process-wide
// because a followed link restarts resolution through a nested resolve call, possibly on
// a path that leads back into the same links; 15 nested calls end it with -44.
//
// A directory whose data cannot be read gives -5, never "not found".
// Directory data is input: a record is accepted only when rec_len >= 8, rec_len % 4 == 0,
// 8 + name_len <= rec_len and it ends inside its block (and inside the data read); the
// first record that breaks a rule ends the walk with "not found".
#include "ext2/Ext2FileSystem.h"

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

/// The inode number of the used entry called `name` in a directory's data, 0 when there is
/// none (or the walk meets a damaged record first).
std::uint32_t findEntry(const std::uint8_t* data, std::uint64_t size, std::uint32_t blockSize, const char* name,
                        std::size_t nameLength) {
    std::uint64_t offset = 0;
    while (offset + dirEntryHeaderBytes <= size) {
        const Ext2DirEntry header = loadRecord<Ext2DirEntry>(data + offset);
        const std::uint32_t recLen = header.rec_len.get();
        const std::uint32_t nameLen = header.name_len;
        const std::uint64_t inBlock = offset % blockSize;
        if (recLen < dirEntryHeaderBytes || recLen % 4 != 0 || dirEntryHeaderBytes + nameLen > recLen ||
            inBlock + recLen > blockSize || offset + dirEntryHeaderBytes + nameLen > size)
            return 0;
        const std::uint32_t inode = header.inode.get();
        if (inode != 0 && nameLen == nameLength &&
            std::memcmp(data + offset + dirEntryHeaderBytes, name, nameLength) == 0)
            return inode;
        offset += recLen;
    }
    return 0;
}

} // namespace

std::int32_t Ext2FileSystem::resolve(std::uint32_t start, const char* path, bool followLast) {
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

        std::unique_ptr<InodeImage> directory = readInode(current);
        if (!directory)
            return -err::io;
        if (directory->type() != modeDirectory)
            return -err::notDir;
        const std::uint64_t size = fileSize(*directory);
        if (size > maxDataBytes())
            return -err::io;
        std::uint32_t found = 0;
        {
            // Out of memory for a (damaged) huge directory is a failure, never a throw.
            std::unique_ptr<std::uint8_t[]> data(new (std::nothrow) std::uint8_t[std::size_t(size) + 1]);
            if (!data)
                return -err::io;
            // A directory that cannot be read is an error, not "no such name": callers
            // that create names must not take it for a free one.
            if (std::int32_t r = readInodeData(data.get(), std::uint32_t(size), *directory); r < 0)
                return -err::io;
            found = findEntry(data.get(), size, std::uint32_t(blockSize), p, length);
        }
        if (found == 0)
            return -err::noEntry;
        // An entry naming an inode the volume cannot have is damage, not a name.
        if (found > inodesCount || found > std::uint32_t(std::numeric_limits<std::int32_t>::max()))
            return -err::io;

        const std::uint32_t parent = current;
        current = found;
        const bool slashFollows = *componentEnd == '/';
        p = componentEnd;
        if (!slashFollows && !followLast)
            continue;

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
            return resolve(from, next.get(), followLast);
        }
        if (slashFollows && inode->type() != modeDirectory)
            return -err::notDir;
    }
}

std::int32_t Ext2FileSystem::readLinkTarget(const InodeImage& link, std::unique_ptr<char[]>& target,
                                            std::size_t& length) {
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
