// The changes since the last fold. The writer keeps one live Delta inside its
// CoreIndex and updates it at every mutation; an incremental publication
// copies it (maps copy keys and shared pointers) into an immutable snapshot.
//
// Invariants: every id in the delta is >= first_id (ids are assigned in
// increasing order, so all delta postings lie above every base posting);
// entry i of doc_offsets / doc_lens belongs to internal id first_id + i. The
// posting maps hold the writer's lists of the terms appended to since the
// fold (shared with the core); a view reads them from first_id up to its
// bound, first_id + doc_offsets.size().
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "index/bitmap.h"
#include "index/postings.h"

namespace tarnwick {

struct Delta {
  Bitmap valid;
  Bitmap deleted_since_fold;
  std::vector<uint64_t> doc_offsets;
  std::vector<uint32_t> doc_lens;
  PostingMap body_postings;
  PostingMap title_postings;
  FieldValues field_values;
  NumericFields numeric_fields;
  absl::flat_hash_map<uint64_t, uint32_t> ext_to_int;
  FieldBitmaps field_unindexed;
  FieldBitmaps field_presence;
  // The core's current name set, shared (not copied).
  SharedFieldNames known_fields = std::make_shared<FieldNameSet>();
  uint64_t total_len = 0;
  uint32_t first_id = 0;
  uint32_t meta_key_format = 0;

  // True when a view over this delta can be answered by its base alone.
  bool empty() const { return valid.isEmpty() && deleted_since_fold.isEmpty(); }
};

}  // namespace tarnwick
