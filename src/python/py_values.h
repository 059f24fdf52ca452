// Python values the binding makes and takes beyond plain str/int/float: the
// named result-row classes and metadata or filters given as mappings. The
// classes are created once per process, from the module's initialisation,
// before any method can run; all functions need the GIL.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::py {

// Creates SearchRow and ItemRow and adds them to `module`; false with an
// exception set on failure.
bool init_value_types(PyObject* module);

// A new SearchRow (id, score, title, metadata, content, highlight) or ItemRow
// (id, content, title, metadata) from a plain tuple of the same length
// (borrowed); nullptr with an exception set on failure.
PyObject* new_search_row(PyObject* fields);
PyObject* new_item_row(PyObject* fields);

// A JSON object argument: a str is taken as JSON text as it is; any mapping
// is serialised (json.dumps, ensure_ascii=False, allow_nan=False) so the
// engine parses one form. Anything else raises TypeError naming `name`;
// values json cannot encode raise json's own TypeError or ValueError.
bool to_json_text(PyObject* o, const char* name, std::string* out);
// The same, with None (or an absent argument) as nullopt.
bool to_opt_json_text(PyObject* o, const char* name, std::optional<std::string>* out);
// An iterable whose items are each taken as by to_json_text.
bool to_opt_json_text_list(PyObject* o, const char* name,
                           std::optional<std::vector<std::string>>* out);

}  // namespace tarnwick::py
