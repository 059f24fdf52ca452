// The pagination window shared by the ranked searches, result rows, and
// their assembly from the document files, with or without the result-memory
// budget.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "index/doc_files.h"
#include "search/scoring.h"
#include "sys/status.h"
#include "text/analyzer.h"

namespace tarnwick {

inline constexpr const char* kBudgetExceeded = "search result exceeds max_result_bytes";

// cap: best hits to find; offset: hits to skip; take: rows to return.
// Without page_size: (limit, 0, limit). With page_size s > 0 and page p
// (absent: 0): (s * (p + 1), s * p, s), saturating. `empty` when page_size
// is 0: the call returns no rows without touching the index.
struct SearchWindow {
  uint64_t cap = 0;
  uint64_t offset = 0;
  uint64_t take = 0;
  bool empty = false;
};
SearchWindow search_window(uint64_t limit, std::optional<uint64_t> page,
                           std::optional<uint64_t> page_size);

// The hits at positions offset .. min(offset + take, size) - 1.
std::vector<ScoredHit> page_of(std::vector<ScoredHit> hits, const SearchWindow& w);

// One result row: (id, score, title, metadata, content?, highlight?).
struct ResultRow {
  std::string id;
  float score = 0;
  std::string title;
  std::string metadata;
  std::optional<std::string> content;
  std::optional<std::string> highlight;
};

struct RowOptions {
  bool return_content = false;
  bool highlight = false;
  uint64_t highlight_window = 30;
  std::vector<std::string> highlight_terms;  // analyzed by `analyzer`
  uint32_t fuzzy_dist = 0;
  const Analyzer* analyzer = &Analyzer::standard();
};

// Rows for `hits` in order. Caller holds the core's read lock over `files`.
std::vector<ResultRow> assemble_results(const DocFiles& files, const std::vector<ScoredHit>& hits,
                                        const RowOptions& opts);

// The same under the budget: each row is estimated from stored lengths
// before any text is read, charged 48 per content word before a highlight is
// computed, and charged its final weight after; any row that does not fit in
// what remains fails the whole call (kBudgetExceeded) and nothing is
// returned.
Result<std::vector<ResultRow>> assemble_bounded_results(const DocFiles& files,
                                                        const std::vector<ScoredHit>& hits,
                                                        const RowOptions& opts, uint64_t budget);

}  // namespace tarnwick
