// Published, immutable reader views of the index: a large Base (the writer's
// index at the last fold) plus a small Delta (changes since that fold).
//
// Invariant: nothing a published Base or Delta can read changes while any
// pointer to it exists. The writer shares metadata bitmaps and numeric
// indexes with them and copies before writing, except that new ids go to
// append-only tails that each copy reads only up to its own count
// (index/cow_bitmap.h, index/numeric_bsi.h); it shares posting lists and
// appends to them only above the ids of every published view (a view reads a
// list only below its own id bound, see index/posting_list.h).
#pragma once

#include <absl/container/flat_hash_map.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "index/bitmap.h"
#include "index/chunked_vector.h"
#include "index/delta.h"
#include "index/id_map.h"
#include "index/postings.h"
#include "sys/thread_annotations.h"
#include "text/fuzzy_vocab.h"

namespace tarnwick {

class CoreIndex;

// The less used parts of a Base, kept out of line.
struct BaseMeta {
  FieldBitmaps field_unindexed;
  FieldBitmaps field_presence;
  uint64_t known_fields_version = 0;
  uint32_t meta_key_format = 0;
};

// The length buckets of one field's vocabulary (text/fuzzy_vocab.h) with,
// per term id, the posting list of that term in the index they were built
// from (owned by its posting map, which outlives them).
struct FieldFuzzyVocab {
  FuzzyLengthBuckets buckets;
  std::vector<const PostingList*> lists;
};

// Builds the vocabulary of `map`, keeping only the terms `keep` accepts.
template <class Keep>
FieldFuzzyVocab build_field_fuzzy_vocab(const PostingMap& map, Keep&& keep) {
  FieldFuzzyVocab v;
  std::vector<std::string_view> terms;
  map.for_each([&](std::string_view term, const PostingList& list) {
    if (!keep(list)) return;
    terms.push_back(term);
    v.lists.push_back(&list);
  });
  v.buckets = build_fuzzy_length_buckets(terms);
  return v;
}

struct BaseFuzzyVocab {
  FieldFuzzyVocab title;
  FieldFuzzyVocab body;
};

struct Base {
  Bitmap valid;
  Bitmap deleted;
  SharedChunkedVector<uint64_t> doc_offsets;
  SharedChunkedVector<uint32_t> doc_lens;
  PostingMap body_postings;
  PostingMap title_postings;
  FieldValues field_values;
  NumericFields numeric_fields;
  LayeredIdMap ext_to_int;
  std::unique_ptr<BaseMeta> meta;
  uint64_t total_len = 0;
  uint64_t next_doc_offset = 0;
  bool has_lengths = true;
  bool has_tf = true;

  // Built on first use and kept for the Base's lifetime (a Base never
  // changes, so the cache never goes stale). Safe to call from many threads.
  std::shared_ptr<const BaseFuzzyVocab> fuzzy_length_buckets() const;

  // What the searches derive from this Base on first use and keep for its
  // lifetime (search/block_bounds.h owns the type); set under the mutex.
  mutable Mutex search_cache_mu;
  mutable std::shared_ptr<void> search_cache TW_GUARDED_BY(search_cache_mu);
  // The per-document metadata columns built from this Base on first use
  // (search/doc_values.h owns the type); set under the mutex.
  mutable Mutex doc_values_mu;
  mutable std::shared_ptr<void> doc_values TW_GUARDED_BY(doc_values_mu);

 private:
  mutable std::once_flag buckets_once_;
  mutable std::shared_ptr<const BaseFuzzyVocab> buckets_;
};

enum class TextField { kBody, kTitle };

struct Snapshot : std::enable_shared_from_this<Snapshot> {
  std::shared_ptr<const Base> base;
  std::shared_ptr<const Delta> delta;
  // Keeps the posting-list blocks the writer replaces after this view's
  // publication (its readers may still be reading them).
  std::shared_ptr<GarbageBag> garbage;

  // Builds a new Base from the whole core (pointer copies for shared values)
  // and an empty delta starting at the core's id count. The core's own live
  // delta is left alone. Caller holds the core exclusively.
  static std::shared_ptr<Snapshot> fold(const CoreIndex& core);

  // Number of internal ids assigned when the view was published: every id
  // it can read is below this bound.
  DocId id_bound() const { return delta->first_id + static_cast<DocId>(delta->doc_offsets.size()); }

  // Postings of `term` in the base (ids below delta.first_id) and in the
  // delta (ids from first_id up to id_bound()); empty when the term is absent.
  PostingSpan base_postings(TextField field, std::string_view term) const;
  PostingSpan delta_postings(TextField field, std::string_view term) const;

  // Live documents of the view: (base.valid | delta.valid) - deleted_since_fold.
  uint64_t live_count() const;
  Bitmap live_set() const;
};

// A fresh empty live delta for the core as of now.
Delta empty_delta_for(const CoreIndex& core);

// Copies the live delta into an immutable one (maps copy keys and pointers).
std::shared_ptr<const Delta> copy_delta(const Delta& live);

}  // namespace tarnwick
