/*
 * Defines the Python class Tarnwick and the TarnwickReadTxn type: argument binding, conversion of
 * Python values into native options, documents and filters, and results turned back into ints,
 * bools, strings and dicts. Every entry of the method table runs through handle_method, which
 * refuses on a closed handle or in a process other than the owner, counts the call in flight, runs
 * it under call_guarded and turns collected warnings into Python warnings. Native work runs with
 * the GIL released, through without_gil or GilRelease. close() sets `closed`, waits for the other
 * in-flight calls to finish, then deletes the native handle; dealloc deletes it the same way
 * unless another process owns it. Both heap types are built lazily from their specs and cached.
 */
#include "python/tarnwick_type.h"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <thread>

#include "python/args.h"
#include "python/boundary.h"
#include "python/errors.h"
#include "python/py_util.h"
#include "python/py_values.h"
#include "python/retrieval_methods.h"
#include "python/search_methods.h"
#include "sys/test_hooks.h"
#include "sys/warnings.h"

namespace tarnwick::py {
namespace {

// These casts rely on TarnwickObject being the instance layout of the type built from
// tarnwick_spec (basicsize sizeof(TarnwickObject)); handle_of returns nullptr once close() or
// dealloc has cleared the field.
TarnwickObject* object_of(PyObject* self) { return reinterpret_cast<TarnwickObject*>(self); }
Tarnwick* handle_of(PyObject* self) { return object_of(self)->handle; }

// Raised by handle_method for every method without AfterClose once `closed` is set; raise_status
// maps the InvalidArgument status to the Python exception that close() documents as ValueError.
PyObject* raise_closed() {
  return raise_status(Status::InvalidArgument("Tarnwick: operation on a closed handle"));
}

// Counts one method call in flight for close() (GIL held at both ends).
class CallInFlight {
 public:
  // The counter changes only with the GIL held, which is what lets close() read it between its
  // sleeps; the destructor runs on every exit from handle_method, so each guarded call is counted
  // exactly once, however it ends.
  explicit CallInFlight(TarnwickObject* obj) : obj_(obj) { ++obj_->calls_in_flight; }
  ~CallInFlight() { --obj_->calls_in_flight; }
  CallInFlight(const CallInFlight&) = delete;
  CallInFlight& operator=(const CallInFlight&) = delete;

 private:
  // Borrowed: the caller's reference to self keeps the object alive for as long as this guard
  // exists.
  TarnwickObject* obj_;
};

// Every method of Tarnwick runs through this: a closed handle refuses; a
// handle used in a process other than the one that opened it (a forked
// child) refuses before any conversion, lock or file; no C++ exception
// escapes; the warnings the call raised become Python warnings once it is
// done. `AfterClose` methods (close, __exit__) run on a closed handle too.
template <PyObject* (*Method)(PyObject*, PyObject*, PyObject*), bool AfterClose = false>
PyObject* handle_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Order matters: the closed and owner checks come before CallInFlight, so a refused call is
  // never counted and close() never waits for it.
  TarnwickObject* obj = object_of(self);
  if (obj->closed && !AfterClose) return raise_closed();
  // handle is nullptr only after close(), and only AfterClose methods get this far then; they skip
  // the owner check because there is nothing left to check.
  if (obj->handle != nullptr) {
    if (Status st = obj->handle->check_owner(); !st.ok()) return raise_status(st);
  }
  CallInFlight in_flight(obj);
  // The collector exists before the call so that warnings raised inside Method are captured;
  // finish_with_warnings returns the result, or drops it when a warning has been turned into an
  // error.
  WarningCollector warnings;
  PyObject* result = call_guarded([&] { return Method(self, args, kwargs); });
  return finish_with_warnings(result, warnings.take());
}

// auto_vacuum: True (the default) takes the ratio of TARNWICK_AUTO_VACUUM;
// None, False or 0 turn it off; a number above 1 is the ratio.
bool to_auto_vacuum(PyObject* o, std::optional<double>* out) {
  // Identity checks: only the True singleton (or an omitted argument) means the default ratio, so
  // an int 1 goes through to_f64, becomes 1.0 and is refused. Examples: 2 gives 2.0, 0 gives 0.0
  // (off), 1.0 and 0.5 raise; NaN fails both comparisons below and raises too.
  if (o == nullptr || o == Py_True) {
    *out = std::nullopt;
    return true;
  }
  if (o == Py_None || o == Py_False) {
    *out = 0.0;
    return true;
  }
  double v = 0;
  if (!to_f64(o, "auto_vacuum", &v)) return false;
  if (!(v == 0 || v > 1)) {  // NaN too
    raise_status(Status::InvalidArgument(
        "auto_vacuum must be a ratio above 1, or 0, None or False to turn it off"));
    return false;
  }
  *out = v;
  return true;
}

// Only storage_path is required; each option left out stays nullptr and takes its converter's
// default (auto_persist_wal true, the other flags false, the numbers and analyzer absent). All
// conversion finishes with the GIL held, before the open.
PyObject* Tarnwick_new_unguarded(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[9];
  if (!bind_args("Tarnwick", args, kwargs,
                 {"storage_path", "wal_sync_interval_ms", "proc_lock_timeout_ms",
                  "assume_external_process_lock", "open_readonly_wal", "non_blocking_reads",
                  "auto_persist_wal", "analyzer", "auto_vacuum"},
                 1, a)) {
    return nullptr;
  }
  OpenOptions opts;
  if (!to_str(a[0], "storage_path", &opts.storage_path) ||
      !to_opt_u64(a[1], "wal_sync_interval_ms", &opts.wal_sync_interval_ms) ||
      !to_opt_u64(a[2], "proc_lock_timeout_ms", &opts.proc_lock_timeout_ms) ||
      !to_bool(a[3], "assume_external_process_lock", false, &opts.assume_external_process_lock) ||
      !to_bool(a[4], "open_readonly_wal", false, &opts.open_readonly_wal) ||
      !to_bool(a[5], "non_blocking_reads", false, &opts.non_blocking_reads) ||
      !to_bool(a[6], "auto_persist_wal", true, &opts.auto_persist_wal) ||
      !to_opt_str(a[7], "analyzer", &opts.analyzer) || !to_auto_vacuum(a[8], &opts.auto_vacuum)) {
    return nullptr;
  }
  // The open waits for the process lock and may replay a long log: other
  // Python threads run meanwhile.
  auto opened = without_gil([&] { return Tarnwick::open(opts); });
  // Only the open maps its failure with kByErrnoKind; the other methods in this file call
  // raise_status with its default mapping.
  if (!opened.ok()) return raise_status(opened.status(), OsErrorMapping::kByErrnoKind);

  // Allocation comes after a successful open; should it fail, `opened` still owns the native
  // handle and releases it on return. The tp_alloc slot is looked up on the type because the type
  // is a heap type built from a spec.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  // From here the Python object owns the raw pointer; close() or dealloc deletes it.
  reinterpret_cast<TarnwickObject*>(self)->handle = std::move(opened).value().release();
  return self;
}

// Applies the same guard and warning handling as handle_method, but none of its closed, owner or
// in-flight checks, because no handle exists yet.
PyObject* Tarnwick_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  WarningCollector warnings;
  PyObject* self = call_guarded([&] { return Tarnwick_new_unguarded(type, args, kwargs); });
  // A warning turned into an error drops the new handle, which closes it.
  return finish_with_warnings(self, warnings.take());
}

// Releases the handle as collection would: the final log sync, the flusher
// entry and the lock file go with it. Idempotent. Calls already running on
// other threads finish first (new ones refuse once `closed` is set); read
// transactions keep their own pinned snapshots and stay usable.
PyObject* Tarnwick_close(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_args("close", args, kwargs, {}, 0, a)) return nullptr;
  TarnwickObject* obj = object_of(self);
  // Setting the flag before the wait makes handle_method refuse new calls, so the in-flight count
  // can only fall while close() waits.
  obj->closed = true;
  // This call is one of those in flight.
  while (obj->calls_in_flight > 1) {
    // Releasing the GIL lets the other calls, whose counter updates need it, run to their end; the
    // 1 ms sleep per round keeps the wait from spinning.
    GilRelease release;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Tarnwick* h = obj->handle;
  // Cleared with the GIL held and before the delete, so a second close() or a later dealloc sees
  // nullptr and does nothing, which is what makes close() idempotent.
  obj->handle = nullptr;
  if (h != nullptr) {
    // The release syncs the log and may wait for its lock: no GIL meanwhile.
    GilRelease release;
    delete h;  // never throws: the release catches what it calls
  }
  Py_RETURN_NONE;
}

// Returns a new reference to self for the `as` target; the incref balances the reference the
// caller releases.
PyObject* Tarnwick_enter(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_args("__enter__", args, kwargs, {}, 0, a)) return nullptr;
  Py_INCREF(self);
  return self;
}

// The three exception arguments are accepted and ignored. close() is called directly, inside the
// handle_method guard of __exit__, so calls_in_flight already counts this call once, which matches
// the `> 1` in close()'s wait. Returning False lets the with statement re-raise any exception.
PyObject* Tarnwick_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[3];
  if (!bind_args("__exit__", args, kwargs, {"_exc_type", "_exc_value", "_traceback"}, 0, a)) {
    return nullptr;
  }
  PyObject* none = Tarnwick_close(self, nullptr, nullptr);
  if (none == nullptr) return nullptr;
  Py_DECREF(none);
  Py_RETURN_FALSE;
}

void Tarnwick_dealloc(PyObject* self) {
  // The type is read before the memory is freed: the instance holds a reference to its heap type,
  // which the final Py_DECREF(tp) releases.
  PyTypeObject* tp = Py_TYPE(self);
  Tarnwick* h = handle_of(self);
  // Cleared first, as in close(), so nothing can reach the handle while it is being released.
  reinterpret_cast<TarnwickObject*>(self)->handle = nullptr;
  // A forked child's copy of the parent's handle is left as it is: its
  // locks may be held by parent threads that do not exist here, and its log
  // and files are the parent's. The child's copy of its memory goes with the
  // child.
  if (h != nullptr && h->owned_by_this_process()) {
    WarningCollector warnings;
    {
      // The release syncs the log and may wait for its lock: no GIL meanwhile.
      GilRelease release;
      delete h;  // never throws: the release catches what it calls
    }
    // Nothing can be raised from here: a warning made an error is reported
    // as unraisable, and an exception already in flight is kept.
    finish_with_warnings(nullptr, warnings.take());
  }
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

// Runs with the GIL held and without releasing it; the name is decoded as UTF-8 into a new str.
PyObject* Tarnwick_analyzer(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_args("analyzer", args, kwargs, {}, 0, a)) return nullptr;
  const std::string& name = handle_of(self)->analyzer_name();
  return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

// Parses a filter argument (GIL held); raises ValueError when invalid.
bool to_filter(PyObject* o, Filter* out);

// filter_json left out or None counts every live document with count(); anything else is parsed
// first, raising ValueError when invalid, and then counted by count_filtered with the GIL
// released.
PyObject* Tarnwick_count(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_args("count", args, kwargs, {"filter_json"}, 0, a)) return nullptr;
  Tarnwick* h = handle_of(self);
  if (a[0] != nullptr && a[0] != Py_None) {
    Filter filter;
    if (!to_filter(a[0], &filter)) return nullptr;
    Result<uint64_t> n = without_gil([&] { return h->count_filtered(filter); });
    if (!n.ok()) return raise_status(n.status());
    return PyLong_FromUnsignedLongLong(*n);
  }
  auto n = without_gil([&] { return h->count(); });
  if (!n.ok()) return raise_status(n.status());
  return PyLong_FromUnsignedLongLong(*n);
}

// Runs `fn` without the GIL and turns its Status into None or an exception.
template <typename Fn>
PyObject* none_or_raise(Fn&& fn) {
  // fn must return a Status and runs without the GIL, so callers capture only C++ values that were
  // converted beforehand.
  Status st = without_gil(fn);
  if (!st.ok()) return raise_status(st);
  Py_RETURN_NONE;
}

bool to_document(PyObject* id, PyObject* content, PyObject* title, PyObject* metadata,
                 NewDocument* doc) {
  // Conversion stops at the first bad argument with its exception set; metadata None becomes the
  // empty object "{}", and a None title stays absent.
  std::optional<std::string> meta;
  if (!to_str(id, "id", &doc->id) || !to_str(content, "content", &doc->content) ||
      !to_opt_str(title, "title", &doc->title) || !to_opt_json_text(metadata, "metadata", &meta)) {
    return false;
  }
  doc->metadata = meta ? std::move(*meta) : std::string("{}");
  return true;
}

PyObject* Tarnwick_add(PyObject* self, PyObject* args, PyObject* kwargs) {
  // A test hook that runs before any argument is converted; the same hook opens add_batch.
  TEST_maybe_fail_alloc(TEST_AllocSite::kConvert);
  PyObject* a[5];
  // id and content are the two required arguments; title, metadata and skip_index stay nullptr
  // when omitted.
  if (!bind_args("add", args, kwargs, {"id", "content", "title", "metadata", "skip_index"}, 2, a)) {
    return nullptr;
  }
  NewDocument doc;
  std::optional<std::vector<std::string>> skip;
  if (!to_document(a[0], a[1], a[2], a[3], &doc) || !to_opt_str_list(a[4], "skip_index", &skip)) {
    return nullptr;
  }
  Tarnwick* h = handle_of(self);
  return none_or_raise([&] { return h->add(doc, skip); });
}

// The documents of add_batch and replace_batch, from their parallel lists
// a[0..3] (ids, contents, titles, metadatas) and a[4] (skip_index).
bool to_documents(PyObject* const* a, std::vector<NewDocument>* docs,
                  std::optional<std::vector<std::string>>* skip) {
  // Each list is converted whole, with the GIL held, before any length is compared.
  std::vector<std::string> ids, contents;
  std::optional<std::vector<std::optional<std::string>>> titles;
  std::optional<std::vector<std::string>> metadatas;
  if (!to_str_list(a[0], "ids", &ids) || !to_str_list(a[1], "contents", &contents) ||
      !to_opt_str_or_none_list(a[2], "titles", &titles) ||
      !to_opt_json_text_list(a[3], "metadatas", &metadatas) ||
      !to_opt_str_list(a[4], "skip_index", skip)) {
    return false;
  }
  // Raises InvalidArgument and yields false, so each length check can return its result directly.
  auto refuse = [](const char* text) {
    raise_status(Status::InvalidArgument(text));
    return false;
  };
  // Example: three ids and two contents are refused before any document is built, so nothing is
  // handed to the native write.
  if (ids.size() != contents.size()) return refuse("ids and contents must have the same length");
  // A list of another length is a caller's slip (an off-by-one, a filtered
  // list): padding or dropping entries would store wrong titles silently.
  if (titles && titles->size() != ids.size()) {
    return refuse("ids and titles must have the same length");
  }
  if (metadatas && metadatas->size() != ids.size()) {
    return refuse("ids and metadatas must have the same length");
  }
  // docs is sized once and filled by moving out of the converted lists, which are not used after
  // this loop.
  docs->resize(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    NewDocument& d = (*docs)[i];
    d.id = std::move(ids[i]);
    d.content = std::move(contents[i]);
    if (titles) d.title = std::move((*titles)[i]);
    // Without metadatas each document gets "{}", as to_document gives a single document.
    d.metadata = metadatas ? std::move((*metadatas)[i]) : "{}";
  }
  return true;
}

PyObject* Tarnwick_add_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  TEST_maybe_fail_alloc(TEST_AllocSite::kConvert);
  PyObject* a[5];
  if (!bind_args("add_batch", args, kwargs,
                 {"ids", "contents", "titles", "metadatas", "skip_index"}, 2, a)) {
    return nullptr;
  }
  std::vector<NewDocument> docs;
  std::optional<std::vector<std::string>> skip;
  if (!to_documents(a, &docs, &skip)) return nullptr;
  Tarnwick* h = handle_of(self);
  return none_or_raise([&] { return h->add_batch(docs, skip); });
}

PyObject* Tarnwick_replace(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[5];
  if (!bind_args("replace", args, kwargs, {"id", "content", "title", "metadata", "skip_index"}, 2,
                 a)) {
    return nullptr;
  }
  // A single document goes through replace_batch as a batch of one, so replace and replace_batch
  // share one write path.
  std::vector<NewDocument> docs(1);
  std::optional<std::vector<std::string>> skip;
  if (!to_document(a[0], a[1], a[2], a[3], &docs[0]) ||
      !to_opt_str_list(a[4], "skip_index", &skip)) {
    return nullptr;
  }
  Tarnwick* h = handle_of(self);
  return none_or_raise([&] { return h->replace_batch(docs, skip); });
}

PyObject* Tarnwick_replace_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[5];
  if (!bind_args("replace_batch", args, kwargs,
                 {"ids", "contents", "titles", "metadatas", "skip_index"}, 2, a)) {
    return nullptr;
  }
  std::vector<NewDocument> docs;
  std::optional<std::vector<std::string>> skip;
  if (!to_documents(a, &docs, &skip)) return nullptr;
  Tarnwick* h = handle_of(self);
  return none_or_raise([&] { return h->replace_batch(docs, skip); });
}

PyObject* Tarnwick_delete_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_args("delete_batch", args, kwargs, {"ids"}, 1, a)) return nullptr;
  std::vector<std::string> ids;
  // The whole list is converted before the GIL is released; the returned number is what the native
  // call reports as deleted.
  if (!to_str_list(a[0], "ids", &ids)) return nullptr;
  Tarnwick* h = handle_of(self);
  Result<uint64_t> n = without_gil([&] { return h->delete_batch(ids); });
  if (!n.ok()) return raise_status(n.status());
  return PyLong_FromUnsignedLongLong(*n);
}

PyObject* Tarnwick_delete(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_args("delete", args, kwargs, {"id"}, 1, a)) return nullptr;
  std::string id;
  if (!to_str(a[0], "id", &id)) return nullptr;
  Tarnwick* h = handle_of(self);
  return none_or_raise([&] { return h->delete_document(id); });
}

// Parses a filter argument (GIL held); raises ValueError when invalid.
bool to_filter(PyObject* o, Filter* out) {
  // Accepts whatever to_json_text accepts and parses the text natively with the GIL still held; on
  // a parse failure the status is raised and *out is left as it was.
  std::string text;
  if (!to_json_text(o, "filter_json", &text)) return false;
  auto parsed = parse_filter(text);
  if (!parsed.ok()) {
    raise_status(parsed.status());
    return false;
  }
  *out = std::move(parsed).value();
  return true;
}

PyObject* Tarnwick_delete_by_filter(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_args("delete_by_filter", args, kwargs, {"filter_json"}, 1, a)) return nullptr;
  Filter filter;
  if (!to_filter(a[0], &filter)) return nullptr;
  Tarnwick* h = handle_of(self);
  // Parsing happens in to_filter before this point, so an invalid filter raises without any write
  // being started.
  Result<uint64_t> n = without_gil([&] { return h->delete_by_filter(filter); });
  if (!n.ok()) return raise_status(n.status());
  return PyLong_FromUnsignedLongLong(*n);
}

PyObject* Tarnwick_prewarm_delete_path(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_args("prewarm_delete_path", args, kwargs, {}, 0, a)) return nullptr;
  Tarnwick* h = handle_of(self);
  // True or False come straight from the native call; only a failing Status raises.
  Result<bool> done = without_gil([&] { return h->prewarm_delete_path(); });
  if (!done.ok()) return raise_status(done.status());
  return PyBool_FromLong(*done);
}

PyObject* Tarnwick_exists(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_args("exists", args, kwargs, {"filter_json"}, 1, a)) return nullptr;
  // The guard comes first: a poisoned handle refuses before the filter is read.
  Tarnwick* h = handle_of(self);
  if (Status st = h->ensure_healthy(); !st.ok()) return raise_status(st);
  Filter filter;
  if (!to_filter(a[0], &filter)) return nullptr;
  Result<bool> found = without_gil([&] { return h->exists(filter); });
  if (!found.ok()) return raise_status(found.status());
  return PyBool_FromLong(*found);
}

PyObject* Tarnwick_get_content(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!bind_args("get_content", args, kwargs, {"id", "max_result_bytes"}, 1, a)) return nullptr;
  std::string id;
  std::optional<uint64_t> budget;
  if (!to_str(a[0], "id", &id) || !to_opt_u64(a[1], "max_result_bytes", &budget)) return nullptr;
  Tarnwick* h = handle_of(self);
  // content is an optional string: an unknown id gives None rather than an exception, and budget
  // is passed on exactly as converted.
  auto content = without_gil([&] { return h->get_content(id, budget); });
  if (!content.ok()) return raise_status(content.status());
  if (!*content) Py_RETURN_NONE;
  return str_from_utf8(**content);
}

PyObject* Tarnwick_refresh_readonly(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_args("refresh_readonly", args, kwargs, {}, 0, a)) return nullptr;
  Tarnwick* h = handle_of(self);
  // False is a normal answer (the handle cannot follow the log), not an error; only a failing
  // Status raises.
  Result<bool> current = without_gil([&] { return h->refresh_readonly(); });
  if (!current.ok()) return raise_status(current.status());
  return PyBool_FromLong(*current);
}

PyObject* Tarnwick_debug_fold_stats(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_args("_debug_fold_stats", args, kwargs, {}, 0, a)) return nullptr;
  Tarnwick* h = handle_of(self);
  // These getters run with the GIL held. fold_balance is scaled by 1000 and truncated toward zero
  // by the cast below, e.g. 0.4567 gives 456, so the tuple holds only integers.
  const double x1000 = h->fold_balance() * 1000.0;
  return Py_BuildValue("(KKK)", static_cast<unsigned long long>(h->last_fold_cost_us()),
                       static_cast<unsigned long long>(h->publish_cost_since_fold_us()),
                       static_cast<unsigned long long>(x1000));
}

PyObject* Tarnwick_debug_delta_stats(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_args("_debug_delta_stats", args, kwargs, {}, 0, a)) return nullptr;
  // Both sizes come from one call, so the pair is read together.
  auto [offsets, deleted] = handle_of(self)->debug_delta_stats();
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(offsets),
                       static_cast<unsigned long long>(deleted));
}

PyObject* Tarnwick_test_write_snapshot(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_args("_test_write_snapshot", args, kwargs, {"path"}, 1, a)) return nullptr;
  std::string path;
  if (!to_str(a[0], "path", &path)) return nullptr;
  Tarnwick* h = handle_of(self);
  // The path is converted before the GIL is released; a failure raises, success returns None.
  const Status st = without_gil([&] { return h->TEST_write_snapshot(path); });
  if (!st.ok()) return raise_status(st);
  Py_RETURN_NONE;
}

// Sets d[key] = value, stealing `value`; false (exception set) on failure.
bool set_item(PyObject* d, const char* key, PyObject* value) {
  // The reference to value is released in every case, so a freshly created object can be passed
  // inline; a nullptr value means its creator has already set an exception.
  if (value == nullptr) return false;
  const int rc = PyDict_SetItemString(d, key, value);
  Py_DECREF(value);
  return rc == 0;
}

PyObject* file_verification_dict(const FileVerification& f) {
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  // The || chain stops at the first failed set_item, so later values are never created, and the
  // partial dict is released before returning nullptr.
  if (!set_item(d, "name", str_from_utf8(f.name)) || !set_item(d, "ok", PyBool_FromLong(f.ok)) ||
      !set_item(d, "expected_len", PyLong_FromUnsignedLongLong(f.expected_len)) ||
      !set_item(d, "expected_crc", PyLong_FromUnsignedLong(f.expected_crc)) ||
      !set_item(d, "actual_len", PyLong_FromUnsignedLongLong(f.actual_len)) ||
      !set_item(d, "actual_crc", PyLong_FromUnsignedLong(f.actual_crc))) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

PyObject* integrity_report_dict(const IntegrityReport& r) {
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  // errors and files are owned here until set_item takes them; each pointer is nulled right after
  // the hand-over, so the final Py_XDECREF calls release only a list that was never stored.
  PyObject* errors = PyList_New(0);
  PyObject* files = PyList_New(0);
  // ok gates every later step: once an allocation or append fails, the loops stop and no further
  // objects are created.
  bool ok = errors != nullptr && files != nullptr;
  for (size_t i = 0; ok && i < r.errors.size(); ++i) {
    PyObject* e = str_from_utf8(r.errors[i]);
    ok = e != nullptr && PyList_Append(errors, e) == 0;
    // PyList_Append adds its own reference, so the local one is dropped whether or not the append
    // succeeded.
    Py_XDECREF(e);
  }
  for (size_t i = 0; ok && i < r.files.size(); ++i) {
    PyObject* f = file_verification_dict(r.files[i]);
    ok = f != nullptr && PyList_Append(files, f) == 0;
    Py_XDECREF(f);
  }
  PyObject* version = nullptr;
  if (ok) {
    // A missing format_version becomes None, with a reference of its own, because set_item
    // releases one.
    if (r.format_version) {
      version = PyLong_FromUnsignedLong(*r.format_version);
    } else {
      Py_INCREF(Py_None);
      version = Py_None;
    }
  }
  ok = ok && set_item(d, "ok", PyBool_FromLong(r.ok)) &&
       set_item(d, "verified", PyBool_FromLong(r.verified)) &&
       set_item(d, "format_version", version);
  if (ok) {
    ok = set_item(d, "errors", errors);
    errors = nullptr;
  }
  if (ok) {
    ok = set_item(d, "files", files);
    files = nullptr;
  }
  Py_XDECREF(errors);
  Py_XDECREF(files);
  if (!ok) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

PyObject* Tarnwick_persist(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_args("persist", args, kwargs, {}, 0, a)) return nullptr;
  Tarnwick* h = handle_of(self);
  // The checkpoint runs with the GIL released; only a failing Status raises, success returns None.
  const Status st = without_gil([&] { return h->persist(); });
  if (!st.ok()) return raise_status(st);
  Py_RETURN_NONE;
}

PyObject* Tarnwick_vacuum(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_args("vacuum", args, kwargs, {}, 0, a)) return nullptr;
  Tarnwick* h = handle_of(self);
  // False (nothing to compact, or deferred to a read) is returned as a plain bool; only a failing
  // Status raises.
  Result<bool> done = without_gil([&] { return h->vacuum(); });
  if (!done.ok()) return raise_status(done.status());
  return PyBool_FromLong(*done);
}

PyObject* Tarnwick_verify_integrity(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_args("verify_integrity", args, kwargs, {"flush"}, 0, a)) return nullptr;
  bool flush = false;
  if (!to_bool(a[0], "flush", false, &flush)) return nullptr;
  Tarnwick* h = handle_of(self);
  // As in exists(), the health check runs before the GIL is released, so a poisoned handle refuses
  // without starting the check.
  if (Status st = h->ensure_healthy(); !st.ok()) return raise_status(st);
  Result<IntegrityReport> report = without_gil([&] { return h->verify_integrity(flush); });
  if (!report.ok()) return raise_status(report.status());
  return integrity_report_dict(*report);
}

PyObject* Tarnwick_space_stats(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_args("space_stats", args, kwargs, {}, 0, a)) return nullptr;
  Tarnwick* h = handle_of(self);
  Result<SpaceStats> got = without_gil([&] { return h->space_stats(); });
  if (!got.ok()) return raise_status(got.status());
  const SpaceStats& s = *got;
  // Read with the GIL held after space_stats returns; the two reads are separate calls.
  const AutoVacuumStats av = h->auto_vacuum_stats();
  // Space amplification by content bytes: 1.0 with nothing deleted.
  const uint64_t live_bytes = s.content_bytes - std::min(s.content_bytes, s.deleted_content_bytes);
  const double amplification =
      live_bytes == 0 ? (s.content_bytes == 0 ? 1.0 : HUGE_VAL)
                      : static_cast<double>(s.content_bytes) / static_cast<double>(live_bytes);
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  // Stops at the first failed entry, and the partial dict is released below.
  const bool ok =
      set_item(d, "live_documents", PyLong_FromUnsignedLongLong(s.live_documents)) &&
      set_item(d, "deleted_documents", PyLong_FromUnsignedLongLong(s.deleted_documents)) &&
      set_item(d, "content_bytes", PyLong_FromUnsignedLongLong(s.content_bytes)) &&
      set_item(d, "deleted_content_bytes", PyLong_FromUnsignedLongLong(s.deleted_content_bytes)) &&
      set_item(d, "space_amplification", PyFloat_FromDouble(amplification)) &&
      set_item(d, "auto_vacuum", PyFloat_FromDouble(h->auto_vacuum())) &&
      set_item(d, "auto_vacuum_runs", PyLong_FromUnsignedLongLong(av.runs)) &&
      set_item(d, "auto_vacuum_deferrals", PyLong_FromUnsignedLongLong(av.deferrals)) &&
      set_item(d, "auto_vacuum_failures", PyLong_FromUnsignedLongLong(av.failures));
  if (!ok) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

// Wraps fn in handle_method and casts through void(*)(void), so the three-argument function fits
// the PyCFunction field; METH_KEYWORDS makes CPython call it with (self, args, kwargs).
#define TW_METHOD(name, fn, doc)                                                              \
  {                                                                                           \
    name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(handle_method<fn>)), \
        METH_VARARGS | METH_KEYWORDS, doc                                                     \
  }
// The same as TW_METHOD, but with AfterClose true, so close and __exit__ still run on a closed
// handle.
#define TW_CLOSING_METHOD(name, fn, doc)                                                          \
  {                                                                                               \
    name,                                                                                         \
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(handle_method<fn, true>)), \
        METH_VARARGS | METH_KEYWORDS, doc                                                         \
  }

// Ends with the all-null sentinel that CPython scans for; the search and retrieval entries use
// functions and docstrings declared in the two included headers.
PyMethodDef tarnwick_methods[] = {
    TW_CLOSING_METHOD(
        "close", Tarnwick_close,
        "close($self)\n--\n\n"
        "Release the store: the log is synced, the handle's lock file and files are\n"
        "closed. Idempotent. Calls running on other threads finish first; every later\n"
        "call on this handle raises ValueError. Open read transactions keep working."),
    TW_METHOD("__enter__", Tarnwick_enter,
              "__enter__($self)\n--\n\nReturn the handle itself; the with block closes it."),
    TW_CLOSING_METHOD("__exit__", Tarnwick_exit,
                      "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"
                      "Close the handle (see close()); exceptions propagate."),
    TW_METHOD("add", Tarnwick_add,
              "add($self, id, content, title=None, metadata=None, skip_index=None)\n--\n\n"
              "Add one document: an id (str), its content, an optional title and optional\n"
              "metadata (a JSON object as text, or a mapping). An id already present is\n"
              "left as it is (insert if absent). skip_index lists metadata fields stored\n"
              "but not indexed for filters. Durable per wal_sync_interval_ms when it\n"
              "returns. Raises ValueError for metadata that is not a JSON object or a\n"
              "document over the size limits, PermissionError on a read-only handle."),
    TW_METHOD(
        "add_batch", Tarnwick_add_batch,
        "add_batch($self, ids, contents, titles=None, metadatas=None, skip_index=None)\n--\n\n"
        "Batch insert for better performance: all documents are processed natively,\n"
        "without crossing the Python boundary per document."),
    TW_METHOD("delete", Tarnwick_delete,
              "delete($self, id)\n--\n\n"
              "Delete the document with this id; an absent id is not an error."),
    TW_METHOD("delete_batch", Tarnwick_delete_batch,
              "delete_batch($self, ids)\n--\n\n"
              "Deletes every listed id in one durable, all-or-nothing write; unknown ids are\n"
              "skipped and a repeated id counts once. Returns the number deleted."),
    TW_METHOD("replace", Tarnwick_replace,
              "replace($self, id, content, title=None, metadata=None, skip_index=None)\n--\n\n"
              "Deletes the document with this id, if any, and adds the new one in one\n"
              "durable write: a reader sees the old version or the new one, never neither\n"
              "or both."),
    TW_METHOD("replace_batch", Tarnwick_replace_batch,
              "replace_batch($self, ids, contents, titles=None, metadatas=None, "
              "skip_index=None)\n--\n\n"
              "replace() for many documents in one durable, all-or-nothing write and one\n"
              "publication. Where an id occurs twice the later item wins."),
    TW_METHOD("delete_by_filter", Tarnwick_delete_by_filter,
              "delete_by_filter($self, filter_json)\n--\n\n"
              "Delete every document the filter (JSON text or a mapping) selects, in one\n"
              "write; returns how many were deleted."),
    TW_METHOD("prewarm_delete_path", Tarnwick_prewarm_delete_path,
              "prewarm_delete_path($self)\n--\n\n"
              "Finish deferred numeric-index upkeep left by deletions now, so that the\n"
              "next delete does not pay for it; True when there was work to do."),
    TW_METHOD("count", Tarnwick_count,
              "count($self, filter_json=None)\n--\n\n"
              "The number of live documents, or of those the filter (JSON text or a\n"
              "mapping) selects."),
    TW_METHOD("count_matches", Tarnwick_count_matches, kCountMatchesDoc),
    TW_METHOD("facets", Tarnwick_facets, kFacetsDoc),
    TW_METHOD("analyzer", Tarnwick_analyzer,
              "analyzer($self)\n--\n\nThe name of the store's analyzer ('standard' without one)."),
    TW_METHOD("exists", Tarnwick_exists,
              "exists($self, filter_json)\n--\n\n"
              "Whether any live document matches the filter (JSON text or a mapping)."),
    TW_METHOD("get_content", Tarnwick_get_content,
              "get_content($self, id, max_result_bytes=None)\n--\n\n"
              "`max_result_bytes` optionally bounds estimated memory for the returned\n"
              "content; the allowance is larger than raw UTF-8 bytes."),
    TW_METHOD("persist", Tarnwick_persist,
              "persist($self)\n--\n\n"
              "Checkpoint: writes the index as snapshot.bin with a fresh integrity manifest\n"
              "and witness, and empties the write-ahead log."),
    TW_METHOD("vacuum", Tarnwick_vacuum,
              "vacuum($self)\n--\n\n"
              "Compacts the store, reclaiming the space of deleted documents. Returns True\n"
              "when it compacted and False when it did nothing: nothing was deleted, or it\n"
              "deferred to an open read transaction (or a read in flight). The difference\n"
              "matters: a scheduled vacuum that never runs would otherwise go unnoticed.\n"
              "Two phases: the compaction runs under a read lock, so searches keep\n"
              "answering; only the commit (file swap and install of the renumbered index)\n"
              "runs under the reader gate and the write lock."),
    TW_METHOD("space_stats", Tarnwick_space_stats,
              "space_stats($self)\n--\n\n"
              "The live and deleted parts of the store: document counts, content bytes (the\n"
              "deleted ones keep their space until a vacuum), the space amplification by\n"
              "content bytes, the automatic vacuum's ratio (0.0: off) and what it did in\n"
              "this handle (runs, deferrals to pinned reads, failures)."),
    TW_METHOD("verify_integrity", Tarnwick_verify_integrity,
              "verify_integrity($self, flush=False)\n--\n\n"
              "Checks the files against integrity.bin; with flush=True checkpoints first.\n"
              "Returns {ok, verified, format_version, errors, files}."),
    TW_METHOD("refresh_readonly", Tarnwick_refresh_readonly,
              "refresh_readonly($self)\n--\n\n"
              "On a read-only handle, take in what writers appended to the log since the\n"
              "last look. True when the view is current; False when this handle cannot\n"
              "follow (a read-write handle, or a peer checkpointed or vacuumed: reopen)."),
    TW_METHOD("_debug_fold_stats", Tarnwick_debug_fold_stats,
              "_debug_fold_stats($self)\n--\n\n"
              "Introspection. The delta sizes are reported by _debug_delta_stats as\n"
              "(doc_offsets_len, deleted_since_fold_len), to check that the fold trigger of\n"
              "republish fires under insert and under delete pressure.\n"
              "(last_fold_cost_us, publish_cost_since_fold_us, fold_balance_x1000) are the\n"
              "inputs to the adaptive fold decision in republish."),
    TW_METHOD("_debug_delta_stats", Tarnwick_debug_delta_stats,
              "_debug_delta_stats($self)\n--\n\n"
              "Introspection: (doc_offsets_len, deleted_since_fold_len) of the live delta."),
    TW_METHOD("_test_write_snapshot", Tarnwick_test_write_snapshot,
              "_test_write_snapshot($self, path)\n--\n\n"
              "Test hook: writes the index as a snapshot file at `path`; nothing else of a\n"
              "checkpoint happens."),
    // Search-side methods (python/search_methods.cc).
    TW_METHOD("metadata_memory_weight", Tarnwick_metadata_memory_weight, kMetadataMemoryWeightDoc),
    TW_METHOD("search", Tarnwick_search, kSearchDoc),
    TW_METHOD("search_bm25", Tarnwick_search_bm25, kSearchBm25Doc),
    TW_METHOD("search_query", Tarnwick_search_query, kSearchQueryDoc),
    TW_METHOD("begin_read", Tarnwick_begin_read, kBeginReadDoc),
    // Retrieval, aggregation, witnesses (python/retrieval_methods.cc).
    TW_METHOD("retrieve_items", Tarnwick_retrieve_items, kRetrieveItemsDoc),
    TW_METHOD("aggregate_unique", Tarnwick_aggregate_unique, kAggregateUniqueDoc),
    TW_METHOD("storage_signature", Tarnwick_storage_signature, kStorageSignatureDoc),
    TW_METHOD("storage_generation", Tarnwick_storage_generation, kStorageGenerationDoc),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kTarnwickDoc =
    "Tarnwick(storage_path, wal_sync_interval_ms=None, proc_lock_timeout_ms=None, "
    "assume_external_process_lock=False, open_readonly_wal=False, non_blocking_reads=False, "
    "auto_persist_wal=True, analyzer=None, auto_vacuum=True)\n--\n\n"
    "A handle on one store directory (created with its parents when missing).\n\n"
    "Use it as a context manager, or call close(), to release it promptly; see\n"
    "docs/api.md for every method, its arguments, results and exceptions.";

// There is no init slot: all the work happens in Tarnwick_new, so a Tarnwick instance exists only
// with a handle that opened successfully.
PyType_Slot tarnwick_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(Tarnwick_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Tarnwick_dealloc)},
    {Py_tp_methods, tarnwick_methods},
    {Py_tp_doc, const_cast<char*>(kTarnwickDoc)},
    {0, nullptr},
};

// The flags leave out Py_TPFLAGS_BASETYPE, so Python code cannot subclass Tarnwick; itemsize is 0.
PyType_Spec tarnwick_spec = {
    "tarnwick.Tarnwick", sizeof(TarnwickObject), 0, Py_TPFLAGS_DEFAULT, tarnwick_slots,
};

// Raising here makes begin_read, which allocates through tp_alloc directly, the only way to obtain
// a TarnwickReadTxn.
PyObject* ReadTxn_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for TarnwickReadTxn");
  return nullptr;
}

constexpr const char* kReadTxnDoc =
    "A long-lived read transaction created by Tarnwick.begin_read().\n\n"
    "It pins a stable point-in-time snapshot across many queries. Scoring is lock-free over\n"
    "the pinned snapshot, so it never blocks the writer: the writer keeps committing by\n"
    "publishing new snapshots while this transaction keeps its own. While open it defers\n"
    "vacuum, which renumbers ids; close it, or use it as a context manager, promptly.";

PyType_Slot read_txn_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(ReadTxn_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(ReadTxn_dealloc)},
    {Py_tp_methods, read_txn_methods},  // python/read_txn.cc
    {Py_tp_doc, const_cast<char*>(kReadTxnDoc)},
    {0, nullptr},
};

PyType_Spec read_txn_spec = {
    "tarnwick.TarnwickReadTxn", sizeof(ReadTxnObject), 0, Py_TPFLAGS_DEFAULT, read_txn_slots,
};

// Created on first request and kept for the life of the process; access relies on the GIL.
PyObject* g_tarnwick_type = nullptr;
PyObject* g_read_txn_type = nullptr;

}  // namespace

PyObject* tarnwick_type() {
  if (g_tarnwick_type == nullptr) {
    // A failed PyType_FromSpec returns nullptr with an exception set and leaves the cache empty,
    // so the next call tries again.
    PyObject* t = PyType_FromSpec(&tarnwick_spec);
    if (t == nullptr) return nullptr;
    g_tarnwick_type = t;
  }
  return g_tarnwick_type;
}

PyObject* read_txn_type() {
  // Same lazy creation; a failure stores nullptr, which likewise leaves the next call to try
  // again.
  if (g_read_txn_type == nullptr) g_read_txn_type = PyType_FromSpec(&read_txn_spec);
  return g_read_txn_type;
}

}  // namespace tarnwick::py
