/*
 * Turns a limit or page request into a SearchWindow, slices a ranked hit list to it, and builds
 * ResultRows for the kept hits from the document files. A search first collects the window's cap
 * best hits, then page_of drops offset of them and keeps at most take. In the budgeted assembly
 * each row is checked against what earlier rows left three times: before its text is read, before
 * its snippet is computed, and after it is built.
 */
#include "search/result_rows.h"

#include "index/result_weight.h"
#include "text/highlight.h"

namespace tarnwick {

// Example: page 2 with page_size 10 gives cap 30, offset 20 and take 10. Saturation keeps a huge
// page from wrapping around to a small cap.
SearchWindow search_window(uint64_t limit, std::optional<uint64_t> page,
                           std::optional<uint64_t> page_size) {
  SearchWindow w;
  if (!page_size) {
    w.cap = w.take = limit;
    return w;
  }
  if (*page_size == 0) {
    w.empty = true;
    return w;
  }
  const uint64_t p = page.value_or(0);
  w.cap = sat_mul(*page_size, sat_add(p, 1));
  w.offset = sat_mul(*page_size, p);
  w.take = *page_size;
  return w;
}

std::vector<ScoredHit> page_of(std::vector<ScoredHit> hits, const SearchWindow& w) {
  // An offset past the end, even one saturated to the maximum, yields no rows instead of an
  // out-of-range iterator. With 25 hits and the window above, end is min(30, 25) = 25, so 5 hits
  // remain.
  if (w.offset >= hits.size()) return {};
  const uint64_t end = std::min<uint64_t>(sat_add(w.offset, w.take), hits.size());
  return std::vector<ScoredHit>(hits.begin() + static_cast<std::ptrdiff_t>(w.offset),
                                hits.begin() + static_cast<std::ptrdiff_t>(end));
}

namespace {

std::optional<std::string> snippet(std::string_view content, const RowOptions& opts) {
  return compute_highlight(content, opts.highlight_terms, opts.fuzzy_dist,
                           static_cast<size_t>(opts.highlight_window), *opts.analyzer);
}

}  // namespace

std::vector<ResultRow> assemble_results(const DocFiles& files, const std::vector<ScoredHit>& hits,
                                        const RowOptions& opts) {
  std::vector<ResultRow> rows;
  rows.reserve(hits.size());
  for (const ScoredHit& h : hits) {
    ResultRow row;
    row.id = files.get_external_id(h.id);
    row.score = h.score;
    row.title = files.get_title(h.id);
    row.metadata = files.get_metadata(h.id);
    // The text is read only when a flag needs it and the document has stored content; otherwise
    // content and highlight stay unset.
    if ((opts.return_content || opts.highlight) && files.content_bytes(h.id)) {
      std::string content = files.get_document(h.id);
      if (opts.highlight) row.highlight = snippet(content, opts);
      if (opts.return_content) row.content = std::move(content);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<ResultRow>> assemble_bounded_results(const DocFiles& files,
                                                        const std::vector<ScoredHit>& hits,
                                                        const RowOptions& opts, uint64_t budget) {
  std::vector<ResultRow> rows;
  uint64_t used = 0;
  const bool needs_content = opts.return_content || opts.highlight;
  for (const ScoredHit& h : hits) {
    // What earlier rows left; the first row sees the whole budget.
    const uint64_t remaining = used > budget ? 0 : budget - used;
    // 1. Estimate from the stored lengths, before reading any text.
    const ResultFieldLengths lengths = result_field_lengths(files, h.id, needs_content);
    const uint64_t meta_weight = metadata_memory_weight(result_metadata_bytes(files, h.id));
    const uint64_t estimate = row_estimate(lengths, meta_weight, needs_content);
    if (estimate > remaining) return Status::InvalidArgument(kBudgetExceeded);

    ResultRow row;
    row.score = h.score;
    // 2. The content, and the snippet's working cost before computing it.
    std::optional<std::string> content;
    if (needs_content && files.content_bytes(h.id)) content = files.get_document(h.id);
    uint64_t snippet_len = 0;
    // The snippet's working cost grows with the content's word count, so that charge is tested
    // before compute_highlight runs on a long document.
    if (opts.highlight && content) {
      const uint64_t with_words =
          sat_add(estimate, sat_mul(kSnippetWordWeight, whitespace_word_count(*content)));
      if (with_words > remaining) return Status::InvalidArgument(kBudgetExceeded);
      row.highlight = snippet(*content, opts);
      if (row.highlight) snippet_len = row.highlight->size();
    }
    // 3. The final charge from what was actually read.
    row.id = files.get_external_id(h.id);
    row.title = files.get_title(h.id);
    row.metadata = files.get_metadata(h.id);
    uint64_t text = sat_add(row.id.size(), row.title.size());
    if (opts.return_content && content) text = sat_add(text, content->size());
    text = sat_add(text, snippet_len);
    const uint64_t charge = sat_add(sat_add(text_weight(text), meta_weight), kRowOverheadWeight);
    // The final charge can differ from the estimate because it counts the snippet actually
    // produced and only content that is returned; failing here discards every row already built.
    if (charge > remaining) return Status::InvalidArgument(kBudgetExceeded);
    used = sat_add(used, charge);
    if (opts.return_content) row.content = std::move(content);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tarnwick
