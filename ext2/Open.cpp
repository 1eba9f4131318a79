// open: a path and flags -> an InodeStream, creating a new regular file when asked, or an
// ErrorStream that carries the reason. Device nodes, FIFOs and sockets are never opened,
// and a symbolic link that survives resolution (a dangling one) is "no such entry",
// unless the caller asked for the entry itself (openNoFollow: a read-only stream on it).
// An encrypted file (ext4's encrypt feature) cannot be read: its open fails with -5.
#include "disk/ErrorStream.h"
#include "ext2/Ext2FileSystem.h"
#include "ext2/InodeStream.h"

namespace ext2bridge {

namespace {

std::unique_ptr<Stream> failed(std::int32_t code) { return std::make_unique<ErrorStream>(code); }

} // namespace

std::unique_ptr<Stream> Ext2FileSystem::open(const char* path, std::int32_t flags) {
    // A new file's entry and record ride with the stream: they are written back with the
    // data's metadata when the stream closes.
    // A failed open discards what it did.
    ++operationDepth;
    std::unique_ptr<Stream> stream;
    std::int32_t result = 0;
    try {
        stream = openStream(path, flags);
    } catch (...) {
        stream.reset();
        result = doomChange();
    }
    --operationDepth;
    if (!stream)
        return std::make_unique<ErrorStream>(-finishOperation(result < 0 ? result : -err::io));
    if (const std::int32_t code = stream->error(); code != 0)
        (void)finishOperation(-code);
    return stream;
}

std::unique_ptr<Stream> Ext2FileSystem::openStream(const char* path, std::int32_t flags) {
    const bool wantWrite = (flags & (openWrite | openWrite2)) != 0;
    const bool wantCreate = (flags & openCreate) != 0;
    const bool entryItself = (flags & openNoFollow) != 0 && !wantWrite && !wantCreate;

    // One resolution: the folder of the last name and what it holds under it.
    EntryRef entry;
    const std::int32_t resolved =
        resolveEntry(path, wantCreate ? LookupScope::wholeFolder : LookupScope::toMatch, entry);
    // "name/" asks for a folder: a link there is followed, as resolution does.
    const bool itself = entryItself && resolved == 0 && entry.exists() && !entry.trailingSlash;
    std::int32_t number = resolved < 0 ? resolved : itself ? std::int32_t(entry.found.inode) : followEntry(entry);
    if (wantWrite && !writable)
        return failed(err::readOnly);
    // A name in the folder is never created over, whatever a link under it leads to: a
    // target that is missing, a loop, or a chain too long to follow.
    if (wantCreate && resolved == 0 && entry.exists())
        return failed(err::exists);
    // Only a name missing from a folder that exists can be created.
    if (number < 0 && !(resolved == 0 && number == -err::noEntry && wantCreate && writable))
        return failed(-number);
    if (wantCreate) {
        if (number >= 0)
            return failed(err::exists);
        if (entry.trailingSlash)
            return failed(err::notDir); // "name/" asks for a folder, which open never makes
        number = createInode(entry, typeRegular, 0777);
        if (number < 0)
            return failed(-number);
    }

    // A name for a reserved or a free inode is never written through.
    if (wantWrite && !wantCreate && !inodeChangeable(std::uint32_t(number)))
        return failed(err::io);
    std::unique_ptr<InodeImage> record = readInode(std::uint32_t(number));
    if (!record)
        return failed(err::io);
    switch (record->type()) {
    case modeFifo:
    case modeCharDevice:
    case modeBlockDevice:
    case modeSocket: return failed(err::noDevice);
    case modeSymlink:
        if (!itself)
            return failed(err::noEntry);
        break;
    case modeDirectory:
        if (wantWrite)
            return failed(err::isDir);
        break;
    default: break;
    }
    // An encrypted file's blocks hold ciphertext: they are never handed out as its bytes.
    if (record->type() == modeRegular && (record->rec.i_flags.get() & encryptedFlag))
        return failed(err::io);
    auto stream = std::make_unique<InodeStream>(*this, std::uint32_t(number), wantWrite);
    if (!stream->valid())
        return failed(err::io);
    return stream;
}

} // namespace ext2bridge
