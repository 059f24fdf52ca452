// The search methods of the handle and the start of read transactions.
#include <mutex>
#include <shared_mutex>

#include "handle/handle.h"
#include "search/index_access.h"
#include "search/match_totals.h"

namespace tarnwick {

// The shared side of reader_gate_ blocks new pins while a vacuum drains under the exclusive side.
// The pin is counted before the published snapshot is loaded, so a vacuum that sees a zero count
// knows no reader holds old ids. The lease is given the counter, and the gate is released on
// return.
std::shared_ptr<const Snapshot> Tarnwick::pin_for_search(PinLease* lease) {
  std::shared_lock<std::shared_mutex> gate(*reader_gate_);
  active_pins_->fetch_add(1);
  *lease = PinLease(active_pins_);
  return publisher_->published.load();
}

// Filter parse errors are returned before anything is pinned. The lease and view are locals, so
// the pin covers the whole of Run. A given filter_json replaces args.filter.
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

namespace {

// A numeric order needs the matches' keys and the page's scores only.
Result<std::vector<ResultRow>> bm25_rows(LockedCore& core,
                                         const std::shared_ptr<const Snapshot>& view,
                                         Bm25SearchArgs& args) {
  // The sorted path answers only when it yields rows; otherwise the ordinary BM25 or fuzzy search
  // runs.
  if (auto sorted = bm25_sorted_rows(core, view, args)) return std::move(*sorted);
  return do_search_bm25_or_fuzzy(core, view, args);
}

}  // namespace

Result<std::vector<ResultRow>> Tarnwick::search_bm25(
    Bm25SearchArgs args, const std::optional<std::string>& filter_json) {
  return run_search<Bm25SearchArgs, bm25_rows>(std::move(args), filter_json);
}

Result<std::vector<ResultRow>> Tarnwick::search(PlainSearchArgs args,
                                                const std::optional<std::string>& filter_json) {
  return run_search<PlainSearchArgs, do_search>(std::move(args), filter_json);
}

Result<std::vector<ResultRow>> Tarnwick::search_query(
    QuerySearchArgs args, const std::optional<std::string>& filter_json) {
  return run_search<QuerySearchArgs, do_search_query>(std::move(args), filter_json);
}

// The lease belongs to the caller, so the pin outlives this call and covers the match evaluation.
Result<std::shared_ptr<const Snapshot>> Tarnwick::begin_match(
    const std::optional<std::string>& filter_json, std::optional<Filter>* filter, PinLease* lease) {
  TW_RETURN_IF_ERROR(begin_read_call());
  if (filter_json) {
    TW_ASSIGN_OR_RETURN(*filter, parse_filter(*filter_json));
  }
  return pin_for_search(lease);
}

Result<uint64_t> Tarnwick::count_matches(const MatchQuery& query,
                                         const std::optional<std::string>& filter_json) {
  // The lease is declared before the view, so the view is destroyed first and the snapshot is
  // dropped before the pin count is given back.
  PinLease lease;
  std::optional<Filter> filter;
  TW_ASSIGN_OR_RETURN(std::shared_ptr<const Snapshot> view,
                      begin_match(filter_json, &filter, &lease));
  return match_total(*core_, view, query, std::move(filter));
}

Result<std::vector<FacetCount>> Tarnwick::facets(const MatchQuery& query,
                                                 const std::optional<std::string>& filter_json,
                                                 const std::string& field, size_t top_n) {
  PinLease lease;
  std::optional<Filter> filter;
  TW_ASSIGN_OR_RETURN(std::shared_ptr<const Snapshot> view,
                      begin_match(filter_json, &filter, &lease));
  return match_facets(*core_, view, query, std::move(filter), field, top_n);
}

// Pins the published snapshot the way pin_for_search does. The transaction also records the vacuum
// generation current at its start; vacuum bumps that generation after its install, which makes the
// transaction stale.
Result<std::unique_ptr<ReadTxn>> Tarnwick::begin_read() {
  TW_RETURN_IF_ERROR(begin_read_call());
  std::shared_lock<std::shared_mutex> gate(*reader_gate_);
  active_pins_->fetch_add(1);
  std::shared_ptr<const Snapshot> pinned = publisher_->published.load();
  return std::make_unique<ReadTxn>(core_, std::move(pinned), active_pins_, vacuum_generation_,
                                   vacuum_generation_->load());
}

}  // namespace tarnwick
