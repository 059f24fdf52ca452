#include "search/phrases.h"

#include "index/result_weight.h"
#include "search/result_rows.h"
#include "text/fuzzy.h"
#include "text/tokenizer.h"

namespace tarnwick {

std::vector<std::vector<std::string>> extract_quoted_phrases(std::string_view query) {
  std::vector<std::vector<std::string>> phrases;
  if (query.find('"') == std::string_view::npos) return phrases;
  size_t i = 0;
  while (i < query.size()) {
    if (query[i] != '"') {
      ++i;
      continue;
    }
    // Outside a phrase, every double quote opens one (words stop at quotes).
    std::string text;
    ++i;
    while (i < query.size() && query[i] != '"') {
      if (query[i] == '\\' && i + 1 < query.size()) ++i;
      text.push_back(query[i]);
      ++i;
    }
    ++i;  // the closing quote, if any
    std::vector<std::string> tokens = tokenize(text);
    if (tokens.size() >= 2) phrases.push_back(std::move(tokens));
  }
  return phrases;
}

Result<std::vector<ScoredHit>> filter_by_quoted_phrases(
    const DocFiles& files, std::vector<ScoredHit> hits,
    const std::vector<std::vector<std::string>>& phrases, std::optional<uint64_t> budget) {
  if (phrases.empty()) return hits;
  auto fits = [&](std::optional<uint64_t> stored) {
    return !budget || text_weight(stored.value_or(0)) <= *budget;
  };
  std::vector<ScoredHit> kept;
  for (const ScoredHit& h : hits) {
    if (!fits(files.title_length(h.id))) return Status::InvalidArgument(kBudgetExceeded);
    const std::string title = files.get_title(h.id);
    std::optional<std::string> content;
    bool all = true;
    for (const std::vector<std::string>& phrase : phrases) {
      if (text_contains_phrase_fast(title, phrase)) continue;
      if (!content) {
        if (!fits(files.content_length(h.id))) return Status::InvalidArgument(kBudgetExceeded);
        content = files.get_document(h.id);
      }
      if (!text_contains_phrase_fast(*content, phrase)) {
        all = false;
        break;
      }
    }
    if (all) kept.push_back(h);
  }
  return kept;
}

}  // namespace tarnwick
