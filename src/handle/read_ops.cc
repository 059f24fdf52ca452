// The small read methods of the handle that are not searches.
#include <mutex>
#include <shared_mutex>

#include "handle/handle.h"
#include "query/index_sources.h"

namespace tarnwick {

// Holds the index's shared lock for the whole evaluation and answers true as soon as the filter's
// result set is non-empty, without counting it.
Result<bool> Tarnwick::exists(const Filter& filter) {
  TW_RETURN_IF_ERROR(begin_read_call());
  ReaderMutexLock lock(core_->mu);
  return !evaluate_filter(CoreFilterSource(*core_->index), filter, nullptr).isEmpty();
}

Result<std::optional<std::string>> Tarnwick::get_content(const std::string& id,
                                                         std::optional<uint64_t> max_result_bytes) {
  TW_RETURN_IF_ERROR(begin_read_call());
  ReaderMutexLock lock(core_->mu);
  const CoreIndex& core = *core_->index;
  const std::optional<DocId> d = core.lookup_live(id);
  // An id that is unknown or no longer live yields an empty optional, not an error.
  if (!d) return std::optional<std::string>();
  // Content is charged 4 bytes of memory per stored byte.
  auto over_budget = [&](uint64_t len) {
    const uint64_t charge = len > UINT64_MAX / 4 ? UINT64_MAX : len * 4;
    return charge > *max_result_bytes;
  };
  const Status exceeded = Status::InvalidArgument("search result exceeds max_result_bytes");
  // The stored length is checked before the text is read, so an oversized document is refused
  // without loading it; an unknown length counts as 0 here, and the check on the text itself below
  // still applies.
  if (max_result_bytes && over_budget(core.files.content_length(*d).value_or(0))) return exceeded;
  std::string content = core.files.get_document(*d);
  if (max_result_bytes && over_budget(content.size())) return exceeded;
  return std::optional<std::string>(std::move(content));
}

// Calls no begin_read_call, so it also answers on a handle whose reads are refused.
std::pair<uint64_t, uint64_t> Tarnwick::debug_delta_stats() {
  ReaderMutexLock lock(core_->mu);
  const Delta& d = core_->index->delta;
  return {d.doc_offsets.size(), d.deleted_since_fold.cardinality()};
}

}  // namespace tarnwick
