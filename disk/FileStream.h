// A stream over a platform file or raw device handle; DiskDevice opens drives with it.
#pragma once

#include "disk/Stream.h"
#include "platform/Platform.h"

namespace ext2bridge {

class FileStream final : public Stream {
public:
    static constexpr int flagRead = 1;   ///< read access
    static constexpr int flagWrite = 2;  ///< write access
    static constexpr int flagCreate = 4; ///< create, replacing and emptying an existing file

    /// Opens `path`; nothing is reported here: call error() right after construction.
    FileStream(const char* path, int flags);
    ~FileStream() override;
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    std::int32_t read(void* buffer, std::int32_t length) override;
    std::int32_t write(const void* buffer, std::int32_t length) override;
    std::int64_t seek(std::int64_t offset, std::int32_t whence) override;
    std::int32_t error() override;
    std::int32_t close() override;
    /// The platform handle, for queries about the drive behind it.
    platform::Handle handle() const { return handle_; }

private:
    platform::Handle handle_;
    std::uint32_t openError_; ///< platform error of the open, 0 when it succeeded
};

} // namespace ext2bridge
