// Binding of the search-side methods: argument conversion, the GIL released
// around the native work, rows turned into tuples.
#include "python/search_methods.h"

#include <cmath>
#include <limits>
#include <memory>

#include "index/result_weight.h"
#include "python/args.h"
#include "python/errors.h"
#include "python/global_stats.h"
#include "python/py_util.h"
#include "python/py_values.h"
#include "python/tarnwick_type.h"

namespace tarnwick::py {

// Runs the estimate with the GIL held; the result comes back as a Python int.
PyObject* Tarnwick_metadata_memory_weight(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_args("metadata_memory_weight", args, kwargs, {"metadata_json"}, 1, a)) return nullptr;
  std::string json;
  if (!to_str(a[0], "metadata_json", &json)) return nullptr;
  return PyLong_FromUnsignedLongLong(metadata_memory_weight(json));
}

// descending is converted even without sort_by, so a bad descending raises either way; *out is
// written only when sort_by is given.
bool to_numeric_order(PyObject* sort_by, PyObject* descending, std::optional<NumericOrder>* out) {
  std::optional<std::string> field;
  bool desc = false;
  if (!to_opt_str(sort_by, "sort_by", &field) || !to_bool(descending, "descending", false, &desc)) {
    return false;
  }
  if (field) *out = NumericOrder{std::move(*field), desc};
  return true;
}

bool to_bm25_args(PyObject* args, PyObject* kwargs, Bm25SearchArgs* out,
                  std::optional<std::string>* filter_json) {
  PyObject* a[13];
  if (!bind_args(
          "search_bm25", args, kwargs,
          {"query", "filter", "limit", "return_content", "highlight", "highlight_window", "page",
           "page_size", "match_any", "max_result_bytes", "sort_by", "descending", "fuzzy_dist"},
          1, a)) {
    return false;
  }
  // The defaults are set before conversion, so an omitted limit or highlight_window keeps 10 or
  // 30. The chain stops at the first failing conversion, with its exception set.
  out->limit = 10;
  out->highlight_window = 30;
  return to_str(a[0], "query", &out->query) && to_opt_json_text(a[1], "filter", filter_json) &&
         (a[2] == nullptr || to_count(a[2], "limit", &out->limit)) &&
         to_bool(a[3], "return_content", false, &out->return_content) &&
         to_bool(a[4], "highlight", false, &out->highlight) &&
         (a[5] == nullptr || to_count(a[5], "highlight_window", &out->highlight_window)) &&
         to_opt_count(a[6], "page", &out->page) &&
         to_opt_count(a[7], "page_size", &out->page_size) &&
         to_bool(a[8], "match_any", false, &out->match_any) &&
         to_opt_u64(a[9], "max_result_bytes", &out->budget) &&
         to_numeric_order(a[10], a[11], &out->sort) &&
         (a[12] == nullptr || to_count(a[12], "fuzzy_dist", &out->fuzzy_dist));
}

namespace {

// A boost converted through the float protocol and narrowed to 32 bits.
bool to_boost(PyObject* o, const char* name, float* out) {
  // An omitted boost is 1.0.
  if (o == nullptr) {
    *out = 1.0f;
    return true;
  }
  // Example: 3.5e38 is above the threshold below and becomes +inf, which boosts_finite later
  // refuses.
  double v = 0;
  if (!to_f64(o, name, &v)) return false;
  // Rounding to nearest: from FLT_MAX plus half an ulp on, a double becomes
  // infinite (spelled out: converting it directly is undefined).
  if (!std::isnan(v) && std::fabs(v) >= 0x1.ffffffp127) {
    const float inf = std::numeric_limits<float>::infinity();
    *out = v > 0 ? inf : -inf;
  } else {
    *out = static_cast<float>(v);
  }
  return true;
}

// Runs last, after every conversion: an infinity from to_boost, or a NaN passed in, raises
// ValueError here.
bool boosts_finite(float title_boost, float body_boost) {
  if (std::isfinite(title_boost) && std::isfinite(body_boost)) return true;
  PyErr_SetString(PyExc_ValueError, "search boost must be finite");
  return false;
}

}  // namespace

bool to_plain_args(PyObject* args, PyObject* kwargs, PlainSearchArgs* out,
                   std::optional<std::string>* filter_json) {
  PyObject* a[15];
  if (!bind_args("search", args, kwargs,
                 {"query", "filter", "limit", "fuzzy_dist", "title_boost", "body_boost",
                  "return_content", "highlight", "highlight_window", "page", "page_size",
                  "match_any", "max_result_bytes", "sort_by", "descending"},
                 1, a)) {
    return false;
  }
  // The same defaults as to_bm25_args. fuzzy_dist is converted with to_u64 here, and with to_count
  // in the other two converters.
  out->limit = 10;
  out->highlight_window = 30;
  return to_str(a[0], "query", &out->query) && to_opt_json_text(a[1], "filter", filter_json) &&
         (a[2] == nullptr || to_count(a[2], "limit", &out->limit)) &&
         (a[3] == nullptr || to_u64(a[3], "fuzzy_dist", &out->fuzzy_dist)) &&
         to_boost(a[4], "title_boost", &out->title_boost) &&
         to_boost(a[5], "body_boost", &out->body_boost) &&
         to_bool(a[6], "return_content", false, &out->return_content) &&
         to_bool(a[7], "highlight", false, &out->highlight) &&
         (a[8] == nullptr || to_count(a[8], "highlight_window", &out->highlight_window)) &&
         to_opt_count(a[9], "page", &out->page) &&
         to_opt_count(a[10], "page_size", &out->page_size) &&
         to_bool(a[11], "match_any", false, &out->match_any) &&
         to_opt_u64(a[12], "max_result_bytes", &out->budget) &&
         to_numeric_order(a[13], a[14], &out->sort) &&
         boosts_finite(out->title_boost, out->body_boost);
}

bool to_query_args(PyObject* args, PyObject* kwargs, QuerySearchArgs* out,
                   std::optional<std::string>* filter_json) {
  PyObject* a[15];
  if (!bind_args("search_query", args, kwargs,
                 {"query", "filter", "limit", "title_boost", "body_boost", "default_operator",
                  "return_content", "highlight", "highlight_window", "page", "page_size",
                  "max_result_bytes", "sort_by", "descending", "fuzzy_dist"},
                 1, a)) {
    return false;
  }
  out->limit = 10;
  out->highlight_window = 30;
  // search_query has no match_any; default_operator is passed on as optional text and interpreted
  // natively.
  return to_str(a[0], "query", &out->query) && to_opt_json_text(a[1], "filter", filter_json) &&
         (a[2] == nullptr || to_count(a[2], "limit", &out->limit)) &&
         to_boost(a[3], "title_boost", &out->title_boost) &&
         to_boost(a[4], "body_boost", &out->body_boost) &&
         to_opt_str(a[5], "default_operator", &out->default_operator) &&
         to_bool(a[6], "return_content", false, &out->return_content) &&
         to_bool(a[7], "highlight", false, &out->highlight) &&
         (a[8] == nullptr || to_count(a[8], "highlight_window", &out->highlight_window)) &&
         to_opt_count(a[9], "page", &out->page) &&
         to_opt_count(a[10], "page_size", &out->page_size) &&
         to_opt_u64(a[11], "max_result_bytes", &out->budget) &&
         to_numeric_order(a[12], a[13], &out->sort) &&
         (a[14] == nullptr || to_count(a[14], "fuzzy_dist", &out->fuzzy_dist)) &&
         boosts_finite(out->title_boost, out->body_boost);
}

namespace {

// Absent becomes a new reference to None; present text is decoded as UTF-8.
PyObject* str_or_none(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return str_from_utf8(*s);
}

}  // namespace

PyObject* rows_to_list(const std::vector<ResultRow>& rows) {
  // Allocated at full length and filled slot by slot; on any failure PyRef releases the partly
  // filled list.
  PyRef list(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < rows.size(); ++i) {
    const ResultRow& r = rows[i];
    PyRef t(PyTuple_New(6));
    if (!t) return nullptr;
    // All six items are created first; any that failed is nullptr with an exception set.
    PyObject* items[6] = {str_from_utf8(r.id),    PyFloat_FromDouble(static_cast<double>(r.score)),
                          str_from_utf8(r.title), str_from_utf8(r.metadata),
                          str_or_none(r.content), str_or_none(r.highlight)};
    bool ok = true;
    // The loop goes on past a nullptr, so the tuple takes every item that was created and releases
    // them together, instead of leaking them.
    for (int j = 0; j < 6; ++j) {
      if (items[j] == nullptr) {
        ok = false;
        continue;
      }
      PyTuple_SetItem(t.get(), j, items[j]);  // steals
    }
    if (!ok) return nullptr;
    // Every slot is filled before this call; the tuple is wrapped into a SearchRow.
    PyObject* row = new_search_row(t.get());
    if (row == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), row);  // steals
  }
  return list.release();
}

namespace {

// One handle search: arguments converted with the GIL held, the search run
// without it, rows turned into tuples.
template <typename Args, auto Convert, auto Method>
PyObject* handle_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Three instantiations share this body; Args picks the converter and the native method.
  Args search;
  std::optional<std::string> filter_json;
  PyRef rest_kwargs;
  // Only argument types that have a stats member accept collection_stats: it is taken out of
  // kwargs first, and rest_kwargs keeps the replacement dict alive until the call ends.
  if constexpr (requires { search.stats; }) {
    if (!take_collection_stats(&kwargs, &rest_kwargs, &search.stats)) return nullptr;
  }
  if (!Convert(args, kwargs, &search, &filter_json)) return nullptr;
  // The handle is read with the GIL held; the lambda captures only converted C++ values.
  Tarnwick* h = reinterpret_cast<TarnwickObject*>(self)->handle;
  auto rows = without_gil([&] { return (h->*Method)(std::move(search), filter_json); });
  // A failing Status raises; otherwise the rows are converted back with the GIL held again.
  if (!rows.ok()) return raise_status(rows.status());
  return rows_to_list(*rows);
}

}  // namespace

PyObject* Tarnwick_search_bm25(PyObject* self, PyObject* args, PyObject* kwargs) {
  return handle_search<Bm25SearchArgs, to_bm25_args, &Tarnwick::search_bm25>(self, args, kwargs);
}

PyObject* Tarnwick_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  return handle_search<PlainSearchArgs, to_plain_args, &Tarnwick::search>(self, args, kwargs);
}

PyObject* Tarnwick_search_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  return handle_search<QuerySearchArgs, to_query_args, &Tarnwick::search_query>(self, args, kwargs);
}

PyObject* Tarnwick_begin_read(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_args("begin_read", args, kwargs, {}, 0, a)) return nullptr;
  Tarnwick* h = reinterpret_cast<TarnwickObject*>(self)->handle;
  // A vacuum's commit holds the reader gate that the pin takes.
  auto txn = without_gil([&] { return h->begin_read(); });
  if (!txn.ok()) return raise_status(txn.status());
  // Should the object fail to be created, the transaction is dropped here,
  // which undoes its pin.
  std::unique_ptr<ReadTxn> owned = std::move(txn).value();
  // Allocated through the tp_alloc slot, because the type's tp_new always raises; owned is
  // released into the object only after the allocation succeeds.
  auto* type = reinterpret_cast<PyTypeObject*>(read_txn_type());
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc(type, 0);
  if (obj == nullptr) return nullptr;
  reinterpret_cast<ReadTxnObject*>(obj)->txn = owned.release();
  return obj;
}

}  // namespace tarnwick::py

namespace tarnwick::py {
namespace {

// The query, kind and matching options of count_matches and facets; a None
// query (allowed when `query_optional`) selects by the filter alone.
bool to_match_query(PyObject* query, PyObject* kind, PyObject* fuzzy_dist, PyObject* match_any,
                    PyObject* default_operator, bool query_optional, MatchQuery* out) {
  // kind defaults to bm25; query is required unless query_optional.
  std::optional<std::string> text;
  std::string kind_name = "bm25";
  if (query_optional ? !to_opt_str(query, "query", &text)
                     : !to_str(query, "query", &text.emplace())) {
    return false;
  }
  // kind is checked even when query is None, so kind='x' raises although it would then be replaced
  // by kFilter.
  if ((kind != nullptr && !to_str(kind, "kind", &kind_name)) ||
      (fuzzy_dist != nullptr && !to_count(fuzzy_dist, "fuzzy_dist", &out->fuzzy_dist)) ||
      !to_bool(match_any, "match_any", false, &out->match_any) ||
      !to_opt_str(default_operator, "default_operator", &out->default_operator)) {
    return false;
  }
  if (kind_name == "bm25") {
    out->kind = MatchKind::kBm25;
  } else if (kind_name == "plain") {
    out->kind = MatchKind::kPlain;
  } else if (kind_name == "query") {
    out->kind = MatchKind::kQuery;
  } else {
    // Reached only when kind was passed, so %R always has an object to show.
    PyErr_Format(PyExc_ValueError, "kind must be 'bm25', 'plain' or 'query', got %R", kind);
    return false;
  }
  // A None query overrides the parsed kind with a filter-only selection.
  if (!text) {
    out->kind = MatchKind::kFilter;
  } else {
    out->query = std::move(*text);
  }
  return true;
}

// A facet value as Python: str, bool, or int/float by its decimal text.
PyObject* facet_key(const FacetValue& v) {
  switch (v.kind) {
    case FacetValue::Kind::kString:
      return str_from_utf8(v.text);
    case FacetValue::Kind::kBool:
      return PyBool_FromLong(v.text == "true");
    case FacetValue::Kind::kNumber:
      break;
  }
  // A number without '.' is parsed as a base-10 int; with one, it goes through Python's float
  // parser.
  if (v.text.find('.') == std::string::npos) return PyLong_FromString(v.text.c_str(), nullptr, 10);
  PyRef text(str_from_utf8(v.text));
  return text ? PyFloat_FromString(text.get()) : nullptr;
}

}  // namespace

bool to_count_matches_args(PyObject* args, PyObject* kwargs, MatchQuery* query,
                           std::optional<std::string>* filter_json) {
  // query is required here (query_optional false) and the filter is converted after the query.
  PyObject* a[6];
  return bind_args("count_matches", args, kwargs,
                   {"query", "kind", "filter", "fuzzy_dist", "match_any", "default_operator"}, 1,
                   a) &&
         to_match_query(a[0], a[1], a[3], a[4], a[5], false, query) &&
         to_opt_json_text(a[2], "filter", filter_json);
}

bool to_facets_args(PyObject* args, PyObject* kwargs, FacetsArgs* out,
                    std::optional<std::string>* filter_json) {
  PyObject* a[8];
  if (!bind_args("facets", args, kwargs,
                 {"field", "query", "kind", "filter", "top_n", "fuzzy_dist", "match_any",
                  "default_operator"},
                 1, a)) {
    return false;
  }
  // Defaults to 10 when top_n is omitted.
  uint64_t top_n = 10;
  if (!to_str(a[0], "field", &out->field) ||
      !to_match_query(a[1], a[2], a[5], a[6], a[7], true, &out->query) ||
      !to_opt_json_text(a[3], "filter", filter_json) ||
      (a[4] != nullptr && !to_count(a[4], "top_n", &top_n))) {
    return false;
  }
  // Clamped to SIZE_MAX, which changes anything only where size_t is narrower than 64 bits: there,
  // 2^40 becomes 4294967295.
  out->top_n = static_cast<size_t>(std::min<uint64_t>(top_n, SIZE_MAX));
  return true;
}

// Keys keep the order of their first occurrence in counts.
PyObject* facets_to_dict(const std::vector<FacetCount>& counts) {
  PyRef d(PyDict_New());
  if (!d) return nullptr;
  for (const FacetCount& c : counts) {
    PyRef key(facet_key(c.value));
    PyRef count(PyLong_FromUnsignedLongLong(c.count));
    // A failed key or count returns nullptr with the exception set, and the dict built so far is
    // released.
    if (!key || !count) return nullptr;
    // A value that equals one already there (True and 1) adds to it.
    PyObject* before = PyDict_GetItem(d.get(), key.get());  // borrowed
    if (before != nullptr) {
      count = PyRef(PyNumber_Add(before, count.get()));
      if (!count) return nullptr;
    }
    // Example: counts [True: 3, 1: 2] give {True: 5}, since True == 1 in Python and the first key
    // is kept.
    if (PyDict_SetItem(d.get(), key.get(), count.get()) != 0) return nullptr;
  }
  return d.release();
}

PyObject* Tarnwick_count_matches(PyObject* self, PyObject* args, PyObject* kwargs) {
  MatchQuery query;
  std::optional<std::string> filter_json;
  if (!to_count_matches_args(args, kwargs, &query, &filter_json)) return nullptr;
  Tarnwick* h = reinterpret_cast<TarnwickObject*>(self)->handle;
  // Counted with the GIL released; only the number comes back.
  Result<uint64_t> n = without_gil([&] { return h->count_matches(query, filter_json); });
  if (!n.ok()) return raise_status(n.status());
  return PyLong_FromUnsignedLongLong(*n);
}

PyObject* Tarnwick_facets(PyObject* self, PyObject* args, PyObject* kwargs) {
  FacetsArgs f;
  std::optional<std::string> filter_json;
  if (!to_facets_args(args, kwargs, &f, &filter_json)) return nullptr;
  Tarnwick* h = reinterpret_cast<TarnwickObject*>(self)->handle;
  // f.query, f.field and f.top_n were all converted before the GIL is released.
  auto counts = without_gil([&] { return h->facets(f.query, filter_json, f.field, f.top_n); });
  if (!counts.ok()) return raise_status(counts.status());
  return facets_to_dict(*counts);
}

}  // namespace tarnwick::py
