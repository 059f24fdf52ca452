// The one tokenizer of the system. Document contents and titles at insertion,
// every query string, quoted phrases and the texts they are checked against,
// highlighting and the vacuum rebuild all go through the pipeline below, so its
// output is part of the on-disk contract: changing any step changes which
// stored postings a query finds.
//
// Pipeline over a text T:
//   1. Tag removal, only when T contains '<': every match of <[^>]*> becomes
//      one space. A '<' with no later '>' stays and acts as a separator.
//   2. Normalization (normalize_search_text): pure ASCII is only lowercased
//      A-Z -> a-z. Otherwise canonical decomposition (NFD), then every Mark
//      (Mn, Mc, Me) is dropped, then each character is replaced by its full
//      lowercase mapping (context-free: capital sigma is always U+03C3).
//   3. Word matching: maximal runs of characters of category L or N.
//   4. Grouping: matches separated by exactly one byte that is '-', '.' or
//      '/' form one run.
//   5. emit_run: a one-match run is a token if at least 2 bytes; a run of
//      several matches containing an ASCII digit is one token, the matches
//      concatenated without the joiners (if at least 2 bytes); otherwise each
//      match of at least 2 bytes is its own token.
//
// Every function is pure and safe on any thread; the only shared state is a
// few immutable lookup tables built on first use (thread-safe statics). Any byte sequence is
// accepted: invalid UTF-8 decodes as U+FFFD one byte at a time (a separator), so normalized text is
// always valid UTF-8.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "text/unicode.h"

namespace tarnwick {

// Term-frequency sink filled at insertion. Counts saturate at 65535.
using TermCounts = absl::flat_hash_map<std::string, uint16_t>;

// Heterogeneous lookup key for string-keyed absl maps. This abseil build has
// its own absl::string_view (not std::string_view), and the maps' transparent
// hash only takes that type: map.find(term_key(token)) avoids building a
// std::string per lookup.
inline absl::string_view term_key(std::string_view s) { return {s.data(), s.size()}; }

// Step 2 of the pipeline (no tag removal).
std::string normalize_search_text(std::string_view text);

// normalize_search_text(text) keeping only characters that are Alphabetic or
// of category Nd, Nl or No. Used to compare highlight words with query terms.
std::string normalize_search_token(std::string_view text);

// Step 1 of the pipeline: every <[^>]*> replaced by one space. Texts without
// '<' are returned unchanged.
std::string strip_tags(std::string_view text);

// All tokens of `text` in order, duplicates kept.
std::vector<std::string> tokenize(std::string_view text);

// Runs the pipeline and, for every token, adds 1 to *counter (saturating at
// 4294967295) and 1 to (*sink)[token] (inserted with 1 when new, saturating
// at 65535). The counter is shared across calls so that content and title
// add up to one document length. Neither pointer may be null.
void for_each_token(std::string_view text, uint32_t* counter, TermCounts* sink);

namespace text_internal {

enum : uint8_t {
  kWordByte = 1,    // ASCII letter or digit: the only ASCII characters of category L or N
  kJoinerByte = 2,  // '-', '.', '/'
  kDigitByte = 4,   // '0'..'9'
  kUpperByte = 8,   // 'A'..'Z'
};

constexpr std::array<uint8_t, 256> make_ascii_class() {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kWordByte;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kWordByte | kUpperByte;
  for (int c = '0'; c <= '9'; ++c) t[c] = kWordByte | kDigitByte;
  t['-'] = kJoinerByte;
  t['.'] = kJoinerByte;
  t['/'] = kJoinerByte;
  return t;
}
// Bytes >= 0x80 have class 0; the scanner decodes them instead.
inline constexpr std::array<uint8_t, 256> kAsciiClass = make_ascii_class();

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Calls consumer(token); returns false when the consumer asked to stop (only
// consumers returning bool can).
template <typename F>
inline bool deliver(F& consumer, std::string_view token) {
  if constexpr (std::is_same_v<std::invoke_result_t<F&, std::string_view>, bool>) {
    return consumer(token);
  } else {
    consumer(token);
    return true;
  }
}

// Delivers `piece`, lowercased through *buf when it holds ASCII capitals.
template <typename F>
inline bool deliver_piece(F& consumer, std::string_view piece, bool upper, std::string* buf) {
  if (!upper) return deliver(consumer, piece);
  buf->resize(piece.size());
  for (size_t i = 0; i < piece.size(); ++i) (*buf)[i] = ascii_lower(piece[i]);
  return deliver(consumer, *buf);
}

// Step 5 for the run `run`, where `seen` is the union of the byte classes of
// the run (kJoinerByte set iff it has several matches). ASCII capitals can
// only be present when the scanner runs over raw pure-ASCII text; they are
// lowercased on the way out. *buf is scratch for joined or lowercased tokens.
template <typename F>
bool emit_classified_run(std::string_view run, uint8_t seen, std::string* buf, F& consumer) {
  const bool upper = (seen & kUpperByte) != 0;
  if (!(seen & kJoinerByte)) return run.size() < 2 || deliver_piece(consumer, run, upper, buf);
  if (seen & kDigitByte) {
    buf->clear();
    for (char c : run) {
      if (!(kAsciiClass[static_cast<unsigned char>(c)] & kJoinerByte))
        buf->push_back(ascii_lower(c));
    }
    return buf->size() < 2 || deliver(consumer, *buf);
  }
  size_t start = 0;
  for (size_t i = 0; i <= run.size(); ++i) {
    if (i == run.size() || (kAsciiClass[static_cast<unsigned char>(run[i])] & kJoinerByte)) {
      if (i - start >= 2 && !deliver_piece(consumer, run.substr(start, i - start), upper, buf)) {
        return false;
      }
      start = i + 1;
    }
  }
  return true;
}

// Tag removal and normalization of `text` for word matching. Returns either
// `text` itself (pure ASCII without '<': the scanner lowercases tokens on the
// way out) or a view of *scratch, which it overwrites.
std::string_view prepare_for_tokens(std::string_view text, std::string* scratch);

// Word-character mask of the block of `text` starting at `pos`: bit i is set
// when byte pos + i belongs to a character of category L or N. The block is
// min(64, size - pos) bytes, shortened so that no character straddles its
// end; its length is stored in *len (always > 0 when pos < size).
uint64_t block_word_mask(std::string_view text, size_t pos, size_t* len);

// Matches arrive in order; groups them into runs and emits finished runs.
template <typename F>
class RunGrouper {
 public:
  RunGrouper(std::string_view text, F& consumer) : text_(text), consumer_(consumer) {}

  // Adds the match [begin, end). Returns false if the consumer stopped.
  bool add_match(size_t begin, size_t end) {
    if (has_run_ && begin == run_end_ + 1 &&
        (kAsciiClass[static_cast<unsigned char>(text_[run_end_])] & kJoinerByte)) {
      run_end_ = end;
      return true;
    }
    if (has_run_ && !emit()) return false;
    has_run_ = true;
    run_begin_ = begin;
    run_end_ = end;
    return true;
  }

  bool finish() { return !has_run_ || emit(); }

 private:
  bool emit() {
    const std::string_view run = text_.substr(run_begin_, run_end_ - run_begin_);
    if (run.size() < 2) return true;  // a single one-byte match
    uint8_t seen = 0;
    for (char c : run) seen |= kAsciiClass[static_cast<unsigned char>(c)];
    // Most runs are one lowercase word: deliver it in place.
    if ((seen & (kJoinerByte | kUpperByte)) == 0) return deliver(consumer_, run);
    return emit_classified_run(run, seen, &buf_, consumer_);
  }

  const std::string_view text_;
  F& consumer_;
  bool has_run_ = false;
  size_t run_begin_ = 0;
  size_t run_end_ = 0;
  std::string buf_;
};

// Steps 3 to 5 over prepared text. Works a 64-byte block at a time: the
// block's word mask comes from one vectorized classification (ASCII) or a
// character walk (blocks holding non-ASCII bytes), and matches are read off
// the mask's 0/1 transitions, so the cost is per match rather than per byte.
// Returns false if the consumer stopped.
template <typename F>
bool scan_prepared(std::string_view text, F& consumer) {
  RunGrouper<F> runs(text, consumer);
  bool in_match = false;
  size_t match_begin = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t len;
    const uint64_t mask = block_word_mask(text, pos, &len);
    const uint64_t valid = len == 64 ? ~uint64_t{0} : (uint64_t{1} << len) - 1;
    uint64_t transitions = (mask ^ ((mask << 1) | (in_match ? 1 : 0))) & valid;
    while (transitions != 0) {
      const size_t at = pos + static_cast<size_t>(__builtin_ctzll(transitions));
      transitions &= transitions - 1;
      if (in_match) {
        if (!runs.add_match(match_begin, at)) return false;
      } else {
        match_begin = at;
      }
      in_match = !in_match;
    }
    pos += len;
  }
  if (in_match && !runs.add_match(match_begin, text.size())) return false;
  return runs.finish();
}

}  // namespace text_internal

// Step 5 for one run of normalized text. `run` spans from the start of the
// run's first match to the end of its last match; its matches are separated
// by single joiner bytes (which never occur inside a match, since matches hold
// only letters and numbers). Returns false if a bool-returning consumer asked
// to stop.
template <typename F>
bool emit_run(std::string_view run, F&& consumer) {
  uint8_t seen = 0;
  for (char c : run) seen |= text_internal::kAsciiClass[static_cast<unsigned char>(c)];
  std::string buf;
  return text_internal::emit_classified_run(run, seen, &buf, consumer);
}

// Calls consumer(std::string_view token) for every token of `text`, in order.
// The view is valid only during the call. A consumer returning bool stops the
// scan by returning false.
template <typename F>
void for_each_token_fn(std::string_view text, F&& consumer) {
  std::string scratch;
  const std::string_view prepared = text_internal::prepare_for_tokens(text, &scratch);
  text_internal::scan_prepared(prepared, consumer);
}

}  // namespace tarnwick
