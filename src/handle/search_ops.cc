// The search methods of the handle and the start of read transactions.
#include <mutex>
#include <shared_mutex>

#include "handle/handle.h"

namespace tarnwick {

std::shared_ptr<const Snapshot> Tarnwick::pin_for_search(PinLease* lease) {
  std::shared_lock<std::shared_mutex> gate(*reader_gate_);
  active_pins_->fetch_add(1);
  *lease = PinLease(active_pins_);
  return publisher_->published.load();
}

template <typename Args, auto Run>
Result<std::vector<ResultRow>> Tarnwick::run_search(Args args,
                                                    const std::optional<std::string>& filter_json) {
  TW_RETURN_IF_ERROR(begin_read_call());
  if (filter_json) {
    TW_ASSIGN_OR_RETURN(Filter filter, parse_filter(*filter_json));
    args.filter = std::move(filter);
  }
  PinLease lease;
  const std::shared_ptr<const Snapshot> view = pin_for_search(&lease);
  return Run(*core_, view, args);
}

Result<std::vector<ResultRow>> Tarnwick::search_bm25(
    Bm25SearchArgs args, const std::optional<std::string>& filter_json) {
  return run_search<Bm25SearchArgs, do_search_bm25>(std::move(args), filter_json);
}

Result<std::vector<ResultRow>> Tarnwick::search(PlainSearchArgs args,
                                                const std::optional<std::string>& filter_json) {
  return run_search<PlainSearchArgs, do_search>(std::move(args), filter_json);
}

Result<std::vector<ResultRow>> Tarnwick::search_query(
    QuerySearchArgs args, const std::optional<std::string>& filter_json) {
  return run_search<QuerySearchArgs, do_search_query>(std::move(args), filter_json);
}

Result<std::unique_ptr<ReadTxn>> Tarnwick::begin_read() {
  TW_RETURN_IF_ERROR(begin_read_call());
  std::shared_lock<std::shared_mutex> gate(*reader_gate_);
  active_pins_->fetch_add(1);
  std::shared_ptr<const Snapshot> pinned = publisher_->published.load();
  return std::make_unique<ReadTxn>(core_, std::move(pinned), active_pins_, vacuum_generation_,
                                   vacuum_generation_->load());
}

}  // namespace tarnwick
