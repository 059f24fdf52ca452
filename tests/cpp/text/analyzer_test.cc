#include "text/analyzer.h"

#include <gtest/gtest.h>
#include <libstemmer.h>
#include <simdjson.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "text/fuzzy.h"
#include "text/word_analyzer.h"

namespace tarnwick {
namespace {

using Terms = std::vector<std::string>;

const Analyzer& named(const char* name) {
  auto spec = parse_analyzer_name(name);
  EXPECT_TRUE(spec.ok()) << name;
  return Analyzer::get(*spec);
}

// Stems checked by hand against the Snowball algorithm descriptions
// (snowballstem.org); the English rows are from its published sample
// vocabulary. The ":nostop" form keeps stop lists out of the way.
TEST(AnalyzerTest, StemsPerLanguage) {
  struct Case {
    const char* analyzer;
    const char* text;
    Terms terms;
  };
  const Case cases[] = {
      {"english:nostop",
       "Ships shipping consisted consistency knightly generously",
       {"ship", "ship", "consist", "consist", "knight", "generous"}},
      {"french:nostop",
       "continuait continuation continuellement chevaux",
       {"continu", "continu", "continuel", "cheval"}},
      {"german:nostop",
       "Katzen Katze Häuser aufeinanderfolgenden",
       {"katz", "katz", "haus", "aufeinanderfolg"}},
      {"spanish:nostop", "chicas chico cantaban", {"chic", "chic", "cant"}},
      {"russian:nostop", "Книги книга ходил", {"книг", "книг", "ход"}},
      {"portuguese:nostop", "meninos menina cantavam", {"menin", "menin", "cant"}},
      {"italian:nostop", "gatti gatto cantavano", {"gatt", "gatt", "cant"}},
      {"dutch:nostop", "fietsen huizen lichamelijk", {"fiets", "huiz", "licham"}},
      {"swedish:nostop", "klockorna flickorna", {"klock", "flick"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(named(c.analyzer).terms(c.text), c.terms) << c.analyzer << ": " << c.text;
  }
}

TEST(AnalyzerTest, StopWordsAndCjk) {
  struct Case {
    const char* analyzer;
    const char* text;
    Terms terms;
  };
  const Case cases[] = {
      {"english", "The ships of the line", {"ship", "line"}},
      {"english:nostop", "The ships of the line", {"the", "ship", "of", "the", "line"}},
      {"french", "Le chat et la souris", {"chat", "sour"}},
      {"german", "Die Katze und der Hund", {"katz", "hund"}},
      {"russian",
       "Кошка и собака",
       {"кошк", "собак"}},  // "и" is 2 bytes: a token, then a stop word
      {"swedish", "Katten och hunden", {"katt", "hund"}},
      // Overlapping bigrams of a run; a lone character is kept; runs of
      // other scripts inside the same word stay words.
      {"cjk", "人生哲学", {"人生", "生哲", "哲学"}},
      {"cjk", "人 abc人生", {"人", "abc", "人生"}},
      // Kana and kanji bigram across scripts; normalization has already
      // folded the voiced mark (が -> か), as it folds accents.
      {"cjk", "ひらがなカタカナ", {"ひら", "らか", "かな", "なカ", "カタ", "タカ", "カナ"}},
      // Hangul syllables come back whole although normalization decomposes them.
      {"cjk", "한국어", {"한국", "국어"}},
      {"english+cjk", "The ships 人生哲学", {"ship", "人生", "生哲", "哲学"}},
      {"standard", "人生哲学 the Ships", {"人生哲学", "the", "ships"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(named(c.analyzer).terms(c.text), c.terms) << c.analyzer << ": " << c.text;
  }
  // Phrase terms keep a dropped word's position, without leading or trailing gaps.
  EXPECT_EQ(named("english").phrase_terms("the ship of the line is"),
            (Terms{"ship", "", "", "line"}));
  EXPECT_TRUE(named("english").phrase_terms("of the").empty());
}

// The stop lists are Snowball's published ones, whole: words from the end of
// each list, accented words (folded like text) and words that fold onto
// another ("sí" onto "si", "würde" onto "wurde") are dropped.
TEST(AnalyzerTest, PublishedStopLists) {
  struct Case {
    const char* analyzer;
    const char* text;
    Terms terms;
  };
  const Case cases[] = {
      {"french", "Ils étaient sans eux, fussent-ils ici", {}},
      {"french", "Celà", {}},
      {"german", "Zwischen während Würde wurde daß", {}},
      {"german", "Häuser zwischen", {"haus"}},
      {"spanish", "Sí, si tuviésemos nosotras", {}},
      {"russian", "между конечно всегда", {}},
      {"portuguese", "teríamos houverão às nós", {}},
      {"italian", "stessero perché più", {}},
      {"dutch", "geweest iemand andere", {}},
      {"swedish", "vilkas våra vara sådana", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(named(c.analyzer).terms(c.text), c.terms) << c.analyzer << ": " << c.text;
  }
  // Every published word long enough to be a token is dropped as a document
  // word, and none is made only of digits (which skip the word analysis).
  for (const char* language : {"english", "french", "german", "spanish", "russian", "portuguese",
                               "italian", "dutch", "swedish"}) {
    const Analyzer& a = named(language);
    for (std::string_view w : analyzer_internal::stop_list(a.spec().language)) {
      EXPECT_EQ(a.terms(w), Terms{}) << language << ": " << w;
      EXPECT_NE(w.find_first_not_of("0123456789"), std::string_view::npos);
    }
  }
}

TEST(AnalyzerTest, Names) {
  struct Case {
    const char* name;
    const char* canonical;  // nullptr: refused
  };
  const Case cases[] = {
      {"standard", "standard"},
      {"english", "english"},
      {"cjk+english", "english+cjk"},
      {"german:nostop+cjk", "german:nostop+cjk"},
      {"cjk", "cjk"},
      {"klingon", nullptr},
      {"", nullptr},
      {"english+", nullptr},
      {"english+french", nullptr},
      {"cjk:nostop", nullptr},
      {"standard+cjk", nullptr},
      {"english:stop", nullptr},
      {"English", nullptr},
  };
  for (const Case& c : cases) {
    auto spec = parse_analyzer_name(c.name);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(spec.ok()) << c.name;
    } else {
      ASSERT_TRUE(spec.ok()) << c.name;
      EXPECT_EQ(spec->name(), c.canonical);
      EXPECT_EQ(&Analyzer::get(*spec), &named(c.canonical));
    }
  }
}

std::string random_text(std::mt19937& rng) {
  static const char* const kWords[] = {"the", "of",  "ship", "ships", "line", "lines",
                                       "a",   "and", "人生", "哲学",  "B2.c", "Café"};
  static const char* const kSeps[] = {" ", ", ", "-", ".", "<i>", " "};
  std::string out;
  const int n = static_cast<int>(rng() % 12);
  for (int i = 0; i < n; ++i) {
    out += kWords[rng() % std::size(kWords)];
    out += kSeps[rng() % std::size(kSeps)];
  }
  return out;
}

// The standard analyzer is the tokenizer, byte for byte; the others agree
// with a brute-force phrase model over their own term sequence.
TEST(AnalyzerTest, RandomTextsAgreeWithModels) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const Analyzer& standard = Analyzer::standard();
  const Analyzer& english = named("english+cjk");
  for (int round = 0; round < 2000; ++round) {
    const std::string text = random_text(rng);
    const std::string query = random_text(rng);
    ASSERT_EQ(standard.terms(text), tokenize(text)) << text;
    uint32_t c1 = 0, c2 = 0;
    TermCounts s1, s2;
    standard.count_terms(text, &c1, &s1);
    for_each_token(text, &c2, &s2);
    ASSERT_EQ(c1, c2);
    ASSERT_EQ(s1, s2);

    for (const Analyzer* a : {&standard, &english}) {
      const Terms phrase = a->phrase_terms(query);
      Terms seq;
      a->for_each_term(text, true, [&](std::string_view t) { seq.emplace_back(t); });
      bool expected = false;
      for (size_t s = 0; !phrase.empty() && s + phrase.size() <= seq.size() && !expected; ++s) {
        bool all = true;
        for (size_t i = 0; i < phrase.size(); ++i) {
          all = all && (phrase[i].empty() || phrase[i] == seq[s + i]);
        }
        expected = all;
      }
      ASSERT_EQ(a->text_contains_phrase(text, phrase), expected)
          << a->name() << " text=" << text << " phrase=" << query;
    }
  }
}

// The uncached reference: a fresh Snowball stemmer per language and the
// published stop lists normalized like text.
class ReferenceAnalysis {
 public:
  explicit ReferenceAnalysis(Language language) {
    const AnalyzerSpec spec{language, true, false};
    stemmer_ = sb_stemmer_new(spec.name().c_str(), "UTF_8");
    for (std::string_view w : analyzer_internal::stop_list(language)) {
      stops_.insert(normalize_search_text(w));
    }
  }
  ~ReferenceAnalysis() { sb_stemmer_delete(stemmer_); }

  bool stop(const std::string& word) const { return stops_.count(word) > 0; }
  std::string stem(const std::string& word) {
    const sb_symbol* s = sb_stemmer_stem(stemmer_, reinterpret_cast<const sb_symbol*>(word.data()),
                                         static_cast<int>(word.size()));
    const int n = sb_stemmer_length(stemmer_);
    return n <= 0 ? word : std::string(reinterpret_cast<const char*>(s), static_cast<size_t>(n));
  }
  // What a language analyzer without CJK makes of `text`.
  Terms terms(std::string_view text, bool stop_words) {
    Terms out;
    for (const std::string& t : tokenize(text)) {
      if (!(stop_words && stop(t))) out.push_back(stem(t));
    }
    return out;
  }

 private:
  sb_stemmer* stemmer_ = nullptr;
  std::set<std::string> stops_;
};

constexpr Language kAllLanguages[] = {
    Language::kEnglish, Language::kFrench,  Language::kGerman,
    Language::kSpanish, Language::kRussian, Language::kPortuguese,
    Language::kItalian, Language::kDutch,   Language::kSwedish,
};

// Random tokens over letters of several scripts and digits, 2 to 90 bytes
// (past the longest memoized word), drawn from a pool with a skewed
// distribution so that words repeat the way they do in text.
std::vector<std::string> random_tokens(std::mt19937& rng, size_t n) {
  static const char* const kPieces[] = {"a", "e", "i",  "o",  "s",  "t",  "n", "ing", "ed",
                                        "y", "'", "é",  "ü",  "ß",  "ñ",  "å", "ö",   "ç",
                                        "и", "а", "ов", "ей", "ть", "ий", "0", "7",   "19"};
  std::vector<std::string> pool;
  while (pool.size() < 3000) {
    std::string text;
    const size_t pieces = 1 + rng() % (rng() % 8 == 0 ? 40 : 8);
    for (size_t i = 0; i < pieces; ++i) text += kPieces[rng() % std::size(kPieces)];
    for (std::string& t : tokenize(text)) pool.push_back(std::move(t));
  }
  for (int i = 0; i < 300; ++i) pool.push_back(std::to_string(rng() % 100000));
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    // The square of a uniform index: low indexes (frequent words) dominate.
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    out.push_back(pool[static_cast<size_t>(u * u * static_cast<double>(pool.size()))]);
  }
  return out;
}

// The memoized word analysis gives the uncached stemmer's bytes and the stop
// list's answer for every token, through hits, misses, table growth and
// memo resets, whatever the memo's size.
TEST(AnalyzerTest, WordAnalyzerAgreesWithUncachedStemmer) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (Language language : kAllLanguages) {
    ReferenceAnalysis reference(language);
    const std::vector<std::string> tokens = random_tokens(rng, 20000);
    for (size_t memo : {size_t{2}, size_t{256}, size_t{1} << 14}) {
      analyzer_internal::WordAnalyzer words(language, memo);
      for (const std::string& t : tokens) {
        const analyzer_internal::WordAnalyzer::Analysis a = words.analyze(t);
        ASSERT_EQ(std::string(a.stem), reference.stem(t))
            << static_cast<int>(language) << " memo " << memo << ": " << t;
        ASSERT_EQ(a.stop, reference.stop(t)) << t;
      }
      EXPECT_LE(words.memo_capacity(), memo);
      EXPECT_GT(words.memo_evictions(), 0u);
    }
  }
}

// The directory of the committed corpus samples (shared/corpora/samples
// beside the project or one of its parents, looked for from the source file
// and from the working directory), or empty.
std::filesystem::path samples_dir() {
  std::error_code ec;
  for (std::filesystem::path p :
       {std::filesystem::absolute(__FILE__, ec).parent_path(), std::filesystem::current_path(ec)}) {
    for (; !p.empty(); p = p.parent_path()) {
      const std::filesystem::path candidate = p / "shared" / "corpora" / "samples";
      if (std::filesystem::is_directory(candidate, ec)) return candidate;
      if (p == p.parent_path()) break;
    }
  }
  return {};
}

// Every language analyzer, on real text in many languages (the fortunes and
// GCIDE samples), gives the reference's terms: the tokenizer's tokens, stop
// words dropped, the rest stemmed by an uncached stemmer.
TEST(AnalyzerTest, LanguagesAgreeWithReferenceOnCorpusSamples) {
  const std::filesystem::path dir = samples_dir();
  if (dir.empty()) GTEST_SKIP() << "shared/corpora/samples not found";
  std::vector<std::string> texts;
  simdjson::ondemand::parser parser;
  for (const char* name : {"fortunes_multi.jsonl", "gcide.jsonl"}) {
    std::ifstream in(dir / name);
    std::string line;
    while (std::getline(in, line)) {
      simdjson::padded_string padded(line);
      simdjson::ondemand::document doc;
      std::string_view content;
      ASSERT_FALSE(parser.iterate(padded).get(doc) || doc["content"].get_string().get(content));
      texts.emplace_back(content);
    }
  }
  ASSERT_GT(texts.size(), 3000u);
  for (Language language : kAllLanguages) {
    ReferenceAnalysis reference(language);
    for (bool stop_words : {true, false}) {
      const Analyzer& a = Analyzer::get(AnalyzerSpec{language, stop_words, false});
      for (const std::string& text : texts) {
        ASSERT_EQ(a.terms(text), reference.terms(text, stop_words)) << a.name() << ": " << text;
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick
