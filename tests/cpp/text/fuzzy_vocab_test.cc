// Fuzzy term selection over a vocabulary, checked against a brute-force
// edit distance over the whole vocabulary: random vocabularies (ASCII,
// accented, CJK, invalid bytes), real words, tokens of length 1, distances 0
// to 3 and beyond every length, and very long terms.
#include "text/fuzzy_vocab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "text/tokenizer.h"
#include "text/unicode.h"

namespace tarnwick {
namespace {

// Characters as the distance counts them: scalar values, and each byte of
// invalid UTF-8 as its own character distinct from every scalar value.
std::vector<uint32_t> chars_of(std::string_view s) {
  std::vector<uint32_t> out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    char32_t c;
    const size_t len = decode_utf8(p, end, &c);
    out.push_back(c == kReplacementChar && len == 1 ? 0x200000u + *p : uint32_t{c});
    p += len;
  }
  return out;
}

// Full Levenshtein table, no early exit.
size_t distance(std::string_view a, std::string_view b) {
  const auto x = chars_of(a);
  const auto y = chars_of(b);
  std::vector<size_t> prev(y.size() + 1), cur(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      cur[j] = std::min({prev[j - 1] + (x[i - 1] != y[j - 1]), prev[j] + 1, cur[j - 1] + 1});
    }
    std::swap(prev, cur);
  }
  return prev[y.size()];
}

std::set<std::string> brute_force(const std::vector<std::string>& vocab, const std::string& token,
                                  uint64_t d) {
  std::set<std::string> out;
  if (d == 0) return out;
  for (const std::string& t : vocab) {
    if (t != token && distance(t, token) <= d) out.insert(t);
  }
  return out;
}

struct Found {
  std::set<std::string> terms;
  std::vector<uint32_t> ids;  // in call order
};

template <typename F>
Found collect(F&& search, const std::string& token, uint64_t d, const FuzzyLengthBuckets& b,
              const std::vector<std::string>& vocab) {
  Found f;
  search(token, d, b, [&](std::string_view term, uint32_t id) {
    EXPECT_EQ(term, vocab[id]);
    EXPECT_TRUE(f.terms.insert(std::string(term)).second) << "reported twice: " << term;
    f.ids.push_back(id);
  });
  return f;
}

FuzzyLengthBuckets build(const std::vector<std::string>& vocab) {
  std::vector<std::string_view> views(vocab.begin(), vocab.end());
  return build_fuzzy_length_buckets(views);
}

// Checks both selections against brute force for one token and distance.
void expect_matches(const std::vector<std::string>& vocab, const FuzzyLengthBuckets& b,
                    const std::string& token, uint64_t d, const std::string& context) {
  const std::set<std::string> expected = brute_force(vocab, token, d);
  const Found fast = collect([](auto&&... a) { for_each_fuzzy_match(a...); }, token, d, b, vocab);
  const Found scan =
      collect([](auto&&... a) { for_each_fuzzy_match_by_scan(a...); }, token, d, b, vocab);
  EXPECT_EQ(fast.terms, expected) << context << " token '" << token << "' d " << d;
  EXPECT_EQ(scan.terms, expected) << context << " token '" << token << "' d " << d;
  EXPECT_EQ(fast.ids, scan.ids) << context << " token '" << token << "' d " << d << " (order)";
}

std::vector<std::string> unique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

TEST(FuzzyVocabTest, RandomVocabulariesAgainstBruteForce) {
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  // Small alphabets make near neighbours common; mixed widths make byte and
  // character lengths differ; invalid bytes must count as characters.
  const std::vector<std::vector<std::string>> alphabets = {
      {"a", "b", "c"},
      {"a", "b", "c", "d", "e", "f", "g", "h"},
      {"a", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "b"},
      {"a", "b", "\xff", "\xc3", "\xe4\xb8"},
  };
  for (int iter = 0; iter < 60; ++iter) {
    const auto& alphabet = alphabets[iter % alphabets.size()];
    auto word = [&](size_t max_len) {
      std::string w;
      for (size_t n = rng() % (max_len + 1); n > 0; --n) w += alphabet[rng() % alphabet.size()];
      return w;
    };
    std::vector<std::string> vocab;
    const size_t n = 1 + rng() % 300;
    for (size_t i = 0; i < n; ++i) vocab.push_back(word(1 + rng() % 9));
    vocab = unique(std::move(vocab));
    std::shuffle(vocab.begin(), vocab.end(), rng);
    const FuzzyLengthBuckets b = build(vocab);
    ASSERT_EQ(b.size(), vocab.size());
    const std::string context =
        "seed " + std::to_string(seed) + " iteration " + std::to_string(iter);
    for (int q = 0; q < 15; ++q) {
      // Half the tokens come from the vocabulary (the token itself must not be
      // reported), half are new, some of length 0 or 1.
      const std::string token = q % 2 ? vocab[rng() % vocab.size()] : word(q % 3 ? 9 : 1);
      for (uint64_t d : {0, 1, 2, 3}) expect_matches(vocab, b, token, d, context);
    }
  }
}

// A vocabulary of real words: English text with its inflections and
// near-spellings, plus accented, Greek and CJK words.
const char kText[] =
    "The quick brown fox jumps over the lazy dog while the quick brown cat sleeps. "
    "A house, two houses, the housing market; a mouse and many mice; horse, hoarse, "
    "hose, nose, noise, poise, praise, prose, rose, roses, arose, erosion. "
    "Search engines index documents, indexes and indices; searching searched searcher. "
    "Form, from, farm, firm, forum, foam, fore, for, four, fur, far, fir, fair, fairy. "
    "Light, lights, night, nights, might, mighty, sight, site, cite, kite, kit, knit. "
    "Colour color colours colors; centre center; theatre theater; travelling traveling. "
    "Caf\xc3\xa9 cafe caf\xc3\xa9s na\xc3\xafve naive r\xc3\xa9sum\xc3\xa9 resume "
    "\xce\x9f\xce\x94\xce\x9f\xce\xa3 \xce\xbf\xce\xb4\xce\xbf\xcf\x82 "
    "\xe4\xb8\xad\xe6\x96\x87 \xe4\xb8\xad\xe5\x9b\xbd \xe4\xb8\xad\xe5\x9b\xbd\xe4\xba\xba "
    "v1.2.3 2024-01-15 e-mail email emails mail mails male meal";

TEST(FuzzyVocabTest, RealWords) {
  const std::vector<std::string> vocab = unique(tokenize(kText));
  const FuzzyLengthBuckets b = build(vocab);
  std::vector<std::string> tokens = vocab;
  for (const char* extra : {"hous", "serch", "colr", "fxo", "zzzz", "\xce\xbf\xce\xb4\xce\xbf",
                            "\xe4\xb8\xad", "cafe\xcc\x81", "x", "\xc3\xa9", ""}) {
    tokens.push_back(extra);
  }
  for (const std::string& token : tokens) {
    for (uint64_t d : {1, 2}) expect_matches(vocab, b, token, d, "real words");
  }
}

TEST(FuzzyVocabTest, Examples) {
  const std::vector<std::string> vocab = {"house", "houses", "mouse", "hose", "horse",   "hause",
                                          "ho",    "h",      "a",     "ab",   "\xc3\xa9"};
  const FuzzyLengthBuckets b = build(vocab);
  auto found = [&](const std::string& token, uint64_t d) {
    std::set<std::string> out;
    for_each_fuzzy_match(token, d, b, [&](std::string_view t, uint32_t) { out.emplace(t); });
    return out;
  };
  using S = std::set<std::string>;
  EXPECT_EQ(found("house", 0), S{});
  EXPECT_EQ(found("house", 1), (S{"houses", "mouse", "hose", "horse", "hause"}));
  EXPECT_EQ(found("house", 2), (S{"houses", "mouse", "hose", "horse", "hause"}));
  EXPECT_EQ(found("hous", 1), (S{"house"}));
  EXPECT_EQ(found("hous", 2), (S{"house", "houses", "mouse", "hose", "horse", "hause", "ho"}));
  // A token of length 1 reaches terms of length 0 to 2; one accented letter
  // is one character.
  EXPECT_EQ(found("h", 1), (S{"ho", "a", "\xc3\xa9"}));
  EXPECT_EQ(found("\xc3\xa9", 1), (S{"h", "a"}));
  EXPECT_EQ(found("", 1), (S{"h", "a", "\xc3\xa9"}));
  // A distance beyond every length reaches every other term.
  S all(vocab.begin(), vocab.end());
  all.erase("house");
  EXPECT_EQ(found("house", 1000), all);
  EXPECT_EQ(found("house", std::numeric_limits<uint64_t>::max()), all);
}

// Long terms: large bands, and bands too large for the walk's table (those
// buckets fall back to scanning).
TEST(FuzzyVocabTest, LongTerms) {
  std::mt19937 rng(7);
  auto word = [&](size_t len) {
    std::string w;
    for (size_t i = 0; i < len; ++i) w += static_cast<char>('a' + rng() % 3);
    return w;
  };
  std::vector<std::string> vocab;
  const std::string base = word(1500);
  vocab.push_back(base);
  for (int i = 0; i < 6; ++i) {
    std::string v = base;
    for (int e = 0; e < 1 + i * 60; ++e) v[rng() % v.size()] = static_cast<char>('a' + rng() % 3);
    if (i % 2) v.erase(rng() % v.size(), 1 + rng() % 40);
    vocab.push_back(v);
  }
  vocab.push_back(word(1480));
  vocab = unique(std::move(vocab));
  const FuzzyLengthBuckets b = build(vocab);
  for (uint64_t d : {1, 2, 40, 120, 400}) expect_matches(vocab, b, base, d, "long terms");
}

}  // namespace
}  // namespace tarnwick
