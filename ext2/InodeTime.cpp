// The time codec of inode records (see InodeTime.h).
#include "ext2/InodeTime.h"

#include "ext2/OnDisk.h"

#include <algorithm>

namespace ext2bridge {

namespace {

constexpr std::uint32_t epochMask = 3;
constexpr int epochBits = 2;
constexpr std::uint32_t maxNanoseconds = 999999999;

// Offsets in the whole record: the extra space follows the first 128 bytes.
constexpr std::size_t changeExtraOffset = sizeof(InodeRecord) + offsetof(InodeExtra, i_ctime_extra);
constexpr std::size_t modifyExtraOffset = sizeof(InodeRecord) + offsetof(InodeExtra, i_mtime_extra);
constexpr std::size_t accessExtraOffset = sizeof(InodeRecord) + offsetof(InodeExtra, i_atime_extra);
constexpr std::size_t creationOffset = sizeof(InodeRecord) + offsetof(InodeExtra, i_crtime);
constexpr std::size_t creationExtraOffset = sizeof(InodeRecord) + offsetof(InodeExtra, i_crtime_extra);
static_assert(changeExtraOffset == 132 && creationExtraOffset == 148);

std::size_t extraOffsetOf(InodeClock clock) {
    switch (clock) {
    case InodeClock::access: return accessExtraOffset;
    case InodeClock::change: return changeExtraOffset;
    case InodeClock::modify: return modifyExtraOffset;
    case InodeClock::creation: return creationExtraOffset;
    }
    return 0;
}

/// Whether the 4 bytes at record offset `offset` lie inside the part i_extra_isize claims
/// (itself inside the record).
bool covered(const InodeImage& inode, std::size_t offset) {
    if (inode.extra.size() < 2)
        return false;
    const std::size_t claimed = loadLe16(inode.extra.data());
    return claimed <= inode.extra.size() && offset + 4 <= sizeof(InodeRecord) + claimed;
}

std::uint32_t loadAt(const InodeImage& inode, std::size_t offset) {
    return loadLe32(&inode.extra[offset - sizeof(InodeRecord)]);
}

void storeAt(InodeImage& inode, std::size_t offset, std::uint32_t value) {
    storeLe32(&inode.extra[offset - sizeof(InodeRecord)], value);
}

/// The 32-bit seconds field of a clock other than creation.
template <class Record> auto& baseField(Record& r, InodeClock clock) {
    return clock == InodeClock::access ? r.i_atime : clock == InodeClock::change ? r.i_ctime : r.i_mtime;
}

} // namespace

bool holdsExtraTime(const InodeImage& inode, InodeClock clock) { return covered(inode, extraOffsetOf(clock)); }

Timestamp inodeTime(const InodeImage& inode, InodeClock clock) {
    std::uint32_t base = 0;
    if (clock == InodeClock::creation) {
        if (!covered(inode, creationOffset))
            return {};
        base = loadAt(inode, creationOffset);
    } else {
        base = baseField(inode.rec, clock).get();
    }
    Timestamp t;
    t.seconds = std::int64_t(std::int32_t(base));
    if (holdsExtraTime(inode, clock)) {
        const std::uint32_t extra = loadAt(inode, extraOffsetOf(clock));
        t.seconds += std::int64_t(extra & epochMask) << 32;
        // 30 bits reach above a second; such a field is damaged and shows its whole second.
        t.nanoseconds = std::min(extra >> epochBits, maxNanoseconds);
    }
    return t;
}

void setInodeTime(InodeImage& inode, InodeClock clock, Timestamp time) {
    const bool extra = holdsExtraTime(inode, clock);
    if (clock == InodeClock::creation && (!extra || !covered(inode, creationOffset)))
        return;
    const std::int64_t seconds =
        std::clamp(time.seconds, extra ? extraTimeMin : plainTimeMin, extra ? extraTimeMax : plainTimeMax);
    const auto low = std::uint32_t(std::uint64_t(seconds));
    if (clock == InodeClock::creation)
        storeAt(inode, creationOffset, low);
    else
        baseField(inode.rec, clock).set(low);
    if (!extra)
        return;
    // The epoch is what the seconds exceed their signed low word by, in units of 2^32.
    const auto epoch = std::uint32_t((seconds - std::int64_t(std::int32_t(low))) >> 32) & epochMask;
    const std::uint32_t nanoseconds = seconds == time.seconds ? std::min(time.nanoseconds, maxNanoseconds) : 0;
    storeAt(inode, extraOffsetOf(clock), epoch | nanoseconds << epochBits);
}

} // namespace ext2bridge
