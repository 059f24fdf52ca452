// Language analysis: what turns the tokenizer's tokens into index terms for a
// store. A store is created with one analyzer and keeps it for its life; every
// place that produces terms (insertion, replay, vacuum, the three searches,
// quoted phrases, highlighting) asks the store's analyzer, so documents and
// queries always agree.
//
// The standard analyzer is the tokenizer itself (text/tokenizer.h), byte for
// byte. The others run after it, token by token:
//   1. CJK (with "+cjk"): a token is split into runs of Han, Hiragana,
//      Katakana and Hangul characters and runs of anything else. A CJK run
//      becomes its overlapping bigrams (a one-character run becomes that
//      character); Hangul jamo that normalization decomposed are composed
//      back into syllables first. Other runs go on to step 2 when they are
//      at least 2 bytes long.
//   2. Stop words (a language without ":nostop"): a token on the language's
//      list is dropped. Phrase analysis keeps its place as a gap, so a quoted
//      "ship of the line" matches two words, two positions apart.
//   3. Stemming (a language): Snowball's stemmer for the language
//      (libstemmer); an empty stem keeps the token.
//
// Names: "standard", "cjk", or a language ("english", "french", "german",
// "spanish", "russian", "portuguese", "italian", "dutch", "swedish"),
// optionally followed by ":nostop", optionally followed by "+cjk". Parsing
// accepts the parts in any order and canonicalizes.
//
// Ownership and threads: analyzers are immutable, one per name for the life of
// the process (get() interns them), so a `const Analyzer*` may be kept
// anywhere without ownership. Every method is safe on any number of threads:
// Snowball's stemmer objects are not, so each thread stems with its own,
// behind a memo of the words it analyzed last (text/word_analyzer.h). The memo
// only saves work: terms are the same with or without it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "sys/status.h"
#include "text/tokenizer.h"

namespace tarnwick {

enum class Language : uint8_t {
  kNone = 0,
  kEnglish,
  kFrench,
  kGerman,
  kSpanish,
  kRussian,
  kPortuguese,
  kItalian,
  kDutch,
  kSwedish,
};
inline constexpr int kLanguageCount = 10;

struct AnalyzerSpec {
  Language language = Language::kNone;
  bool stop_words = true;  // meaningful only with a language
  bool cjk = false;

  bool is_standard() const { return language == Language::kNone && !cjk; }
  // The canonical name ("standard", "english", "german:nostop+cjk", "cjk").
  std::string name() const;
  friend bool operator==(const AnalyzerSpec&, const AnalyzerSpec&) = default;
};

// Parses an analyzer name; an unknown part is a validation error naming the
// valid ones.
Result<AnalyzerSpec> parse_analyzer_name(std::string_view name);

namespace analyzer_internal {
class WordAnalyzer;
}  // namespace analyzer_internal

class Analyzer {
 public:
  // The process-lifetime analyzer for `spec`.
  static const Analyzer& get(const AnalyzerSpec& spec);
  static const Analyzer& standard();

  const AnalyzerSpec& spec() const { return spec_; }
  const std::string& name() const { return name_; }
  bool is_standard() const { return spec_.is_standard(); }

  // Calls consumer(std::string_view term) for each term of `text` in order.
  // With `gaps`, a dropped stop word is delivered as an empty view (a
  // position with no term); without, it is skipped. A bool-returning
  // consumer stops the scan by returning false. Views are valid only during
  // the call.
  template <typename F>
  void for_each_term(std::string_view text, bool gaps, F&& consumer) const {
    if (is_standard()) {
      for_each_token_fn(text, consumer);
      return;
    }
    std::string scratch;
    analyzer_internal::WordAnalyzer* words = thread_word_analyzer();
    for_each_token_fn(text, [&](std::string_view token) -> bool {
      return analyze_token(token, gaps, words, scratch, [&](std::string_view t) -> bool {
        return text_internal::deliver(consumer, t);
      });
    });
  }

  // All terms of `text` in order, duplicates kept (the query terms).
  std::vector<std::string> terms(std::string_view text) const;

  // The terms of a quoted phrase: gaps kept inside, leading and trailing
  // gaps dropped, so the result is empty or starts and ends with a term.
  std::vector<std::string> phrase_terms(std::string_view text) const;

  // for_each_token through the analyzer: every term adds 1 to *counter and
  // to (*sink)[term], both saturating. Dropped stop words count nothing.
  void count_terms(std::string_view text, uint32_t* counter, TermCounts* sink) const;

  // Whether the term sequence of `text` (with gaps) holds `phrase` (from
  // phrase_terms) at consecutive positions; an empty phrase slot matches any
  // position. The standard analyzer is text_contains_phrase_fast.
  bool text_contains_phrase(std::string_view text, const std::vector<std::string>& phrase) const;

 private:
  explicit Analyzer(const AnalyzerSpec& spec);

  using Emit = absl::FunctionRef<bool(std::string_view)>;
  // The calling thread's word analysis for this analyzer's language; null
  // without a language.
  analyzer_internal::WordAnalyzer* thread_word_analyzer() const;
  // Steps 1 to 3 for one token, `words` from thread_word_analyzer(). Returns
  // false when emit asked to stop.
  bool analyze_token(std::string_view token, bool gaps, analyzer_internal::WordAnalyzer* words,
                     std::string& scratch, Emit emit) const;
  bool analyze_word(std::string_view word, bool gaps, analyzer_internal::WordAnalyzer* words,
                    std::string& scratch, Emit emit) const;
  bool emit_cjk_run(std::u32string_view run, std::string& scratch, Emit emit) const;

  AnalyzerSpec spec_;
  std::string name_;
};

namespace analyzer_internal {

// Whether `cp` belongs to the scripts the CJK mode bigrams: Han (with its
// extensions and compatibility ideographs), Hiragana, Katakana (with the
// phonetic extensions and half-width forms), Hangul syllables and jamo.
bool is_cjk(char32_t cp);
// The stop words of `language`, as published (before normalization).
const std::vector<std::string_view>& stop_list(Language language);
// The stop words of `language` normalized as text is (stop_list through
// normalize_search_text), for lookups of tokens.
const absl::flat_hash_set<std::string>& stop_set(Language language);
}  // namespace analyzer_internal

}  // namespace tarnwick
