// The method boundary's last line: no C++ exception crosses into the
// interpreter. Engine code returns Status values; what can still be thrown
// is an allocation failure (by the standard library, in argument conversion
// or anywhere an engine step allocates) or a library's own exception.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "python/errors.h"

namespace tarnwick::py {

// Calls `fn` (returning a new reference or nullptr with an exception set).
// An allocation failure becomes MemoryError; any other C++ exception the
// internal-invariant error (it derives from BaseException). Locks and the
// GIL release of the failed call have been unwound by then.
template <typename Fn>
PyObject* call_guarded(Fn&& fn) noexcept {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::length_error&) {  // a size no allocator can give
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_status(Status::Internal(std::string("unexpected C++ exception: ") + e.what()));
  } catch (...) {
    return raise_status(Status::Internal("unexpected C++ exception"));
  }
}

}  // namespace tarnwick::py
