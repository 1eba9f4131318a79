/*
 * Computes checksums a byte at a time through 256-entry tables built at compile time, so no set-up
 * call is needed. The reflected CRCs share one loop that shifts the register right; the MSB-first
 * one has its own table and loop, shifting left. Functions that take a register return it raw, so
 * data may be fed in consecutive pieces.
 */
#include "disk/Crc32.h"

#include <array>

namespace ext2bridge {
namespace {

/// The byte table of a reflected CRC as wide as `Word` with polynomial `poly`.
template <class Word> constexpr std::array<Word, 256> makeTable(Word poly) {
    std::array<Word, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        Word c = Word(n);
        // For n = 0x80, seven shifts bring the bit down to 1 and the eighth step leaves exactly
        // `poly`.
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? Word(poly ^ (c >> 1)) : Word(c >> 1);
        table[n] = c;
    }
    return table;
}

constexpr auto crc32Table = makeTable<std::uint32_t>(0xEDB88320u);
constexpr auto crc32cTable = makeTable<std::uint32_t>(0x82F63B78u);
constexpr auto crc16Table = makeTable<std::uint16_t>(0xA001u);

/// The byte table of the MSB-first CRC-32 with polynomial `poly` (the journal's older
/// commit-block checksum).
constexpr std::array<std::uint32_t, 256> makeMsbFirstTable(std::uint32_t poly) {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        // The byte starts in the top bits, so entry 1 ends as `poly` itself.
        std::uint32_t c = n << 24;
        for (int k = 0; k < 8; ++k)
            c = (c & 0x80000000u) ? (c << 1) ^ poly : c << 1;
        table[n] = c;
    }
    return table;
}
constexpr auto msbFirstTable = makeMsbFirstTable(0x04C11DB7u);

// With `length` 0, `c` comes back unchanged and `data` is not read.
template <class Word>
Word update(const std::array<Word, 256>& table, Word c, const std::uint8_t* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        c = Word(table[(c ^ data[i]) & 0xFF] ^ (c >> 8));
    return c;
}

} // namespace

std::uint32_t crc32(const std::uint8_t* data, std::size_t length) {
    // Empty input gives 0, as the two inversions cancel.
    return update(crc32Table, 0xFFFFFFFFu, data, length) ^ 0xFFFFFFFFu;
}

std::uint32_t crc32c(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
    return update(crc32cTable, crc, data, length);
}

std::uint16_t crc16(std::uint16_t crc, const std::uint8_t* data, std::size_t length) {
    return update(crc16Table, crc, data, length);
}

std::uint32_t crc32MsbFirst(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        crc = msbFirstTable[((crc >> 24) ^ data[i]) & 0xFF] ^ (crc << 8);
    return crc;
}

} // namespace ext2bridge
