#include "python/errors.h"

#include <cerrno>

namespace tarnwick::py {

PyObject* RecoveryRequiredError = nullptr;
PyObject* TransientStateError = nullptr;
PyObject* InternalInvariantError = nullptr;

namespace {

constexpr const char* kRecoveryDoc =
    "The native handle can no longer be used and the collection must be reopened: a vacuum "
    "failed after its commit point, so recovery will publish the compacted snapshot and "
    "discard anything this handle accepted since.";
constexpr const char* kTransientDoc =
    "The store was mid-transition (a vacuum was committing) and no coherent view could be "
    "opened. Retry.";
constexpr const char* kInternalDoc =
    "A state the engine treats as impossible was reached. Derives from BaseException so that "
    "ordinary `except Exception` handlers do not swallow it.";

PyObject* os_subclass_for(int err) {
  switch (err) {
    case ENOENT:
      return PyExc_FileNotFoundError;
    case EACCES:
    case EPERM:
      return PyExc_PermissionError;
    case EEXIST:
      return PyExc_FileExistsError;
    case EAGAIN:
      return PyExc_BlockingIOError;
    case EINTR:
      return PyExc_InterruptedError;
    case ETIMEDOUT:
      return PyExc_TimeoutError;
    case EPIPE:
      return PyExc_BrokenPipeError;
    case ECONNREFUSED:
      return PyExc_ConnectionRefusedError;
    case ECONNRESET:
      return PyExc_ConnectionResetError;
    case ECONNABORTED:
      return PyExc_ConnectionAbortedError;
    default:
      return PyExc_OSError;
  }
}

// Raises `type` with exactly one argument, the text. Going through a tuple
// keeps OSError from interpreting the argument as (errno, strerror).
void set_one_arg(PyObject* type, const std::string& text) {
  PyObject* msg =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (msg == nullptr) return;
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
}

}  // namespace

bool init_exception_types() {
  if (RecoveryRequiredError != nullptr) return true;
  PyObject* rec = PyErr_NewExceptionWithDoc("tarnwick.RecoveryRequiredError", kRecoveryDoc,
                                            PyExc_RuntimeError, nullptr);
  PyObject* tra = PyErr_NewExceptionWithDoc("tarnwick.TransientStateError", kTransientDoc,
                                            PyExc_OSError, nullptr);
  PyObject* internal = PyErr_NewExceptionWithDoc("tarnwick.InternalInvariantError", kInternalDoc,
                                                 PyExc_BaseException, nullptr);
  if (rec == nullptr || tra == nullptr || internal == nullptr) {
    Py_XDECREF(rec);
    Py_XDECREF(tra);
    Py_XDECREF(internal);
    PyErr_Clear();
    // Creating an exception class only fails when the interpreter is out of
    // resources; the import cannot go on without its error classes.
    PyErr_SetString(PyExc_SystemError, "Failed to initialize new exception type.");
    return false;
  }
  // Owned for the life of the process: module re-imports hand out these
  // same objects so `except` clauses written against the first import match.
  RecoveryRequiredError = rec;
  TransientStateError = tra;
  InternalInvariantError = internal;
  return true;
}

PyObject* raise_status(const Status& status, OsErrorMapping mapping) {
  const std::string& text = status.message();
  switch (status.kind()) {
    case ErrorKind::kOk:
      set_one_arg(InternalInvariantError, "error raised from an ok status");
      break;
    case ErrorKind::kInvalidArgument:
      set_one_arg(PyExc_ValueError, text);
      break;
    case ErrorKind::kTypeError:
      set_one_arg(PyExc_TypeError, text);
      break;
    case ErrorKind::kReadOnly:
      set_one_arg(PyExc_PermissionError, text);
      break;
    case ErrorKind::kTimeout:
      set_one_arg(PyExc_TimeoutError, text);
      break;
    case ErrorKind::kRecovery:
      set_one_arg(RecoveryRequiredError, text);
      break;
    case ErrorKind::kTransient:
      set_one_arg(TransientStateError, text);
      break;
    case ErrorKind::kInternal:
      set_one_arg(InternalInvariantError, text);
      break;
    case ErrorKind::kNoMemory:
      set_one_arg(PyExc_MemoryError, text);
      break;
    case ErrorKind::kOs:
      set_one_arg(mapping == OsErrorMapping::kByErrnoKind ? os_subclass_for(status.os_errno())
                                                          : PyExc_OSError,
                  text);
      break;
    case ErrorKind::kIo:
    case ErrorKind::kInvalidData:
      set_one_arg(PyExc_OSError, text);
      break;
  }
  return nullptr;
}

}  // namespace tarnwick::py
