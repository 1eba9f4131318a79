// The hash a hashed folder index orders its names by: the legacy hash, half MD4 and TEA,
// each over signed or unsigned name bytes, seeded from the superblock. Only lookups use it:
// this module never writes an index (a folder it changes loses its index flag).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ext2bridge {

/// The hash versions an index root names.
enum class DirHashVersion : std::uint8_t { legacy = 0, halfMd4 = 1, tea = 2 };

struct DirHashSeed {
    std::uint32_t words[4] = {}; ///< s_hash_seed; all zero means the default seed
    bool unsignedChars = false;  ///< s_flags says names hash as unsigned bytes
};

/// The major hash of `name` (its low bit clear, as an index stores hashes); `minor`, when
/// given, receives the minor hash. False for a version this module does not know.
bool dirHash(DirHashVersion version, const DirHashSeed& seed, const char* name, std::size_t length,
             std::uint32_t& major, std::uint32_t* minor = nullptr);

} // namespace ext2bridge
