// The times of an inode record. Each is a signed 32-bit count of seconds in the first 128
// bytes; records with room after them (i_extra_isize covering the field) add a 32-bit
// extra word per time: its low 2 bits extend the seconds by multiples of 2^32 (the epoch),
// its upper 30 bits hold the nanoseconds. The creation time lives in the extra space only.
#pragma once

#include "disk/StatInfo.h"
#include "ext2/InodeImage.h"

#include <cstdint>

namespace ext2bridge {

enum class InodeClock { access, change, modify, creation };

/// The earliest and latest seconds a record with the extra word can hold: the signed
/// 32-bit range raised by the epoch, kept below the range e2fsck reads as a time before
/// 1970 written by old kernels (epoch 3 with the top bit of the seconds set).
inline constexpr std::int64_t extraTimeMin = -(std::int64_t(1) << 31);
inline constexpr std::int64_t extraTimeMax = 3 * (std::int64_t(1) << 32) - (std::int64_t(1) << 31) - 1;
/// The range of a record without the extra word.
inline constexpr std::int64_t plainTimeMin = -(std::int64_t(1) << 31);
inline constexpr std::int64_t plainTimeMax = (std::int64_t(1) << 31) - 1;

/// Whether the record's extra space holds `clock`'s extra word (for creation: the time).
bool holdsExtraTime(const InodeImage& inode, InodeClock clock);
/// The time the record holds for `clock`; zero for a creation time it does not hold.
Timestamp inodeTime(const InodeImage& inode, InodeClock clock);
/// Stores `time` as `clock`'s: with the extra word, seconds and nanoseconds in the range it
/// reaches; without it, whole seconds clamped to the signed 32-bit range. A creation time
/// the record has no room for is not stored.
void setInodeTime(InodeImage& inode, InodeClock clock, Timestamp time);

} // namespace ext2bridge
