/*
 * Rebuilds per-document query-term counts and lengths by re-analyzing each candidate's stored
 * title and content, filling a flat table that BM25 scoring reads through title_tf and body_tf.
 */
#include "search/read_counts.h"

#include <algorithm>

#include "index/result_weight.h"
#include "search/result_rows.h"
#include "text/tokenizer.h"

namespace tarnwick {

Result<ReadCounts> read_term_counts(const Analyzer& analyzer, const DocFiles& files,
                                    const std::vector<DocId>& docs,
                                    const SlotsByTerm& slots_by_term, size_t slots,
                                    std::optional<uint64_t> budget) {
  ReadCounts out;
  out.slots = slots;
  // Two entries per (document, slot) pair, title then body, all starting at 0 for terms a document
  // lacks.
  out.tf.assign(2 * slots * docs.size(), 0);
  out.lengths.reserve(docs.size());
  TermCounts counts;
  for (size_t c = 0; c < docs.size(); ++c) {
    const DocId d = docs[c];
    if (budget) {
      const uint64_t stored =
          sat_add(files.title_length(d).value_or(0), files.content_length(d).value_or(0));
      // A missing stored length counts as 0 in this weight.
      if (text_weight(stored) > *budget) return Status::InvalidArgument(kBudgetExceeded);
    }
    // Not reset between fields, so it totals title and body tokens.
    uint32_t length = 0;
    for (int field = 0; field < 2; ++field) {
      counts.clear();
      const std::string text = field == 0 ? files.get_title(d) : files.get_document(d);
      analyzer.count_terms(text, &length, &counts);
      for (const auto& [term, n] : counts) {
        auto it = slots_by_term.find(term);
        if (it == slots_by_term.end()) continue;
        // A term feeding several slots writes the same count into each of them.
        for (size_t i : it->second) out.tf[(c * slots + i) * 2 + field] = n;
      }
    }
    out.lengths.push_back(std::max<uint32_t>(length, 1));
    out.length_sum += out.lengths.back();
  }
  return out;
}

}  // namespace tarnwick
