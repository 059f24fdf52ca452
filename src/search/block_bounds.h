// Per-block score bounds of a Base's posting lists, for pruning top-k
// scoring by blocks.
//
// A block is 64 consecutive entries of one term's postings in one field.
// For each block the bounds keep the largest saturation
//   f(d) = tf / (tf + 1.2 * (0.75 * dl / a + 0.25))      (dl 0 counted as 1)
// over its documents, for the reference average length `a` they were built
// with; a document's part is 2.2 * w * f(d) at the search's average length.
// f grows with the average length, but at most in proportion: at an average
// length a' > a, f'(d) <= f(d) * a' / a. So 2.2 * w * max f * max(1, a' / a)
// bounds every part of the block at any average length a'.
//
// Immutable once built, for entries [0, covered) of the Base's postings:
// a Base never changes and neither do the lengths of its documents, so the
// bounds never go stale. Built on first use per (field, term) and cached in
// the Base; any number of threads may ask at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "index/posting_list.h"
#include "mvcc/snapshot.h"

namespace tarnwick {

inline constexpr size_t kBoundBlockShift = 6;
inline constexpr size_t kBoundBlockSize = size_t{1} << kBoundBlockShift;

struct BlockBounds {
  std::vector<double> max_f;
  double avgdl = 1.0;  // the reference average length of max_f
  size_t covered = 0;  // entries described: the Base's postings of the term
};

// The bounds of `base_postings` (the term's postings in `field` below the
// delta's first id, as read through this Base), cached in `base`. Null when
// the postings are empty.
std::shared_ptr<const BlockBounds> base_block_bounds(const Base& base, TextField field,
                                                     std::string_view term,
                                                     PostingSpan base_postings);

}  // namespace tarnwick
