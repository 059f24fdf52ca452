// Binding of the search-side methods of Tarnwick: argument conversion, the
// GIL released around the native work, rows turned into tuples.
#include "python/search_methods.h"

#include "index/result_weight.h"
#include "python/args.h"
#include "python/errors.h"

namespace tarnwick::py {

PyObject* Tarnwick_metadata_memory_weight(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_args("metadata_memory_weight", args, kwargs, {"metadata_json"}, 1, a)) return nullptr;
  std::string json;
  if (!to_str(a[0], "metadata_json", &json)) return nullptr;
  return PyLong_FromUnsignedLongLong(metadata_memory_weight(json));
}

}  // namespace tarnwick::py
