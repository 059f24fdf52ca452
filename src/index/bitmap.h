// Bitmaps of internal ids and the shared, copy-on-write values built on them.
//
// Invariant: a Shared* value that a published snapshot can reach is never
// modified in place; the writer goes through the copy-on-write helpers of the
// index (a value is changed in place only while its pointer is unique).
#pragma once

#include <cstdint>
#include <memory>
#include <roaring/roaring.hh>
#include <vector>

#include "index/chunked_vector.h"

namespace tarnwick {

using Bitmap = Roaring;
using SharedBitmap = std::shared_ptr<Bitmap>;

using DocId = uint32_t;

}  // namespace tarnwick
