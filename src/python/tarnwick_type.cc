#include "python/tarnwick_type.h"

#include "python/args.h"
#include "python/errors.h"
#include "python/py_util.h"

namespace tarnwick::py {
namespace {

Tarnwick* handle_of(PyObject* self) { return reinterpret_cast<TarnwickObject*>(self)->handle; }

PyObject* Tarnwick_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[7];
  if (!bind_args("Tarnwick", args, kwargs,
                 {"storage_path", "wal_sync_interval_ms", "proc_lock_timeout_ms",
                  "assume_external_process_lock", "open_readonly_wal", "non_blocking_reads",
                  "auto_persist_wal"},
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
      !to_bool(a[6], "auto_persist_wal", true, &opts.auto_persist_wal)) {
    return nullptr;
  }
  // The open and recovery sequence runs with the GIL held.
  auto opened = Tarnwick::open(opts);
  if (!opened.ok()) return raise_status(opened.status(), OsErrorMapping::kByErrnoKind);

  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<TarnwickObject*>(self)->handle = std::move(opened).value().release();
  return self;
}

void Tarnwick_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  Tarnwick* h = handle_of(self);
  reinterpret_cast<TarnwickObject*>(self)->handle = nullptr;
  if (h != nullptr) {
    // The release syncs the log and may wait for its lock: no GIL meanwhile.
    GilRelease release;
    delete h;
  }
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

PyObject* Tarnwick_count(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_args("count", args, kwargs, {}, 0, a)) return nullptr;
  auto n = handle_of(self)->count();
  if (!n.ok()) return raise_status(n.status());
  return PyLong_FromUnsignedLongLong(*n);
}

#define TW_METHOD(name, fn, doc) \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)), \
   METH_VARARGS | METH_KEYWORDS, doc}

PyMethodDef tarnwick_methods[] = {
    TW_METHOD("count", Tarnwick_count, "count($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kTarnwickDoc =
    "Tarnwick(storage_path, wal_sync_interval_ms=None, proc_lock_timeout_ms=None, "
    "assume_external_process_lock=False, open_readonly_wal=False, non_blocking_reads=False, "
    "auto_persist_wal=True)\n--\n\n";

PyType_Slot tarnwick_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(Tarnwick_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Tarnwick_dealloc)},
    {Py_tp_methods, tarnwick_methods},
    {Py_tp_doc, const_cast<char*>(kTarnwickDoc)},
    {0, nullptr},
};

PyType_Spec tarnwick_spec = {
    "tarnwick.Tarnwick",
    sizeof(TarnwickObject),
    0,
    Py_TPFLAGS_DEFAULT,
    tarnwick_slots,
};

PyObject* ReadTxn_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for TarnwickReadTxn");
  return nullptr;
}

void ReadTxn_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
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
    {Py_tp_doc, const_cast<char*>(kReadTxnDoc)},
    {0, nullptr},
};

PyType_Spec read_txn_spec = {
    "tarnwick.TarnwickReadTxn",
    sizeof(ReadTxnObject),
    0,
    Py_TPFLAGS_DEFAULT,
    read_txn_slots,
};

PyObject* g_tarnwick_type = nullptr;
PyObject* g_read_txn_type = nullptr;

}  // namespace

PyObject* tarnwick_type() {
  if (g_tarnwick_type == nullptr) {
    PyObject* t = PyType_FromSpec(&tarnwick_spec);
    if (t == nullptr) return nullptr;
    // The internal doc carries only the text signature: no class docstring.
    if (PyObject_SetAttrString(t, "__doc__", Py_None) != 0) {
      Py_DECREF(t);
      return nullptr;
    }
    g_tarnwick_type = t;
  }
  return g_tarnwick_type;
}

PyObject* read_txn_type() {
  if (g_read_txn_type == nullptr) g_read_txn_type = PyType_FromSpec(&read_txn_spec);
  return g_read_txn_type;
}

}  // namespace tarnwick::py
