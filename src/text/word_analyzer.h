// Steps 2 and 3 of a language analyzer (text/analyzer.h) for single words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "text/analyzer.h"

// libstemmer's stemmer object (libstemmer.h).
struct sb_stemmer;

namespace tarnwick::analyzer_internal {

// Steps 2 and 3 for single words of one language, as one thread sees them:
// whether a word is on the language's stop list, and its Snowball stem.
// Words repeat (natural text is Zipfian: a few thousand distinct words make
// most of it), so answers are kept in a memo keyed on the word, and the
// stemmer runs only on a miss.
//
// The memo is a two-way set-associative cache of 32-byte entries, two to a
// 64-byte set: a lookup hashes the word once and reads one cache line. An
// entry holds the word and its stem as the length of the word's prefix the
// stem keeps plus the bytes it adds ("ponies" -> keep 4, add "i"), which
// lets words of up to about 20 bytes fit; longer ones are stemmed each time.
// A miss replaces the set's less recently used entry. The cache starts with
// a few sets and doubles (emptied) while misses outnumber its entries, up to
// `max_entries`, so a thread that analyzes a few queries stays small.
//
// A word made only of ASCII digits is its own stem in every Snowball
// algorithm (their suffixes are letters) and on no stop list: it bypasses
// both, and the memo.
//
// Not thread-safe: one per thread and language (the analyzers keep them in
// thread-local storage), or owned by one caller.
class WordAnalyzer {
 public:
  static constexpr size_t kDefaultMaxEntries = size_t{1} << 16;  // 2 MiB

  // Throws std::bad_alloc when Snowball cannot make a stemmer.
  explicit WordAnalyzer(Language language, size_t max_entries = kDefaultMaxEntries);
  ~WordAnalyzer();
  WordAnalyzer(const WordAnalyzer&) = delete;
  WordAnalyzer& operator=(const WordAnalyzer&) = delete;

  struct Analysis {
    bool stop;              // on the language's stop list (after normalization)
    std::string_view stem;  // valid until the next call
  };
  // `word` is a token as the tokenizer makes it (normalized, at least 2 bytes).
  Analysis analyze(std::string_view word);

  // Entries the memo can hold now, and entries it dropped so far (replaced,
  // or emptied by growth); for tests and benchmarks.
  size_t memo_capacity() const { return sets_.size() * 2; }
  uint64_t memo_evictions() const { return evictions_; }

 private:
  struct Entry {
    uint32_t tag;      // 0: empty; else the word's hash >> 32, never 0
    uint8_t word_len;  // 1..kEntryBytes
    uint8_t keep;      // stem = word[0, keep) + bytes[word_len, word_len + add)
    uint8_t add;       // stem bytes beyond the kept prefix
    uint8_t stop;      // 1 if a stop word
    char bytes[24];    // the word, then the added stem bytes
  };
  static constexpr size_t kEntryBytes = sizeof(Entry::bytes);
  struct alignas(64) Set {
    Entry way[2];  // way[0] used more recently
  };

  std::string_view stem_uncached(std::string_view word);
  void remember(Set& set, uint32_t tag, std::string_view word, bool stop, std::string_view stem);

  ::sb_stemmer* stemmer_;
  const absl::flat_hash_set<std::string>* stop_set_;
  size_t max_sets_;
  std::vector<Set> sets_;
  uint64_t misses_since_growth_ = 0;
  uint64_t evictions_ = 0;
  std::string stem_;  // the last stem assembled from an entry
};

}  // namespace tarnwick::analyzer_internal
