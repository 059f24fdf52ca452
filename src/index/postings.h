// Maps of shared posting lists and metadata bitmaps, and the helpers through
// which the writer changes them.
//
// Invariants: a bitmap part shared with anyone else (a published snapshot)
// is never modified; it is copied first, or, for the tail of ascending ids,
// appended to beyond what every copy reads (index/cow_bitmap.h). A posting
// list is only appended to beyond every shared reader's bound
// (index/posting_list.h).
// Copying a map copies its keys and pointers only.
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
#include "index/posting_list.h"
#include "index/term_map.h"
#include "index/value_index.h"

namespace tarnwick {

using PostingMap = TermMap<PostingList>;
// Metadata value keys: FieldValues, index/value_index.h.
using SharedNumeric = std::shared_ptr<NumericBsiIndex>;
using NumericFields = absl::flat_hash_map<std::string, SharedNumeric>;
using FieldBitmaps = absl::flat_hash_map<std::string, CowBitmap>;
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

// Appends ascending `ids` (all above the ids present) to `term` at once, with
// their frequencies when `tfs` is given (parallel to `ids`). The list is
// appended in place (it moves to a larger block by itself, the old block
// going to `garbage`, see PostingList::append); the map changes only for a
// new term.
//
// When `delta` is given (the live delta's map of the same field, for the fold
// that started at id `delta_first_id`), it is kept pointing at the list the
// writer appends to for every term with ids at or above `delta_first_id`.
//
// `hash` is PostingMap::hash_of(term) when the caller has it. Returns true
// when the map itself was changed (an entry added): slot pointers into `map`
// obtained before may no longer be valid.
inline bool append_postings(PostingMap& map, std::string_view term, const DocId* ids, size_t n,
                            const uint16_t* tfs, GarbageBag* garbage, PostingMap* delta = nullptr,
                            DocId delta_first_id = 0, std::optional<uint64_t> hash = {}) {
  const uint64_t h = hash ? *hash : PostingMap::hash_of(term);
  PostingList* const* list = map.find_slot(term, h);
  // Whether the delta already points at this list: the term was appended to
  // since the fold.
  bool delta_current = false;
  const bool created = list == nullptr;
  if (list) {
    // Only read when the delta is kept: last_id() costs a cache miss.
    delta_current = delta && (*list)->size() > 0 && (*list)->last_id() >= delta_first_id;
  } else {
    list = &map.insert_absent(
        term, h, [n](std::string_view t) { return std::make_unique<PostingList>(t, n); });
  }
  (*list)->append(ids, tfs, n, garbage);
  if (delta && !delta_current) delta->share(term, *list, map);
  return created;
}

inline void add_field_bit(FieldBitmaps& m, std::string_view field, DocId id) {
  auto it = m.find(key_view(field));
  if (it == m.end()) it = m.emplace(std::string(field), CowBitmap()).first;
  it->second.add(id);
}

}  // namespace tarnwick
