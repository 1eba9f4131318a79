// The percentage a transfer reports to the host's progress callback.
#pragma once

#include <algorithm>
#include <cstdint>

namespace ext2bridge {

/// Percent of `done` in `total`: kept in 0..100 even when a file grew after its size was
/// taken, and 100 for a source that was empty then (never divides by zero).
inline int transferPercent(std::uint64_t done, std::uint64_t total) {
    if (total == 0)
        return 100;
    return int(std::min<std::uint64_t>(done * 100 / total, 100));
}

} // namespace ext2bridge
