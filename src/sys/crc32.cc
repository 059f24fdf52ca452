#include "sys/crc32.h"

#include <zlib.h>

namespace tarnwick {

uint32_t crc32_extend(uint32_t crc, std::span<const uint8_t> data) {
  // zlib returns its initial value (0) for a null buffer whatever `crc` is,
  // so an empty span must not reach it.
  if (data.empty()) return crc;
  // crc32_z takes a size_t length, so inputs above 4 GiB need no chunking.
  return static_cast<uint32_t>(::crc32_z(crc, data.data(), data.size()));
}

uint32_t crc32_ieee(std::span<const uint8_t> data) { return crc32_extend(0, data); }

uint32_t crc32_ieee(std::string_view data) {
  return crc32_extend(
      0, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace tarnwick
