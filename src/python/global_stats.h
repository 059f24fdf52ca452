// Collection statistics at the Python boundary: reading a read transaction's
// statistics for a query, and the `collection_stats` keyword of the BM25 and
// boolean searches, through which a caller that splits one collection over
// several stores scores each store's documents with the whole collection's
// figures (search/collection_stats.h).
//
// The Python form of the statistics is a dict:
//   {"documents": int, "total_length": int,
//    "terms": {term: (title_df, body_df), ...}}
#pragma once

#include <Python.h>

#include <memory>

#include "python/py_util.h"
#include "search/collection_stats.h"

namespace tarnwick::py {

// Removes `collection_stats` from `*kwargs` (a copy owned by `holder`
// replaces it when the key is present) and converts it; None or absent
// leaves `out` null. Raises and returns false on a malformed value.
bool take_collection_stats(PyObject** kwargs, PyRef* holder,
                           std::shared_ptr<const CollectionStats>* out);

// TarnwickReadTxn.collection_stats
PyObject* ReadTxn_collection_stats(PyObject* self, PyObject* args, PyObject* kwargs);

inline constexpr const char* kCollectionStatsDoc =
    "collection_stats($self, query, kind='bm25', default_operator=None)\n--\n\n"
    "Collection statistics of the pinned snapshot for the terms of `query`: a\n"
    "dict {\"documents\": live documents, \"total_length\": their summed lengths,\n"
    "\"terms\": {term: (title_df, body_df)}}. kind \"bm25\" takes the terms as\n"
    "search_bm25 reads them, \"query\" as search_query does (with\n"
    "default_operator). Statistics summed over several stores and passed back as\n"
    "collection_stats= to search_bm25 or search_query make each store score as\n"
    "one store holding every document would.";

}  // namespace tarnwick::py
