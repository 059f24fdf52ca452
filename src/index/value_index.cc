#include "index/value_index.h"

namespace tarnwick {

Bitmap operator&(const ValueIds& v, const Bitmap& b) {
  if (const CowBitmap* big = v.bitmap()) return *big & b;
  // At most kSmallLimit ids: one lookup each.
  DocId kept[ValueIds::kSmallLimit];
  uint32_t n = 0;
  for (DocId id : v.small_ids()) {
    if (b.contains(id)) kept[n++] = id;
  }
  Bitmap out;
  if (n > 0) out.addMany(n, kept);
  return out;
}

Bitmap& operator|=(Bitmap& b, const ValueIds& v) {
  if (const CowBitmap* big = v.bitmap()) return b |= *big;
  const std::span<const DocId> ids = v.small_ids();
  if (!ids.empty()) b.addMany(ids.size(), ids.data());
  return b;
}

Bitmap& operator-=(Bitmap& b, const ValueIds& v) {
  if (const CowBitmap* big = v.bitmap()) return b -= *big;
  for (DocId id : v.small_ids()) b.remove(id);
  return b;
}

}  // namespace tarnwick
