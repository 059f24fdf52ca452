// Term counts and document lengths read back from stored text.
//
// An index that keeps neither term frequencies nor document lengths (a store
// opened from files that predate them) still ranks with BM25: each candidate's
// title and content are re-tokenized and the counts of the query's terms taken
// from that. Both ranked searches share this pass.
//
// Caller holds whatever keeps `files` stable (the core's read lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "index/doc_files.h"
#include "index/posting_list.h"
#include "sys/status.h"
#include "text/analyzer.h"

namespace tarnwick {

// Query slots per distinct term: a term can feed several slots (a query's
// leaves may repeat a term under different weights).
using SlotsByTerm = absl::flat_hash_map<std::string, std::vector<size_t>>;

struct ReadCounts {
  size_t slots = 0;
  // Entry (doc * slots + slot) * 2 + field, field 0 = title, 1 = body.
  std::vector<uint16_t> tf;
  // Tokens in title and content per document, at least 1.
  std::vector<uint32_t> lengths;
  uint64_t length_sum = 0;

  uint16_t title_tf(size_t doc, size_t slot) const { return tf[(doc * slots + slot) * 2]; }
  uint16_t body_tf(size_t doc, size_t slot) const { return tf[(doc * slots + slot) * 2 + 1]; }
};

// Reads `docs` in order. With a budget, a document whose stored text alone
// weighs more than it fails the whole call with the budget error before
// anything is read.
// Texts are analyzed by `analyzer`, the store's.
Result<ReadCounts> read_term_counts(const Analyzer& analyzer, const DocFiles& files,
                                    const std::vector<DocId>& docs,
                                    const SlotsByTerm& slots_by_term, size_t slots,
                                    std::optional<uint64_t> budget);

}  // namespace tarnwick
