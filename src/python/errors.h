// Translation of engine Status values into Python exceptions. This is the
// only place that turns an engine error into an exception.
#pragma once

#include <Python.h>

#include "sys/status.h"

namespace tarnwick::py {

// The module's exception classes, created once per process.
extern PyObject* RecoveryRequiredError;
extern PyObject* TransientStateError;
// BaseException-derived class for broken internal invariants; deliberately
// not exported as a module attribute.
extern PyObject* InternalInvariantError;

// Creates the three classes on first call; later calls are no-ops.
// Returns false with a Python error set on failure.
bool init_exception_types();

enum class OsErrorMapping {
  kPlain,       // every OS failure is a plain OSError
  kByErrnoKind  // errno picks the OSError subclass (FileNotFoundError, ...)
};

// Sets the Python exception for `status` (which must not be ok) and returns
// nullptr so callers can `return raise_status(...)`.
PyObject* raise_status(const Status& status, OsErrorMapping mapping = OsErrorMapping::kPlain);

}  // namespace tarnwick::py
