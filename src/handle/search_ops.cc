// The search methods of the handle and the start of read transactions.
#include <mutex>
#include <shared_mutex>

#include "handle/handle.h"
#include "search/index_access.h"
#include "search/result_order.h"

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
  return run_search<Bm25SearchArgs, do_search_bm25_or_fuzzy>(std::move(args), filter_json);
}

Result<std::vector<ResultRow>> Tarnwick::search(PlainSearchArgs args,
                                                const std::optional<std::string>& filter_json) {
  return run_search<PlainSearchArgs, do_search>(std::move(args), filter_json);
}

Result<std::vector<ResultRow>> Tarnwick::search_query(
    QuerySearchArgs args, const std::optional<std::string>& filter_json) {
  return run_search<QuerySearchArgs, do_search_query>(std::move(args), filter_json);
}

Result<Bitmap> Tarnwick::matched_ids(const MatchQuery& query,
                                     const std::optional<std::string>& filter_json,
                                     PinLease* lease) {
  TW_RETURN_IF_ERROR(begin_read_call());
  std::optional<Filter> filter;
  if (filter_json) {
    TW_ASSIGN_OR_RETURN(filter, parse_filter(*filter_json));
  }
  const std::shared_ptr<const Snapshot> view = pin_for_search(lease);
  std::vector<ScoredHit> hits;
  switch (query.kind) {
    case MatchKind::kFilter: {
      const Bitmap live = view->live_set();
      if (!filter) return live;
      return ViewAccess(view, core_.get()).evaluate_filter(*filter, &live);
    }
    case MatchKind::kPlain: {
      PlainSearchArgs args;
      args.query = query.query;
      args.filter = std::move(filter);
      args.fuzzy_dist = query.fuzzy_dist;
      args.match_any = query.match_any;
      args.all_hits = &hits;
      TW_RETURN_IF_ERROR(do_search(*core_, view, args).status());
      break;
    }
    case MatchKind::kBm25: {
      Bm25SearchArgs args;
      args.query = query.query;
      args.filter = std::move(filter);
      args.match_any = query.match_any;
      args.fuzzy_dist = query.fuzzy_dist;
      args.all_hits = &hits;
      TW_RETURN_IF_ERROR(do_search_bm25_or_fuzzy(*core_, view, args).status());
      break;
    }
    case MatchKind::kQuery: {
      QuerySearchArgs args;
      args.query = query.query;
      args.filter = std::move(filter);
      args.default_operator = query.default_operator;
      args.fuzzy_dist = query.fuzzy_dist;
      args.all_hits = &hits;
      TW_RETURN_IF_ERROR(do_search_query(*core_, view, args).status());
      break;
    }
  }
  Bitmap ids;
  for (const ScoredHit& h : hits) ids.add(h.id);
  return ids;
}

Result<uint64_t> Tarnwick::count_matches(const MatchQuery& query,
                                         const std::optional<std::string>& filter_json) {
  PinLease lease;
  TW_ASSIGN_OR_RETURN(Bitmap ids, matched_ids(query, filter_json, &lease));
  return ids.cardinality();
}

Result<std::vector<FacetCount>> Tarnwick::facets(const MatchQuery& query,
                                                 const std::optional<std::string>& filter_json,
                                                 const std::string& field, size_t top_n) {
  PinLease lease;
  TW_ASSIGN_OR_RETURN(Bitmap ids, matched_ids(query, filter_json, &lease));
  ReaderMutexLock lock(core_->mu);
  return facet_counts(*core_->index, ids, field, top_n);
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
