#pragma once

#include <cstdint>
#include <string_view>

namespace tarnwick {

// 64-bit FNV-1a over the UTF-8 bytes of an external id. Stored maps are keyed
// by this value, so it must never change.
inline uint64_t ext_id_hash(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace tarnwick
