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
// Every function is pure, allocation-bounded by the input size, and safe on
// any thread. Any byte sequence is accepted: invalid UTF-8 decodes as U+FFFD
// one byte at a time (a separator), so normalized text is always valid UTF-8.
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
};

constexpr std::array<uint8_t, 256> make_ascii_class() {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kWordByte;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kWordByte;
  for (int c = '0'; c <= '9'; ++c) t[c] = kWordByte | kDigitByte;
  t['-'] = kJoinerByte;
  t['.'] = kJoinerByte;
  t['/'] = kJoinerByte;
  return t;
}
// Bytes >= 0x80 have class 0; the scanner decodes them instead.
inline constexpr auto kAsciiClass = make_ascii_class();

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

// Tag removal and normalization of `text` for word matching. Returns either
// `text` itself (ASCII without capitals and without '<') or a view of
// *scratch, which it overwrites.
std::string_view prepare_for_tokens(std::string_view text, std::string* scratch);

// Emits a run of several matches (it contains at least one joiner).
template <typename F>
bool emit_joined_run(std::string_view run, bool has_digit, F& consumer) {
  if (has_digit) {
    std::string joined;
    joined.reserve(run.size());
    for (char c : run) {
      if (!(kAsciiClass[static_cast<unsigned char>(c)] & kJoinerByte)) joined.push_back(c);
    }
    return joined.size() < 2 || deliver(consumer, joined);
  }
  size_t start = 0;
  for (size_t i = 0; i <= run.size(); ++i) {
    if (i == run.size() || (kAsciiClass[static_cast<unsigned char>(run[i])] & kJoinerByte)) {
      if (i - start >= 2 && !deliver(consumer, run.substr(start, i - start))) return false;
      start = i + 1;
    }
  }
  return true;
}

// Steps 3 to 5 over normalized text. Returns false if the consumer stopped.
template <typename F>
bool scan_normalized(std::string_view norm, F& consumer) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(norm.data());
  const auto* const end = begin + norm.size();
  const unsigned char* p = begin;
  // Current run: [run_begin, run_end), matches separated by single joiners.
  const unsigned char* run_begin = nullptr;
  const unsigned char* run_end = nullptr;
  bool run_joined = false;
  bool run_digit = false;
  auto flush = [&]() -> bool {
    std::string_view run(reinterpret_cast<const char*>(run_begin),
                         static_cast<size_t>(run_end - run_begin));
    if (!run_joined) return run.size() < 2 || deliver(consumer, run);
    return emit_joined_run(run, run_digit, consumer);
  };
  for (;;) {
    // Skip to the next word character.
    while (p < end) {
      if (*p < 0x80) {
        if (kAsciiClass[*p] & kWordByte) break;
        ++p;
      } else {
        char32_t cp;
        const size_t n = decode_utf8(p, end, &cp);
        if (is_word_char(cp)) break;
        p += n;
      }
    }
    if (p == end) break;
    const unsigned char* match_begin = p;
    uint8_t seen = 0;
    while (p < end) {
      if (*p < 0x80) {
        const uint8_t cls = kAsciiClass[*p];
        if (!(cls & kWordByte)) break;
        seen |= cls;
        ++p;
      } else {
        char32_t cp;
        const size_t n = decode_utf8(p, end, &cp);
        if (!is_word_char(cp)) break;
        p += n;
      }
    }
    const bool digit = (seen & kDigitByte) != 0;
    if (run_begin != nullptr && match_begin == run_end + 1 &&
        (kAsciiClass[*run_end] & kJoinerByte)) {
      run_end = p;
      run_joined = true;
      run_digit = run_digit || digit;
    } else {
      if (run_begin != nullptr && !flush()) return false;
      run_begin = match_begin;
      run_end = p;
      run_joined = false;
      run_digit = digit;
    }
  }
  return run_begin == nullptr || flush();
}

}  // namespace text_internal

// Step 5 for one run. `run` is the span of normalized text from the start of
// the run's first match to the end of its last match; its matches are
// separated by single joiner bytes (which never occur inside a match, since
// matches hold only letters and numbers). Returns false if a bool-returning
// consumer asked to stop.
template <typename F>
bool emit_run(std::string_view run, F&& consumer) {
  bool joined = false;
  bool digit = false;
  for (char c : run) {
    const uint8_t cls = text_internal::kAsciiClass[static_cast<unsigned char>(c)];
    joined = joined || (cls & text_internal::kJoinerByte);
    digit = digit || (cls & text_internal::kDigitByte);
  }
  if (!joined) return run.size() < 2 || text_internal::deliver(consumer, run);
  return text_internal::emit_joined_run(run, digit, consumer);
}

// Calls consumer(std::string_view token) for every token of `text`, in order.
// The view is valid only during the call. A consumer returning bool stops the
// scan by returning false.
template <typename F>
void for_each_token_fn(std::string_view text, F&& consumer) {
  std::string scratch;
  const std::string_view norm = text_internal::prepare_for_tokens(text, &scratch);
  text_internal::scan_normalized(norm, consumer);
}

}  // namespace tarnwick
