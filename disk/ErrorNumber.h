// Error numbers of the engine and the devices. Results are signed: 0 or a positive
// count on success, a negated number below on failure. The values are those of the
// Windows C runtime's errno, on every platform, because callers compare with them.
#pragma once

namespace ext2bridge::err {

inline constexpr int perm = 1;          // EPERM: operation not supplied; wrong kind of entry
inline constexpr int noEntry = 2;       // ENOENT
inline constexpr int io = 5;            // EIO
inline constexpr int noDevice = 6;      // ENXIO: device node, FIFO or socket
inline constexpr int tooBig = 7;        // E2BIG: block index beyond the triple-indirect range
inline constexpr int badFile = 9;       // EBADF: error stream or closed stream
inline constexpr int noMemory = 12;     // ENOMEM: memory ran out during an operation
inline constexpr int exists = 17;       // EEXIST
inline constexpr int notDir = 20;       // ENOTDIR
inline constexpr int isDir = 21;        // EISDIR
inline constexpr int invalid = 22;      // EINVAL
inline constexpr int noSpace = 28;      // ENOSPC
inline constexpr int seekPipe = 29;     // ESPIPE: default seek
inline constexpr int readOnly = 30;     // EROFS
inline constexpr int isLink = 31;       // EMLINK, used by the plug-in layer as "is a symbolic link"
inline constexpr int tooManyHardLinks = 31; // EMLINK: a folder that already has all the links ext2 allows
inline constexpr int nameTooLong = 38;  // ENAMETOOLONG
inline constexpr int noSys = 40;        // ENOSYS: default stat of a stream
inline constexpr int notEmpty = 41;     // ENOTEMPTY
inline constexpr int tooManyLinks = 44; // more than 14 symbolic links in one resolution

} // namespace ext2bridge::err
