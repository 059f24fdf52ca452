// The Python classes of the module.
#pragma once

#include <Python.h>

#include <memory>

#include "handle/handle.h"

namespace tarnwick::py {

struct TarnwickObject {
  PyObject_HEAD
      // Owned; released (with the GIL given up) by close() or when the object
      // is collected, whichever comes first; null once released.
      Tarnwick* handle;
  // Both guarded by the GIL. `calls_in_flight` counts the methods between
  // their entry and their return (a method gives the GIL up while it works,
  // so close() on another thread waits for it to drop to its own call);
  // `closed` is set first by close(), so no new call starts meanwhile.
  int calls_in_flight;
  bool closed;
};

struct ReadTxnObject {
  PyObject_HEAD
      // Owned; closed and released (with the GIL given up) when the object is
      // collected.
      ReadTxn* txn;
};

// Create the classes once per process; later calls return the same objects.
PyObject* tarnwick_type();
PyObject* read_txn_type();

}  // namespace tarnwick::py
