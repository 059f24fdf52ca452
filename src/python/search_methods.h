// The read-side methods of the search subsystem on both Python classes:
// the result-memory weight, the BM25 search, and read transactions. Their
// method-table entries are spliced into the classes' tables.
#pragma once

#include <Python.h>

namespace tarnwick::py {

// Tarnwick methods.
PyObject* Tarnwick_metadata_memory_weight(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* Tarnwick_search_bm25(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* Tarnwick_begin_read(PyObject* self, PyObject* args, PyObject* kwargs);

// The TarnwickReadTxn class pieces.
extern PyMethodDef read_txn_methods[];
void ReadTxn_dealloc(PyObject* self);

inline constexpr const char* kMetadataMemoryWeightDoc =
    "metadata_memory_weight($self, metadata_json)\n--\n\n"
    "Return the quote-aware estimated memory charge for one metadata JSON\n"
    "string. Bounded search_many uses this to share one result budget across\n"
    "native searches without rescanning large strings in Python.";

}  // namespace tarnwick::py
