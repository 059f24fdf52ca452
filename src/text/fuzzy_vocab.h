// Fuzzy term selection over a vocabulary: which terms lie within Levenshtein
// distance d of a query token. The plain search unions the postings of these
// terms into the token's fuzzy term set.
//
// The set is fixed by one rule: every term of length max(L - d, 0) .. L + d
// (L = the token's length; lengths and distances counted in the characters
// of within_levenshtein, i.e. Unicode scalar values) that differs from the
// token and is within_levenshtein(term, token, d). Since the distance is at
// least the length difference, that is exactly every other term within
// distance d. How the terms are found is this unit's business:
//
//   - FuzzyLengthBuckets groups the terms by length (the length buckets) and
//     keeps each bucket sorted by characters, with the length of the prefix
//     each term shares with the previous one;
//   - for_each_fuzzy_match walks a bucket in order like a trie: it extends a
//     banded edit-distance table (only the 2d + 1 diagonals around the main one
//     can stay within d) one character of the term at a time, reuses the rows
//     of the prefix shared with the previous term, and once no cell of a row
//     can still end within d (taking the remaining length difference into
//     account) skips every term with that prefix, following precomputed
//     next-smaller-lcp links;
//   - from d = 2 on, before any row is computed for a term, a 64-bit
//     signature of its character classes against the token's gives a lower
//     bound of the distance (a class present on one side only costs an
//     edit), which rules out most terms for one AND-NOT and popcount each.
//
// Cost per token: the number of distinct prefixes that stay within reach of
// the token times 2d + 1 cells, instead of one full distance computation per
// term of 2d + 1 buckets (for_each_fuzzy_match_by_scan, kept as the reference
// and the benchmark's baseline).
//
// Ownership and threads: a FuzzyLengthBuckets owns copies of its terms and is
// immutable once built; any number of threads may query one at once (each
// call allocates its own scratch). A search that caches the buckets of a
// shared index builds them once (for example under std::call_once) and
// publishes them with release semantics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"

namespace tarnwick {

struct FuzzyLengthBuckets {
  struct Bucket {
    uint32_t length;  // characters per term in this bucket
    uint32_t first;   // entries [first, first + count)
    uint32_t count;
    size_t char_begin;  // chars of entry first + k at char_begin + k * length
  };
  std::vector<Bucket> buckets;         // ascending length, no empty bucket
  std::vector<uint32_t> ids;           // per entry: the term's index in the input
  std::vector<uint32_t> lcp;           // per entry: characters shared with the previous entry
                                       // of its bucket (0 for a bucket's first entry)
  std::vector<uint32_t> next_smaller;  // per entry: the bucket-relative index of the next
                                       // entry of its bucket with a smaller lcp (or count)
  std::vector<uint64_t> sigs;          // per entry: its character-class signature
  std::vector<char32_t> chars;         // every entry's characters, bucket by bucket
  std::string bytes;                   // every term's bytes, in input order
  std::vector<size_t> byte_end;        // per input index: end of its bytes in `bytes`

  size_t size() const { return byte_end.size(); }
  std::string_view term(uint32_t id) const {
    const size_t begin = id == 0 ? 0 : byte_end[id - 1];
    return std::string_view(bytes).substr(begin, byte_end[id] - begin);
  }
};

// Builds the buckets of `terms`; a term's id is its index in `terms`. Terms
// are expected to be distinct (a repeated term is reported once per copy).
// At most 2^32 - 1 terms.
FuzzyLengthBuckets build_fuzzy_length_buckets(std::span<const std::string_view> terms);

using FuzzyMatchFn = absl::FunctionRef<void(std::string_view term, uint32_t id)>;

// Calls fn(term, id) for every term of `buckets` other than `token` itself
// within Levenshtein distance `d` of it, bucket by bucket in ascending length,
// each bucket in character order. d = 0 reports nothing (the token's own
// postings are the caller's).
void for_each_fuzzy_match(std::string_view token, uint64_t d, const FuzzyLengthBuckets& buckets,
                          FuzzyMatchFn fn);

// The same set by the plain rule: within_levenshtein against every term of
// every bucket of length max(L - d, 0) .. L + d. Same order of calls.
void for_each_fuzzy_match_by_scan(std::string_view token, uint64_t d,
                                  const FuzzyLengthBuckets& buckets, FuzzyMatchFn fn);

}  // namespace tarnwick
