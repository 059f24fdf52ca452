// The read-side methods of the search subsystem on both Python classes:
// the result-memory weight, the BM25 search, and read transactions. Their
// method-table entries are spliced into the classes' tables.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "handle/handle.h"

namespace tarnwick::py {

// Tarnwick methods.
PyObject* Tarnwick_metadata_memory_weight(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* Tarnwick_search_bm25(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* Tarnwick_search(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* Tarnwick_search_query(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* Tarnwick_begin_read(PyObject* self, PyObject* args, PyObject* kwargs);

// Converts the arguments of either class's search_bm25 (raises and returns
// false on a bad one).
bool to_bm25_args(PyObject* args, PyObject* kwargs, Bm25SearchArgs* out,
                  std::optional<std::string>* filter_json);
// The same for search and search_query.
bool to_plain_args(PyObject* args, PyObject* kwargs, PlainSearchArgs* out,
                   std::optional<std::string>* filter_json);
bool to_query_args(PyObject* args, PyObject* kwargs, QuerySearchArgs* out,
                   std::optional<std::string>* filter_json);
// A list of SearchRow (id, score, title, metadata, content?, highlight?).
PyObject* rows_to_list(const std::vector<ResultRow>& rows);

// The TarnwickReadTxn class pieces.
extern PyMethodDef read_txn_methods[];
void ReadTxn_dealloc(PyObject* self);

inline constexpr const char* kMetadataMemoryWeightDoc =
    "metadata_memory_weight($self, metadata_json)\n--\n\n"
    "Return the quote-aware estimated memory charge for one metadata JSON\n"
    "string. Bounded search_many uses this to share one result budget across\n"
    "native searches without rescanning large strings in Python.";

inline constexpr const char* kSearchBm25Doc =
    "search_bm25($self, query, filter=None, limit=10, return_content=False, highlight=False, "
    "highlight_window=30, page=None, page_size=None, match_any=False, "
    "max_result_bytes=None)\n--\n\n"
    "Rank documents by BM25 over titles and bodies. Rows are (id, score, title,\n"
    "metadata_json, content?, highlight?), best first.";

inline constexpr const char* kSearchDoc =
    "search($self, query, filter=None, limit=10, fuzzy_dist=0, title_boost=1.0, "
    "body_boost=1.0, return_content=False, highlight=False, highlight_window=30, page=None, "
    "page_size=None, match_any=False, max_result_bytes=None)\n--\n\n"
    "Keyword search: a document scores title_boost per query token in its title\n"
    "and body_boost per token in its body; fuzzy_dist > 0 also matches terms\n"
    "within that edit distance. \"Quoted phrases\" must occur verbatim, and\n"
    "documents holding the whole query as a phrase rank higher. Rows are (id,\n"
    "score, title, metadata_json, content?, highlight?), best first.";

inline constexpr const char* kSearchQueryDoc =
    "search_query($self, query, filter=None, limit=10, title_boost=1.0, body_boost=1.0, "
    "default_operator=None, return_content=False, highlight=False, highlight_window=30, "
    "page=None, page_size=None, max_result_bytes=None)\n--\n\n"
    "Run a boolean query (terms, +required, -excluded, \"phrases\", AND/OR/NOT,\n"
    "parentheses, title:/body: scopes, ^boosts) and rank its matches by BM25\n"
    "with the query's weights. default_operator \"and\" joins bare terms with AND\n"
    "(default OR). Rows are (id, score, title, metadata_json, content?,\n"
    "highlight?), best first.";

inline constexpr const char* kBeginReadDoc =
    "begin_read($self)\n--\n\n"
    "Open a stable, non-blocking read transaction pinned to the current committed\n"
    "snapshot. Its queries see exactly this point-in-time view regardless of\n"
    "concurrent writes until it is closed or dropped. While open it defers vacuum\n"
    "(which renumbers ids), so close it promptly. A handle poisoned by a failed\n"
    "post-commit vacuum is dead (recovery rolls a different, compacted generation\n"
    "forward on the next open), so this method raises RecoveryRequiredError like\n"
    "the other methods.";

}  // namespace tarnwick::py
