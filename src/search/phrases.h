// Quoted phrases of the plain and BM25 searches: extraction from the query
// text (query/query_phrases.h, on the query language's lexer) and the filter
// that keeps the hits containing every phrase.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/doc_files.h"
#include "query/query_phrases.h"
#include "search/scoring.h"
#include "sys/status.h"
#include "text/analyzer.h"

namespace tarnwick {

// The hits (order kept) whose title or content contains every phrase; the
// content is read at most once per hit. With a budget, each field read is
// refused first when 4 * its stored length exceeds the whole budget
// ("search result exceeds max_result_bytes"). Caller holds the core's read
// lock over `files`.
// Phrases and texts are compared through `analyzer`, the store's.
Result<std::vector<ScoredHit>> filter_by_quoted_phrases(
    const DocFiles& files, std::vector<ScoredHit> hits,
    const std::vector<std::vector<std::string>>& phrases, std::optional<uint64_t> budget,
    const Analyzer& analyzer = Analyzer::standard());

}  // namespace tarnwick
