/*
 * Builds and reads the published reader views. fold copies the writer's core into a new immutable
 * Base and pairs it with an empty Delta whose first id is the core's document count, so base ids
 * sit below delta ids. Posting lookups cut each shared list at first_id and id_bound(), so ids the
 * writer appends later stay out of the view. live_set merges the valid bitmaps of both halves and
 * drops deletions made since the fold. The Base builds its fuzzy vocabulary lazily, once.
 */
#include "mvcc/snapshot.h"

#include "index/core_index.h"

namespace tarnwick {
std::shared_ptr<const BaseFuzzyVocab> Base::fuzzy_length_buckets() const {
  // Racing searches wait here for the one build.
  std::call_once(buckets_once_, [this] {
    // Built into a local and stored in buckets_ only at the end, so readers never see a vocabulary
    // with one field missing.
    auto v = std::make_shared<BaseFuzzyVocab>();
    // Every base term has postings: a fold copies only terms with ids.
    auto all = [](const PostingList&) { return true; };
    v->title = build_field_fuzzy_vocab(title_postings, all);
    v->body = build_field_fuzzy_vocab(body_postings, all);
    buckets_ = std::move(v);
  });
  return buckets_;
}

Delta empty_delta_for(const CoreIndex& core) {
  Delta d;
  d.known_fields = core.known_fields;
  // Delta ids start at the core's current id count. For example, a core holding 1000 ids gives
  // first_id 1000, and base_postings then cuts base lists at 1000.
  d.first_id = core.doc_count();
  d.meta_key_format = core.meta_key_format;
  return d;
}

std::shared_ptr<Snapshot> Snapshot::fold(const CoreIndex& core) {
  auto base = std::make_shared<Base>();
  base->valid = core.valid;
  base->deleted = core.deleted;
  base->doc_offsets = core.files.doc_offsets;
  base->doc_lens = core.doc_lens;
  base->body_postings = core.body_postings;
  base->title_postings = core.title_postings;
  base->field_values = core.field_values;
  base->numeric_fields = core.numeric_fields;
  base->ext_to_int = core.ext_to_int;
  base->meta = std::make_unique<BaseMeta>();
  base->meta->field_unindexed = core.field_unindexed;
  base->meta->field_presence = core.field_presence;
  base->meta->known_fields_version = core.known_fields_version;
  base->meta->meta_key_format = core.meta_key_format;
  base->total_len = core.total_len;
  base->next_doc_offset = core.files.next_doc_offset;
  base->has_lengths = core.has_lengths;
  base->has_tf = core.has_tf;

  auto snap = std::make_shared<Snapshot>();
  snap->garbage = core.open_garbage_epoch();
  snap->base = std::move(base);
  snap->delta = std::make_shared<const Delta>(empty_delta_for(core));
  return snap;
}

std::shared_ptr<const Delta> copy_delta(const Delta& live) {
  return std::make_shared<const Delta>(live);
}

PostingSpan Snapshot::base_postings(TextField field, std::string_view term) const {
  const PostingMap& map = field == TextField::kBody ? base->body_postings : base->title_postings;
  const PostingList* list = map.find(term);
  return list ? list->range(0, delta->first_id) : PostingSpan{};
}

PostingSpan Snapshot::delta_postings(TextField field, std::string_view term) const {
  const PostingMap& map = field == TextField::kBody ? delta->body_postings : delta->title_postings;
  const PostingList* list = map.find(term);
  return list ? list->range(delta->first_id, id_bound()) : PostingSpan{};
}

Bitmap Snapshot::live_set() const {
  if (delta->empty()) return base->valid;
  // For example, base valid {0,1,2}, delta valid {3} and deleted_since_fold {1} give {0,2,3}, a
  // live count of 3.
  Bitmap live = base->valid | delta->valid;
  live -= delta->deleted_since_fold;
  return live;
}

uint64_t Snapshot::live_count() const {
  // When nothing changed since the fold, the count comes from the base bitmap without building the
  // union.
  if (delta->empty()) return base->valid.cardinality();
  return live_set().cardinality();
}

}  // namespace tarnwick
