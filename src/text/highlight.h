// Highlight snippets for search results: a window of the stored content,
// HTML-escaped, with the words matching the query wrapped in <em>...</em> and
// "..." where content was cut. Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/analyzer.h"

namespace tarnwick {

// Appends `text` to *out with '"', '&', '\'', '<' and '>' written as
// "&quot;", "&amp;", "&#39;", "&lt;" and "&gt;"; every other byte unchanged.
void push_html_escaped(std::string* out, std::string_view text);

// Snippet of at most max(window, 1) words of `content` (words: maximal runs of
// non-White_Space characters), chosen to hold as many words matching `terms`
// as possible (earliest window on ties, first window holding as many matches
// as there are terms wins). A word matches when its normalize_search_token
// form equals a normalized term, or is within `fuzzy_dist` edits of one when
// fuzzy_dist > 0. Returns nullopt when the content is empty, no term survives
// normalization, or no word matches.
//
// With a non-standard analyzer, `terms` are that analyzer's terms (the
// query's), and a word matches when one of its own analyzed terms equals (or
// is within fuzzy_dist of) one of them: the inflected "ships" is marked for
// the term "ship", a run of Han characters for one of its bigrams.
std::optional<std::string> compute_highlight(std::string_view content,
                                             const std::vector<std::string>& terms,
                                             uint32_t fuzzy_dist, size_t window,
                                             const Analyzer& analyzer = Analyzer::standard());

}  // namespace tarnwick
