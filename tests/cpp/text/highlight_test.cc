/*
 * Tests compute_highlight and push_html_escaped. A table pins exact snippets for fixed contents,
 * built partly by numbered_words and expected_window. A seeded random test checks invariants
 * instead: whether a snippet exists must agree with a match found through normalize_search_token.
 * Its emphasis count must stay within the window. Once strip_snippet_markup undoes the markup and
 * the ellipses are trimmed, the snippet must appear verbatim in the content.
 */
#include "text/highlight.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "text/tokenizer.h"

namespace tarnwick {
namespace {

// "w0 w1 ... w{n-1}" with the words at the given indexes replaced.
std::string numbered_words(size_t n, const std::vector<std::pair<size_t, std::string>>& repl) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    std::string word = "w" + std::to_string(i);
    // The loop never breaks, so when two replacements share an index the later one wins;
    // numbered_words(3, {{1, "paris"}}) gives "w0 paris w2".
    for (const auto& [idx, text] : repl) {
      if (idx == i) word = text;
    }
    out += word;
  }
  return out;
}

// The expected snippet for words [s, e) of numbered_words(n, {{m, "paris"}}).
std::string expected_window(size_t n, size_t m, size_t s, size_t e, bool lead, bool trail) {
  // Example: expected_window(100, 50, 35, 65, true, true) gives "...w35 w36 ... w49 <em>paris</em>
  // w51 ... w64...", 30 words with words joined by single spaces.
  std::string out = lead ? "..." : "";
  for (size_t i = s; i < e; ++i) {
    if (i > s) out += ' ';
    out += i == m ? "<em>paris</em>" : "w" + std::to_string(i);
  }
  (void)n;
  return out + (trail ? "..." : "");
}

// One table row: fuzzy is passed as the third argument of compute_highlight, and an empty snippet
// means no snippet is expected at all.
struct HighlightCase {
  std::string name;
  std::string content;
  std::vector<std::string> terms;
  uint32_t fuzzy;
  size_t window;
  std::optional<std::string> snippet;
};

TEST(ComputeHighlightTest, Table) {
  // The first three rows fix where the window is placed around a single match: in the middle
  // (match at 50 gives words 35..64), clamped at the start, and clamped at the end.
  const HighlightCase cases[] = {
      {"middle match, window 30: words 35..64 between ellipses",
       numbered_words(100, {{50, "paris"}}),
       {"paris"},
       0,
       30,
       expected_window(100, 50, 35, 65, true, true)},
      {"early match: window starts at word 0",
       numbered_words(100, {{10, "paris"}}),
       {"paris"},
       0,
       30,
       expected_window(100, 10, 0, 30, false, true)},
      {"late match: window runs to the end",
       numbered_words(40, {{39, "paris"}}),
       {"paris"},
       0,
       30,
       expected_window(40, 39, 24, 40, true, false)},
      {"punctuation stays outside the emphasis",
       "I love (Paris) in spring",
       {"paris"},
       0,
       30,
       "I love (<em>Paris</em>) in spring"},
      {"a < outside a match is escaped",
       "a < b & paris",
       {"paris"},
       0,
       30,
       "a &lt; b &amp; <em>paris</em>"},
      {"escaping inside the core", "don't stop", {"dont"}, 0, 30, "<em>don&#39;t</em> stop"},
      {"window 0 acts as window 1", "alpha beta gamma", {"beta"}, 0, 0, "...<em>beta</em>..."},
      {"no occurrence gives no snippet", "alpha beta gamma", {"delta"}, 0, 30, std::nullopt},
      {"fuzzy 1: cats matches cat", "three cats here", {"cat"}, 1, 30, "three <em>cats</em> here"},
      {"fuzzy 0: cats does not match cat", "three cats here", {"cat"}, 0, 30, std::nullopt},
      {"empty content", "", {"a"}, 0, 30, std::nullopt},
      {"no terms", "alpha", {}, 0, 30, std::nullopt},
      {"terms that normalize to nothing", "alpha !!!", {"!!!", "--"}, 0, 30, std::nullopt},
      {"whitespace-only content", " \t\n\u3000", {"alpha"}, 0, 30, std::nullopt},
      {"terms and words are normalized",
       "CAF\u00c9 au lait",
       {"Caf\u00e9"},
       0,
       30,
       "<em>CAF\u00c9</em> au lait"},
      {"stored whitespace between words is kept",
       "alpha \t\n beta",
       {"beta"},
       0,
       30,
       "alpha \t\n <em>beta</em>"},
      {"Unicode white space separates words",
       "alpha\u3000beta\u00a0gamma",
       {"beta"},
       0,
       30,
       "alpha\u3000<em>beta</em>\u00a0gamma"},
      {"the first window holding all terms wins",
       "apple w1 w2 w3 w4 w5 w6 w7 w8 w9 apple banana",
       {"apple", "banana"},
       0,
       4,
       "...w8 w9 <em>apple</em> <em>banana</em>"},
      {"ties keep the earlier window",
       "apple w1 w2 w3 w4 w5 w6 w7 banana",
       {"apple", "banana"},
       0,
       2,
       "<em>apple</em> w1..."},
      {"a word matched by several terms is one match",
       "The CAT sat",
       {"cat", "Cat"},
       0,
       30,
       "The <em>CAT</em> sat"},
      {"all five special characters",
       "<x> & \"'paris'\"",
       {"paris"},
       0,
       30,
       "&lt;x&gt; &amp; &quot;&#39;<em>paris</em>&#39;&quot;"},
      {"matched word with inner markup keeps it inside",
       "<b>paris</b>",
       {"bparisb"},
       0,
       30,
       "&lt;<em>b&gt;paris&lt;/b</em>&gt;"},
  };
  // Streaming the case name into the failure message identifies which row failed, since all rows
  // share one test.
  for (const HighlightCase& c : cases) {
    EXPECT_EQ(compute_highlight(c.content, c.terms, c.fuzzy, c.window), c.snippet) << c.name;
  }
}

// Undoes push_html_escaped and drops the emphasis tags (content '<' is always
// escaped, so a raw '<' in a snippet can only start one of our tags).
std::string strip_snippet_markup(std::string s) {
  // Tags go first, then entities are decoded in one left-to-right pass. Decoded characters are
  // never rescanned, so "&amp;lt;" becomes "&lt;" rather than "<".
  for (const char* tag : {"<em>", "</em>"}) {
    for (size_t at; (at = s.find(tag)) != std::string::npos;) s.erase(at, std::strlen(tag));
  }
  const std::pair<const char*, char> entities[] = {
      {"&quot;", '"'}, {"&#39;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool replaced = false;
    for (const auto& [entity, c] : entities) {
      if (s.compare(i, std::strlen(entity), entity) == 0) {
        out.push_back(c);
        i += std::strlen(entity);
        replaced = true;
        break;
      }
    }
    // A byte that starts no entity is copied as is, so multi-byte and invalid UTF-8 sequences pass
    // through unchanged.
    if (!replaced) out.push_back(s[i++]);
  }
  return out;
}

// Random contents from a small vocabulary with punctuation, markup, non-ASCII
// words and invalid bytes: a snippet exists exactly when some word matches;
// it never holds more emphasised words than the window; without its markup
// and ellipses it is a verbatim piece of the content.
TEST(ComputeHighlightTest, RandomContentsKeepInvariants) {
  const char* const words[] = {"paris",    "(Paris)", "PARIS!",   "caf\u00e9", "Cafe",
                               "<b>x</b>", "a&b",     "don't",    "\"q\"",     "\u4e2d\u6587",
                               "---",      "w1",      "\xff\xfe", "\xe4\xb8",  "x"};
  const char* const seps[] = {" ", "  ", "\t", "\n", "\u00a0", "\u3000"};
  const char* const term_pool[] = {"paris", "cafe", "dont", "\u4e2d\u6587", "zzz", "w1", "!!"};
  // The fixed seed makes every run generate the same 5000 cases, and failing asserts print the
  // content so a case can be reproduced.
  std::mt19937 rng(4242);
  std::uniform_int_distribution<size_t> nwords(0, 60);
  std::uniform_int_distribution<size_t> pick_word(0, std::size(words) - 1);
  std::uniform_int_distribution<size_t> pick_sep(0, std::size(seps) - 1);
  std::uniform_int_distribution<size_t> pick_term(0, std::size(term_pool) - 1);
  std::uniform_int_distribution<size_t> nterms(1, 3);
  std::uniform_int_distribution<size_t> pick_window(0, 12);
  for (int iter = 0; iter < 5000; ++iter) {
    std::string content;
    for (size_t n = nwords(rng); n > 0; --n) {
      content += seps[pick_sep(rng)];
      content += words[pick_word(rng)];
    }
    std::vector<std::string> terms;
    for (size_t n = nterms(rng); n > 0; --n) terms.emplace_back(term_pool[pick_term(rng)]);
    const size_t window = pick_window(rng);

    // A snippet is expected when a vocabulary word occurs in the content and its normalized form
    // equals some normalized term.
    bool any_match = false;
    for (const char* w : words) {
      if (content.find(w) == std::string::npos) continue;
      const std::string form = normalize_search_token(w);
      for (const std::string& t : terms) {
        // Empty forms are excluded, so words like "---" and terms like "!!" that normalize to
        // nothing never count as a match, as in the table row for such terms.
        any_match = any_match || (!form.empty() && form == normalize_search_token(t));
      }
    }
    // Exact-size heap copy so that ASan sees any read past the end.
    const std::unique_ptr<char[]> exact(new char[content.size()]);
    std::copy(content.begin(), content.end(), exact.get());
    // Fuzzy is 0 here, so only exact equality of normalized forms may produce a match.
    const auto snippet =
        compute_highlight(std::string_view(exact.get(), content.size()), terms, 0, window);
    ASSERT_EQ(snippet.has_value(), any_match) << content;
    if (!snippet) continue;
    size_t ems = 0;
    // Advancing at past each hit makes the search resume after the found tag, counting every
    // occurrence once.
    for (size_t at = 0; (at = snippet->find("<em>", at)) != std::string::npos; ++at) ++ems;
    ASSERT_GE(ems, 1u);
    // At least one emphasis must exist, since a snippet only exists when something matched.
    ASSERT_LE(ems, std::max<size_t>(window, 1));
    std::string body = strip_snippet_markup(*snippet);
    // rfind with position 0 tests for a prefix. At most one leading and one trailing ellipsis is
    // removed, after unescaping.
    if (body.rfind("...", 0) == 0) body.erase(0, 3);
    if (body.size() >= 3 && body.compare(body.size() - 3, 3, "...") == 0)
      body.resize(body.size() - 3);
    // The remaining body must occur as one contiguous piece of the original content, so no text is
    // invented, reordered or dropped mid-snippet.
    ASSERT_NE(content.find(body), std::string::npos) << *snippet;
  }
}

TEST(PushHtmlEscapedTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"\"", "&quot;"},
      {"&", "&amp;"},
      {"'", "&#39;"},
      {"<", "&lt;"},
      {">", "&gt;"},
      {"a<b>&c\"d'e", "a&lt;b&gt;&amp;c&quot;d&#39;e"},
      {"\u00e9\u4e2d&", "\u00e9\u4e2d&amp;"},
  };
  for (const auto& [in, out] : cases) {
    // The prefix shows that push_html_escaped appends to the string rather than replacing it; the
    // last row shows that non-ASCII bytes are copied unescaped.
    std::string got = "prefix:";
    push_html_escaped(&got, in);
    EXPECT_EQ(got, std::string("prefix:") + out) << "input: " << in;
  }
}

}  // namespace
}  // namespace tarnwick
