// retrieve_items and aggregate_unique on the handle: the freshness check,
// then the core's read lock for the whole evaluation (both read document
// text).
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "handle/handle.h"
#include "query/filter_eval.h"
#include "query/index_sources.h"

namespace tarnwick {

namespace {

// The test switch that forces one aggregation path.
AggregatePath aggregate_path_from_env() {
  const char* v = std::getenv("TARNWICK_TEST_AGGREGATE_PATH");
  if (v == nullptr) return AggregatePath::kAuto;
  const std::string_view s(v);
  if (s == "general") return AggregatePath::kGeneral;
  if (s == "fast") return AggregatePath::kFast;
  return AggregatePath::kAuto;
}

}  // namespace

Result<RetrievedRecords> Tarnwick::retrieve_items(const Filter& filter,
                                                  std::optional<uint64_t> max_result_bytes,
                                                  const std::optional<NumericOrder>& order) {
  TW_RETURN_IF_ERROR(begin_read_call());
  ReaderMutexLock lock(core_->mu);
  return ::tarnwick::retrieve_items(*core_->index, filter, max_result_bytes, order);
}

Result<uint64_t> Tarnwick::count_filtered(const Filter& filter) {
  TW_RETURN_IF_ERROR(begin_read_call());
  ReaderMutexLock lock(core_->mu);
  return evaluate_filter(CoreFilterSource(*core_->index), filter, nullptr).cardinality();
}

Result<std::string> Tarnwick::aggregate_unique(const Filter& filter,
                                               const AggregateRequest& request) {
  const AggregatePath path = aggregate_path_from_env();
  TW_RETURN_IF_ERROR(begin_read_call());
  ReaderMutexLock lock(core_->mu);
  return ::tarnwick::aggregate_unique(*core_->index, filter, request, path);
}

}  // namespace tarnwick
