// The stream that stands for a failed open: it carries the reason and refuses I/O.
#pragma once

#include "disk/Stream.h"

namespace ext2bridge {

class ErrorStream final : public Stream {
public:
    /// `code` is the positive error number of the failed open.
    explicit ErrorStream(std::int32_t code) : code_(code) {}
    std::int32_t read(void*, std::int32_t) override { return -err::badFile; }
    std::int32_t write(const void*, std::int32_t) override { return -err::badFile; }
    std::int32_t error() override { return code_; }

private:
    std::int32_t code_;
};

} // namespace ext2bridge
