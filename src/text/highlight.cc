/*
 * Builds search-result snippets. compute_highlight first splits the content into
 * whitespace-delimited words and marks each word that matches a normalized query term, either
 * exactly or within fuzzy_dist edits. It then keeps a prefix count of matches to find the window
 * of words holding the most of them. Finally it writes that window: gaps and unmatched words are
 * HTML-escaped, and matched words are wrapped in <em> by push_emphasised. The standard analyzer
 * normalizes each word with normalize_search_token; any other analyzer's terms for the word are
 * compared instead.
 */
#include "text/highlight.h"

#include <algorithm>

#include "text/fuzzy.h"
#include "text/tokenizer.h"
#include "text/unicode.h"

namespace tarnwick {
namespace {

struct Word {
  size_t begin;
  size_t end;
};

// Records byte offsets, not characters. decode_utf8 yields the byte length of each step, so
// offsets land on character boundaries. A word still open at the end is closed at content.size().
std::vector<Word> split_words(std::string_view content) {
  std::vector<Word> words;
  const auto* const base = reinterpret_cast<const unsigned char*>(content.data());
  const auto* const end = base + content.size();
  const unsigned char* p = base;
  const unsigned char* word_begin = nullptr;
  while (p < end) {
    char32_t cp;
    const size_t n = decode_utf8(p, end, &cp);
    if (is_white_space(cp)) {
      if (word_begin != nullptr) {
        words.push_back({static_cast<size_t>(word_begin - base), static_cast<size_t>(p - base)});
        word_begin = nullptr;
      }
    } else if (word_begin == nullptr) {
      word_begin = p;
    }
    p += n;
  }
  if (word_begin != nullptr) {
    words.push_back({static_cast<size_t>(word_begin - base), content.size()});
  }
  return words;
}

// Words made only of a-z and 0-9 bytes are compared as they stand, which skips
// normalize_search_token for them.
bool is_plain_lower_alnum(std::string_view word) {
  return std::all_of(word.begin(), word.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// Every exact comparison runs before any edit-distance check, so a word equal to a later term
// costs no within_levenshtein call. An empty normalized form never matches.
bool word_matches(std::string_view word, const std::vector<std::string>& terms,
                  uint32_t fuzzy_dist) {
  std::string normalized;
  std::string_view form = word;
  if (!is_plain_lower_alnum(word)) {
    normalized = normalize_search_token(word);
    form = normalized;
  }
  if (form.empty()) return false;
  for (const std::string& term : terms) {
    if (term == form) return true;
  }
  if (fuzzy_dist > 0) {
    for (const std::string& term : terms) {
      if (within_levenshtein(term, form, fuzzy_dist)) return true;
    }
  }
  return false;
}

bool analyzed_word_matches(const Analyzer& analyzer, std::string_view word,
                           const std::vector<std::string>& terms, uint32_t fuzzy_dist) {
  bool matched = false;
  // The callback returns false once a form matches, which asks for no further forms; matched
  // carries the result out of the lambda.
  analyzer.for_each_term(word, false, [&](std::string_view form) -> bool {
    for (const std::string& term : terms) {
      if (term == form || (fuzzy_dist > 0 && within_levenshtein(term, form, fuzzy_dist))) {
        matched = true;
        return false;
      }
    }
    return true;
  });
  return matched;
}

// Appends a matched word with the emphasis around its core: from its first
// through its last alphabetic-or-numeric character. Leading and trailing
// punctuation stays outside. A word without such a character (not produced
// by matching, which needs a non-empty normalized form) is emphasised whole.
void push_emphasised(std::string* out, std::string_view word) {
  const auto* const base = reinterpret_cast<const unsigned char*>(word.data());
  const auto* const end = base + word.size();
  size_t core_begin = std::string_view::npos;
  size_t core_end = 0;
  for (const unsigned char* p = base; p < end;) {
    char32_t cp;
    const size_t n = decode_utf8(p, end, &cp);
    if (is_alnum(cp)) {
      if (core_begin == std::string_view::npos) core_begin = static_cast<size_t>(p - base);
      core_end = static_cast<size_t>(p - base) + n;
    }
    p += n;
  }
  if (core_begin == std::string_view::npos) {
    core_begin = 0;
    core_end = word.size();
  }
  push_html_escaped(out, word.substr(0, core_begin));
  out->append("<em>");
  push_html_escaped(out, word.substr(core_begin, core_end - core_begin));
  out->append("</em>");
  push_html_escaped(out, word.substr(core_end));
}

}  // namespace

// start marks the first byte not yet copied. Each run of ordinary bytes goes out in one append
// just before its replacement, and the default branch skips the append.
void push_html_escaped(std::string* out, std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* rep;
    switch (text[i]) {
      case '"':
        rep = "&quot;";
        break;
      case '&':
        rep = "&amp;";
        break;
      case '\'':
        rep = "&#39;";
        break;
      case '<':
        rep = "&lt;";
        break;
      case '>':
        rep = "&gt;";
        break;
      default:
        continue;
    }
    out->append(text, start, i - start);
    out->append(rep);
    start = i + 1;
  }
  // Copies the tail after the last escaped byte, which is the whole text when nothing needed
  // escaping.
  out->append(text, start, std::string_view::npos);
}

std::optional<std::string> compute_highlight(std::string_view content,
                                             const std::vector<std::string>& terms,
                                             uint32_t fuzzy_dist, size_t window,
                                             const Analyzer& analyzer) {
  if (content.empty() || terms.empty()) return std::nullopt;
  const bool standard = analyzer.is_standard();
  std::vector<std::string> norm_terms;
  norm_terms.reserve(terms.size());
  for (const std::string& t : terms) {
    // Only the standard analyzer's terms are normalized here, matching how word_matches normalizes
    // words. Terms that normalize to an empty string are dropped.
    std::string n = standard ? normalize_search_token(t) : t;
    if (!n.empty()) norm_terms.push_back(std::move(n));
  }
  if (norm_terms.empty()) return std::nullopt;
  const size_t k = norm_terms.size();

  const std::vector<Word> words = split_words(content);
  const size_t n = words.size();
  if (n == 0) return std::nullopt;

  // matched_before[i] = number of matched words among words[0, i).
  std::vector<bool> matched(n);
  std::vector<size_t> matched_before(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    const Word& w = words[i];
    const std::string_view word = content.substr(w.begin, w.end - w.begin);
    matched[i] = standard ? word_matches(word, norm_terms, fuzzy_dist)
                          : analyzed_word_matches(analyzer, word, norm_terms, fuzzy_dist);
    matched_before[i + 1] = matched_before[i] + (matched[i] ? 1 : 0);
  }
  if (matched_before[n] == 0) return std::nullopt;

  // A window of 0 counts as 1. Each matched word m is tried near the middle of a window: with w =
  // 5 (half = 2), a match at word 1 gives s = 0 and e = 5. With n = 10, a match at word 9 gives s
  // = 7 and e = 10, a window of only three words, since s is not pulled back.
  const size_t w = std::max<size_t>(window, 1);
  const size_t half = w / 2;
  size_t best_start = 0;
  size_t best_count = 0;
  for (size_t m = 0; m < n; ++m) {
    if (!matched[m]) continue;
    const size_t s = m < half ? 0 : m - half;
    const size_t e = std::min(n, s + w);
    const size_t c = matched_before[e] - matched_before[s];
    // Strict > keeps the earliest window on ties.
    if (c > best_count) {
      best_start = s;
      best_count = c;
      // c counts matched words, not distinct terms, so k matches of one repeated term also end the
      // search.
      if (c >= k) break;
    }
  }

  const size_t s = best_start;
  const size_t e = std::min(n, s + w);
  std::string out;
  // Reserves the window's byte span plus room for tags and ellipses; this is only a capacity hint.
  out.reserve(words[e - 1].end - words[s].begin + 48);
  if (s > 0) out.append("...");
  for (size_t i = s; i < e; ++i) {
    const Word& word = words[i];
    if (i > s) {
      // Copies the original whitespace between words, escaped, so the snippet keeps its spacing.
      push_html_escaped(&out, content.substr(words[i - 1].end, word.begin - words[i - 1].end));
    }
    const std::string_view text = content.substr(word.begin, word.end - word.begin);
    if (matched[i]) {
      push_emphasised(&out, text);
    } else {
      push_html_escaped(&out, text);
    }
  }
  // s + w < n is the same test as e < n: words remain after the window.
  if (s + w < n) out.append("...");
  return out;
}

}  // namespace tarnwick
