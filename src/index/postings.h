// Maps of shared posting bitmaps and term-frequency lists, and the
// copy-on-write helpers through which the writer changes them.
//
// Invariant: a value whose pointer is shared with anyone else (a published
// snapshot) is never modified; the helpers copy it first. Copying a map copies
// its keys and pointers only.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/bitmap.h"
#include "index/numeric_bsi.h"
#include "index/term_map.h"

namespace tarnwick {

// One term's postings in one field, as one shared object: the term, its ids,
// and (when maintained) the term frequency of each id in ascending id order.
// A shard entry holds only a pointer to it, so copying a shard allocates one
// shard and nothing per term; the writer copies the whole object (one
// allocation plus the bitmap's containers and at most one tf chunk) the first
// time it changes an object still shared with a snapshot.
//
// Invariant: when tfs are maintained, tfs.size() == ids.cardinality().
struct TermPostings {
  std::string term;
  Bitmap ids;
  TfList tfs;
};
using SharedPostings = std::shared_ptr<TermPostings>;
using PostingMap = TermMap<TermPostings>;
// Metadata: field -> (value key -> ids).
using ValueMap = absl::flat_hash_map<std::string, SharedBitmap>;
using FieldValues = absl::flat_hash_map<std::string, ValueMap>;
using SharedNumeric = std::shared_ptr<NumericBsiIndex>;
using NumericFields = absl::flat_hash_map<std::string, SharedNumeric>;
using FieldBitmaps = absl::flat_hash_map<std::string, Bitmap>;
using FieldNameSet = absl::flat_hash_set<std::string>;
using SharedFieldNames = std::shared_ptr<FieldNameSet>;

// The system abseil may be built with its own string_view type; heterogeneous
// lookups go through this conversion.
inline absl::string_view key_view(std::string_view s) {
  return absl::string_view(s.data(), s.size());
}

// Returns a uniquely owned value for `p`: in place when this pointer is the
// only holder, otherwise a fresh copy that replaces `p` (other holders keep
// the old value untouched).
template <typename T>
T& make_unique_cow(std::shared_ptr<T>& p) {
  if (p.use_count() != 1) p = std::make_shared<T>(*p);
  return *p;
}

// A uniquely owned posting object for `p`, to be appended `extra` more ids:
// in place when this pointer is the only holder, otherwise a copy (with room
// for the appends in its tf tail) that replaces `p`; other holders keep the
// old object untouched.
inline TermPostings& make_unique_postings(SharedPostings& p, size_t extra) {
  if (p.use_count() != 1) {
    auto copy = std::make_shared<TermPostings>();
    copy->term = p->term;
    copy->ids = p->ids;
    copy->tfs = TfList::copy_with_room(p->tfs, extra);
    p = std::move(copy);
  }
  return *p;
}

inline SharedPostings new_term_postings(std::string_view term) {
  auto p = std::make_shared<TermPostings>();
  p->term.assign(term);
  return p;
}

// Adds ascending `ids` (all above the ids present) to `term` at once, with
// their frequencies when `tfs` is given (parallel to `ids`). An object still
// shared with a snapshot is copied first.
inline void append_postings(PostingMap& map, std::string_view term, const DocId* ids, size_t n,
                            const uint16_t* tfs) {
  TermPostings& p = make_unique_postings(map.slot(term, new_term_postings), tfs ? n : 0);
  if (n == 1) {
    p.ids.add(ids[0]);
  } else {
    p.ids.addMany(n, ids);
  }
  if (tfs) p.tfs.append(tfs, n);
}

// Adds `id` (above every id already present) to the postings of `term`, with
// its frequency when `tf` is given.
inline void append_posting(PostingMap& map, std::string_view term, DocId id,
                           std::optional<uint16_t> tf) {
  const uint16_t f = tf.value_or(0);
  append_postings(map, term, &id, 1, tf ? &f : nullptr);
}

// Same as append_posting for the value maps of metadata fields.
inline void append_value_posting(ValueMap& map, std::string_view key, DocId id) {
  auto it = map.find(key_view(key));
  if (it == map.end()) {
    auto b = std::make_shared<Bitmap>();
    b->add(id);
    map.emplace(std::string(key), std::move(b));
    return;
  }
  make_unique_cow(it->second).add(id);
}

// Adds `id` under `key` of `field` (creating the inner map and the bitmap).
inline void add_value_key(FieldValues& fv, std::string_view field, std::string_view key, DocId id) {
  auto fit = fv.find(key_view(field));
  if (fit == fv.end()) fit = fv.emplace(std::string(field), ValueMap()).first;
  append_value_posting(fit->second, key, id);
}

inline void add_field_bit(FieldBitmaps& m, std::string_view field, DocId id) {
  auto it = m.find(key_view(field));
  if (it == m.end()) it = m.emplace(std::string(field), Bitmap()).first;
  it->second.add(id);
}

}  // namespace tarnwick
