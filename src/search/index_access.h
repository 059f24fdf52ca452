// The read interface that every search is written against, and its four
// implementations: the writer's CoreIndex, the Base and the Delta of a
// published snapshot, and ReadView, a reader's pinned view over one Base and
// one Delta.
//
// Dispatch is static: the scoring kernel (search/bm25_kernel.h) and the
// filter evaluation (query/filter_eval.h) are templates instantiated once per
// implementation. What an implementation supplies (concept IndexAccess):
//
//   a.postings(field, term, scratch) -> PostingSpan
//       The term's postings in the field, ids ascending with parallel term
//       frequencies (0: unknown or no contribution), below the source's id
//       bound. The span borrows either the shared posting list (valid while
//       the source is pinned or locked) or `scratch` (a ReadView whose two
//       halves live in different lists copies them there).
//   a.live_set() -> const Bitmap&          ids that exist and are not deleted
//   a.dead_set() -> const Bitmap&          assigned ids below the bound that
//                                          are not live (posting lists keep
//                                          deleted ids); empty when nothing
//                                          was ever deleted
//   a.has_deletions() -> bool              !dead_set().isEmpty()
//   a.live_count() -> uint64_t
//   a.total_len() -> uint64_t              sum of lengths kept by the index
//   a.doc_len(id) -> uint32_t              stored token count (0: unknown)
//   a.has_tf(), a.has_lengths() -> bool    capabilities
//   a.evaluate_filter(filter, candidates) -> Bitmap
//   a.block_bounds(field, term) -> shared_ptr<const BlockBounds>
//       Per-block bounds of the first entries of postings(field, term), or
//       null (short lists, or none kept).
//
// Ownership and threads: an access object borrows what it reads. A CoreAccess
// is used only under the core's read lock, which the caller holds. A
// ViewAccess holds its snapshot (shared pointer) and needs no lock except
// the core's read lock, taken briefly by filters on the external id (to
// compare stored ids). An access object is built per search and used by one
// thread; any number of them may read one snapshot at once.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "index/bitmap.h"
#include "index/core_index.h"
#include "index/delta.h"
#include "index/ext_id_hash.h"
#include "index/locked_core.h"
#include "index/posting_list.h"
#include "mvcc/snapshot.h"
#include "query/filter.h"
#include "query/filter_eval.h"
#include "query/index_sources.h"
#include "search/block_bounds.h"

namespace tarnwick {

// Owned storage for a merged posting span.
struct PostingScratch {
  std::vector<DocId> ids;
  std::vector<uint16_t> tfs;
};

template <class A>
concept IndexAccess = requires(const A& a, TextField f, std::string_view term, PostingScratch* s,
                               const Filter& filter, const Bitmap* c, DocId id) {
  { a.postings(f, term, s) } -> std::same_as<PostingSpan>;
  { a.live_set() } -> std::convertible_to<const Bitmap&>;
  { a.dead_set() } -> std::convertible_to<const Bitmap&>;
  { a.has_deletions() } -> std::convertible_to<bool>;
  { a.live_count() } -> std::convertible_to<uint64_t>;
  { a.total_len() } -> std::convertible_to<uint64_t>;
  { a.doc_len(id) } -> std::convertible_to<uint32_t>;
  { a.has_tf() } -> std::convertible_to<bool>;
  { a.has_lengths() } -> std::convertible_to<bool>;
  { a.evaluate_filter(filter, c) } -> std::same_as<Bitmap>;
  { a.block_bounds(f, term) } -> std::same_as<std::shared_ptr<const BlockBounds>>;
};

// ---------------------------------------------------------------------------
// The writer's index, under its read lock.
class CoreAccess {
 public:
  explicit CoreAccess(const CoreIndex& core) : core_(core) {
    if (!core.deleted.isEmpty()) dead_ = core.deleted;
  }

  PostingSpan postings(TextField f, std::string_view term, PostingScratch*) const {
    const PostingMap& m = f == TextField::kBody ? core_.body_postings : core_.title_postings;
    const PostingList* list = m.find(term);
    return list ? list->all() : PostingSpan{};
  }
  const Bitmap& live_set() const { return core_.valid; }
  const Bitmap& dead_set() const { return dead_; }
  bool has_deletions() const { return !dead_.isEmpty(); }
  uint64_t live_count() const { return core_.valid.cardinality(); }
  uint64_t total_len() const { return core_.total_len; }
  uint32_t doc_len(DocId id) const { return id < core_.doc_lens.size() ? core_.doc_lens[id] : 0; }
  bool has_tf() const { return core_.has_tf; }
  bool has_lengths() const { return core_.has_lengths; }
  Bitmap evaluate_filter(const Filter& filter, const Bitmap* candidates) const {
    return tarnwick::evaluate_filter(CoreFilterSource(core_), filter, candidates);
  }
  std::shared_ptr<const BlockBounds> block_bounds(TextField, std::string_view) const {
    return nullptr;
  }
  const CoreIndex& core() const { return core_; }

 private:
  const CoreIndex& core_;
  Bitmap dead_;
};

// Filter sources over the halves of a snapshot. Known fields are answered
// for the whole snapshot (the delta's shared name set). External ids found
// through a half's id map are confirmed against the stored id, read from the
// writer's files under the core's read lock.
class ExternalIdCheck {
 public:
  explicit ExternalIdCheck(LockedCore* core) : core_(core) {}
  bool stored_id_is(DocId id, std::string_view ext_id) const;

 private:
  LockedCore* core_;
};

class BaseFilterSource {
 public:
  BaseFilterSource(const Snapshot& snap, ExternalIdCheck check) : snap_(snap), check_(check) {}
  const Bitmap& live_set() const { return snap_.base->valid; }
  uint32_t meta_key_format() const { return snap_.base->meta->meta_key_format; }
  bool field_known(std::string_view field) const {
    return snap_.delta->known_fields->contains(key_view(field));
  }
  const ValueIds* value_bitmap(std::string_view field, std::string_view key) const {
    return find_value(snap_.base->field_values, field, key);
  }
  const CowBitmap* presence_bitmap(std::string_view field) const {
    auto it = snap_.base->meta->field_presence.find(key_view(field));
    return it == snap_.base->meta->field_presence.end() ? nullptr : &it->second;
  }
  const NumericBsiIndex* numeric_index(std::string_view field) const {
    auto it = snap_.base->numeric_fields.find(key_view(field));
    return it == snap_.base->numeric_fields.end() ? nullptr : it->second.get();
  }
  std::optional<DocId> lookup_external_id(std::string_view ext_id) const {
    std::optional<uint32_t> id = snap_.base->ext_to_int.find(ext_id_hash(ext_id));
    if (!id || *id >= snap_.delta->first_id || !check_.stored_id_is(*id, ext_id)) {
      return std::nullopt;
    }
    return *id;
  }

  static const ValueIds* find_value(const FieldValues& fv, std::string_view field,
                                    std::string_view key) {
    return fv.find(field, key);
  }

 private:
  const Snapshot& snap_;
  ExternalIdCheck check_;
};

class DeltaFilterSource {
 public:
  DeltaFilterSource(const Snapshot& snap, ExternalIdCheck check) : snap_(snap), check_(check) {}
  const Bitmap& live_set() const { return snap_.delta->valid; }
  uint32_t meta_key_format() const { return snap_.delta->meta_key_format; }
  bool field_known(std::string_view field) const {
    return snap_.delta->known_fields->contains(key_view(field));
  }
  const ValueIds* value_bitmap(std::string_view field, std::string_view key) const {
    return BaseFilterSource::find_value(snap_.delta->field_values, field, key);
  }
  const CowBitmap* presence_bitmap(std::string_view field) const {
    auto it = snap_.delta->field_presence.find(key_view(field));
    return it == snap_.delta->field_presence.end() ? nullptr : &it->second;
  }
  const NumericBsiIndex* numeric_index(std::string_view field) const {
    auto it = snap_.delta->numeric_fields.find(key_view(field));
    return it == snap_.delta->numeric_fields.end() ? nullptr : it->second.get();
  }
  std::optional<DocId> lookup_external_id(std::string_view ext_id) const {
    auto it = snap_.delta->ext_to_int.find(ext_id_hash(ext_id));
    if (it == snap_.delta->ext_to_int.end() || !check_.stored_id_is(it->second, ext_id)) {
      return std::nullopt;
    }
    return it->second;
  }

 private:
  const Snapshot& snap_;
  ExternalIdCheck check_;
};

// ---------------------------------------------------------------------------
// A reader's pinned view: (base ∪ delta) minus the ids deleted since the
// fold. With an empty delta every answer comes from the base alone and
// nothing is copied.
class ViewAccess {
 public:
  // `core` is only used to confirm external ids in filters; it may be null
  // when the caller knows no filter reads them.
  ViewAccess(std::shared_ptr<const Snapshot> snap, LockedCore* core);

  PostingSpan postings(TextField f, std::string_view term, PostingScratch* scratch) const;
  // Built on first use when the delta is not empty (filters, the writer
  // path); the scoring itself reads the dead set only.
  const Bitmap& live_set() const;
  const Bitmap& dead_set() const { return dead_; }
  bool has_deletions() const { return !dead_.isEmpty(); }
  uint64_t live_count() const { return live_count_; }
  uint64_t total_len() const { return total_len_; }
  uint32_t doc_len(DocId id) const {
    if (id < first_id_) return id < base_lens_->size() ? (*base_lens_)[id] : 0;
    const size_t i = id - first_id_;
    return i < delta_lens_->size() ? (*delta_lens_)[i] : 0;
  }
  bool has_tf() const { return snap_->base->has_tf; }
  bool has_lengths() const { return snap_->base->has_lengths; }
  Bitmap evaluate_filter(const Filter& filter, const Bitmap* candidates) const {
    const ExternalIdCheck check(core_);
    return evaluate_filter_split(BaseFilterSource(*snap_, check), DeltaFilterSource(*snap_, check),
                                 snap_->delta->deleted_since_fold, filter, candidates);
  }
  // Kept in the Base for lists long enough to be worth skipping in.
  std::shared_ptr<const BlockBounds> block_bounds(TextField f, std::string_view term) const;
  const Snapshot& snapshot() const { return *snap_; }

 private:
  std::shared_ptr<const Snapshot> snap_;
  LockedCore* core_;
  const SharedChunkedVector<uint32_t>* base_lens_;
  const std::vector<uint32_t>* delta_lens_;
  mutable std::optional<Bitmap> live_;
  Bitmap dead_;
  uint64_t live_count_ = 0;
  uint64_t total_len_ = 0;
  DocId first_id_ = 0;
  DocId bound_ = 0;
};

static_assert(IndexAccess<CoreAccess>);
static_assert(IndexAccess<ViewAccess>);
static_assert(FilterSource<BaseFilterSource>);
static_assert(FilterSource<DeltaFilterSource>);

}  // namespace tarnwick
