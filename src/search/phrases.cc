/*
 * Keeps each hit whose title or content holds every quoted phrase, testing the title first so
 * content is read only when a title misses a phrase.
 */
#include "search/phrases.h"

#include "index/result_weight.h"
#include "search/result_rows.h"
#include "text/fuzzy.h"

namespace tarnwick {

Result<std::vector<ScoredHit>> filter_by_quoted_phrases(
    const DocFiles& files, std::vector<ScoredHit> hits,
    const std::vector<std::vector<std::string>>& phrases, std::optional<uint64_t> budget,
    const Analyzer& analyzer) {
  // With no phrases nothing is read, so a budget can never fail here.
  if (phrases.empty()) return hits;
  // A missing stored length counts as 0 and so always fits.
  auto fits = [&](std::optional<uint64_t> stored) {
    return !budget || text_weight(stored.value_or(0)) <= *budget;
  };
  std::vector<ScoredHit> kept;
  for (const ScoredHit& h : hits) {
    // One oversized field fails the whole filter, not only this hit.
    if (!fits(files.title_length(h.id))) return Status::InvalidArgument(kBudgetExceeded);
    const std::string title = files.get_title(h.id);
    std::optional<std::string> content;
    bool all = true;
    for (const std::vector<std::string>& phrase : phrases) {
      if (analyzer.text_contains_phrase(title, phrase)) continue;
      // Fetched at most once, then reused for the remaining phrases.
      if (!content) {
        if (!fits(files.content_length(h.id))) return Status::InvalidArgument(kBudgetExceeded);
        content = files.get_document(h.id);
      }
      if (!analyzer.text_contains_phrase(*content, phrase)) {
        all = false;
        break;
      }
    }
    if (all) kept.push_back(h);
  }
  return kept;
}

}  // namespace tarnwick
