// Quoted phrases of a plain or BM25 search query. Those searches take free
// text, not the boolean language, but honour "double-quoted" phrases in it:
// every returned hit must contain each phrase of two or more tokens.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "text/analyzer.h"

namespace tarnwick {

// The phrases of `query`, in order: the Phrase tokens of lex_query, each
// tokenized by the one tokenizer and kept only when it has at least two
// tokens (a quoted single word constrains nothing; it is still a query token).
// A query without a double quote is not lexed at all. Linear in the query.
std::vector<std::vector<std::string>> extract_quoted_phrases(
    std::string_view query, const Analyzer& analyzer = Analyzer::standard());

}  // namespace tarnwick
