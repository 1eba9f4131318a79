// Names for copies that replace a file: written under a temporary name beside it and
// renamed over it when whole. One scheme for both sides (a local folder, an ext2 folder).
#pragma once

#include "platform/Platform.h"

#include <cstdio>
#include <string>

namespace ext2bridge {

/// How many names a caller tries before it gives up on finding a free one.
inline constexpr int temporaryNameAttempts = 64;

/// The next leaf of the scheme, "<prefix>ext2b-XXXXXXXX.<suffix>": a new one on every call
/// (a counter under the module lock, mixed with the time so another process's names differ).
inline std::string nextTemporaryLeaf(const char* prefix, const char* suffix) {
    static unsigned counter = 0;
    const auto salt = static_cast<unsigned>(platform::currentUnixTime()) * 2654435761u;
    char leaf[48];
    std::snprintf(leaf, sizeof leaf, "%sext2b-%08x.%s", prefix, salt + ++counter, suffix);
    return leaf;
}

} // namespace ext2bridge
