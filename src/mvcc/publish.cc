#include "mvcc/publish.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "index/core_index.h"
#include "mvcc/reclaim.h"

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;

uint64_t elapsed_us(Clock::time_point t0) {
  const auto now = Clock::now();
  if (now < t0) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now - t0).count());
}

uint64_t saturating_u64(double v) {
  if (!(v > 0)) return 0;  // negative or NaN
  if (v >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

}  // namespace

SnapshotCell::SnapshotCell(std::shared_ptr<Snapshot> initial)
    : ptr_(initial.get()), owner_(std::move(initial)) {}

std::shared_ptr<Snapshot> SnapshotCell::load() const {
  readers_.fetch_add(1);
  Snapshot* p = ptr_.load();
  std::shared_ptr<Snapshot> strong = p->shared_from_this();
  readers_.fetch_sub(1);
  return strong;
}

std::shared_ptr<Snapshot> SnapshotCell::exchange(std::shared_ptr<Snapshot> next) {
  ptr_.store(next.get());
  std::shared_ptr<Snapshot> previous = std::move(owner_);
  owner_ = std::move(next);
  // Wait for readers: once the count is seen at zero, every reader that might
  // have read the old pointer holds a strong reference or never will.
  while (readers_.load() != 0) std::this_thread::yield();
  return previous;
}

uint64_t fold_threshold(uint64_t n) { return delta_fold_threshold(n); }

void fold_reset(Publisher& pub, CoreIndex& core) {
  const auto t0 = Clock::now();
  // The live set is mostly long runs of ids; in run form the base's copy of
  // it costs a few bytes instead of 8 KiB per 65536 ids.
  core.valid.runOptimize();
  // The Base shares the value index's runs; its head becomes one first.
  core.field_values.freeze();
  std::shared_ptr<Snapshot> previous = pub.published.exchange(Snapshot::fold(core));
  retire(RetiredGeneration{std::move(previous), nullptr});
  pub.last_fold_cost_us.store(std::max<uint64_t>(1, elapsed_us(t0)));
  pub.publish_cost_since_fold_us.store(0);
  auto old_delta = std::make_unique<Delta>(std::move(core.delta));
  core.delta = empty_delta_for(core);
  // The next delta will likely be about as large as the last one: size its
  // term maps and lists now instead of growing them step by step.
  core.delta.body_postings.reserve(old_delta->body_postings.size());
  core.delta.title_postings.reserve(old_delta->title_postings.size());
  core.delta.doc_offsets.reserve(old_delta->doc_offsets.size());
  core.delta.doc_lens.reserve(old_delta->doc_lens.size());
  core.delta.ext_to_int.reserve(old_delta->ext_to_int.size());
  retire(RetiredGeneration{nullptr, std::move(old_delta)});
}

void republish(Publisher& pub, CoreIndex& core) {
  const uint64_t threshold = fold_threshold(core.doc_count());
  const uint64_t published_version = pub.published.load()->base->meta->known_fields_version;
  const uint64_t fold_cost =
      saturating_u64(static_cast<double>(pub.last_fold_cost_us.load()) * pub.fold_balance);
  const uint64_t delta_docs = core.delta.doc_offsets.size();
  const bool cost_rule =
      pub.publish_cost_since_fold_us.load() >= fold_cost && delta_docs >= pub.fold_min_delta;
  if (delta_docs >= threshold || core.delta.deleted_since_fold.cardinality() >= threshold ||
      published_version != core.known_fields_version || cost_rule) {
    fold_reset(pub, core);
    return;
  }
  // Not folding implies the live delta is below its size threshold, so its
  // term postings are complete (CoreIndex::delta_saturated).
  const auto t0 = Clock::now();
  auto snap = std::make_shared<Snapshot>();
  snap->garbage = core.open_garbage_epoch();
  snap->base = pub.published.load()->base;
  core.delta.field_values.freeze();  // so the copy shares runs only
  snap->delta = copy_delta(core.delta);
  std::shared_ptr<Snapshot> previous = pub.published.exchange(std::move(snap));
  previous.reset();
  pub.publish_cost_since_fold_us.fetch_add(elapsed_us(t0));
}

}  // namespace tarnwick
