/*
 * Turns tokens into index terms for the non-standard analyzers, and keeps one interned Analyzer
 * per canonical name. for_each_term drives analyze_token, which splits a token into CJK runs
 * (recomposed Hangul, then bigrams) and other runs, and passes words to analyze_word for stop-word
 * dropping and stemming. Stemming goes through a per-thread WordAnalyzer whose two-way
 * set-associative memo stores each word with its stem as a shared prefix plus an appended suffix.
 * The memo doubles its set count when misses outnumber its capacity. Parsing and canonical naming
 * of specs also live here.
 */
#include "text/analyzer.h"

#include <libstemmer.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "absl/hash/hash.h"
#include "text/fuzzy.h"
#include "text/unicode.h"
#include "text/word_analyzer.h"

namespace tarnwick {
namespace {

struct LanguageName {
  Language language;
  const char* name;  // ours and Snowball's algorithm name
};
// kLanguageCount counts kNone too, so the table has one row per real language; each name is also
// passed to sb_stemmer_new.
constexpr std::array<LanguageName, kLanguageCount - 1> kLanguages = {{
    {Language::kEnglish, "english"},
    {Language::kFrench, "french"},
    {Language::kGerman, "german"},
    {Language::kSpanish, "spanish"},
    {Language::kRussian, "russian"},
    {Language::kPortuguese, "portuguese"},
    {Language::kItalian, "italian"},
    {Language::kDutch, "dutch"},
    {Language::kSwedish, "swedish"},
}};

const char* language_name(Language language) {
  for (const LanguageName& l : kLanguages) {
    if (l.language == language) return l.name;
  }
  // kNone gets the empty name; no stemmer is built for it, because thread_word_analyzer returns
  // null without a language.
  return "";
}

// A thread's word analyzers, one per language, made on first use and
// deleted when the thread ends.
struct ThreadWordAnalyzers {
  // Indexed by the Language value, so slot 0 (kNone) stays empty.
  std::array<std::unique_ptr<analyzer_internal::WordAnalyzer>, kLanguageCount> by_language;
};

bool all_ascii_digits(std::string_view word) {
  return std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Hashes term_key(word), the same key form used for stop-set lookups.
uint64_t hash_word(std::string_view word) {
  return absl::Hash<absl::string_view>{}(term_key(word));
}

// Composes the conjoining jamo sequences L V (T) that canonical decomposition
// made of Hangul syllables back into the syllables, in place.
void compose_hangul(std::u32string* run) {
  // kL, kV and kS are the first leading jamo, vowel jamo and syllable; kT is one below the first
  // trailing jamo. 19 leading × 21 vowels × 28 trailing slots (0 meaning none) index the syllable
  // block: 0x1100 0x1161 0x11A8 gives 0xAC00 + 0 × 28 + 1 = 0xAC01.
  constexpr char32_t kL = 0x1100, kV = 0x1161, kT = 0x11A7, kS = 0xAC00;
  // out never runs ahead of i, so compacting in place overwrites only entries already consumed.
  size_t out = 0;
  for (size_t i = 0; i < run->size();) {
    const char32_t c = (*run)[i];
    if (c >= kL && c < kL + 19 && i + 1 < run->size() && (*run)[i + 1] >= kV &&
        (*run)[i + 1] < kV + 21) {
      char32_t s = kS + ((c - kL) * 21 + ((*run)[i + 1] - kV)) * 28;
      i += 2;
      // Only values strictly between kT and kT + 28 are trailing jamo; anything else starts the
      // next character.
      if (i < run->size() && (*run)[i] > kT && (*run)[i] < kT + 28) s += (*run)[i++] - kT;
      (*run)[out++] = s;
    } else {
      (*run)[out++] = c;
      ++i;
    }
  }
  run->resize(out);
}

// Allocated once and never deleted, so references handed out by get() stay valid through static
// destruction at exit.
std::map<std::string, std::unique_ptr<Analyzer>>& interned() {
  static auto* m = new std::map<std::string, std::unique_ptr<Analyzer>>();
  return *m;
}

}  // namespace

// {kGerman, stop_words false, cjk true} gives "german:nostop+cjk" and {kNone, cjk true} gives
// "cjk"; stop_words is not part of the name without a language.
std::string AnalyzerSpec::name() const {
  if (is_standard()) return "standard";
  std::string out;
  if (language != Language::kNone) {
    out = language_name(language);
    if (!stop_words) out += ":nostop";
  }
  if (cjk) out += out.empty() ? "cjk" : "+cjk";
  return out;
}

Result<AnalyzerSpec> parse_analyzer_name(std::string_view name) {
  AnalyzerSpec spec;
  bool standard = false;
  bool nostop = false;
  size_t start = 0;
  // Using <= rather than < yields a final empty part after a trailing separator, and one empty
  // part for an empty name; neither is known, so both are rejected.
  while (start <= name.size()) {
    size_t end = name.find_first_of("+:", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    // Only a part after ':' is a modifier; "nostop" at the start or after '+' falls through to the
    // language lookup and fails.
    const bool after_colon = start > 0 && name[start - 1] == ':';
    bool known = false;
    if (after_colon) {
      // After a colon only a first "nostop" is accepted; any other word, or a repeat, is unknown.
      known = part == "nostop" && !nostop;
      nostop = true;
    } else if (part == "standard") {
      known = !standard;
      standard = true;
    } else if (part == "cjk") {
      known = !spec.cjk;
      spec.cjk = true;
    } else {
      for (const LanguageName& l : kLanguages) {
        // A second language fails, since spec.language is no longer kNone.
        if (part == l.name && spec.language == Language::kNone) {
          spec.language = l.language;
          known = true;
        }
      }
    }
    if (!known) {
      return Status::InvalidArgument(
          "unknown analyzer '" + std::string(name) +
          "': expected 'standard', 'cjk', or one of english, french, german, spanish, russian, "
          "portuguese, italian, dutch, swedish, optionally with ':nostop' and '+cjk'");
    }
    start = end + 1;
  }
  // Checked after the loop because parts come in any order: "english+cjk:nostop" passes and
  // canonicalizes to "english:nostop+cjk", while "cjk:nostop" fails here.
  const bool mixed = standard && (spec.cjk || spec.language != Language::kNone);
  if (mixed || (nostop && spec.language == Language::kNone)) {
    return Status::InvalidArgument(
        "analyzer '" + std::string(name) +
        "': 'standard' takes no other part and ':nostop' follows a language");
  }
  spec.stop_words = !nostop;
  return spec;
}

// Interned by canonical name under one lock, so specs with the same name (say, standard with
// either stop_words) share one object. The Analyzer lives on the heap, so the reference stays
// fixed while the map grows.
const Analyzer& Analyzer::get(const AnalyzerSpec& spec) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::unique_ptr<Analyzer>& slot = interned()[spec.name()];
  if (!slot) slot.reset(new Analyzer(spec));
  return *slot;
}

const Analyzer& Analyzer::standard() {
  // Resolved once; later calls skip the lock in get().
  static const Analyzer& s = get(AnalyzerSpec{});
  return s;
}

Analyzer::Analyzer(const AnalyzerSpec& spec) : spec_(spec), name_(spec.name()) {
  // Normalized so the stored spec does not depend on which equal-named spec arrived first.
  if (spec_.language == Language::kNone) spec_.stop_words = false;
}

analyzer_internal::WordAnalyzer* Analyzer::thread_word_analyzer() const {
  if (spec_.language == Language::kNone) return nullptr;
  // Shared by every Analyzer on the thread: "english" and "english:nostop+cjk" use one
  // WordAnalyzer and memo. This holds because the stop flag is returned rather than applied, and
  // each analyzer decides with its own stop_words.
  thread_local ThreadWordAnalyzers analyzers;
  auto& slot = analyzers.by_language[static_cast<size_t>(spec_.language)];
  if (!slot) slot = std::make_unique<analyzer_internal::WordAnalyzer>(spec_.language);
  return slot.get();
}

bool Analyzer::analyze_word(std::string_view word, bool gaps,
                            analyzer_internal::WordAnalyzer* words, std::string& scratch,
                            Emit emit) const {
  // A CJK-only analyzer has no language, so its words are emitted unchanged.
  if (words == nullptr) return emit(word);
  const analyzer_internal::WordAnalyzer::Analysis a = words->analyze(word);
  // Without gaps a stop word vanishes and the scan continues; with gaps an empty view holds its
  // position.
  if (a.stop && spec_.stop_words) return !gaps || emit(std::string_view());
  // The stem views the thread's memo, which a consumer that analyzes text
  // of its own could change: it is handed over as a copy.
  scratch.assign(a.stem);
  return emit(scratch);
}

bool Analyzer::emit_cjk_run(std::u32string_view run, std::string& scratch, Emit emit) const {
  // A one-character run is emitted alone; a run of n ≥ 2 gives n − 1 bigrams, so ABC gives AB and
  // BC.
  if (run.size() == 1) {
    scratch.clear();
    append_utf8(&scratch, run[0]);
    return emit(scratch);
  }
  for (size_t i = 0; i + 1 < run.size(); ++i) {
    scratch.clear();
    append_utf8(&scratch, run[i]);
    append_utf8(&scratch, run[i + 1]);
    if (!emit(scratch)) return false;
  }
  return true;
}

bool Analyzer::analyze_token(std::string_view token, bool gaps,
                             analyzer_internal::WordAnalyzer* words, std::string& scratch,
                             Emit emit) const {
  if (!spec_.cjk) return analyze_word(token, gaps, words, scratch, emit);
  // A pure-ASCII token holds no CJK code point, so decoding is skipped.
  const bool ascii = std::all_of(token.begin(), token.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return analyze_word(token, gaps, words, scratch, emit);
  // Split into CJK and other runs; other runs are words of their own.
  const auto* const base = reinterpret_cast<const unsigned char*>(token.data());
  const auto* const end = base + token.size();
  std::u32string cjk_run;
  const unsigned char* other_begin = nullptr;
  auto flush_other = [&](const unsigned char* at) {
    if (other_begin == nullptr) return true;
    const std::string_view word(reinterpret_cast<const char*>(other_begin),
                                static_cast<size_t>(at - other_begin));
    other_begin = nullptr;
    // Other runs shorter than 2 bytes, such as a single ASCII letter between ideographs, are
    // dropped, and the scan goes on.
    return word.size() < 2 || analyze_word(word, gaps, words, scratch, emit);
  };
  auto flush_cjk = [&]() {
    if (cjk_run.empty()) return true;
    compose_hangul(&cjk_run);
    const bool go_on = emit_cjk_run(cjk_run, scratch, emit);
    cjk_run.clear();
    return go_on;
  };
  for (const unsigned char* p = base; p < end;) {
    char32_t cp;
    const size_t n = decode_utf8(p, end, &cp);
    // Switching kind flushes the pending run of the other kind first, so terms come out in text
    // order and at most one run is open at a time.
    if (analyzer_internal::is_cjk(cp)) {
      if (!flush_other(p)) return false;
      cjk_run.push_back(cp);
    } else {
      if (!flush_cjk()) return false;
      if (other_begin == nullptr) other_begin = p;
    }
    p += n;
  }
  return flush_cjk() && flush_other(end);
}

std::vector<std::string> Analyzer::terms(std::string_view text) const {
  std::vector<std::string> out;
  for_each_term(text, false, [&out](std::string_view t) { out.emplace_back(t); });
  return out;
}

std::vector<std::string> Analyzer::phrase_terms(std::string_view text) const {
  std::vector<std::string> out;
  for_each_term(text, true, [&out](std::string_view t) {
    // Nothing is pushed while out is empty, so leading gaps vanish; trailing gaps are popped
    // below. With "the" and "of" as stop words, "the ship of the line" gives ship, "", "", line.
    if (!t.empty() || !out.empty()) out.emplace_back(t);
  });
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

void Analyzer::count_terms(std::string_view text, uint32_t* counter, TermCounts* sink) const {
  if (is_standard()) {
    for_each_token(text, counter, sink);
    return;
  }
  for_each_term(text, false, [counter, sink](std::string_view term) {
    // Both counts saturate rather than wrap: the total at UINT32_MAX and each term at 65535.
    if (*counter != std::numeric_limits<uint32_t>::max()) ++*counter;
    bool inserted = false;
    // The entry is built only when the term is absent, starting at 1.
    auto it = sink->lazy_emplace(term_key(term), [&](const TermCounts::constructor& ctor) {
      inserted = true;
      ctor(std::string(term), uint16_t{1});
    });
    if (!inserted && it->second != std::numeric_limits<uint16_t>::max()) ++it->second;
  });
}

bool Analyzer::text_contains_phrase(std::string_view text,
                                    const std::vector<std::string>& phrase) const {
  if (is_standard()) return text_contains_phrase_fast(text, phrase);
  if (text.empty() || phrase.empty()) return false;
  const size_t k = phrase.size();
  // ring keeps the last k terms (gaps as empty strings) and w is the next write slot, so after a
  // write ring[(w + i) % k] is the i-th oldest.
  std::vector<std::string> ring(k);
  size_t w = 0;
  size_t seen = 0;
  bool found = false;
  for_each_term(text, true, [&](std::string_view term) -> bool {
    ring[w].assign(term);
    w = (w + 1) % k;
    if (++seen < k) return true;
    for (size_t i = 0; i < k; ++i) {
      // An empty phrase slot matches any term or gap there.
      if (!phrase[i].empty() && ring[(w + i) % k] != phrase[i]) return true;
    }
    found = true;
    // Returning false stops the scan at the first match.
    return false;
  });
  return found;
}

namespace analyzer_internal {

// Two ways per set, so max_sets_ is the power of two at or below max_entries / 2 (at least 1):
// 1000 entries give 256 sets. The starting size, min(max_sets_, 64), is also a power of two, which
// the index mask needs.
WordAnalyzer::WordAnalyzer(Language language, size_t max_entries)
    : stemmer_(sb_stemmer_new(language_name(language), "UTF_8")),
      stop_set_(&stop_set(language)),
      max_sets_(std::bit_floor(std::max<size_t>(max_entries / 2, 1))),
      sets_(std::min<size_t>(max_sets_, 64)) {
  static_assert(sizeof(Set) == 64);
  // Every language above exists in every libstemmer build, so the only
  // failure is memory: stemming silently skipped would index other terms.
  if (stemmer_ == nullptr) throw std::bad_alloc();
}

WordAnalyzer::~WordAnalyzer() { sb_stemmer_delete(stemmer_); }

std::string_view WordAnalyzer::stem_uncached(std::string_view word) {
  // The C API takes an int length, so longer input is clamped.
  const sb_symbol* stem = sb_stemmer_stem(
      stemmer_, reinterpret_cast<const sb_symbol*>(word.data()),
      static_cast<int>(std::min<size_t>(word.size(), std::numeric_limits<int>::max())));
  // A null stem is treated as an allocation failure, not as a word without a stem.
  if (stem == nullptr) throw std::bad_alloc();
  const int len = sb_stemmer_length(stemmer_);
  // An empty stem keeps the word.
  if (len <= 0) return word;
  // The view points into the stemmer's buffer and lasts only until its next stem call.
  return {reinterpret_cast<const char*>(stem), static_cast<size_t>(len)};
}

WordAnalyzer::Analysis WordAnalyzer::analyze(std::string_view word) {
  // Numbers are never stop words and are never stemmed.
  if (all_ascii_digits(word)) return {false, word};
  // A word longer than an entry cannot be memoized, so it goes straight to the stemmer.
  if (word.size() > kEntryBytes) {
    return {stop_set_->contains(term_key(word)), stem_uncached(word)};
  }
  const uint64_t hash = hash_word(word);
  // Setting the low bit keeps every tag nonzero, because tag 0 marks an empty way.
  const uint32_t tag = static_cast<uint32_t>(hash >> 32) | 1;
  Set& set = sets_[hash & (sets_.size() - 1)];
  for (int w = 0; w < 2; ++w) {
    const Entry& e = set.way[w];
    if (e.tag != tag || e.word_len != word.size() ||
        std::memcmp(e.bytes, word.data(), word.size()) != 0) {
      continue;
    }
    // The stem is rebuilt as the kept prefix of the word plus the suffix stored after the word's
    // bytes.
    stem_.assign(e.bytes, e.keep);
    stem_.append(e.bytes + e.word_len, e.add);
    const bool stop = e.stop != 0;
    // A hit in way 1 is promoted, so way 1 always holds the less recently used entry, which
    // remember() drops next.
    if (w == 1) std::swap(set.way[0], set.way[1]);
    return {stop, stem_};
  }
  const bool stop = stop_set_->contains(term_key(word));
  const std::string_view stem = stem_uncached(word);
  // Misses outnumbering the entries: the working set is larger than the
  // cache, which doubles (emptied: entries would move sets) up to its bound.
  if (++misses_since_growth_ > memo_capacity() && sets_.size() < max_sets_) {
    evictions_ += static_cast<uint64_t>(
        std::count_if(sets_.begin(), sets_.end(), [](const Set& s) { return s.way[0].tag != 0; }));
    evictions_ += static_cast<uint64_t>(
        std::count_if(sets_.begin(), sets_.end(), [](const Set& s) { return s.way[1].tag != 0; }));
    sets_.assign(sets_.size() * 2, Set{});
    misses_since_growth_ = 0;
    // The assign reallocated sets_, so `set` points at old storage and the index is taken again
    // with the new mask.
    remember(sets_[hash & (sets_.size() - 1)], tag, word, stop, stem);
  } else {
    remember(set, tag, word, stop, stem);
  }
  // stem views the word or the stemmer's buffer; analyze_word copies it before emitting.
  return {stop, stem};
}

void WordAnalyzer::remember(Set& set, uint32_t tag, std::string_view word, bool stop,
                            std::string_view stem) {
  // keep is the common prefix and add the remaining stem bytes: word "studies" with stem "studi"
  // gives keep 5 and add 0, so only the word is stored.
  size_t keep = 0;
  const size_t common = std::min(word.size(), stem.size());
  while (keep < common && word[keep] == stem[keep]) ++keep;
  const size_t add = stem.size() - keep;
  // Pairs that do not fit are not cached; the terms are the same either way.
  if (word.size() + add > kEntryBytes) return;
  // Way 1 is dropped to make room, which counts as an eviction only if it held an entry.
  if (set.way[1].tag != 0) ++evictions_;
  set.way[1] = set.way[0];
  Entry& e = set.way[0];
  e.tag = tag;
  e.word_len = static_cast<uint8_t>(word.size());
  e.keep = static_cast<uint8_t>(keep);
  e.add = static_cast<uint8_t>(add);
  e.stop = stop ? 1 : 0;
  std::memcpy(e.bytes, word.data(), word.size());
  std::memcpy(e.bytes + word.size(), stem.data() + keep, add);
}

const absl::flat_hash_set<std::string>& stop_set(Language language) {
  static const auto* sets = [] {
    // Built once under the language's static-initialization guarantee and never freed; each list
    // is normalized as text is, so tokens compare directly.
    auto* s = new std::array<absl::flat_hash_set<std::string>, kLanguageCount>();
    for (size_t l = 0; l < kLanguageCount; ++l) {
      for (std::string_view w : stop_list(static_cast<Language>(l))) {
        (*s)[l].insert(normalize_search_text(w));
      }
    }
    return s;
  }();
  return (*sets)[static_cast<size_t>(language)];
}

bool is_cjk(char32_t cp) {
  return (cp >= 0x1100 && cp <= 0x11FF) ||  // Hangul jamo
         (cp >= 0x3005 && cp <= 0x3007) ||  // ideographic iteration mark, closing mark, zero
         (cp >= 0x3041 && cp <= 0x30FF) ||  // Hiragana, Katakana
         (cp >= 0x3130 && cp <= 0x318F) ||  // Hangul compatibility jamo
         (cp >= 0x31F0 && cp <= 0x31FF) ||  // Katakana phonetic extensions
         (cp >= 0x3400 && cp <= 0x4DBF) ||  // Han extension A
         (cp >= 0x4E00 && cp <= 0x9FFF) ||  // Han
         (cp >= 0xA960 && cp <= 0xA97F) ||  // Hangul jamo extended A
         (cp >= 0xAC00 && cp <= 0xD7FF) ||  // Hangul syllables, jamo extended B
         (cp >= 0xF900 && cp <= 0xFAFF) ||  // Han compatibility
         (cp >= 0xFF66 && cp <= 0xFF9F) ||  // half-width Katakana
         (cp >= 0x20000 && cp <= 0x3134F);  // Han extensions B and beyond
}

}  // namespace analyzer_internal
}  // namespace tarnwick
