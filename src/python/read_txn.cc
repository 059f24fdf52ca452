// The TarnwickReadTxn methods: each query first takes a lease (closed and
// stale transactions refuse), then runs without the GIL over the pinned
// snapshot. No process lock and no handle health check is involved.
#include <memory>

#include "python/args.h"
#include "python/boundary.h"
#include "python/errors.h"
#include "python/global_stats.h"
#include "python/py_util.h"
#include "python/search_methods.h"
#include "python/tarnwick_type.h"

namespace tarnwick::py {
namespace {

ReadTxn* txn_of(PyObject* self) { return reinterpret_cast<ReadTxnObject*>(self)->txn; }

PyObject* ReadTxn_count(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_args("count", args, kwargs, {}, 0, a)) return nullptr;
  Result<uint64_t> n = txn_of(self)->count();
  if (!n.ok()) return raise_status(n.status());
  return PyLong_FromUnsignedLongLong(*n);
}

PyObject* ReadTxn_close(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_args("close", args, kwargs, {}, 0, a)) return nullptr;
  txn_of(self)->close();
  Py_RETURN_NONE;
}

PyObject* ReadTxn_enter(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_args("__enter__", args, kwargs, {}, 0, a)) return nullptr;
  Py_INCREF(self);
  return self;
}

PyObject* ReadTxn_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[3];
  if (!bind_args("__exit__", args, kwargs, {"_exc_type", "_exc_value", "_traceback"}, 0, a)) {
    return nullptr;
  }
  txn_of(self)->close();
  Py_RETURN_FALSE;
}

// One search over the transaction's pinned snapshot: convert the arguments
// (Convert), lease the pin (closed or stale transactions refuse first), then
// parse the filter and run the search (Search) without the GIL.
template <typename Args, auto Convert, auto Search>
PyObject* txn_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  Args search;
  std::optional<std::string> filter_json;
  PyRef rest_kwargs;
  if constexpr (requires { search.stats; }) {
    if (!take_collection_stats(&kwargs, &rest_kwargs, &search.stats)) return nullptr;
  }
  if (!Convert(args, kwargs, &search, &filter_json)) return nullptr;
  ReadTxn* txn = txn_of(self);
  Result<PinLease> lease = txn->lease();
  if (!lease.ok()) return raise_status(lease.status());
  auto rows = without_gil([&]() -> Result<std::vector<ResultRow>> {
    if (filter_json) {
      TW_ASSIGN_OR_RETURN(Filter filter, parse_filter(*filter_json));
      search.filter = std::move(filter);
    }
    return Search(*txn->core(), txn->pinned(), search);
  });
  if (!rows.ok()) return raise_status(rows.status());
  return rows_to_list(*rows);
}

constexpr auto ReadTxn_search_bm25 =
    txn_search<Bm25SearchArgs, to_bm25_args, do_search_bm25_or_fuzzy>;
constexpr auto ReadTxn_search = txn_search<PlainSearchArgs, to_plain_args, do_search>;
constexpr auto ReadTxn_search_query = txn_search<QuerySearchArgs, to_query_args, do_search_query>;

// count_matches and facets over the pinned snapshot, as the handle's over
// its published one.
PyObject* ReadTxn_count_matches(PyObject* self, PyObject* args, PyObject* kwargs) {
  MatchQuery query;
  std::optional<std::string> filter_json;
  if (!to_count_matches_args(args, kwargs, &query, &filter_json)) return nullptr;
  ReadTxn* txn = txn_of(self);
  Result<PinLease> lease = txn->lease();
  if (!lease.ok()) return raise_status(lease.status());
  Result<uint64_t> n = without_gil([&]() -> Result<uint64_t> {
    std::optional<Filter> filter;
    if (filter_json) {
      TW_ASSIGN_OR_RETURN(filter, parse_filter(*filter_json));
    }
    return match_total(*txn->core(), txn->pinned(), query, std::move(filter));
  });
  if (!n.ok()) return raise_status(n.status());
  return PyLong_FromUnsignedLongLong(*n);
}

PyObject* ReadTxn_facets(PyObject* self, PyObject* args, PyObject* kwargs) {
  FacetsArgs f;
  std::optional<std::string> filter_json;
  if (!to_facets_args(args, kwargs, &f, &filter_json)) return nullptr;
  ReadTxn* txn = txn_of(self);
  Result<PinLease> lease = txn->lease();
  if (!lease.ok()) return raise_status(lease.status());
  auto counts = without_gil([&]() -> Result<std::vector<FacetCount>> {
    std::optional<Filter> filter;
    if (filter_json) {
      TW_ASSIGN_OR_RETURN(filter, parse_filter(*filter_json));
    }
    return match_facets(*txn->core(), txn->pinned(), f.query, std::move(filter), f.field, f.top_n);
  });
  if (!counts.ok()) return raise_status(counts.status());
  return facets_to_dict(*counts);
}

// Every method refuses in a process other than the one that began the
// transaction, before any lock; no C++ exception escapes.
template <PyObject* (*Method)(PyObject*, PyObject*, PyObject*)>
PyObject* txn_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (Status st = txn_of(self)->check_owner(); !st.ok()) return raise_status(st);
  return call_guarded([&] { return Method(self, args, kwargs); });
}

#define TW_TXN_METHOD(name, fn, doc)                                                       \
  {                                                                                        \
    name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(txn_method<fn>)), \
        METH_VARARGS | METH_KEYWORDS, doc                                                  \
  }

}  // namespace

void ReadTxn_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  ReadTxn* txn = txn_of(self);
  reinterpret_cast<ReadTxnObject*>(self)->txn = nullptr;
  if (txn != nullptr && !txn->owned_by_this_process()) {
    // A forked child's copy of the parent's transaction: what it holds
    // (pins, snapshots, the reclaimer's queue) is the parent's, so it is left
    // alone rather than released.
  } else if (txn != nullptr) {
    // Closing drops the pin; the last reference to an old snapshot may free
    // much memory: no GIL meanwhile.
    GilRelease release;
    delete txn;
  }
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

PyMethodDef read_txn_methods[] = {
    TW_TXN_METHOD(
        "count", ReadTxn_count,
        "count($self)\n--\n\n"
        "Live document count of the pinned snapshot: (base.valid \xe2\x88\xaa delta.valid) "
        "minus\n"
        "deletes recorded since the fold."),
    TW_TXN_METHOD("close", ReadTxn_close,
                  "close($self)\n--\n\n"
                  "Release the pinned snapshot. Idempotent: later calls do nothing. Once\n"
                  "closed, the transaction no longer defers vacuum."),
    TW_TXN_METHOD("__enter__", ReadTxn_enter,
                  "__enter__($self)\n--\n\nReturn the transaction; the with block closes it."),
    TW_TXN_METHOD("__exit__", ReadTxn_exit,
                  "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"
                  "Close the transaction (see close()); exceptions propagate."),
    TW_TXN_METHOD("search", ReadTxn_search, kSearchDoc),
    TW_TXN_METHOD("search_bm25", ReadTxn_search_bm25, kSearchBm25Doc),
    TW_TXN_METHOD("search_query", ReadTxn_search_query, kSearchQueryDoc),
    TW_TXN_METHOD("count_matches", ReadTxn_count_matches, kCountMatchesDoc),
    TW_TXN_METHOD("facets", ReadTxn_facets, kFacetsDoc),
    TW_TXN_METHOD("collection_stats", ReadTxn_collection_stats, kCollectionStatsDoc),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tarnwick::py
