// Local files of the transfers (see LocalFile.h).
#include "plugin/LocalFile.h"

#include "platform/LeafNames.h"
#include "plugin/HostApi.h"
#include "plugin/TemporaryName.h"

#include <string_view>

namespace ext2bridge {

// Without a handle this returns true, so the destructor can run after an explicit close or a move.
bool LocalFile::close() {
    if (handle_ == platform::invalidHandle)
        return true;
    const bool closed = platform::closeHandle(handle_);
    // Forgotten even when the close failed, so the destructor does not close the same handle
    // again.
    handle_ = platform::invalidHandle;
    return closed;
}

LocalFile openLocalSource(const char* path) {
    return LocalFile(platform::createFile(path, platform::accessRead, platform::shareAll, platform::openExisting,
                                          platform::attributeNormal));
}

bool localPathExists(const char* path) {
    LocalFile probe(platform::createFile(path, 0, platform::shareAll, platform::openExisting,
                                         platform::attributeNormal));
    if (probe.valid())
        return true;
    // A path beyond the host's length limit names nothing that could be opened either.
    const std::uint32_t why = platform::getLastError();
    // Any other failure, such as access denied on a folder, still means that something has this
    // name.
    return why != platform::errorFileNotFound && why != platform::errorPathNotFound &&
           why != platform::errorFilenameTooLong;
}

LocalFile createTemporarySibling(const char* target, std::string& name) {
    const std::string_view full(target);
    const std::string folder(full.substr(0, full.size() - platform::leafOf(full).size()));
    // The host's paths stay below MAX_PATH: a temporary beside a target that fits fits too.
    const std::size_t limit = std::size_t(host::maxPath) - 1;
    // With a maxPath of 260, a 250-character folder leaves 9 for the leaf; the test keeps the
    // unsigned subtraction from wrapping.
    const std::size_t room = folder.size() < limit ? limit - folder.size() : 0;
    for (int attempt = 0; attempt < temporaryNameAttempts; ++attempt) {
        name = folder + nextTemporaryLeaf("~", "tmp", room);
        // createNew checks and creates in one step, so an existing file is never opened or
        // truncated.
        LocalFile file(platform::createFile(name.c_str(), platform::accessWrite, platform::shareRead,
                                            platform::createNew, platform::attributeNormal));
        if (file.valid())
            return file;
        // Only a taken name is worth another try; other errors end the loop.
        if (platform::getLastError() != platform::errorFileExists)
            break;
    }
    // Drops the last name tried, which belongs to no file made here.
    name.clear();
    return LocalFile();
}

} // namespace ext2bridge
