// The cyclic redundancy checks of the on-disk formats:
//  - crc32: GPT headers and entry arrays (the reflected 0xEDB88320 polynomial, initial
//    value and final xor all ones: the common zlib/Ethernet CRC);
//  - crc32c: ext4's metadata checksums (Castagnoli, the reflected 0x82F63B78 polynomial),
//    as a running update without inversions: ext4 starts it from ~0 or a seed and stores
//    the raw register;
//  - crc16: the group-descriptor checksum of uninit_bg volumes (the reflected 0xA001
//    polynomial), also a raw running update;
//  - crc32MsbFirst: the journal's older commit-block checksum (0x04C11DB7 fed MSB first),
//    a raw running update too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ext2bridge {

std::uint32_t crc32(const std::uint8_t* data, std::size_t length);
/// CRC-32C of `data` continuing from `crc` (start a new one with 0xFFFFFFFF).
std::uint32_t crc32c(std::uint32_t crc, const std::uint8_t* data, std::size_t length);
std::uint16_t crc16(std::uint16_t crc, const std::uint8_t* data, std::size_t length);
/// MSB-first CRC-32 of `data` continuing from `crc` (start a new one with 0xFFFFFFFF).
std::uint32_t crc32MsbFirst(std::uint32_t crc, const std::uint8_t* data, std::size_t length);

} // namespace ext2bridge
