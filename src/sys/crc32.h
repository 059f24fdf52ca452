// CRC-32 as used by every checksum of the store: IEEE polynomial (reflected
// 0xEDB88320), initial value all ones, final complement -- zlib's crc32.
// Stored on disk as a 4-byte little-endian integer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarnwick {

// Checksum of `data` alone.
uint32_t crc32_ieee(std::span<const uint8_t> data);
uint32_t crc32_ieee(std::string_view data);

// Continues a checksum: crc32_extend(crc32_ieee(a), b) == crc32_ieee(a + b).
// The checksum of nothing is 0, so crc32_extend(0, a) == crc32_ieee(a).
uint32_t crc32_extend(uint32_t crc, std::span<const uint8_t> data);

}  // namespace tarnwick
