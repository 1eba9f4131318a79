// A BlockDevice over a region of an image file (pread/pwrite at a byte offset), so engine
// tests reach a partition of a test disk without the disk layer. It can also be told to
// fail a chosen read or write, and it counts reads and writes (and logs where each went),
// for the error paths and for tests that pin how many transfers an operation costs.
#pragma once

#include "disk/BlockDevice.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

namespace testsupport {

class FileBlockDevice final : public ext2bridge::BlockDevice {
public:
    /// The `length` bytes of `path` from byte `offset` on, read-write.
    FileBlockDevice(const std::string& path, std::uint64_t offset, std::uint64_t length)
        : fd_(::open(path.c_str(), O_RDWR)), offset_(offset), length_(length) {}
    ~FileBlockDevice() override {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileBlockDevice(const FileBlockDevice&) = delete;
    FileBlockDevice& operator=(const FileBlockDevice&) = delete;

    bool ok() const { return fd_ >= 0; }

    std::int32_t read(void* buffer, std::int32_t length) override {
        const int index = reads++;
        readLog.push_back({position_, std::uint64_t(length)});
        if (failReadAt >= 0 && index == failReadAt) {
            if (throwAtFailedRead)
                throw std::bad_alloc(); // as memory running out anywhere below the read
            return -ext2bridge::err::io;
        }
        if (position_ + std::uint64_t(length) > length_)
            return -ext2bridge::err::io;
        ssize_t n = ::pread(fd_, buffer, std::size_t(length), off_t(offset_ + position_));
        if (n < 0)
            return -errno;
        position_ += std::uint64_t(length);
        return length;
    }
    std::int32_t write(const void* buffer, std::int32_t length) override {
        ++writes;
        writeLog.push_back({position_, std::uint64_t(length)});
        if (failWriteAt >= 0 && writes - 1 == failWriteAt)
            return -ext2bridge::err::io;
        if (position_ + std::uint64_t(length) > length_)
            return -ext2bridge::err::io;
        ssize_t n = ::pwrite(fd_, buffer, std::size_t(length), off_t(offset_ + position_));
        if (n < 0)
            return -errno;
        position_ += std::uint64_t(length);
        return length;
    }
    std::int64_t seek(std::int64_t offset, std::int32_t whence) override {
        std::int64_t base = whence == 0 ? 0 : whence == 1 ? std::int64_t(position_) : whence == 2 ? std::int64_t(length_) : -1;
        if (base < 0 || base + offset < 0)
            return -ext2bridge::err::invalid;
        position_ = std::uint64_t(base + offset);
        return std::int64_t(position_);
    }

    int failReadAt = -1;  ///< index of the read (counted from 0) that fails, -1 none
    int failWriteAt = -1; ///< index of the write (counted from 0) that fails, -1 none
    bool throwAtFailedRead = false; ///< the failing read throws std::bad_alloc instead
    int reads = 0;
    int writes = 0;
    /// Every transfer: its byte offset in the region and its length.
    struct Transfer {
        std::uint64_t offset, length;
    };
    std::vector<Transfer> readLog, writeLog;

private:
    int fd_;
    std::uint64_t offset_;
    std::uint64_t length_;
    std::uint64_t position_ = 0;
};

} // namespace testsupport
