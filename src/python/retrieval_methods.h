// Binding of retrieval, aggregation and the file-generation witnesses on
// Tarnwick. Their method-table entries are spliced into the class's table.
#pragma once

#include <Python.h>

namespace tarnwick::py {

// Each of these is placed in Tarnwick's method table through TW_METHOD, and so runs inside
// handle_method like every other entry.
PyObject* Tarnwick_retrieve_items(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* Tarnwick_aggregate_unique(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* Tarnwick_storage_signature(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* Tarnwick_storage_generation(PyObject* self, PyObject* args, PyObject* kwargs);

// Each docstring begins in CPython's text-signature form: the part before "\n--\n\n" becomes the
// method's __text_signature__, and the rest is its help text.
inline constexpr const char* kRetrieveItemsDoc =
    "retrieve_items($self, filter_json, max_result_bytes=None, sort_by=None, "
    "descending=False)\n--\n\n"
    "Every live document the filter (JSON text or a mapping) selects, as a list of\n"
    "ItemRow (id, content, title, metadata), in insertion order or, with sort_by,\n"
    "by that numeric metadata field (ascending, or descending; documents without\n"
    "it last). max_result_bytes bounds the estimated memory (ValueError past it).";
// descending defaults to True here, whereas retrieve_items and the search methods default it to
// False.
inline constexpr const char* kAggregateUniqueDoc =
    "aggregate_unique($self, filter_json, group_by_field, sort_by_field, output_fields, "
    "descending=True, max_result_bytes=None)\n--\n\n"
    "The first document of each value of group_by_field among those the filter\n"
    "selects, by sort_by_field (descending by default), as a JSON array of\n"
    "objects with output_fields. For counts per value use facets().";
// Both witness methods take no argument besides self, as their signatures show.
inline constexpr const char* kStorageSignatureDoc =
    "storage_signature($self)\n--\n\n"
    "Return the WAL/snapshot file-generation witness that the Python wrapper uses to\n"
    "notice a peer's WAL append even when the peer's `.version` bump failed. Both\n"
    "file stats come back in one call, saving two stat calls on every thread-safe write.";
// The comparison under the collection lock happens in the Python caller, not in this binding.
inline constexpr const char* kStorageGenerationDoc =
    "storage_generation($self)\n--\n\n"
    "Combine the `.version` read with the WAL/snapshot witness in one native\n"
    "boundary crossing. The Python facade holds the collection lock while\n"
    "comparing this result, so a conforming peer cannot change it mid-sample.";

}  // namespace tarnwick::py
