// Module initialisation: exactly six attributes, in this order: Tarnwick,
// TarnwickReadTxn, RecoveryRequiredError, TransientStateError,
// _downgrade_snapshot_to_legacy_v3, TarnwickWarning.
#include <Python.h>

#include "durability/snapshot_index.h"
#include "durability/wal_flusher.h"
#include "python/args.h"
#include "python/errors.h"
#include "python/py_util.h"
#include "python/py_values.h"
#include "python/tarnwick_type.h"

namespace tarnwick::py {
namespace {

PyObject* downgrade_snapshot_to_legacy_v3(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_args("_downgrade_snapshot_to_legacy_v3", args, kwargs, {"base"}, 1, a)) return nullptr;
  std::string base;
  if (!to_str(a[0], "base", &base)) return nullptr;
  const Status st = without_gil([&] { return ::tarnwick::downgrade_snapshot_to_legacy_v3(base); });
  if (!st.ok()) return raise_status(st);
  Py_RETURN_NONE;
}

PyMethodDef module_functions[] = {
    {"_downgrade_snapshot_to_legacy_v3",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)(void)>(downgrade_snapshot_to_legacy_v3)),
     METH_VARARGS | METH_KEYWORDS,
     "_downgrade_snapshot_to_legacy_v3(base)\n--\n\n"
     "Rewrite <base>/snapshot.bin from the current term-frequency-bearing layout down to the\n"
     "legacy SnapshotDataV3 layout, so that a genuine legacy store can be produced for tests.\n"
     "Also removes integrity.bin, snapshot.witness and store.id, which describe the replaced\n"
     "file. The engine itself never uses this function."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tarnwick", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* g_module = nullptr;

// Registered once per process from the module's initialisation: at a normal
// interpreter exit the logs of handles that are still open (a thread still
// holds one, or the interpreter does not collect it) are durably synced, so
// only a crash inside the sync interval can lose an acknowledged write.
void sync_open_logs_at_exit() { tarnwick::sync_wal_targets_at_exit(); }

bool add_ref(PyObject* module, const char* name, PyObject* obj) {
  if (obj == nullptr) return false;
  Py_INCREF(obj);
  if (PyModule_AddObject(module, name, obj) != 0) {
    Py_DECREF(obj);
    return false;
  }
  return true;
}

}  // namespace
}  // namespace tarnwick::py

PyMODINIT_FUNC PyInit_tarnwick(void) {
  using namespace tarnwick::py;
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  PyRef m(PyModule_Create(&module_def));
  if (!m) return nullptr;
  if (!add_ref(m.get(), "Tarnwick", tarnwick_type())) return nullptr;
  if (!add_ref(m.get(), "TarnwickReadTxn", read_txn_type())) return nullptr;
  if (!init_exception_types()) return nullptr;
  if (!add_ref(m.get(), "RecoveryRequiredError", RecoveryRequiredError)) return nullptr;
  if (!add_ref(m.get(), "TransientStateError", TransientStateError)) return nullptr;
  PyRef fn(PyCFunction_NewEx(&module_functions[0], nullptr, m.get()));
  if (!fn || PyModule_AddObject(m.get(), "_downgrade_snapshot_to_legacy_v3", fn.get()) != 0) {
    return nullptr;
  }
  fn.release();
  if (!add_ref(m.get(), "TarnwickWarning", TarnwickWarning)) return nullptr;
  if (!init_value_types(m.get())) return nullptr;
  // Failing to register only loses the exit sync; the import goes on.
  (void)Py_AtExit(sync_open_logs_at_exit);
  g_module = m.get();
  Py_INCREF(g_module);  // the process keeps its module for re-imports
  return m.release();
}
