#include "text/tokenizer.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

using Tokens = std::vector<std::string>;

struct TokenCase {
  const char* input;
  Tokens tokens;
};

TEST(TokenizeTest, PipelineTable) {
  const TokenCase cases[] = {
      // Worked examples.
      {"Hello, World!", {"hello", "world"}},
      {"Caf\u00e9 au lait", {"cafe", "au", "lait"}},
      {"<b>bold</b>text", {"bold", "text"}},
      {"e-mail", {"mail"}},
      {"v1.2.3", {"v123"}},
      {"2024-01-15", {"20240115"}},
      {"foo--bar", {"foo", "bar"}},
      {"foo/bar.baz", {"foo", "bar", "baz"}},
      {"I am a cat", {"am", "cat"}},
      {"don't", {"don"}},
      {"\u039f\u0394\u039f\u03a3", {"\u03bf\u03b4\u03bf\u03c3"}},  // ΟΔΟΣ -> οδοσ, never final ς
      {"na\u00efve", {"naive"}},
      // Empty and separator-only texts.
      {"", {}},
      {" \t\n.,;!?", {}},
      // Runs and the digit rule.
      {"x/y", {}},
      {"10/20", {"1020"}},
      {"a.b", {}},
      {"ab.c", {"ab"}},
      {"a-1", {"a1"}},
      {"1.5/2", {"152"}},
      {"a1-b2-c3", {"a1b2c3"}},
      {"hello-world-2", {"helloworld2"}},
      {"state-of-the-art", {"state", "of", "the", "art"}},
      {"-foo-", {"foo"}},
      {"foo.-bar", {"foo", "bar"}},      // two separator bytes end the run
      {"1-.2", {}},                      // so do they for digits: two 1-byte words
      {"foo_bar", {"foo", "bar"}},       // '_' is no joiner
      {"foo\u2010bar", {"foo", "bar"}},  // U+2010 HYPHEN is no one-byte joiner
      {"\u0661\u0662-\u0663",
       {"\u0661\u0662", "\u0663"}},  // Arabic-Indic digits are not ASCII digits
      // Repeats are kept, in order.
      {"go Go GO", {"go", "go", "go"}},
      // The 2-byte rule counts bytes.
      {"\u00e9", {}},                                              // é -> e + mark -> "e"
      {"e\u0301", {}},                                             // already decomposed: same
      {"\u4e2d", {"\u4e2d"}},                                      // one CJK character, 3 bytes
      {"\u0436", {"\u0436"}},                                      // one Cyrillic letter, 2 bytes
      {"\u4e2d\u6587\u5206\u8bcd", {"\u4e2d\u6587\u5206\u8bcd"}},  // no spaces: one word
      // Canonical decomposition only: ligatures and full-width forms stay.
      {"\ufb01", {"\ufb01"}},
      {"\uff26\uff55\uff4c\uff4c", {"\uff46\uff55\uff4c\uff4c"}},  // full-width, lowercased only
      {"Stra\u00dfe", {"stra\u00dfe"}},                            // lowercase, not case folding
      {"\u0130stanbul", {"istanbul"}},  // NFD splits İ, its dot is a mark
      {"\u03a3\u038a\u03a3\u03a5\u03a6\u039f\u03a3",
       {"\u03c3\u03b9\u03c3\u03c5\u03c6\u03bf\u03c3"}},
      {"\u216b", {"\u217b"}},              // ROMAN NUMERAL TWELVE (Nl) lowercases to its small form
      {"x\u00b2", {"x\u00b2"}},            // superscript two is category No
      {"\u00aa\u00ba", {"\u00aa\u00ba"}},  // ordinal indicators are letters (Lo)
      // Marks removed before matching join the letters around them.
      {"\u0928\u092e\u0938\u094d\u0924\u0947", {"\u0928\u092e\u0938\u0924"}},
      // Tags.
      {"<p>", {}},
      {"a < b", {}},
      {"ab < cd", {"ab", "cd"}},
      {"ab<cd ef", {"ab", "cd", "ef"}},  // no '>' follows: '<' only separates
      {"ab<i>cd<ef", {"ab", "cd", "ef"}},
      {"new<br>york", {"new", "york"}},
      {"ab<<b>>cd", {"ab", "cd"}},
      {"ab<x\ny>cd", {"ab", "cd"}},  // a tag may span lines
      {"<a href=\"x-1.html\">Link</a>", {"link"}},
      {"x<b>y", {}},  // the tag becomes a space, not a joiner
      {"1<b>-2", {}},
      {"<B>BOLD</B> Caf\u00c9", {"bold", "cafe"}},
      {"ab > cd", {"ab", "cd"}},  // no '<': no tag removal
      // Invalid UTF-8 decodes as U+FFFD, a separator.
      {"ab\xff"
       "cd",
       {"ab", "cd"}},
      {"ab\xc3", {"ab"}},
      {"\xe4\xb8", {}},
      {"ab\xed\xa0\x80"
       "cd",
       {"ab", "cd"}},  // encoded surrogate
      {"ab\xc0\xaf"
       "cd",
       {"ab", "cd"}},  // overlong '/' is no joiner
  };
  for (const TokenCase& c : cases) {
    EXPECT_EQ(tokenize(c.input), c.tokens) << "input: " << c.input;
  }
}

TEST(TokenizeTest, PrecomposedAndDecomposedAgree) {
  const std::pair<const char*, const char*> pairs[] = {
      {"Caf\u00e9", "Cafe\u0301"},
      {"\u1e69", "s\u0323\u0307"},  // ṩ with marks in canonical order
      {"\u1e69", "s\u0307\u0323"},  // and in the other order
      {"\ud55c\uad6d", "\u1112\u1161\u11ab\u1100\u116e\u11a8"},  // Hangul syllables vs jamo
  };
  for (const auto& [a, b] : pairs) {
    EXPECT_EQ(tokenize(a), tokenize(b)) << a << " vs " << b;
    EXPECT_EQ(normalize_search_text(a), normalize_search_text(b)) << a << " vs " << b;
  }
}

TEST(NormalizeTest, SearchTextTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"Hello, World! A-Z", "hello, world! a-z"},  // only ASCII capitals change
      {"<B>", "<b>"},                              // no tag removal at this step
      {"Caf\u00c9 \u00c5", "cafe a"},
      {"\u212b", "a"},                               // ANGSTROM SIGN -> Å -> A + ring
      {"\u2126", "\u03c9"},                          // OHM SIGN -> Ω -> ω
      {"\u03a3\u03c3\u03c2", "\u03c3\u03c3\u03c2"},  // capital sigma -> σ; ς stays
      {"\u0130", "i"},
      {"\ufb01", "\ufb01"},
      {"\u2460", "\u2460"},  // circled digit one: compatibility mapping not applied
      {"\u00bd", "\u00bd"},
      {"\u24b6", "\u24d0"},    // circled capital A lowercases to circled small a
      {"ab\xff", "ab\ufffd"},  // output is always valid UTF-8
      {"\xf0\x9f\x98", "\ufffd\ufffd\ufffd"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(normalize_search_text(in), out) << "input: " << in;
  }
}

TEST(NormalizeTest, SearchTokenKeepsAlphabeticAndNumeric) {
  const std::pair<const char*, const char*> cases[] = {
      {"(Paris)", "paris"},
      {"don't", "dont"},
      {"a_b-c.d/e", "abcde"},
      {"Caf\u00e9!", "cafe"},
      {"x\u00b2\u00bd\u2160", "x\u00b2\u00bd\u2170"},  // No, No and Nl are kept
      {"\u24b6\u24b7", "\u24d0\u24d1"},                // circled letters: Other_Alphabetic (So)
      {"\U0001F130", "\U0001F130"},                    // squared Latin capital A: Other_Alphabetic
      {"\u00a9\u2122", ""},                            // symbols go
      {"\u4e2d\u6587", "\u4e2d\u6587"},
      {"!!!", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(normalize_search_token(in), out) << "input: " << in;
  }
}

TEST(NormalizeTest, UnicodeClassesOfHelpers) {
  EXPECT_TRUE(is_alphabetic(0x0345));   // COMBINING GREEK YPOGEGRAMMENI: Other_Alphabetic mark
  EXPECT_TRUE(is_alphabetic(0x24D0));   // ⓐ
  EXPECT_TRUE(is_alphabetic(0x16EE));   // RUNIC ARLAUG SYMBOL (Nl)
  EXPECT_FALSE(is_alphabetic(0x0301));  // COMBINING ACUTE ACCENT
  EXPECT_FALSE(is_alphabetic('1'));
  EXPECT_TRUE(is_alnum('1'));
  EXPECT_TRUE(is_alnum(0x00BD));
  EXPECT_FALSE(is_alnum('_'));
  EXPECT_TRUE(is_other_alphabetic(0x1F189));  // last of the squared/negative letters
  EXPECT_FALSE(is_other_alphabetic(0x1F18A));
  EXPECT_FALSE(is_other_alphabetic(0));
  EXPECT_FALSE(is_other_alphabetic(0x10FFFF));
}

TEST(StripTagsTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"no tags", "no tags"}, {"<p>", " "},    {"a<b>c</b>d", "a c d"}, {"a < b", "a < b"},
      {"a<b", "a<b"},         {"<<b>>", " >"}, {"x<i>y<z", "x y<z"},    {"<>", " "},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(strip_tags(in), out) << "input: " << in;
  }
}

TEST(EmitRunTest, Table) {
  const TokenCase cases[] = {
      {"ab", {"ab"}},    {"a", {}},   {"foo-bar", {"foo", "bar"}},
      {"v1.2", {"v12"}}, {"a.b", {}}, {"a.bc/d", {"bc"}},
      {"1/2", {"12"}},
  };
  for (const TokenCase& c : cases) {
    Tokens got;
    EXPECT_TRUE(emit_run(c.input, [&](std::string_view t) { got.emplace_back(t); }));
    EXPECT_EQ(got, c.tokens) << "run: " << c.input;
  }
}

TEST(ForEachTokenTest, CountsAndSharedCounter) {
  TermCounts sink;
  uint32_t counter = 0;
  for_each_token("The cat and the Hat", &counter, &sink);
  for_each_token("THE CAT", &counter, &sink);  // a title adds to the same document length
  EXPECT_EQ(counter, 7u);
  const TermCounts expected = {{"the", 3}, {"cat", 2}, {"and", 1}, {"hat", 1}};
  EXPECT_EQ(sink, expected);

  // The same content twice gives identical counts.
  TermCounts a, b;
  uint32_t ca = 0, cb = 0;
  for_each_token("Caf\u00e9 v1.2 caf\u00e9 <i>x</i>", &ca, &a);
  for_each_token("Caf\u00e9 v1.2 caf\u00e9 <i>x</i>", &cb, &b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(ca, cb);
  EXPECT_EQ(a[term_key("cafe")], 2);
}

TEST(ForEachTokenTest, Saturation) {
  std::string text;
  for (int i = 0; i < 70000; ++i) text += "word ";
  TermCounts sink;
  uint32_t counter = 0;
  for_each_token(text, &counter, &sink);
  EXPECT_EQ(sink[term_key("word")], 65535);
  EXPECT_EQ(counter, 70000u);

  counter = std::numeric_limits<uint32_t>::max() - 1;
  for_each_token("aa bb cc", &counter, &sink);
  EXPECT_EQ(counter, std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(sink[term_key("cc")], 1);
}

TEST(ForEachTokenFnTest, BoolConsumerStops) {
  Tokens seen;
  for_each_token_fn("one two three four", [&](std::string_view t) -> bool {
    seen.emplace_back(t);
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (Tokens{"one", "two"}));
}

// ---------------------------------------------------------------------------
// Property checks over random inputs, against a deliberately plain reference
// built on utf8proc_map (whole-text NFD with canonical reordering).

// Reference normalization of valid UTF-8.
std::string reference_normalize(const std::string& text) {
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &mapped, UTF8PROC_DECOMPOSE);
  EXPECT_GE(n, 0);
  std::string out;
  for (utf8proc_ssize_t i = 0; i < n;) {
    utf8proc_int32_t cp;
    i += utf8proc_iterate(mapped + i, n - i, &cp);
    const auto cat = utf8proc_category(cp);
    if (cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_MC || cat == UTF8PROC_CATEGORY_ME) {
      continue;
    }
    if (cp == 0x130) {
      out += "i\u0307";
    } else {
      append_utf8(&out, static_cast<char32_t>(utf8proc_tolower(cp)));
    }
  }
  free(mapped);
  return out;
}

// Reference steps 3 to 5: collect matches with their byte ranges, group, emit.
Tokens reference_tokens(const std::string& raw) {
  const std::string norm = reference_normalize(strip_tags(raw));
  struct Match {
    size_t b, e;
  };
  std::vector<Match> matches;
  size_t i = 0;
  while (i < norm.size()) {
    utf8proc_int32_t cp;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(norm.data()) + i;
    const size_t len = static_cast<size_t>(utf8proc_iterate(p, norm.size() - i, &cp));
    if (is_word_char(static_cast<char32_t>(cp))) {
      if (!matches.empty() && matches.back().e == i) {
        matches.back().e = i + len;
      } else {
        matches.push_back({i, i + len});
      }
    }
    i += len;
  }
  Tokens out;
  auto emit = [&](const std::vector<Match>& run) {
    if (run.size() == 1) {
      if (run[0].e - run[0].b >= 2) out.push_back(norm.substr(run[0].b, run[0].e - run[0].b));
      return;
    }
    bool digit = false;
    for (const Match& m : run) {
      for (size_t k = m.b; k < m.e; ++k) digit = digit || (norm[k] >= '0' && norm[k] <= '9');
    }
    if (digit) {
      std::string joined;
      for (const Match& m : run) joined += norm.substr(m.b, m.e - m.b);
      out.push_back(joined);
    } else {
      for (const Match& m : run) {
        if (m.e - m.b >= 2) out.push_back(norm.substr(m.b, m.e - m.b));
      }
    }
  };
  std::vector<Match> run;
  for (const Match& m : matches) {
    const bool joins =
        !run.empty() && m.b == run.back().e + 1 &&
        (norm[run.back().e] == '-' || norm[run.back().e] == '.' || norm[run.back().e] == '/');
    if (!joins && !run.empty()) {
      emit(run);
      run.clear();
    }
    run.push_back(m);
  }
  if (!run.empty()) emit(run);
  return out;
}

bool is_valid_utf8(const std::string& s) {
  return utf8proc_decompose(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                            static_cast<utf8proc_ssize_t>(s.size()), nullptr, 0,
                            UTF8PROC_DECOMPOSE) >= 0;
}

// Every scalar value, alone and between letters, normalizes as the reference
// does and has the word class of its general category (covers the
// precomputed tables and the fast paths for CJK ideographs).
TEST(TokenizePropertyTest, EveryCharacterMatchesReference) {
  std::string one;
  for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    one.clear();
    append_utf8(&one, cp);
    ASSERT_EQ(normalize_search_text(one), reference_normalize(one))
        << std::hex << static_cast<uint32_t>(cp);
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    const bool word = cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL ||
                      cat == UTF8PROC_CATEGORY_LT || cat == UTF8PROC_CATEGORY_LM ||
                      cat == UTF8PROC_CATEGORY_LO || cat == UTF8PROC_CATEGORY_ND ||
                      cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO;
    ASSERT_EQ(is_word_char(cp), word) << std::hex << static_cast<uint32_t>(cp);
  }
}

// Pieces that exercise every branch: ASCII classes, joiners, tags, marks,
// precomposed letters, capitals of several scripts, digits, CJK, symbols.
const char* const kPieces[] = {
    "a",      "B",      "z",      "Q",      "7",      "0",      "-",          ".",
    "/",      " ",      "\n",     ",",      "<",      ">",      "<b>",        "'",
    "\u00e9", "\u00c9", "\u0301", "\u0323", "\u0130", "\u03a3", "\u03c2",     "\u0436",
    "\u0416", "\u4e2d", "\ufb01", "\uff21", "\u00b2", "\u0661", "\u216b",     "\u24b6",
    "\ud55c", "\u1e69", "\u212b", "\u00a0", "\u3000", "\u2010", "\U0001F600", "\u0928",
    "\u094d", "\u093f", "_",      "\u00df", "\u1e9e", "\u0345", "\u0399",     "\u1f88",
};

std::string random_valid_text(std::mt19937& rng) {
  // Up to a few hundred bytes, so that texts span several 64-byte scan blocks.
  std::uniform_int_distribution<size_t> len(0, 120);
  std::uniform_int_distribution<size_t> pick(0, std::size(kPieces) - 1);
  std::string s;
  for (size_t n = len(rng); n > 0; --n) s += kPieces[pick(rng)];
  return s;
}

TEST(TokenizePropertyTest, MatchesReferenceOnValidText) {
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 20000; ++iter) {
    const std::string text = random_valid_text(rng);
    ASSERT_EQ(normalize_search_text(text), reference_normalize(text)) << "input: " << text;
    ASSERT_EQ(tokenize(text), reference_tokens(text)) << "input: " << text;
  }
}

// The scanner works in 64-byte blocks: shift texts across block boundaries so
// that multi-byte characters, joiners and capitals straddle them, and let
// words run over several blocks.
TEST(TokenizePropertyTest, BlockBoundariesDoNotChangeTokens) {
  const std::string payloads[] = {
      "Ab\u00e9c-d1 \u4e2d\u6587 x.y Zz/9",
      "\u0416\u0416\u0416-\u0436\u0436 \U0001F600ab\u0301cd",
      std::string(150, 'Q') + "-" + std::string(70, '7') + "." + std::string(3, 'x'),
      std::string(40, 'a') + "\u00e9" + std::string(40, 'b') + "\u4e2d" + std::string(40, 'C'),
      "ab\xff"
      "cd\xe4\xb8 ef\xf0\x9f gh",
  };
  for (const std::string& payload : payloads) {
    for (size_t shift = 0; shift < 140; ++shift) {
      const std::string text = std::string(shift, ' ') + payload + std::string(shift % 7, '.');
      const std::string doubled = text + " " + text;
      if (is_valid_utf8(text)) {
        ASSERT_EQ(tokenize(doubled), reference_tokens(doubled)) << "shift " << shift;
      }
      // Shifting only moves the tokens, and a text twice over gives them twice.
      Tokens once = tokenize(payload);
      Tokens twice = once;
      twice.insert(twice.end(), once.begin(), once.end());
      ASSERT_EQ(tokenize(text), once) << "shift " << shift;
      ASSERT_EQ(tokenize(doubled), twice) << "shift " << shift;
    }
  }
}

// Random bytes, biased towards UTF-8 lead and continuation bytes and
// truncated sequences, must never read out of bounds (run under the
// sanitizer build) and must keep the invariants.
TEST(TokenizePropertyTest, ArbitraryBytesKeepInvariants) {
  std::mt19937 rng(777);
  const unsigned char interesting[] = {'a',  'Z',  '1',  '-',  '.',  '/',  '<',  '>',  ' ',
                                       0x80, 0xBF, 0xC2, 0xC3, 0xDF, 0xE0, 0xE4, 0xED, 0xEF,
                                       0xF0, 0xF4, 0xF5, 0xFF, 0xC0, 0xA0, 0x89, 0x00};
  std::uniform_int_distribution<int> len(0, 300);
  std::uniform_int_distribution<int> coin(0, 3);
  std::uniform_int_distribution<size_t> pick(0, std::size(interesting) - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int iter = 0; iter < 20000; ++iter) {
    std::string text;
    for (int n = len(rng); n > 0; --n) {
      text.push_back(static_cast<char>(coin(rng) ? interesting[pick(rng)] : byte(rng)));
    }
    // Exact-size heap copy so that ASan sees any read past the end.
    const std::unique_ptr<char[]> exact(new char[text.size()]);
    std::copy(text.begin(), text.end(), exact.get());
    const std::string_view view(exact.get(), text.size());

    const std::string norm = normalize_search_text(view);
    ASSERT_TRUE(is_valid_utf8(norm));
    ASSERT_TRUE(is_valid_utf8(normalize_search_token(view)));

    const Tokens tokens = tokenize(view);
    std::map<std::string, uint16_t> expected;
    for (const std::string& t : tokens) {
      ASSERT_GE(t.size(), 2u);
      ASSERT_TRUE(is_valid_utf8(t));
      ++expected[t];
    }
    TermCounts sink;
    uint32_t counter = 0;
    for_each_token(view, &counter, &sink);
    ASSERT_EQ(counter, tokens.size());
    ASSERT_EQ(sink.size(), expected.size());
    for (const auto& [term, count] : expected) {
      auto it = sink.find(term_key(term));
      ASSERT_TRUE(it != sink.end());
      ASSERT_EQ(it->second, count);
    }
  }
}

}  // namespace
}  // namespace tarnwick
