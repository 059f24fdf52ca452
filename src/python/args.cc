/*
 * Converts Python call arguments into native values. bind_args maps positional and keyword
 * arguments onto a fixed list of names, filling an array of borrowed pointers. Each to_* converter
 * then turns one slot into a C++ value and raises a TypeError naming the argument on failure. The
 * optional variants treat an absent slot and None alike and reset their output. The count
 * converters reject negative values with ValueError before the unsigned conversion. The list
 * converters accept any iterable but str and read it exactly once.
 */
#include "python/args.h"

#include <cstring>
#include <string>

#include "python/py_util.h"

namespace tarnwick::py {
namespace {

// Falls back to "object" and clears the lookup error, so the message being built for the real
// failure is not replaced.
std::string type_name_of(PyObject* o) {
  PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  std::string s;
  if (!name || !utf8_of(name.get(), &s)) {
    PyErr_Clear();
    return "object";
  }
  return s;
}

// Always returns false, so a converter can return its result directly as its own failure.
bool type_error(const char* name, const std::string& reason) {
  std::string msg = "argument '";
  msg += name;
  msg += "': ";
  msg += reason;
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return false;
}

bool expected(const char* name, const char* what, PyObject* got) {
  return type_error(name, std::string("expected ") + what + ", got " + type_name_of(got));
}

}  // namespace

bool utf8_of(PyObject* str, std::string* out) {
  PyRef bytes(PyUnicode_AsUTF8String(str));
  if (!bytes) return false;
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &len) != 0) return false;
  out->assign(data, static_cast<size_t>(len));
  return true;
}

PyObject* str_from_utf8(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

bool bind_args(const char* fn, PyObject* args, PyObject* kwargs,
               std::initializer_list<const char*> names, size_t required, PyObject** out) {
  const size_t n = names.size();
  // Every slot is cleared first, because the later checks tell an unfilled argument by nullptr.
  for (size_t i = 0; i < n; ++i) out[i] = nullptr;
  // A null args tuple counts as no positional arguments. A negative size means an exception is
  // already set.
  const Py_ssize_t npos = args ? PyTuple_Size(args) : 0;
  if (npos < 0) return false;
  // With names {a, b} and three positional arguments, n is 2 and npos is 3, which gives "takes at
  // most 2 arguments (3 given)".
  if (static_cast<size_t>(npos) > n) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu argument%s (%zd given)", fn, n,
                 n == 1 ? "" : "s", npos);
    return false;
  }
  for (Py_ssize_t i = 0; i < npos; ++i) out[i] = PyTuple_GetItem(args, i);
  if (kwargs != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      std::string k;
      if (!PyUnicode_Check(key) || !utf8_of(key, &k)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", fn);
        return false;
      }
      size_t idx = 0;
      for (const char* nm : names) {
        if (k == nm) break;
        ++idx;
      }
      if (idx == n) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", fn,
                     k.c_str());
        return false;
      }
      // A keyword naming a slot already filled by position is refused. For example, f(1, a=2)
      // fails when a is the first name.
      if (out[idx] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fn, k.c_str());
        return false;
      }
      out[idx] = value;
    }
  }
  size_t i = 0;
  for (const char* nm : names) {
    // Only the first `required` names are checked. Later absent arguments stay nullptr for their
    // converters to default. The position in the message is 1-based.
    if (i < required && out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", fn, nm, i + 1);
      return false;
    }
    ++i;
  }
  return true;
}

bool to_str(PyObject* o, const char* name, std::string* out) {
  if (o == nullptr || !PyUnicode_Check(o)) {
    // A null slot has no type to look up, so the message names NoneType directly.
    return o == nullptr ? type_error(name, "expected str, got NoneType") : expected(name, "str", o);
  }
  return utf8_of(o, out);
}

bool to_opt_str(PyObject* o, const char* name, std::optional<std::string>* out) {
  if (o == nullptr || o == Py_None) {
    out->reset();
    return true;
  }
  std::string s;
  if (!to_str(o, name, &s)) return false;
  *out = std::move(s);
  return true;
}

bool to_bool(PyObject* o, const char* name, bool default_value, bool* out) {
  if (o == nullptr) {
    *out = default_value;
    return true;
  }
  // Only real bools pass; 0, 1 and other truthy values are refused.
  if (!PyBool_Check(o)) return expected(name, "bool", o);
  *out = (o == Py_True);
  return true;
}

bool to_u64(PyObject* o, const char* name, uint64_t* out) {
  if (o == nullptr || !PyLong_Check(o)) {
    return o == nullptr ? type_error(name, "expected int, got NoneType") : expected(name, "int", o);
  }
  // Raises the interpreter's OverflowError for a negative or too large value.
  const unsigned long long v = PyLong_AsUnsignedLongLong(o);
  // Because ULLONG_MAX is also a valid result, only PyErr_Occurred tells a real failure apart from
  // it.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  *out = static_cast<uint64_t>(v);
  return true;
}

bool to_count(PyObject* o, const char* name, uint64_t* out) {
  // The comparison uses a Python 0, so a negative int of any size is caught before the unsigned
  // conversion; for example, -5 gives "must not be negative, got -5". A non-int falls through to
  // to_u64, which raises the type error.
  if (o != nullptr && PyLong_Check(o)) {
    PyRef zero(PyLong_FromLong(0));
    if (!zero) return false;
    const int negative = PyObject_RichCompareBool(o, zero.get(), Py_LT);
    if (negative < 0) return false;
    if (negative == 1) {
      PyErr_Format(PyExc_ValueError, "argument '%s' must not be negative, got %S", name, o);
      return false;
    }
  }
  return to_u64(o, name, out);
}

bool to_opt_count(PyObject* o, const char* name, std::optional<uint64_t>* out) {
  if (o == nullptr || o == Py_None) {
    out->reset();
    return true;
  }
  uint64_t v = 0;
  if (!to_count(o, name, &v)) return false;
  *out = v;
  return true;
}

bool to_opt_u64(PyObject* o, const char* name, std::optional<uint64_t>* out) {
  if (o == nullptr || o == Py_None) {
    out->reset();
    return true;
  }
  uint64_t v = 0;
  if (!to_u64(o, name, &v)) return false;
  *out = v;
  return true;
}

bool to_opt_usize(PyObject* o, const char* name, std::optional<size_t>* out) {
  std::optional<uint64_t> v;
  if (!to_opt_u64(o, name, &v)) return false;
  if (v) {
    *out = static_cast<size_t>(*v);
  } else {
    out->reset();
  }
  return true;
}

bool to_f64(PyObject* o, const char* name, double* out) {
  if (o == nullptr) return type_error(name, "expected float, got NoneType");
  // PyFloat_AsDouble also accepts ints and objects with __float__, so 3 becomes 3.0. Since -1.0 is
  // a legitimate value, only a set error marks failure, and that error is swapped for a TypeError
  // naming the argument.
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return expected(name, "float", o);
  }
  *out = v;
  return true;
}

namespace {

// Calls `item_fn(index, item)` for every item of the iterable `o` (a list,
// a tuple, a generator: any iterable but a str), taken into a list first so
// a generator is read once.
template <typename ItemFn>
bool for_each_item(PyObject* o, const char* name, ItemFn&& item_fn) {
  // Checked before iterating, because a str is itself iterable and would otherwise split into
  // single characters.
  if (PyUnicode_Check(o)) {
    return type_error(name, "a str cannot be taken as a list of str");
  }
  PyRef iter(PyObject_GetIter(o));
  if (!iter) {
    PyErr_Clear();
    return expected(name, "an iterable", o);
  }
  PyRef items(PySequence_List(iter.get()));
  if (!items) return false;
  const Py_ssize_t n = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Stops at the first bad item; items already converted stay in the caller's output.
    if (!item_fn(i, PyList_GetItem(items.get(), i))) return false;  // borrowed
  }
  return true;
}

bool item_error(const char* name, Py_ssize_t i, const char* what, PyObject* got) {
  return type_error(
      name, "item " + std::to_string(i) + ": expected " + what + ", got " + type_name_of(got));
}

}  // namespace

bool to_str_list(PyObject* o, const char* name, std::vector<std::string>* out) {
  // Cleared first, so the output holds only the items of this call.
  out->clear();
  if (o == nullptr) return type_error(name, "expected a sequence, got NoneType");
  return for_each_item(o, name, [&](Py_ssize_t i, PyObject* item) {
    if (!PyUnicode_Check(item)) return item_error(name, i, "str", item);
    std::string s;
    if (!utf8_of(item, &s)) return false;
    out->push_back(std::move(s));
    return true;
  });
}

bool to_opt_str_list(PyObject* o, const char* name, std::optional<std::vector<std::string>>* out) {
  if (o == nullptr || o == Py_None) {
    out->reset();
    return true;
  }
  std::vector<std::string> v;
  if (!to_str_list(o, name, &v)) return false;
  *out = std::move(v);
  return true;
}

bool to_opt_str_or_none_list(PyObject* o, const char* name,
                             std::optional<std::vector<std::optional<std::string>>>* out) {
  if (o == nullptr || o == Py_None) {
    out->reset();
    return true;
  }
  std::vector<std::optional<std::string>> v;
  const bool ok = for_each_item(o, name, [&](Py_ssize_t i, PyObject* item) {
    if (item == Py_None) {
      // None becomes an empty optional, which keeps each position aligned with the input.
      v.emplace_back();
      return true;
    }
    if (!PyUnicode_Check(item)) return item_error(name, i, "str or None", item);
    std::string s;
    if (!utf8_of(item, &s)) return false;
    v.emplace_back(std::move(s));
    return true;
  });
  // *out is assigned only on success, so a failure leaves it as it was.
  if (!ok) return false;
  *out = std::move(v);
  return true;
}

}  // namespace tarnwick::py
