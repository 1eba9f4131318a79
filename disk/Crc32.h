// CRC-32 as GPT headers and entry arrays use it (the reflected 0xEDB88320 polynomial,
// initial value and final xor all ones: the common zlib/Ethernet CRC).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ext2bridge {

std::uint32_t crc32(const std::uint8_t* data, std::size_t length);

} // namespace ext2bridge
