// Names for copies under way: written under a temporary name beside their target and
// renamed to it when whole. One scheme for both sides (a local folder, an ext2 folder).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace ext2bridge {

/// How many names a caller tries before it gives up on finding a free one.
inline constexpr int temporaryNameAttempts = 64;

/// The next leaf of the scheme, "<prefix>ext2b-XXXXXXXX.<suffix>": a new one on every call
/// (a counter under the module lock). The same calls give the same names, so the bytes a
/// change leaves on a volume do not depend on the clock; a name another process (or an
/// earlier run) has taken is passed over by the caller, which never replaces one.
/// Where fewer than that many characters fit (`room`: what the path's limit leaves after
/// the folder), the leaf is the prefix and as many of the hex digits as fit, the ones that
/// change fastest first; with room for one character, one hex digit. Every target leaf
/// fits in the room its own path leaves, so a temporary beside it always has a name.
inline std::string nextTemporaryLeaf(const char* prefix, const char* suffix, std::size_t room = std::size_t(-1)) {
    static unsigned counter = 0;
    const unsigned value = ++counter;
    char leaf[48];
    std::snprintf(leaf, sizeof leaf, "%sext2b-%08x.%s", prefix, value, suffix);
    std::string full(leaf);
    if (full.size() <= room || room == 0)
        return full;
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08x", value);
    const std::string hex(digits);
    const std::string lead(prefix);
    if (room <= lead.size())
        return hex.substr(hex.size() - 1);
    const std::size_t count = room - lead.size() < hex.size() ? room - lead.size() : hex.size();
    return lead + hex.substr(hex.size() - count);
}

} // namespace ext2bridge
