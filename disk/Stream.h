// The system's one byte-stream abstraction: sequential reads and writes at a 64-bit
// position plus a few inode-level operations. Operations a stream does not support
// keep the fixed default results below, so callers need no type tests.
#pragma once

#include "disk/ErrorNumber.h"
#include "disk/StatInfo.h"

#include <cstdint>

namespace ext2bridge {

class Stream {
public:
    virtual ~Stream() = default;
    /// Bytes read (0 at the end), or a negative error number.
    [[nodiscard]] virtual std::int32_t read(void* buffer, std::int32_t length) = 0;
    /// Bytes written, or a negative error number.
    [[nodiscard]] virtual std::int32_t write(const void* buffer, std::int32_t length) = 0;
    /// whence 0 from the start, 1 from the position, 2 from the end; the new position or a negative error.
    virtual std::int64_t seek(std::int64_t offset, std::int32_t whence) { return -err::seekPipe; }
    /// The positive error number of a failed open, 0 when the stream is usable.
    [[nodiscard]] virtual std::int32_t error() { return 0; }
    virtual std::int32_t chown(std::int32_t uid, std::int32_t gid) { return -err::perm; }
    virtual std::int32_t chmod(std::int32_t mode) { return -err::perm; }
    /// Cuts the stream to length 0.
    virtual std::int32_t truncate() { return -err::readOnly; }
    virtual std::int32_t stat(StatInfo& info) { return -err::noSys; }
    /// Writes back what the stream changed (file-system streams); 0.
    virtual std::int32_t close() { return 0; }
    /// Closes without writing anything back: what the stream changed is discarded.
    virtual void abandon() {}
};

} // namespace ext2bridge
