// Binding of the collection statistics: the dict form in both directions and
// the read transaction's method.
#include "python/global_stats.h"

#include <optional>
#include <string>
#include <vector>

#include "mvcc/read_txn.h"
#include "python/args.h"
#include "python/errors.h"
#include "python/tarnwick_type.h"

namespace tarnwick::py {
namespace {

// Keyword that take_collection_stats both looks up and deletes.
constexpr const char* kArg = "collection_stats";

// Raises TypeError prefixed with "collection_stats: " and returns false.
bool stats_error(const char* what) {
  PyErr_Format(PyExc_TypeError, "collection_stats: %s", what);
  return false;
}

// One (title_df, body_df) pair.
bool to_term_df(PyObject* o, TermDf* out) {
  // A str such as "ab" is a sequence of length 2, so it is refused explicitly. PySequence_Size may
  // fail with an exception set, which is why that check comes before the generic message.
  if (!PySequence_Check(o) || PyUnicode_Check(o) || PySequence_Size(o) != 2) {
    if (PyErr_Occurred()) return false;
    return stats_error("each term maps to a pair (title_df, body_df)");
  }
  // For (3, 5), title_df becomes 3 and body_df becomes 5.
  PyRef title(PySequence_GetItem(o, 0));
  PyRef body(PySequence_GetItem(o, 1));
  if (!title || !body) return false;
  return to_u64(title.get(), "collection_stats title_df", &out->title) &&
         to_u64(body.get(), "collection_stats body_df", &out->body);
}

bool to_collection_stats(PyObject* o, CollectionStats* out) {
  if (!PyDict_Check(o)) return stats_error("expected a dict");
  // A missing key yields null without setting an exception, so one message covers all three keys.
  PyObject* docs = PyDict_GetItemString(o, "documents");      // borrowed
  PyObject* total = PyDict_GetItemString(o, "total_length");  // borrowed
  PyObject* terms = PyDict_GetItemString(o, "terms");         // borrowed
  if (docs == nullptr || total == nullptr || terms == nullptr) {
    return stats_error("expected the keys \"documents\", \"total_length\" and \"terms\"");
  }
  if (!to_u64(docs, "collection_stats documents", &out->live_docs) ||
      !to_u64(total, "collection_stats total_length", &out->total_len)) {
    return false;
  }
  if (!PyDict_Check(terms)) return stats_error("\"terms\" must be a dict");
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // The first key or value that fails to convert stops the loop with its exception set, leaving
  // `out` partly filled.
  while (PyDict_Next(terms, &pos, &key, &value)) {
    std::string term;
    if (!to_str(key, "collection_stats term", &term)) return false;
    if (!to_term_df(value, &out->df[term])) return false;
  }
  return true;
}

// Terms are inserted in the order of `order`. Each term must already be a key of stats.df, since
// at() does not insert.
PyObject* stats_to_dict(const CollectionStats& stats, const std::vector<std::string>& order) {
  PyRef terms(PyDict_New());
  if (!terms) return nullptr;
  for (const std::string& term : order) {
    const TermDf& d = stats.df.at(term);
    PyRef pair(Py_BuildValue("(KK)", static_cast<unsigned long long>(d.title),
                             static_cast<unsigned long long>(d.body)));
    PyRef key(str_from_utf8(term));
    if (!pair || !key || PyDict_SetItem(terms.get(), key.get(), pair.get()) < 0) return nullptr;
  }
  // The "O" code takes its own reference to the terms dict, so the PyRef still drops only its own
  // reference.
  return Py_BuildValue("{sKsKsO}", "documents", static_cast<unsigned long long>(stats.live_docs),
                       "total_length", static_cast<unsigned long long>(stats.total_len), "terms",
                       terms.get());
}

}  // namespace

bool take_collection_stats(PyObject** kwargs, PyRef* holder,
                           std::shared_ptr<const CollectionStats>* out) {
  out->reset();
  if (*kwargs == nullptr) return true;
  PyObject* value = PyDict_GetItemString(*kwargs, kArg);  // borrowed
  if (value == nullptr) return true;
  PyRef keep = PyRef::borrow(value);
  // The caller's dict is left unchanged. A copy without the key replaces it, so later binding sees
  // only the other keywords, and holder keeps that copy alive.
  PyRef rest(PyDict_Copy(*kwargs));
  if (!rest || PyDict_DelItemString(rest.get(), kArg) < 0) return false;
  *holder = std::move(rest);
  *kwargs = holder->get();
  // None still removes the key but leaves `out` null.
  if (keep.get() == Py_None) return true;
  auto stats = std::make_shared<CollectionStats>();
  if (!to_collection_stats(keep.get(), stats.get())) return false;
  *out = std::move(stats);
  return true;
}

PyObject* ReadTxn_collection_stats(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[3];
  if (!bind_args("collection_stats", args, kwargs, {"query", "kind", "default_operator"}, 1, a)) {
    return nullptr;
  }
  std::string query;
  std::optional<std::string> kind, default_operator;
  if (!to_str(a[0], "query", &query) || !to_opt_str(a[1], "kind", &kind) ||
      !to_opt_str(a[2], "default_operator", &default_operator)) {
    return nullptr;
  }
  // An absent kind means "bm25". "query" selects the boolean extraction with default_operator, and
  // any other value raises ValueError.
  const bool boolean = kind && *kind == "query";
  if (kind && !boolean && *kind != "bm25") {
    PyErr_SetString(PyExc_ValueError, "collection_stats kind must be \"bm25\" or \"query\"");
    return nullptr;
  }
  ReadTxn* txn = reinterpret_cast<ReadTxnObject*>(self)->txn;
  // The lease keeps the pinned snapshot usable through the GIL-free block. Closed or stale
  // transactions fail here.
  Result<PinLease> lease = txn->lease();
  if (!lease.ok()) return raise_status(lease.status());
  std::vector<std::string> terms;
  CollectionStats stats;
  {
    // Term extraction and the statistics lookup touch no Python objects. The dict is built only
    // after the GIL is taken back.
    GilRelease release;
    LockedCore& core = *txn->core();
    terms = boolean ? query_stats_terms(query, default_operator, *core.analyzer)
                    : bm25_stats_terms(query, *core.analyzer);
    stats = view_collection_stats(txn->pinned(), &core, terms);
  }
  return stats_to_dict(stats, terms);
}

}  // namespace tarnwick::py
