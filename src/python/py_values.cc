/*
 * Compiles and runs a small Python source once per process to create the SearchRow and ItemRow
 * namedtuple subclasses and a mapping-to-JSON helper, then keeps strong references to them in
 * globals. Rows are built by calling tuple.__new__ with a row class and a ready tuple of fields.
 * Arguments given as JSON pass through to_json_text: None and str go to to_str, and any other
 * object goes to the Python helper.
 */
#include "python/py_values.h"

#include "python/args.h"
#include "python/py_util.h"

namespace tarnwick::py {
namespace {

// Run once in a fresh namespace whose __name__ is "tarnwick", so the classes
// pickle by reference as tarnwick.SearchRow and tarnwick.ItemRow.
constexpr const char* kValuesSource = R"PY(
import collections.abc as _abc
import json as _json
from collections import namedtuple as _namedtuple


class SearchRow(_namedtuple("SearchRow", "id score title metadata content highlight")):
    """One search hit, a tuple (id, score, title, metadata, content, highlight).

    metadata is the document's metadata as JSON text; content and highlight
    are None unless asked for. Indexing by position works as for a tuple.
    """

    __slots__ = ()

    def metadata_dict(self):
        """The metadata parsed from its JSON text (a new dict on each call)."""
        return _json.loads(self.metadata)


class ItemRow(_namedtuple("ItemRow", "id content title metadata")):
    """One document of retrieve_items, a tuple (id, content, title, metadata).

    metadata is the document's metadata as JSON text.
    """

    __slots__ = ()

    def metadata_dict(self):
        """The metadata parsed from its JSON text (a new dict on each call)."""
        return _json.loads(self.metadata)


def _json_text(value, name):
    if not isinstance(value, _abc.Mapping):
        raise TypeError(
            f"argument '{name}': expected str or a mapping, got {type(value).__name__}")
    if not isinstance(value, dict):
        value = dict(value)
    return _json.dumps(value, ensure_ascii=False, allow_nan=False)


_tuple_new = tuple.__new__
)PY";

// These hold strong references for the life of the process. A non-null g_search_row marks the
// source as already run.
PyObject* g_search_row = nullptr;
PyObject* g_item_row = nullptr;
PyObject* g_json_text = nullptr;
PyObject* g_tuple_new = nullptr;

// tuple.__new__(cls, fields) makes an instance of cls that holds the items of fields, without
// calling the namedtuple's own __new__.
PyObject* new_row(PyObject* cls, PyObject* fields) {
  return PyObject_CallFunctionObjArgs(g_tuple_new, cls, fields, nullptr);
}

}  // namespace

bool init_value_types(PyObject* module) {
  if (g_search_row == nullptr) {
    PyRef code(Py_CompileString(kValuesSource, "<tarnwick>", Py_file_input));
    if (!code) return false;
    PyRef ns(PyDict_New());
    // __builtins__ must be set explicitly, because the namespace is a bare dict and the source
    // uses isinstance, dict and type.
    if (!ns || PyDict_SetItemString(ns.get(), "__name__", PyModule_GetNameObject(module)) != 0 ||
        PyDict_SetItemString(ns.get(), "__builtins__", PyEval_GetBuiltins()) != 0) {
      return false;
    }
    PyRef done(PyEval_EvalCode(code.get(), ns.get(), ns.get()));
    if (!done) return false;
    // These are borrowed from ns, which is freed on return; the INCREF below is what keeps each
    // one alive.
    PyObject* names[] = {
        PyDict_GetItemString(ns.get(), "SearchRow"), PyDict_GetItemString(ns.get(), "ItemRow"),
        PyDict_GetItemString(ns.get(), "_json_text"), PyDict_GetItemString(ns.get(), "_tuple_new")};
    for (PyObject* o : names) {
      if (o == nullptr) {
        PyErr_SetString(PyExc_ImportError, "tarnwick: row classes were not created");
        return false;
      }
      Py_INCREF(o);  // kept for the life of the process
    }
    g_search_row = names[0];
    g_item_row = names[1];
    g_json_text = names[2];
    g_tuple_new = names[3];
  }
  // This runs on every initialisation, even when the classes already exist. PyModule_AddObject
  // steals the reference only on success, so the extra reference is dropped on failure.
  for (auto [name, cls] : {std::pair{"SearchRow", g_search_row}, {"ItemRow", g_item_row}}) {
    Py_INCREF(cls);
    if (PyModule_AddObject(module, name, cls) != 0) {
      Py_DECREF(cls);
      return false;
    }
  }
  return true;
}

PyObject* new_search_row(PyObject* fields) { return new_row(g_search_row, fields); }
PyObject* new_item_row(PyObject* fields) { return new_row(g_item_row, fields); }

bool to_json_text(PyObject* o, const char* name, std::string* out) {
  // Only objects other than None and str reach the helper. It raises TypeError for values that are
  // not a Mapping and copies other mappings into a dict before json.dumps.
  if (o != nullptr && o != Py_None && !PyUnicode_Check(o)) {
    PyRef arg_name(PyUnicode_FromString(name));
    if (!arg_name) return false;
    PyRef text(PyObject_CallFunctionObjArgs(g_json_text, o, arg_name.get(), nullptr));
    if (!text) return false;
    return utf8_of(text.get(), out);
  }
  return to_str(o, name, out);
}

bool to_opt_json_text(PyObject* o, const char* name, std::optional<std::string>* out) {
  if (o == nullptr || o == Py_None) {
    out->reset();
    return true;
  }
  std::string s;
  if (!to_json_text(o, name, &s)) return false;
  *out = std::move(s);
  return true;
}

bool to_opt_json_text_list(PyObject* o, const char* name,
                           std::optional<std::vector<std::string>>* out) {
  if (o == nullptr || o == Py_None) {
    out->reset();
    return true;
  }
  // A str is iterable, so without this check "ab" would become two single-character items.
  if (PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': a str cannot be taken as a list", name);
    return false;
  }
  // PySequence_List accepts any iterable and materialises it, so a generator is consumed here.
  PyRef items(PySequence_List(o));
  if (!items) return false;
  const Py_ssize_t n = PyList_Size(items.get());
  std::vector<std::string> v;
  v.reserve(static_cast<size_t>(n));
  const std::string base = name;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The name fits the helper's "argument '{name}'" message: for name "filters" and i = 2, the
    // error reads "argument 'filters' item '2': ...".
    const std::string item_name = base + "' item '" + std::to_string(i);
    std::string s;
    if (!to_json_text(PyList_GetItem(items.get(), i), item_name.c_str(), &s)) return false;
    v.push_back(std::move(s));
  }
  *out = std::move(v);
  return true;
}

}  // namespace tarnwick::py
