// The Python classes of the module.
#pragma once

#include <Python.h>

#include <memory>

#include "handle/handle.h"

namespace tarnwick::py {

struct TarnwickObject {
  PyObject_HEAD
  // Owned; released (with the GIL given up) when the object is collected.
  Tarnwick* handle;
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
