// Quoted phrases of the plain and BM25 searches: extraction from the query
// text and the filter that keeps the hits containing every phrase.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/doc_files.h"
#include "search/scoring.h"
#include "sys/status.h"

namespace tarnwick {

// Each double-quoted string of `query` (up to the next unescaped quote or
// the end; a backslash makes the next character literal, a final backslash
// is kept), tokenized; only phrases of at least two tokens count. None when
// the query holds no double quote.
std::vector<std::vector<std::string>> extract_quoted_phrases(std::string_view query);

// The hits (order kept) whose title or content contains every phrase; the
// content is read at most once per hit. With a budget, each field read is
// refused first when 4 * its stored length exceeds the whole budget
// ("search result exceeds max_result_bytes"). Caller holds the core's read
// lock over `files`.
Result<std::vector<ScoredHit>> filter_by_quoted_phrases(
    const DocFiles& files, std::vector<ScoredHit> hits,
    const std::vector<std::vector<std::string>>& phrases, std::optional<uint64_t> budget);

}  // namespace tarnwick
