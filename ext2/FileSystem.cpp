// The operations FileSystem implements once for every file system.
#include "ext2/FileSystem.h"

namespace ext2bridge {

std::int32_t FileSystem::stat(const char* path, StatInfo& info) {
    std::unique_ptr<Stream> stream = open(path, 0);
    if (!stream)
        return err::io;
    std::int32_t result = stream->error();
    if (result == 0)
        result = stream->stat(info);
    (void)stream->close();
    return result;
}

} // namespace ext2bridge
