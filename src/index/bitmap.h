// Bitmaps of internal ids. Copy-on-write sharing of bitmaps between the
// writer and published snapshots is index/cow_bitmap.h.
#pragma once

#include <cstdint>
#include <roaring/roaring.hh>

namespace tarnwick {

using Bitmap = Roaring;

using DocId = uint32_t;

}  // namespace tarnwick
