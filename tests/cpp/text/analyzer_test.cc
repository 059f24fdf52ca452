#include "text/analyzer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "text/fuzzy.h"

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

}  // namespace
}  // namespace tarnwick
