// A stream over one platform handle. Platform failures come back as the platform's own
// error number, negated; nothing is retried or translated.
#include "disk/FileStream.h"

#include <cstdint>

namespace ext2bridge {
namespace {

std::int32_t platformFailure() {
    std::uint32_t code = platform::getLastError();
    if (code == 0 || code > std::uint32_t(INT32_MAX))
        code = platform::errorInvalidHandle; // a failure must never read as success
    return -std::int32_t(code);
}

} // namespace

FileStream::FileStream(const char *path, int flags) {
    std::uint32_t access = 0;
    if (flags & flagRead)
        access |= platform::accessRead;
    if (flags & flagWrite)
        access |= platform::accessWrite;
    std::uint32_t disposition = (flags & flagCreate) ? platform::createAlways : platform::openExisting;
    handle_ = platform::createFile(path, access, platform::shareRead | platform::shareWrite, disposition,
                                   platform::attributeNormal);
    // The reason of a failed open is kept now: the thread's last error moves on with
    // every later platform call.
    openError_ = 0;
    if (handle_ == platform::invalidHandle) {
        openError_ = platform::getLastError();
        if (openError_ == 0 || openError_ > std::uint32_t(INT32_MAX))
            openError_ = platform::errorInvalidHandle;
    }
}

FileStream::~FileStream() {
    close();
}

std::int32_t FileStream::read(void *buffer, std::int32_t length) {
    if (length < 0)
        return -err::invalid;
    std::uint32_t done = 0;
    if (!platform::readFile(handle_, buffer, std::uint32_t(length), &done))
        return platformFailure();
    return std::int32_t(done);
}

std::int32_t FileStream::write(const void *buffer, std::int32_t length) {
    if (length < 0)
        return -err::invalid;
    std::uint32_t done = 0;
    if (!platform::writeFile(handle_, buffer, std::uint32_t(length), &done))
        return platformFailure();
    return std::int32_t(done);
}

std::int64_t FileStream::seek(std::int64_t offset, std::int32_t whence) {
    std::int64_t position = 0;
    if (!platform::setFilePointer(handle_, offset, whence, &position))
        return std::int64_t(platformFailure());
    return position;
}

std::int32_t FileStream::error() {
    return std::int32_t(openError_);
}

std::int32_t FileStream::close() {
    if (handle_ != platform::invalidHandle)
        platform::closeHandle(handle_);
    handle_ = platform::invalidHandle;
    return 0;
}

} // namespace ext2bridge
