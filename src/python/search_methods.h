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
// Each has the (self, args, kwargs) form that TW_METHOD casts into the method table; handle_search
// supplies the bodies of the three search functions.
PyObject* Tarnwick_search_bm25(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* Tarnwick_search(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* Tarnwick_search_query(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* Tarnwick_begin_read(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* Tarnwick_count_matches(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* Tarnwick_facets(PyObject* self, PyObject* args, PyObject* kwargs);

// Converts the arguments of either class's search_bm25 (raises and returns
// false on a bad one).
bool to_bm25_args(PyObject* args, PyObject* kwargs, Bm25SearchArgs* out,
                  std::optional<std::string>* filter_json);
// The same for search and search_query.
bool to_plain_args(PyObject* args, PyObject* kwargs, PlainSearchArgs* out,
                   std::optional<std::string>* filter_json);
// Like the other converters: on false an exception is set and *out may be partly filled, so
// callers return nullptr without using it.
bool to_query_args(PyObject* args, PyObject* kwargs, QuerySearchArgs* out,
                   std::optional<std::string>* filter_json);
// The arguments of either class's count_matches and facets.
struct FacetsArgs {
  // The metadata field whose values are counted; it is the one required argument of facets.
  std::string field;
  // Query text and kind; the kind becomes kFilter when facets gets query None.
  MatchQuery query;
  // to_facets_args overwrites this with its own default of 10, or with the given value clamped to
  // SIZE_MAX.
  size_t top_n = 10;
};
// query is required here, while to_facets_args accepts None for it.
bool to_count_matches_args(PyObject* args, PyObject* kwargs, MatchQuery* query,
                           std::optional<std::string>* filter_json);
bool to_facets_args(PyObject* args, PyObject* kwargs, FacetsArgs* out,
                    std::optional<std::string>* filter_json);
// facets() as a dict {value: count}, in the order of `counts`.
PyObject* facets_to_dict(const std::vector<FacetCount>& counts);
// sort_by and descending as a NumericOrder (absent without sort_by).
bool to_numeric_order(PyObject* sort_by, PyObject* descending, std::optional<NumericOrder>* out);
// A list of SearchRow (id, score, title, metadata, content?, highlight?).
PyObject* rows_to_list(const std::vector<ResultRow>& rows);

// The TarnwickReadTxn class pieces.
extern PyMethodDef read_txn_methods[];
// Installed as the Py_tp_dealloc slot of TarnwickReadTxn in tarnwick_type.cc.
void ReadTxn_dealloc(PyObject* self);

// The estimate is returned as a Python int and computed with the GIL held.
inline constexpr const char* kMetadataMemoryWeightDoc =
    "metadata_memory_weight($self, metadata_json)\n--\n\n"
    "Return the quote-aware estimated memory charge for one metadata JSON\n"
    "string. Bounded search_many uses this to share one result budget across\n"
    "native searches without rescanning large strings in Python.";

// collection_stats is not among to_bm25_args's names; handle_search takes it out of kwargs when
// the argument type has a stats member.
inline constexpr const char* kSearchBm25Doc =
    "search_bm25($self, query, filter=None, limit=10, return_content=False, highlight=False, "
    "highlight_window=30, page=None, page_size=None, match_any=False, "
    "max_result_bytes=None, sort_by=None, descending=False, fuzzy_dist=0, "
    "collection_stats=None)\n--\n\n"
    "Rank documents by BM25 over titles and bodies.\n\n"
    "A document must hold every query term (any one with match_any=True);\n"
    "\"quoted phrases\" must occur verbatim. filter is a filter (JSON text or a\n"
    "mapping) the documents must also match. Returns a list of SearchRow\n"
    "(id, score, title, metadata, content, highlight), best first: at most\n"
    "limit rows, or with page_size the rows of page `page` (counted from 0).\n"
    "return_content adds the text, highlight an HTML snippet of about\n"
    "highlight_window words with matches in <em>. sort_by names a numeric\n"
    "metadata field: rows are then ordered by it (ascending, or descending),\n"
    "documents without it last, equal values in insertion order, and the page\n"
    "is taken in that order.\n"
    "max_result_bytes bounds the estimated memory of the rows (ValueError past\n"
    "it). fuzzy_dist > 0 lets each query term match the store's terms within\n"
    "that edit distance, each scored by BM25 as a term of its own.\n"
    "collection_stats (see TarnwickReadTxn.collection_stats) replaces the\n"
    "store's own statistics. Raises ValueError for an invalid filter or a\n"
    "negative count.";

// The signature has no collection_stats, and fuzzy_dist here is converted with to_u64 rather than
// to_count.
inline constexpr const char* kSearchDoc =
    "search($self, query, filter=None, limit=10, fuzzy_dist=0, title_boost=1.0, "
    "body_boost=1.0, return_content=False, highlight=False, highlight_window=30, page=None, "
    "page_size=None, match_any=False, max_result_bytes=None, sort_by=None, "
    "descending=False)\n--\n\n"
    "Keyword search: a document scores title_boost per query token in its title\n"
    "and body_boost per token in its body; fuzzy_dist > 0 also matches terms\n"
    "within that edit distance. \"Quoted phrases\" must occur verbatim, and\n"
    "documents holding the whole query as a phrase rank higher. Returns a list\n"
    "of SearchRow (id, score, title, metadata, content, highlight), best first;\n"
    "filter, limit, page, page_size, sort_by, descending and max_result_bytes\n"
    "as in search_bm25.";

// No match_any here; default_operator is passed on as optional text.
inline constexpr const char* kSearchQueryDoc =
    "search_query($self, query, filter=None, limit=10, title_boost=1.0, body_boost=1.0, "
    "default_operator=None, return_content=False, highlight=False, highlight_window=30, "
    "page=None, page_size=None, max_result_bytes=None, sort_by=None, "
    "descending=False, fuzzy_dist=0, collection_stats=None)\n--\n\n"
    "Run a boolean query (terms, +required, -excluded, \"phrases\", AND/OR/NOT,\n"
    "parentheses, title:/body: scopes, ^boosts) and rank its matches by BM25\n"
    "with the query's weights. default_operator \"and\" joins bare terms with AND\n"
    "(default OR). fuzzy_dist > 0 lets each term match the store's terms within\n"
    "that edit distance (as search_bm25). Returns a list of SearchRow, best first; filter, limit, page,\n"
    "page_size, sort_by, descending, max_result_bytes and collection_stats as in\n"
    "search_bm25.";

// kind is read as text and checked in to_match_query; any other value raises ValueError that shows
// the object given.
inline constexpr const char* kCountMatchesDoc =
    "count_matches($self, query, kind='bm25', filter=None, fuzzy_dist=0, match_any=False, "
    "default_operator=None)\n--\n\n"
    "The number of documents a search of `kind` ('bm25', 'plain' for search(),\n"
    "'query' for search_query()) matches under `filter`, without building rows:\n"
    "the length of that search's result with no limit. match_any applies to\n"
    "'plain' and 'bm25', default_operator to 'query'. On a read transaction,\n"
    "over its pinned snapshot.";

// Keys come from facet_key: numbers with a '.' become float, the others int; keys equal in Python,
// such as True and 1, merge into one entry whose counts are added.
inline constexpr const char* kFacetsDoc =
    "facets($self, field, query=None, kind='bm25', filter=None, top_n=10, fuzzy_dist=0, "
    "match_any=False, default_operator=None)\n--\n\n"
    "Facet counts: {value: number of documents} of the top_n most frequent\n"
    "values of the metadata field `field` among the documents the search\n"
    "(query and kind as in count_matches) or, with query None, the filter alone\n"
    "selects; ordered by count descending. Values are str, bool, int or float;\n"
    "each element of an array counts; equal counts order strings, booleans,\n"
    "numbers, each by text. Served from per-document columns of the field built\n"
    "from the metadata indexes. On a read transaction, over its pinned snapshot.";

// The transaction object is created through tp_alloc, because TarnwickReadTxn's constructor always
// raises TypeError.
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
