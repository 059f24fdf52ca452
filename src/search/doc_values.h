// Doc values: per-document columns of a metadata field, derived from the
// metadata value index and the numeric index of a published view, so that
// facet counts and a numeric order read one entry per matched document
// instead of intersecting every value's bitmap or the 64 bit slices with the
// matches.
//
//   FacetColumn   id -> ordinal of the field's value (a dictionary of the
//                 distinct values), or several ordinals for an array.
//   NumericColumn id -> order-preserving key of the field's scalar number.
//
// Where they come from. A Base never changes and the value of an id never
// changes within one id space (a document is inserted once; a replaced one
// gets a new id; only vacuum renumbers, and it installs a new Base). So the
// columns of a Base's ids (those below its delta's first id) are built once,
// on first use, and kept in the Base for its lifetime: every view published
// over that Base shares them, and a vacuum, a reopen or a replay simply
// starts from a new Base. The few ids of a view's delta are read from the
// delta's own indexes at each call (a delta holds fewer than the fold
// threshold of documents). Nothing is done on the writer's path, so
// ingestion does not pay for columns nobody asks for.
//
// Deleted ids. The indexes (and so the columns) may keep values of deleted
// ids, and the numeric index drops some: callers pass only ids live in the
// view, whose values are all there.
//
// Threads: columns are immutable once built; the Base's cache is filled
// under its own mutex (a second reader asking for the same field waits for
// the first build). Any number of readers may use one column at once.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/bitmap.h"
#include "mvcc/snapshot.h"

namespace tarnwick {

// One value of a metadata field as a facet reports it: a string, a boolean
// ("true"/"false"), or a number (its shortest decimal, or the exact digits
// of an integer of 2^53 or more).
struct FacetValue {
  enum class Kind { kString, kBool, kNumber };
  Kind kind = Kind::kString;
  std::string text;
};

// The values of one field for the ids [first, first + ord.size()).
struct FacetColumn {
  static constexpr uint32_t kNone = UINT32_MAX;         // no counted value
  static constexpr uint32_t kSeveral = UINT32_MAX - 1;  // see `several`

  DocId first = 0;
  std::vector<FacetValue> values;  // ordinal -> value, each value once
  std::vector<uint32_t> ord;       // id - first -> ordinal, kNone or kSeveral
  // The distinct ordinals of the documents holding more than one value.
  absl::flat_hash_map<DocId, std::vector<uint32_t>> several;
  // (kind, text) -> ordinal, to meet values of another column.
  absl::flat_hash_map<std::pair<int, std::string>, uint32_t> ordinal_of;

  // Calls fn(ordinal) once per distinct value of `id`.
  template <typename Fn>
  void for_each_value(DocId id, Fn&& fn) const {
    if (id < first || id - first >= ord.size()) return;
    const uint32_t o = ord[id - first];
    if (o < kSeveral) {
      fn(o);
    } else if (o == kSeveral) {
      for (uint32_t x : several.at(id)) fn(x);
    }
  }
};

// The scalar numbers of one field for the ids [first, first + keys.size()):
// NumericBsiIndex keys, 0 when the id holds none (0 encodes a NaN, which is
// never stored).
struct NumericColumn {
  static constexpr uint64_t kNone = 0;
  DocId first = 0;
  std::vector<uint64_t> keys;

  uint64_t key(DocId id) const {
    return id >= first && id - first < keys.size() ? keys[id - first] : kNone;
  }
};

// The columns of `field` for the Base of `view` (cached in the Base) and for
// its delta (built for the call). A field the view never indexed gives empty
// columns.
struct ViewFacetColumns {
  std::shared_ptr<const FacetColumn> base;
  std::shared_ptr<const FacetColumn> delta;
};
ViewFacetColumns facet_columns(const Snapshot& view, std::string_view field);

struct ViewNumericColumns {
  std::shared_ptr<const NumericColumn> base;
  std::shared_ptr<const NumericColumn> delta;
  DocId delta_first = 0;  // ids from here on are the delta's
  uint64_t key(DocId id) const { return id < delta_first ? base->key(id) : delta->key(id); }
};
ViewNumericColumns numeric_columns(const Snapshot& view, std::string_view field);

}  // namespace tarnwick
