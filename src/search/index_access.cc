/*
 * Implements the out-of-line parts of ViewAccess and the external-id check. The constructor
 * derives the live count, total length and dead set once from the snapshot's Base and Delta.
 * postings joins the two halves' lists into one ascending span, and block_bounds serves skip
 * bounds only from the Base. Only stored_id_is takes the core's read lock.
 */
#include "search/index_access.h"

#include <mutex>

namespace tarnwick {

bool ExternalIdCheck::stored_id_is(DocId id, std::string_view ext_id) const {
  // Without a core no stored id can be confirmed, so every external-id match is rejected.
  if (core_ == nullptr) return false;
  ReaderMutexLock lock(core_->mu);
  return core_->index->files.get_external_id(id) == ext_id;
}

ViewAccess::ViewAccess(std::shared_ptr<const Snapshot> snap, LockedCore* core)
    : snap_(std::move(snap)), core_(core) {
  const Base& base = *snap_->base;
  const Delta& delta = *snap_->delta;
  base_lens_ = &base.doc_lens;
  delta_lens_ = &delta.doc_lens;
  first_id_ = delta.first_id;
  bound_ = snap_->id_bound();
  if (delta.empty()) {
    live_count_ = base.valid.cardinality();
    total_len_ = base.total_len;
  } else {
    // The halves hold disjoint id ranges; counted without building the union.
    const Bitmap& gone = delta.deleted_since_fold;
    // Example: base has 10 valid ids with 2 in gone and delta has 5 with 1 in gone, giving 10 - 2
    // + 5 - 1 = 12 live.
    live_count_ = base.valid.cardinality() - base.valid.and_cardinality(gone) +
                  delta.valid.cardinality() - delta.valid.and_cardinality(gone);
    // Base total plus delta total, minus the base documents deleted since.
    uint64_t removed = 0;
    for (DocId id : gone) {
      // gone iterates in ascending order, so the first id at or above first_id_ ends the base
      // part.
      if (id >= first_id_) break;
      if (id < base_lens_->size()) removed += (*base_lens_)[id];
    }
    const uint64_t sum = base.total_len + delta.total_len;
    // Clamps at zero rather than letting the unsigned subtraction wrap.
    total_len_ = sum >= removed ? sum - removed : 0;
  }
  // When every id below the bound is live, no dead bitmap is built and has_deletions is false.
  if (live_count_ < bound_) {
    // Every assigned id below the bound that is not live.
    dead_.addRange(0, bound_);
    dead_ -= live_set();
  }
}

const Bitmap& ViewAccess::live_set() const {
  if (snap_->delta->empty()) return snap_->base->valid;
  // Built on the first call and cached in the mutable optional for later calls.
  if (!live_) live_ = snap_->live_set();
  return *live_;
}

PostingSpan ViewAccess::postings(TextField f, std::string_view term,
                                 PostingScratch* scratch) const {
  const Base& base = *snap_->base;
  const Delta& delta = *snap_->delta;
  const PostingMap& bm = f == TextField::kBody ? base.body_postings : base.title_postings;
  const PostingList* b = bm.find(term);
  if (delta.empty()) return b ? b->range(0, first_id_) : PostingSpan{};
  const PostingMap& dm = f == TextField::kBody ? delta.body_postings : delta.title_postings;
  const PostingList* d = dm.find(term);
  if (b == d) return b ? b->range(0, bound_) : PostingSpan{};  // one shared list
  // Both being null was caught by b == d, so b is non-null here.
  if (!d) return b->range(0, first_id_);
  if (!b) return d->range(first_id_, bound_);
  // Two lists: the delta's ids all follow the base's, so concatenation keeps
  // the order.
  const PostingSpan lo = b->range(0, first_id_);
  const PostingSpan hi = d->range(first_id_, bound_);
  // The span points into scratch, so it stays valid only while scratch is untouched.
  scratch->ids.assign(lo.ids, lo.ids + lo.size);
  scratch->ids.insert(scratch->ids.end(), hi.ids, hi.ids + hi.size);
  scratch->tfs.assign(lo.tfs, lo.tfs + lo.size);
  scratch->tfs.insert(scratch->tfs.end(), hi.tfs, hi.tfs + hi.size);
  return PostingSpan{scratch->ids.data(), scratch->tfs.data(), scratch->ids.size()};
}

std::shared_ptr<const BlockBounds> ViewAccess::block_bounds(TextField f,
                                                            std::string_view term) const {
  constexpr size_t kMinEntries = 8 * kBoundBlockSize;
  const Base& base = *snap_->base;
  const PostingMap& bm = f == TextField::kBody ? base.body_postings : base.title_postings;
  const PostingList* b = bm.find(term);
  // A cheap size check on the whole list before ranging it to the base's ids.
  if (!b || b->size() < kMinEntries) return nullptr;
  const PostingSpan span = b->range(0, first_id_);
  if (span.size < kMinEntries) return nullptr;
  return base_block_bounds(base, f, term, span);
}

}  // namespace tarnwick
