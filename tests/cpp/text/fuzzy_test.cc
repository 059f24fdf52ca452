/*
 * Tests within_levenshtein, a bounded character edit-distance check, against a table of cases in
 * both argument orders and against a full dynamic-programming distance on random UTF-8 strings.
 * Tests text_contains_phrase_fast against a table and against slices of the tokenizer's own
 * output, with a deliberately broken slice as the negative case.
 */
#include "text/fuzzy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "text/tokenizer.h"
#include "text/unicode.h"

namespace tarnwick {
namespace {

// within is the expected answer to whether a and b are at most max character edits apart.
struct LevCase {
  const char* a;
  const char* b;
  uint32_t max;
  bool within;
};

TEST(WithinLevenshteinTest, Table) {
  // Two 100-byte strings differing only at index 50, so their distance is exactly 1.
  const std::string long_a(100, 'a');
  std::string long_b = long_a;
  long_b[50] = 'b';
  const LevCase cases[] = {
      {"kitten", "sitting", 3, true},
      {"kitten", "sitting", 2, false},
      {"caf\u00e9", "cafe", 1, true},  // one character, two bytes
      {"caf\u00e9", "cafe", 0, false},
      {"\u4e2d\u6587", "\u4e2d\u6587\u5b57", 1, true},  // 3 bytes apart, 1 character
      {"\u4e2d\u6587", "\u4e2d\u6587\u5b57", 0, false},
      {"ab", "ba", 1, false},  // no transposition
      {"ab", "ba", 2, true},
      {"same", "same", 0, true},
      {"same", "sane", 0, false},
      {"", "", 0, true},
      {"", "abc", 3, true},
      {"", "abc", 2, false},
      {"abc", "", 2, false},
      {"abcdef", "uvwxyz", 1, false},  // rejected by the row minimum
      {"abcdef", "uvwxyz", 6, true},
      {"flaw", "lawn", 2, true},
      {"flaw", "lawn", 1, false},
      {"\u00e9t\u00e9", "ete", 2, true},
      {"\u00e9t\u00e9", "ete", 1, false},
      {"ab\xff", "ab\xfe", 0, false},  // invalid bytes still differ from "ab"
      {"ab\xff", "ab", 1, true},
      {long_a.c_str(), long_b.c_str(), 1, true},  // longer than the inline buffers
      {long_a.c_str(), long_b.c_str(), 0, false},
  };
  // Each case runs in both argument orders, so any dependence on which string is first or shorter
  // shows up.
  for (const LevCase& c : cases) {
    EXPECT_EQ(within_levenshtein(c.a, c.b, c.max), c.within)
        << c.a << " / " << c.b << " max " << c.max;
    EXPECT_EQ(within_levenshtein(c.b, c.a, c.max), c.within)
        << c.b << " / " << c.a << " max " << c.max << " (swapped)";
  }
}

// Full table distance without early exits, over decoded characters.
size_t reference_distance(const std::string& a, const std::string& b) {
  // Splits a string into code points, advancing by the byte count decode_utf8 returns; the random
  // inputs below are all valid UTF-8.
  auto decode = [](const std::string& s) {
    std::vector<char32_t> out;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
      char32_t c;
      p += decode_utf8(p, end, &c);
      out.push_back(c);
    }
    return out;
  };
  const auto x = decode(a);
  const auto y = decode(b);
  // d[i][j] is the distance between the first i characters of x and the first j of y; row and
  // column 0 cost i deletions or j insertions.
  std::vector<std::vector<size_t>> d(x.size() + 1, std::vector<size_t>(y.size() + 1));
  for (size_t i = 0; i <= x.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= y.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    for (size_t j = 1; j <= y.size(); ++j) {
      // A substitution costs 1 only when characters differ, and there is no transposition step, so
      // "ab" to "ba" costs 2, matching the table above.
      d[i][j] =
          std::min({d[i - 1][j - 1] + (x[i - 1] != y[j - 1]), d[i - 1][j] + 1, d[i][j - 1] + 1});
    }
  }
  return d[x.size()][y.size()];
}

TEST(WithinLevenshteinTest, AgreesWithFullTable) {
  std::mt19937 rng(99);
  // One-, two-, three- and four-byte characters make byte and character lengths differ, so a
  // byte-based distance would disagree with the reference.
  const char* const alphabet[] = {"a", "b", "c", "\u00e9", "\u4e2d", "\U0001F600"};
  std::uniform_int_distribution<int> len(0, 9);
  std::uniform_int_distribution<size_t> pick(0, std::size(alphabet) - 1);
  // Bounds 0 to 5 against lengths 0 to 9 give both accepted and rejected pairs; the fixed seed
  // keeps failures reproducible.
  std::uniform_int_distribution<uint32_t> bound(0, 5);
  for (int iter = 0; iter < 20000; ++iter) {
    std::string a, b;
    for (int n = len(rng); n > 0; --n) a += alphabet[pick(rng)];
    for (int n = len(rng); n > 0; --n) b += alphabet[pick(rng)];
    const uint32_t max = bound(rng);
    ASSERT_EQ(within_levenshtein(a, b, max), reference_distance(a, b) <= max)
        << a << " / " << b << " max " << max;
  }
}

struct PhraseCase {
  const char* text;
  std::vector<std::string> phrase;
  bool found;
};

TEST(TextContainsPhraseTest, Table) {
  const PhraseCase cases[] = {
      {"New York, NY", {"new", "york"}, true},
      {"New York, NY", {"york", "ny"}, true},
      {"New York, NY", {"ny", "new"}, false},
      {"New York, NY", {"new", "ny"}, false},  // not consecutive
      {"going to New York", {"york"}, true},   // one token: anywhere
      {"going to New York", {"boston"}, false},
      {"new york", {"new", "york", "city"}, false},  // longer than the text
      {"new<br>york", {"new", "york"}, true},        // the tag becomes a space
      {"new - a - york", {"new", "york"}, true},     // one-byte words are invisible
      {"Hello-World", {"hello", "world"}, true},
      {"a1 b2 a1 b2 c3", {"a1", "b2", "c3"}, true},  // match after the ring wraps
      {"the the the cat", {"the", "cat"}, true},
      {"the the the cat", {"the", "the", "the", "the"}, false},
      {"v1.2.3 released", {"v123", "released"}, true},
      {"hello", {"Hello"}, false},  // the phrase is compared as given
      {"", {"new"}, false},
      {"new york", {}, false},
  };
  for (const PhraseCase& c : cases) {
    EXPECT_EQ(text_contains_phrase_fast(c.text, c.phrase), c.found) << "text: " << c.text;
  }
}

// Every slice of a text's own tokens is found in it; a slice with one token
// replaced by one the text never yields is not.
TEST(TextContainsPhraseTest, SlicesOfOwnTokensAreFound) {
  // Pieces include separators, a tag, dotted and slashed forms, an invalid byte and one-byte
  // words, so tokens get split, joined or dropped.
  const char* const pieces[] = {"New",  "york", "ny",        "v1.2",         "-",   ".",     " ",
                                "<br>", "a",    "caf\u00e9", "\u4e2d\u6587", "x/y", "10/20", "\xff",
                                "the"};
  std::mt19937 rng(31337);
  std::uniform_int_distribution<size_t> len(0, 40);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  for (int iter = 0; iter < 5000; ++iter) {
    std::string text;
    for (size_t n = len(rng); n > 0; --n) {
      text += pieces[pick(rng)];
      text += ' ';
    }
    const std::vector<std::string> tokens = tokenize(text);
    // A text whose pieces yield no token cannot contain any phrase.
    if (tokens.empty()) {
      ASSERT_FALSE(text_contains_phrase_fast(text, {"new"}));
      continue;
    }
    // The start b lies in [0, size-1] and the count in [1, size-b], so the slice stays inside
    // tokens; with 5 tokens and b = 3 the count is 1 or 2.
    std::uniform_int_distribution<size_t> start(0, tokens.size() - 1);
    const size_t b = start(rng);
    std::uniform_int_distribution<size_t> count(1, tokens.size() - b);
    std::vector<std::string> phrase(tokens.begin() + b, tokens.begin() + b + count(rng));
    ASSERT_TRUE(text_contains_phrase_fast(text, phrase)) << text;
    // No piece tokenizes to "absent", so replacing the middle token (index 0 for a one-token
    // phrase) must break the match.
    phrase[phrase.size() / 2] = "absent";
    ASSERT_FALSE(text_contains_phrase_fast(text, phrase)) << text;
  }
}

}  // namespace
}  // namespace tarnwick
