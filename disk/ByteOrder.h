// Byte order over byte buffers: little-endian fields and loads, the one place every on-disk
// record of the partition tables and of ext2 takes its byte order from, and the big-endian
// loads of the journal's records. A record is a struct of these byte arrays, copied in and
// out of a buffer with memcpy and never reached by casting a buffer pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ext2bridge {

struct Le16 {
    std::uint8_t b[2];
    constexpr std::uint16_t get() const { return std::uint16_t(b[0] | b[1] << 8); }
    constexpr void set(std::uint16_t v) {
        b[0] = std::uint8_t(v);
        b[1] = std::uint8_t(v >> 8);
    }
};

struct Le32 {
    std::uint8_t b[4];
    constexpr std::uint32_t get() const {
        return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
               std::uint32_t(b[3]) << 24;
    }
    constexpr void set(std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[i] = std::uint8_t(v >> 8 * i);
    }
};
struct Le64 {
    std::uint8_t b[8];
    constexpr std::uint64_t get() const {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i)
            v = v << 8 | b[i];
        return v;
    }
    constexpr void set(std::uint64_t v) {
        for (int i = 0; i < 8; ++i)
            b[i] = std::uint8_t(v >> 8 * i);
    }
};
static_assert(sizeof(Le16) == 2 && sizeof(Le32) == 4 && sizeof(Le64) == 8 && alignof(Le64) == 1);

/// Little-endian 32-bit value at byte `offset` of a buffer.
inline std::uint32_t loadLe32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline void storeLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(v >> 8 * i);
}
inline std::uint16_t loadLe16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
inline void storeLe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}

/// Big-endian values, as the journal's records hold them.
inline std::uint16_t loadBe16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
inline std::uint32_t loadBe32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}
inline std::uint64_t loadBe64(const std::uint8_t* p) { return std::uint64_t(loadBe32(p)) << 32 | loadBe32(p + 4); }
inline void storeBe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(v >> (24 - 8 * i));
}

/// Copies a record out of / into a byte buffer (records are byte arrays: no alignment).
template <class T> T loadRecord(const std::uint8_t* p) {
    T t;
    std::memcpy(&t, p, sizeof(T));
    return t;
}
template <class T> void storeRecord(std::uint8_t* p, const T& t) { std::memcpy(p, &t, sizeof(T)); }

} // namespace ext2bridge
