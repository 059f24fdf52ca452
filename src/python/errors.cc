#include "python/errors.h"

#include <cerrno>
#include <cstring>

#include "python/py_util.h"

namespace tarnwick::py {

PyObject* RecoveryRequiredError = nullptr;
PyObject* TransientStateError = nullptr;
PyObject* InternalInvariantError = nullptr;
PyObject* TarnwickWarning = nullptr;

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

constexpr const char* kWarningDoc =
    "A diagnostic from the store that needs no exception: a repair made while opening, a "
    "discarded log tail, a sync that failed while a handle was released.";

// The built-in class for an errno, as the interpreter picks it for its own
// OSErrors, and its name.
struct OsClass {
  PyObject* builtin;
  const char* name;
};

OsClass builtin_os_class_for(int err) {
  switch (err) {
    case ENOENT:
      return {PyExc_FileNotFoundError, "tarnwick.FileNotFoundError"};
    case EACCES:
    case EPERM:
      return {PyExc_PermissionError, "tarnwick.PermissionError"};
    case EEXIST:
      return {PyExc_FileExistsError, "tarnwick.FileExistsError"};
    case EAGAIN:
      return {PyExc_BlockingIOError, "tarnwick.BlockingIOError"};
    case EINTR:
      return {PyExc_InterruptedError, "tarnwick.InterruptedError"};
    case ETIMEDOUT:
      return {PyExc_TimeoutError, "tarnwick.TimeoutError"};
    case EPIPE:
      return {PyExc_BrokenPipeError, "tarnwick.BrokenPipeError"};
    case ECONNREFUSED:
      return {PyExc_ConnectionRefusedError, "tarnwick.ConnectionRefusedError"};
    case ECONNRESET:
      return {PyExc_ConnectionResetError, "tarnwick.ConnectionResetError"};
    case ECONNABORTED:
      return {PyExc_ConnectionAbortedError, "tarnwick.ConnectionAbortedError"};
    case ENOTDIR:
      return {PyExc_NotADirectoryError, "tarnwick.NotADirectoryError"};
    case EISDIR:
      return {PyExc_IsADirectoryError, "tarnwick.IsADirectoryError"};
    default:
      return {PyExc_OSError, "tarnwick.OSError"};
  }
}

// Pickles an OS error of one of the subclasses below as its built-in base,
// which any process can import: (errno, text, filename) when the error has
// an errno, so the copy keeps its facts and the engine's text (as strerror),
// else the original arguments.
PyObject* reduce_os_error(PyObject* /*unused*/, PyObject* exc) {
  PyRef base(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exc)), "__base__"));
  PyRef code(PyObject_GetAttrString(exc, "errno"));
  PyRef filename(PyObject_GetAttrString(exc, "filename"));
  PyRef args(PyObject_GetAttrString(exc, "args"));
  if (!base || !code || !filename || !args) return nullptr;
  if (code.get() == Py_None) return Py_BuildValue("(OO)", base.get(), args.get());
  PyRef text(PyObject_Str(exc));
  if (!text) return nullptr;
  if (filename.get() == Py_None) {
    return Py_BuildValue("(O(OO))", base.get(), code.get(), text.get());
  }
  return Py_BuildValue("(O(OOO))", base.get(), code.get(), text.get(), filename.get());
}

PyMethodDef kReduceOsErrorDef = {"_reduce_os_error", reduce_os_error, METH_O, nullptr};

// Registers reduce_os_error for `cls` with copyreg (pickle cannot find the
// subclass by name: it is not a module attribute).
bool register_os_error_pickling(PyObject* cls) {
  PyRef copyreg(PyImport_ImportModule("copyreg"));
  PyRef fn(PyCFunction_New(&kReduceOsErrorDef, nullptr));
  if (!copyreg || !fn) return false;
  PyRef done(PyObject_CallMethod(copyreg.get(), "pickle", "OO", cls, fn.get()));
  return static_cast<bool>(done);
}

// The class raised for an OS error: a subclass of the built-in one whose
// str() is the engine's text alone. OSError's own str() would rewrite the
// text as "[Errno n] strerror: 'filename'" once errno and filename are set;
// callers match on the text. Created once per built-in class, kept for the
// process; nullptr (with an exception set) when creation fails.
PyObject* os_class_for(int err) {
  static PyObject* classes[16][2];  // {builtin, subclass}, filled in order
  const OsClass builtin = builtin_os_class_for(err);
  for (auto& entry : classes) {
    if (entry[0] == builtin.builtin) return entry[1];
    if (entry[0] != nullptr) continue;
    PyRef str(PyObject_GetAttrString(PyExc_BaseException, "__str__"));
    PyRef dict(PyDict_New());
    if (!str || !dict || PyDict_SetItemString(dict.get(), "__str__", str.get()) != 0) {
      return nullptr;
    }
    PyObject* cls = PyErr_NewException(builtin.name, builtin.builtin, dict.get());
    if (cls == nullptr) return nullptr;
    if (!register_os_error_pickling(cls)) {
      Py_DECREF(cls);
      return nullptr;
    }
    entry[0] = builtin.builtin;
    entry[1] = cls;
    return cls;
  }
  return builtin.builtin;  // more built-in classes than slots: cannot happen
}

// Raises the OS error of `status`: the class chosen by its errno (plain
// OSError when `by_kind` is false), one argument (the text), and the facts a
// handler may test: errno, strerror, and filename when the error names one.
void set_os_error(const Status& status, bool by_kind) {
  const int err = status.os_errno();
  PyObject* cls = by_kind ? os_class_for(err) : os_class_for(0);
  if (cls == nullptr) return;
  const std::string& text = status.message();
  PyRef msg(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!msg) return;
  PyRef exc(PyObject_CallFunctionObjArgs(cls, msg.get(), nullptr));
  if (!exc) return;
  if (err != 0) {
    PyRef code(PyLong_FromLong(err));
    char buf[256];
    const char* why = strerror_r(err, buf, sizeof buf);
    PyRef reason(PyUnicode_DecodeLocale(why, "surrogateescape"));
    if (!code || !reason || PyObject_SetAttrString(exc.get(), "errno", code.get()) != 0 ||
        PyObject_SetAttrString(exc.get(), "strerror", reason.get()) != 0) {
      return;
    }
  }
  if (!status.path().empty()) {
    const std::string& path = status.path();
    PyRef name(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    if (!name || PyObject_SetAttrString(exc.get(), "filename", name.get()) != 0) return;
  }
  PyErr_SetObject(cls, exc.get());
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

// An OSError without an errno (damage, an I/O failure the engine detected):
// the text as its one argument. When the error names a store file, the
// class is os_class_for's OSError subclass, whose str() stays the engine's
// text once `filename` is set (the built-in's would turn into "[Errno None]
// None: '...'").
void set_os_error_without_errno(const Status& status) {
  if (status.path().empty()) {
    set_one_arg(PyExc_OSError, status.message());
    return;
  }
  set_os_error(status, /*by_kind=*/false);  // no errno: only `filename` is set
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
  PyObject* warning = PyErr_NewExceptionWithDoc("tarnwick.TarnwickWarning", kWarningDoc,
                                                PyExc_UserWarning, nullptr);
  if (rec == nullptr || tra == nullptr || internal == nullptr || warning == nullptr) {
    Py_XDECREF(rec);
    Py_XDECREF(tra);
    Py_XDECREF(internal);
    Py_XDECREF(warning);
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
  TarnwickWarning = warning;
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
      set_os_error(status, mapping == OsErrorMapping::kByErrnoKind);
      break;
    case ErrorKind::kIo:
    case ErrorKind::kInvalidData:
      set_os_error_without_errno(status);
      break;
  }
  return nullptr;
}

bool emit_warnings(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    // Valid UTF-8 for the interpreter, whatever bytes the line carries.
    PyRef text(PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace"));
    PyRef utf8(text ? PyUnicode_AsUTF8String(text.get()) : nullptr);
    if (!utf8 || PyErr_WarnEx(TarnwickWarning, PyBytes_AsString(utf8.get()), 1) != 0) return false;
  }
  return true;
}

PyObject* finish_with_warnings(PyObject* result, const std::vector<std::string>& lines) {
  if (lines.empty()) return result;
  if (result == nullptr) {
    // The call's own exception wins; a warning that a filter turned into an
    // error is reported as unraisable rather than replacing it.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!emit_warnings(lines)) PyErr_WriteUnraisable(Py_None);
    PyErr_Restore(type, value, tb);
    return nullptr;
  }
  if (!emit_warnings(lines)) {
    Py_DECREF(result);
    return nullptr;
  }
  return result;
}

}  // namespace tarnwick::py
