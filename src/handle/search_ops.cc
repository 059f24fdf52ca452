// The search methods of the handle and the start of read transactions.
#include <mutex>
#include <shared_mutex>

#include "handle/handle.h"

namespace tarnwick {

Result<std::vector<ResultRow>> Tarnwick::search_bm25(
    Bm25SearchArgs args, const std::optional<std::string>& filter_json) {
  TW_ASSIGN_OR_RETURN(std::optional<ProcessReadGuard> guard, acquire_proc_read_guard());
  if (filter_json) {
    TW_ASSIGN_OR_RETURN(Filter filter, parse_filter(*filter_json));
    args.filter = std::move(filter);
  }
  // The pin: without the process read guard (which excludes vacuum's
  // commit), a lease on active_pins protects the read instead.
  PinLease lease;
  std::shared_ptr<const Snapshot> view;
  if (skip_proc_read_lock_) {
    std::shared_lock<std::shared_mutex> gate(*reader_gate_);
    active_pins_->fetch_add(1);
    lease = PinLease(active_pins_);
    view = publisher_->published.load();
  } else {
    view = publisher_->published.load();
  }
  return do_search_bm25(*core_, view, args);
}

std::shared_ptr<const Snapshot> Tarnwick::pin_for_search(PinLease* lease) {
  if (!skip_proc_read_lock_) return publisher_->published.load();
  std::shared_lock<std::shared_mutex> gate(*reader_gate_);
  active_pins_->fetch_add(1);
  *lease = PinLease(active_pins_);
  return publisher_->published.load();
}

Result<std::vector<ResultRow>> Tarnwick::search(PlainSearchArgs args,
                                                const std::optional<std::string>& filter_json) {
  TW_ASSIGN_OR_RETURN(std::optional<ProcessReadGuard> guard, acquire_proc_read_guard());
  if (filter_json) {
    TW_ASSIGN_OR_RETURN(Filter filter, parse_filter(*filter_json));
    args.filter = std::move(filter);
  }
  PinLease lease;
  const std::shared_ptr<const Snapshot> view = pin_for_search(&lease);
  return do_search(*core_, view, args);
}

Result<std::vector<ResultRow>> Tarnwick::search_query(
    QuerySearchArgs args, const std::optional<std::string>& filter_json) {
  TW_ASSIGN_OR_RETURN(std::optional<ProcessReadGuard> guard, acquire_proc_read_guard());
  if (filter_json) {
    TW_ASSIGN_OR_RETURN(Filter filter, parse_filter(*filter_json));
    args.filter = std::move(filter);
  }
  PinLease lease;
  const std::shared_ptr<const Snapshot> view = pin_for_search(&lease);
  return do_search_query(*core_, view, args);
}

Result<std::unique_ptr<ReadTxn>> Tarnwick::begin_read() {
  TW_RETURN_IF_ERROR(ensure_healthy());
  std::shared_lock<std::shared_mutex> gate(*reader_gate_);
  active_pins_->fetch_add(1);
  std::shared_ptr<const Snapshot> pinned = publisher_->published.load();
  return std::make_unique<ReadTxn>(core_, std::move(pinned), active_pins_, vacuum_generation_,
                                   vacuum_generation_->load());
}

}  // namespace tarnwick
