// Binding of retrieval, aggregation and the file-generation witnesses:
// arguments converted with the GIL held, the native work without it, the
// result built after taking it back.
#include "python/retrieval_methods.h"

#include "index/meta_keys.h"
#include "python/args.h"
#include "python/errors.h"
#include "python/py_util.h"
#include "python/py_values.h"
#include "python/search_methods.h"
#include "python/tarnwick_type.h"

namespace tarnwick::py {
namespace {

Tarnwick* handle_of(PyObject* self) { return reinterpret_cast<TarnwickObject*>(self)->handle; }

// Parses the filter argument (GIL held); raises ValueError when invalid.
bool to_parsed_filter(PyObject* o, Filter* out) {
  // Two steps: the argument becomes JSON text (a str or a serialised mapping), then the engine
  // parses it, and a parse failure is raised through raise_status.
  std::string text;
  if (!to_json_text(o, "filter_json", &text)) return false;
  Result<Filter> parsed = parse_filter(text);
  if (!parsed.ok()) {
    raise_status(parsed.status());
    return false;
  }
  *out = std::move(parsed).value();
  return true;
}

// A str of valid UTF-8 bytes.
PyObject* str_of(std::string_view s) {
  // The "replace" handler substitutes U+FFFD for invalid bytes instead of raising.
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

PyObject* int_from_i128(__int128 v) {
  // Values inside the int64 range convert directly. Beyond it, the exact decimal text is parsed;
  // for example, 2^63 becomes "9223372036854775808".
  if (v >= INT64_MIN && v <= INT64_MAX) return PyLong_FromLongLong(static_cast<long long>(v));
  const std::string text = exact_int_to_string(v);
  return PyLong_FromString(text.c_str(), nullptr, 10);
}

// A tuple that takes ownership of `items` (any null: error already set).
PyObject* tuple_of(std::initializer_list<PyObject*> items) {
  // The items are evaluated before this call, so each arrives as a new reference or null. Every
  // item is either stolen by the tuple or released here.
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
  Py_ssize_t i = 0;
  bool ok = t != nullptr;
  for (PyObject* item : items) {
    // Trace for {a, null, c}: a goes to slot 0, null sets ok to false, c is released, then the
    // tuple is released, which frees a. The function returns nullptr with the exception already
    // set.
    if (item == nullptr || !ok) {
      ok = false;
      Py_XDECREF(item);
      continue;
    }
    PyTuple_SetItem(t, i++, item);  // steals
  }
  if (!ok) {
    Py_XDECREF(t);
    return nullptr;
  }
  return t;
}

// (device, inode, length, mtime_ns[, ctime_ns]) or None.
PyObject* witness_tuple(const std::optional<FileWitness>& w, bool with_ctime) {
  // An absent witness gives None in its slot.
  if (!w) Py_RETURN_NONE;
  PyObject* dev = PyLong_FromUnsignedLongLong(w->device);
  PyObject* ino = PyLong_FromUnsignedLongLong(w->inode);
  PyObject* len = PyLong_FromUnsignedLongLong(w->length);
  PyObject* mtime = int_from_i128(w->modified_ns);
  // The ctime element is added only when asked for; signature_tuple asks for it for the WAL
  // witness and not for the snapshot's.
  if (!with_ctime) return tuple_of({dev, ino, len, mtime});
  return tuple_of({dev, ino, len, mtime, int_from_i128(w->changed_ns)});
}

PyObject* signature_tuple(const StorageSignature& sig) {
  // The result is (wal, snapshot), each a tuple or None.
  return tuple_of({witness_tuple(sig.wal, true), witness_tuple(sig.snapshot, false)});
}

}  // namespace

PyObject* Tarnwick_retrieve_items(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[4];
  if (!bind_args("retrieve_items", args, kwargs,
                 {"filter_json", "max_result_bytes", "sort_by", "descending"}, 1, a)) {
    return nullptr;
  }
  Filter filter;
  std::optional<uint64_t> budget;
  std::optional<NumericOrder> order;
  // All conversions happen with the GIL held, before the handle is called. The || chain stops at
  // the first failure, which returns with its exception set.
  if (!to_parsed_filter(a[0], &filter) || !to_opt_u64(a[1], "max_result_bytes", &budget) ||
      !to_numeric_order(a[2], a[3], &order)) {
    return nullptr;
  }
  Tarnwick* h = handle_of(self);
  Result<RetrievedRecords> records =
      without_gil([&] { return h->retrieve_items(filter, budget, order); });
  if (!records.ok()) return raise_status(records.status());
  const RetrievedRecords& r = *records;
  // The list is preallocated to its final size. On an early return, the PyRef frees it along with
  // the slots filled so far.
  PyRef list(PyList_New(static_cast<Py_ssize_t>(r.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < r.size(); ++i) {
    // Fields 0 to 3 of each record fill ItemRow in order: id, content, title, metadata.
    PyRef fields(tuple_of({str_of(r.field(i, 0)), str_of(r.field(i, 1)), str_of(r.field(i, 2)),
                           str_of(r.field(i, 3))}));
    if (!fields) return nullptr;
    PyObject* row = new_item_row(fields.get());
    // new_item_row does not steal fields; the PyRef drops the plain tuple after the row has taken
    // its items.
    if (row == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), row);  // steals
  }
  return list.release();
}

PyObject* Tarnwick_aggregate_unique(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[6];
  if (!bind_args("aggregate_unique", args, kwargs,
                 {"filter_json", "group_by_field", "sort_by_field", "output_fields", "descending",
                  "max_result_bytes"},
                 4, a)) {
    return nullptr;
  }
  Filter filter;
  AggregateRequest req;
  // descending defaults to true when not given.
  if (!to_parsed_filter(a[0], &filter) || !to_str(a[1], "group_by_field", &req.group_by_field) ||
      !to_str(a[2], "sort_by_field", &req.sort_by_field) ||
      !to_str_list(a[3], "output_fields", &req.output_fields) ||
      !to_bool(a[4], "descending", true, &req.descending) ||
      !to_opt_u64(a[5], "max_result_bytes", &req.max_result_bytes)) {
    return nullptr;
  }
  Tarnwick* h = handle_of(self);
  Result<std::string> text = without_gil([&] { return h->aggregate_unique(filter, req); });
  if (!text.ok()) return raise_status(text.status());
  return str_from_utf8(*text);
}

PyObject* Tarnwick_storage_signature(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_args("storage_signature", args, kwargs, {}, 0, a)) return nullptr;
  Tarnwick* h = handle_of(self);
  Result<StorageSignature> sig = without_gil([&] { return h->storage_signature(); });
  // OS failures map to errno-specific OSError subclasses such as FileNotFoundError.
  if (!sig.ok()) return raise_status(sig.status(), OsErrorMapping::kByErrnoKind);
  return signature_tuple(*sig);
}

PyObject* Tarnwick_storage_generation(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_args("storage_generation", args, kwargs, {}, 0, a)) return nullptr;
  Tarnwick* h = handle_of(self);
  auto gen = without_gil([&] { return h->storage_generation(); });
  if (!gen.ok()) return raise_status(gen.status(), OsErrorMapping::kByErrnoKind);
  // The result is (generation, (wal, snapshot)). The generation goes through int_from_i128, so it
  // may exceed 64 bits.
  return tuple_of({int_from_i128(gen->first), signature_tuple(gen->second)});
}

}  // namespace tarnwick::py
