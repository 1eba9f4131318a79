// MountedPath: one plug-in path with its partition mounted for the length of one host
// call. Every operation acts on the inner path; without a mounted file system each one
// fails at once (-1 for the error-number kind, 0 for the flag kind). The link-reading
// operations never hand out a target cut to fit a buffer.
#include "plugin/MountedPath.h"

#include "ext2/Ext2FileSystem.h"
#include "ext2/InodeStream.h"
#include "ext2/OnDisk.h"
#include "plugin/ListedDisks.h"
#include "plugin/NameCodec.h"
#include "plugin/Refusals.h"
#include "plugin/TemporaryName.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace ext2bridge {

namespace {


/// Longest link target readLinkText accepts; ext2 keeps a target in at most one block.
constexpr std::uint64_t linkTextLimit = 65536;

/// Entries an emptiness check reads before it gives up on a damaged directory.
constexpr std::uint32_t emptinessCheckLimit = 1u << 24;

} // namespace

MountedPath::MountedPath(const char* pluginPath, DriveOpen mode) {
    switch (takePluginPath(pluginPath, &drive_, &partition_, path_)) {
    case PathTaken::taken:
        fileSystem_ = mountPartition(drive_, partition_, mode);
        break;
    case PathTaken::unconvertible:
        unconvertible_ = true;
        break;
    case PathTaken::invalid:
        break;
    }
    if (!fileSystem_)
        path_.clear();
    else
        noteMountedVolume(drive_, partition_, *fileSystem_);
    // Every change made through this path ends with finished(): the volume may leave the
    // superblock to that last write.
    if (auto* volume = dynamic_cast<Ext2FileSystem*>(fileSystem_.get()))
        volume->setSuperblockWithFinish(true);
}

bool MountedPath::mayChange() {
    opened_.reset(); // what openForRead saw may be about to change
    if (!fileSystem_)
        return false;
    if (fileSystem_->readOnlyReason() != ReadOnlyReason::none) {
        tellWhyReadOnly();
        return false;
    }
    if (identity_ == Identity::unchecked)
        identity_ = stillTheListedPartition(drive_, partition_, *fileSystem_) ? Identity::same : Identity::changed;
    if (identity_ == Identity::changed)
        tellRefusal(refusalText(drive_, partition_, CallRefusal::diskChanged));
    return identity_ == Identity::same;
}

void MountedPath::tellWhyReadOnly() {
    if (fileSystem_)
        tellRefusal(refusalText(drive_, partition_, fileSystem_->readOnlyReason(), fileSystem_->readOnlyFeature()));
}

std::int32_t MountedPath::finished(std::int32_t result) {
    // A transfer's steps (its entry made and written, its attributes, the name it takes
    // at the end) are one change: it ends when the transfer is finished or abandoned.
    if (!temporaryPath_.empty())
        return result;
    return finishedNow(result);
}

std::int32_t MountedPath::finishedNow(std::int32_t result) {
    const std::int32_t finish = fileSystem_->finishChanges();
    if (result < 0 || finish < 0)
        tellWhyReadOnly(); // a change that turned the volume read-only on its way
    return result == 0 && finish < 0 ? finish : result;
}

MountedPath::~MountedPath() {
    // Nothing is written from here: every change ended with finished() on its way out. A
    // stream still open, or a transfer still held, belongs to a change an exception cut
    // short, and is discarded.
    stream_.reset();
    if (fileSystem_ && holding_)
        (void)fileSystem_->releaseChanges(-err::io);
    fileSystem_.reset();
}

std::int32_t MountedPath::makeDirectory() {
    if (!mayChange())
        return -1;
    return finished(fileSystem_->mkdir(path_.c_str()));
}

std::int32_t MountedPath::removeEntry() {
    if (!mayChange())
        return -1;
    return finished(removeAt(path_));
}

std::int32_t MountedPath::folderEmpty(const std::string& path) {
    // The file system's rmdir does not look inside, so this check must run to its end:
    // the folder counts as empty only when the walk finished and met nothing but "." and "..".
    std::unique_ptr<DirIterator> iterator = fileSystem_->openDir(path.c_str());
    if (!iterator)
        return -1;
    if (std::int32_t code = iterator->error(); code != 0)
        return code > 0 ? -code : code;
    std::int32_t result = 0;
    std::uint32_t seen = 0;
    DirEntryInfo entry;
    for (;;) {
        std::int32_t r = iterator->next(entry);
        if (r == 0)
            break;
        if (r < 0) {
            result = r;
            break;
        }
        if (++seen > emptinessCheckLimit) {
            result = -err::io;
            break;
        }
        if (std::strcmp(entry.name, ".") != 0 && std::strcmp(entry.name, "..") != 0) {
            result = -err::notEmpty;
            break;
        }
    }
    iterator->close();
    return result;
}

std::int32_t MountedPath::removeAt(const std::string& path) {
    StatInfo info;
    if (fileSystem_->lstat(path.c_str(), info) != 0)
        return -1;
    switch (info.mode & modeTypeMask) {
    case modeRegular:
    case modeSymlink:
        return fileSystem_->unlink(path.c_str());
    case modeDirectory:
        if (std::int32_t r = folderEmpty(path); r != 0)
            return r;
        return fileSystem_->rmdir(path.c_str());
    default:
        return -1; // device nodes, FIFOs and sockets stay
    }
}

std::int32_t MountedPath::replaceable(const std::string& path) {
    StatInfo info;
    if (std::int32_t r = fileSystem_->lstat(path.c_str(), info); r != 0)
        return r == err::noEntry || r == -err::noEntry ? -err::noEntry : (r > 0 ? -r : r);
    switch (info.mode & modeTypeMask) {
    case modeRegular:
    case modeSymlink:
        return 0;
    case modeDirectory:
        return folderEmpty(path);
    default:
        return -1;
    }
}

std::int32_t MountedPath::renameTo(const char* newInnerPath, bool replace) {
    if (!mayChange())
        return -1;
    if (!newInnerPath || std::strlen(newInnerPath) >= textFieldSize)
        return -err::nameTooLong;
    std::string target;
    // A new name that the code page cannot hold is never stored in some other form.
    if (!takePath(newInnerPath, target))
        return -err::noEntry;
    if (!replace)
        return finished(fileSystem_->rename(path_.c_str(), target.c_str()));
    // The old entry is touched only once the source is known to be there.
    StatInfo source;
    if (std::int32_t r = fileSystem_->lstat(path_.c_str(), source); r != 0)
        return r > 0 ? -r : r;
    if (std::int32_t r = replaceable(target); r != 0)
        return r;
    return finished(replaceEntry(path_, target));
}

std::int32_t MountedPath::openForRead(std::uint64_t* size) {
    opened_.reset();
    if (unconvertible_)
        return -err::noEntry;
    if (!fileSystem_)
        return -1;
    closeStream();
    // One resolution: the entry itself is opened and its kind, size and time are taken from
    // the open stream (a link is told apart here and copied as its target text).
    std::unique_ptr<Stream> stream = fileSystem_->open(path_.c_str(), FileSystem::openNoFollow);
    if (!stream)
        return -1;
    if (std::int32_t code = stream->error(); code != 0)
        return code == err::noDevice ? -1 : code; // a device node, FIFO or socket: no file
    StatInfo info;
    // The caller checks the copy against this size: without it, no copy.
    if (stream->stat(info) != 0)
        return -err::io;
    const std::uint32_t type = info.mode & modeTypeMask;
    if (type != modeRegular && type != modeSymlink)
        return -1;
    opened_ = info;
    if (type == modeSymlink)
        return -err::isLink;
    if (size)
        *size = info.size;
    stream_ = std::move(stream);
    return 0;
}

std::int32_t MountedPath::createForWrite() {
    if (!mayChange())
        return -1;
    closeStream();
    std::unique_ptr<Stream> stream = fileSystem_->open(path_.c_str(), FileSystem::openCreate | FileSystem::openWrite);
    writeFailed_ = false;
    if (!stream)
        return -1;
    if (std::int32_t code = stream->error(); code != 0)
        return code;
    stream_ = std::move(stream);
    return 0;
}

namespace {

/// The host's time as the volume's; none (times stay) for the zero time.
std::optional<Timestamp> volumeTimeOf(platform::FileTime time) {
    if (time.low == 0 && time.high == 0)
        return std::nullopt;
    return fileTimeToTimestamp(fileTimeValue(time));
}

} // namespace

std::int32_t MountedPath::closeStream(const platform::FileTime* time) {
    if (!fileSystem_ || !stream_)
        return 0;
    // A copy whose write failed is no copy: the new file goes with all of its change.
    if (writeFailed_) {
        writeFailed_ = false;
        stream_->abandon();
        stream_.reset();
        return finished(-err::io);
    }
    if (time) {
        // Only a stream createForWrite opened takes a time: it writes its record at close.
        AttributeChange change;
        change.time = volumeTimeOf(*time);
        auto* written = dynamic_cast<InodeStream*>(stream_.get());
        if (!written || written->setAttributes(change) != 0) {
            stream_->abandon();
            stream_.reset();
            return finished(-err::io);
        }
    }
    // A written file is complete only once its record is back on the disk.
    const std::int32_t result = stream_->close();
    stream_.reset();
    return finished(result < 0 ? result : 0);
}

int MountedPath::readChunk(void* buffer, std::int32_t length, std::int32_t* count) {
    if (!fileSystem_ || !stream_)
        return 0;
    std::int32_t n = stream_->read(buffer, length);
    *count = n;
    return n >= 0 && stream_->error() == 0 ? 1 : 0;
}

int MountedPath::skipChunk(std::int32_t length) {
    if (!fileSystem_ || !stream_)
        return 0;
    const bool ok = stream_->seek(length, 1) >= 0;
    writeFailed_ = writeFailed_ || !ok;
    return ok ? 1 : 0;
}

bool MountedPath::mayRemove() {
    if (!mayChange())
        return false;
    auto* volume = dynamic_cast<Ext2FileSystem*>(fileSystem_.get());
    return volume && volume->writable;
}

std::int32_t MountedPath::roomForFile(std::uint64_t bytes) {
    auto* volume = dynamic_cast<Ext2FileSystem*>(fileSystem_.get());
    if (!volume)
        return -1;
    const std::int32_t room = volume->roomForFile(bytes);
    if (room == -err::readOnly)
        tellWhyReadOnly();
    return room;
}

int MountedPath::writeChunk(const void* buffer, std::int32_t length, std::int32_t* count) {
    if (!fileSystem_ || !stream_)
        return 0;
    std::int32_t n = stream_->write(buffer, length);
    *count = n;
    const bool ok = n >= 0 && stream_->error() == 0;
    writeFailed_ = writeFailed_ || !ok;
    return ok ? 1 : 0;
}

int MountedPath::makeSymlink(const char* target) {
    if (!mayChange())
        return 0;
    return finished(fileSystem_->symlink(target, path_.c_str())) == 0 ? 1 : 0;
}

int MountedPath::readLinkTarget(char* buffer) {
    if (!fileSystem_)
        return 0;
    // readlink cuts a long target to fit; a target that does not fit whole is refused here.
    StatInfo info;
    if (fileSystem_->lstat(path_.c_str(), info) != 0 || (info.mode & modeTypeMask) != modeSymlink)
        return 0;
    constexpr std::uint32_t size = textFieldSize - 1;
    if (info.size > size - 1)
        return 0;
    if (fileSystem_->readlink(path_.c_str(), buffer, size) != 0)
        return 0;
    return std::strlen(buffer) == info.size ? 1 : 0;
}

int MountedPath::readLinkText(std::string& target) {
    if (!fileSystem_)
        return 0;
    StatInfo info;
    if (fileSystem_->lstat(path_.c_str(), info) != 0 || (info.mode & modeTypeMask) != modeSymlink)
        return 0;
    if (info.size > linkTextLimit)
        return 0;
    std::vector<char> buffer(static_cast<std::size_t>(info.size) + 1, '\0');
    if (fileSystem_->readlink(path_.c_str(), buffer.data(), static_cast<std::uint32_t>(buffer.size())) != 0)
        return 0;
    buffer.back() = '\0';
    if (std::strlen(buffer.data()) != info.size)
        return 0;
    target.assign(buffer.data(), static_cast<std::size_t>(info.size));
    return 1;
}

int MountedPath::changeMode(std::uint32_t mode) {
    if (!mayChange())
        return 0;
    return finished(fileSystem_->chmod(path_.c_str(), static_cast<std::int32_t>(mode))) == 0 ? 1 : 0;
}

int MountedPath::applyAttributes(platform::FileTime time, std::int32_t mode, std::int32_t uid, std::int32_t gid) {
    if (!mayChange())
        return 0;
    auto* volume = dynamic_cast<Ext2FileSystem*>(fileSystem_.get());
    if (!volume)
        return 0;
    return finished(volume->setAttributes(path_.c_str(), volumeTimeOf(time), mode, uid, gid)) == 0 ? 1 : 0;
}

int MountedPath::queryAttributes(platform::FileTime* time, std::uint16_t* mode, std::uint16_t* uid,
                                 std::uint16_t* gid) {
    if (!fileSystem_)
        return 0;
    // The entry openForRead opened in this call, unless something changed since.
    StatInfo info;
    if (opened_)
        info = *opened_;
    else if (fileSystem_->lstat(path_.c_str(), info) != 0)
        return 0;
    if (mode)
        *mode = static_cast<std::uint16_t>(info.mode);
    if (uid)
        *uid = info.uid;
    if (gid)
        *gid = info.gid;
    if (time)
        timestampToFileTime(info.modifyTime, time);
    return 1;
}

namespace {

/// A name in the folder of `path` (an inner path) that no entry there has yet, short
/// enough that the path stays within the module's path fields.
std::string temporarySibling(FileSystem& fs, const std::string& path, const char* suffix) {
    const std::string folder = path.substr(0, path.find_last_of('/') + 1);
    const std::size_t limit = textFieldSize - 1;
    const std::size_t room = folder.size() < limit ? std::min<std::size_t>(limit - folder.size(), 255) : 0;
    for (int attempt = 0; attempt < temporaryNameAttempts; ++attempt) {
        std::string candidate = folder + nextTemporaryLeaf(".", suffix, room);
        StatInfo info;
        if (candidate.size() < textFieldSize && fs.lstat(candidate.c_str(), info) == -err::noEntry)
            return candidate;
    }
    return {};
}

} // namespace

std::int32_t MountedPath::beginTransfer(Target target) {
    if (!mayChange() || !temporaryPath_.empty())
        return -1;
    if (target == Target::replaced) {
        if (std::int32_t r = replaceable(path_); r != 0)
            return r;
    } else {
        StatInfo info;
        const std::int32_t r = fileSystem_->lstat(path_.c_str(), info);
        if (r == 0)
            return -err::exists;
        if (r != err::noEntry && r != -err::noEntry)
            return r > 0 ? -r : r;
    }
    std::string temporary = temporarySibling(*fileSystem_, path_, "tmp");
    if (temporary.empty())
        return -err::exists;
    closeStream();
    transferTarget_ = target;
    transferPath_ = path_;
    temporaryPath_ = temporary;
    path_ = temporary;
    // The new entry, its data and attributes, the name it takes at the end and (for an
    // overwrite) the old entry's removal are one transaction: on any failure none of it
    // reaches the disk.
    fileSystem_->holdChanges();
    holding_ = true;
    return 0;
}

std::int32_t MountedPath::releaseHeld(std::int32_t result) {
    if (!holding_)
        return result;
    holding_ = false;
    return fileSystem_->releaseChanges(result);
}

std::int32_t MountedPath::replaceEntry(const std::string& source, const std::string& target) {
    const std::string aside = temporarySibling(*fileSystem_, target, "old");
    if (aside.empty())
        return -err::exists;
    if (std::int32_t r = fileSystem_->rename(target.c_str(), aside.c_str()); r != 0)
        return r;
    if (std::int32_t r = fileSystem_->rename(source.c_str(), target.c_str()); r != 0) {
        (void)fileSystem_->rename(aside.c_str(), target.c_str());
        return r;
    }
    return removeAt(aside);
}

std::int32_t MountedPath::finishTransfer() {
    if (!mayChange() || temporaryPath_.empty())
        return -1;
    closeStream();
    path_ = transferPath_;
    const std::int32_t r = releaseHeld(transferTarget_ == Target::replaced
                                           ? replaceEntry(temporaryPath_, transferPath_)
                                           : fileSystem_->rename(temporaryPath_.c_str(), transferPath_.c_str()));
    if (r == 0) {
        temporaryPath_.clear();
        transferPath_.clear();
    }
    return finishedNow(r);
}

void MountedPath::abandonTransfer() {
    if (!fileSystem_ || temporaryPath_.empty())
        return;
    if (stream_)
        stream_->abandon();
    stream_.reset();
    // Held, the new entry is discarded with its transaction; what a write-back within it
    // (the cache at its bound) put on the disk already is removed.
    (void)releaseHeld(-err::io);
    StatInfo info;
    if (mayChange() && fileSystem_->lstat(temporaryPath_.c_str(), info) == 0)
        (void)fileSystem_->unlink(temporaryPath_.c_str());
    (void)finishedNow(0);
    path_ = transferPath_;
    temporaryPath_.clear();
    transferPath_.clear();
}

int removePath(const char* pluginPath) {
    MountedPath target(pluginPath);
    return target.removeEntry() == 0 ? 1 : 0;
}

} // namespace ext2bridge
