// CRC-32 as GPT headers and entry arrays use it (the reflected 0xEDB88320 polynomial,
// initial value and final xor all ones: the common zlib/Ethernet CRC), and the two raw
// forms the journal uses: CRC-32C (Castagnoli, reflected 0x82F63B78) and the MSB-first
// CRC-32 (0x04C11DB7). The raw forms take the running value and apply no final xor, so
// that a checksum over several pieces is one call per piece.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ext2bridge {

std::uint32_t crc32(const std::uint8_t* data, std::size_t length);

/// CRC-32C of `data` continuing from `crc` (start a new one with 0xFFFFFFFF).
std::uint32_t crc32cRaw(std::uint32_t crc, const std::uint8_t* data, std::size_t length);

/// MSB-first CRC-32 of `data` continuing from `crc` (start a new one with 0xFFFFFFFF).
std::uint32_t crc32BigEndianRaw(std::uint32_t crc, const std::uint8_t* data, std::size_t length);

} // namespace ext2bridge
