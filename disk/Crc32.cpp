#include "disk/Crc32.h"

#include <array>

namespace ext2bridge {
namespace {

/// Table of a reflected (LSB-first) CRC-32 with polynomial `poly`.
constexpr std::array<std::uint32_t, 256> makeReflectedTable(std::uint32_t poly) {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? poly ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> makeMsbFirstTable(std::uint32_t poly) {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n << 24;
        for (int k = 0; k < 8; ++k)
            c = (c & 0x80000000u) ? (c << 1) ^ poly : c << 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> table = makeReflectedTable(0xEDB88320u);
constexpr std::array<std::uint32_t, 256> castagnoliTable = makeReflectedTable(0x82F63B78u);
constexpr std::array<std::uint32_t, 256> msbFirstTable = makeMsbFirstTable(0x04C11DB7u);

} // namespace

std::uint32_t crc32(const std::uint8_t* data, std::size_t length) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i)
        c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::uint32_t crc32cRaw(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        crc = castagnoliTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

std::uint32_t crc32BigEndianRaw(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        crc = msbFirstTable[((crc >> 24) ^ data[i]) & 0xFF] ^ (crc << 8);
    return crc;
}

} // namespace ext2bridge
