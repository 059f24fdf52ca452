// Translation of engine Status values into Python exceptions. This is the
// only place that turns an engine error into an exception.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "sys/status.h"

namespace tarnwick::py {

// The module's exception classes, created once per process.
extern PyObject* RecoveryRequiredError;
extern PyObject* TransientStateError;
// BaseException-derived class for broken internal invariants; deliberately
// not exported as a module attribute.
extern PyObject* InternalInvariantError;
// Category of the store's warnings (a UserWarning), exported by the module.
extern PyObject* TarnwickWarning;

// Creates the three classes on first call; later calls are no-ops.
// Returns false with a Python error set on failure.
bool init_exception_types();

enum class OsErrorMapping {
  kPlain,       // every OS failure is a plain OSError
  kByErrnoKind  // errno picks the OSError subclass (FileNotFoundError, ...)
};

// Sets the Python exception for `status` (which must not be ok) and returns
// nullptr so callers can `return raise_status(...)`.
PyObject* raise_status(const Status& status, OsErrorMapping mapping = OsErrorMapping::kByErrnoKind);

// Issues each line as a TarnwickWarning, in order. False with an exception
// set when a warnings filter turned one into an error.
bool emit_warnings(const std::vector<std::string>& lines);

// A method's last step: issues the warnings its call collected (GIL held).
// `result` is the method's new reference or nullptr with its exception set;
// returns it, or nullptr when a warning became an error (result dropped).
PyObject* finish_with_warnings(PyObject* result, const std::vector<std::string>& lines);

}  // namespace tarnwick::py
