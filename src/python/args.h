// Argument conversion for every method: positional or keyword arguments under
// the names of the text signature, converted to native values before any lock
// is taken or any effect happens. Every failure raises TypeError (or the
// interpreter's OverflowError for unsigned ranges) naming the argument, and
// the converter returns false.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::py {

// Binds `args`/`kwargs` to `names` (first `required` are mandatory). `out`
// receives borrowed references, nullptr for an absent optional argument.
bool bind_args(const char* fn, PyObject* args, PyObject* kwargs,
               std::initializer_list<const char*> names, size_t required, PyObject** out);

// Each converter treats nullptr (absent) like None where None is allowed.
bool to_str(PyObject* o, const char* name, std::string* out);
bool to_opt_str(PyObject* o, const char* name, std::optional<std::string>* out);
bool to_bool(PyObject* o, const char* name, bool default_value, bool* out);
bool to_u64(PyObject* o, const char* name, uint64_t* out);
bool to_opt_u64(PyObject* o, const char* name, std::optional<uint64_t>* out);
// A count (limit, page, page_size, a window): a negative int raises
// ValueError naming the argument instead of the interpreter's OverflowError.
bool to_count(PyObject* o, const char* name, uint64_t* out);
bool to_opt_count(PyObject* o, const char* name, std::optional<uint64_t>* out);
bool to_opt_usize(PyObject* o, const char* name, std::optional<size_t>* out);
bool to_f64(PyObject* o, const char* name, double* out);
// Any iterable of str (a generator too); a str itself is refused.
bool to_str_list(PyObject* o, const char* name, std::vector<std::string>* out);
bool to_opt_str_list(PyObject* o, const char* name, std::optional<std::vector<std::string>>* out);
// An iterable whose items are str or None.
bool to_opt_str_or_none_list(PyObject* o, const char* name,
                             std::optional<std::vector<std::optional<std::string>>>* out);

// UTF-8 text of a str (raises on lone surrogates).
bool utf8_of(PyObject* str, std::string* out);
PyObject* str_from_utf8(const std::string& s);

}  // namespace tarnwick::py
