// Token rules of the query lexer: operators, prefixes, phrases with escapes,
// boosts, field prefixes, whitespace, and arbitrary bytes.
#include "query/query_lexer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

// One line per token: ( ) AND OR NOT + - ^<boost> F:title F:body T:<text> P:<text>
std::string render(const std::vector<QTok>& toks) {
  std::string out;
  for (const QTok& t : toks) {
    if (!out.empty()) out += ' ';
    switch (t.kind) {
      case QTokKind::LParen:
        out += "(";
        break;
      case QTokKind::RParen:
        out += ")";
        break;
      case QTokKind::And:
        out += "AND";
        break;
      case QTokKind::Or:
        out += "OR";
        break;
      case QTokKind::Not:
        out += "NOT";
        break;
      case QTokKind::Plus:
        out += "+";
        break;
      case QTokKind::Minus:
        out += "-";
        break;
      case QTokKind::Boost: {
        char buf[32];
        std::snprintf(buf, sizeof buf, "^%g", static_cast<double>(t.boost));
        out += buf;
        break;
      }
      case QTokKind::Field:
        out += t.field == FieldSel::Title  ? "F:title"
               : t.field == FieldSel::Body ? "F:body"
                                           : "F:?";
        break;
      case QTokKind::Term:
        out += "T:" + t.text;
        break;
      case QTokKind::Phrase:
        out += "P:" + t.text;
        break;
    }
  }
  return out;
}

TEST(QueryLexerTest, Table) {
  struct Case {
    std::string query;
    std::string tokens;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"a b", "T:a T:b"},
      {"(a)", "( T:a )"},
      {"a AND b OR c NOT d", "T:a AND T:b OR T:c NOT T:d"},
      {"and Or nOT", "T:and T:Or T:nOT"},  // operators are case-sensitive
      {"ANDROID ORe", "T:ANDROID T:ORe"},
      // Prefixes: only at a token start and only before something.
      {"+a -b", "+ T:a - T:b"},
      {"a-b", "T:a-b"},
      {"a - b", "T:a T:- T:b"},
      {"a -", "T:a T:-"},
      {"(-)", "( T:- )"},
      {"-)", "T:- )"},
      {"--a", "- - T:a"},
      {"+-a", "+ - T:a"},
      {"(-a)", "( - T:a )"},
      {"a)-b", "T:a ) T:-b"},  // after ")" the flag is clear
      {"a+b", "T:a+b"},
      {"\"x\"-a", "P:x T:-a"},  // after a phrase too
      {"a^2 -b", "T:a ^2 - T:b"},
      {"a^-b", "T:a T:-b"},  // after a caret construct too
      // Phrases.
      {"\"new york\"", "P:new york"},
      {"\"\"", "P:"},
      {"\"open", "P:open"},
      {"say \"a \\\" b\" now", "T:say P:a \" b T:now"},
      {"\"back\\\\slash\"", "P:back\\slash"},
      {"\"end\\", "P:end\\"},
      {"\"\\\xc3\xa9\"", "P:\xc3\xa9"},  // an escape covers a whole character
      {"x\"y z\"w", "T:x P:y z T:w"},
      {"title:\"a b\"", "F:title P:a b"},
      // Boosts.
      {"a^2", "T:a ^2"},
      {"a^1.5", "T:a ^1.5"},
      {"a^.5", "T:a ^0.5"},
      {"a^5.", "T:a ^5"},
      {"a^0", "T:a ^0"},
      {"a^1.2.3 b", "T:a T:b"},
      {"a^. b", "T:a T:b"},
      {"a^ b", "T:a T:b"},
      {"a^x", "T:a T:x"},
      {"a^2x", "T:a ^2 T:x"},
      {"a^^2", "T:a ^2"},
      {"a^" + std::string(60, '9'), "T:a"},  // beyond a float: dropped
      {"a^0." + std::string(60, '0') + "1", "T:a ^0"},
      // Fields.
      {"title:x", "F:title T:x"},
      {"Title:x BODY:y", "F:title T:x F:body T:y"},
      {"title:", "F:title"},
      {"title:(a)", "F:title ( T:a )"},
      {"title:body:x", "F:title T:body:x"},
      {"url:x", "T:url:x"},
      {":x", "T::x"},
      {"titles:x", "T:titles:x"},
      // Unicode whitespace separates; other characters are kept as written.
      {"a\xc2\xa0"
       "b\xe3\x80\x80"
       "c",
       "T:a T:b T:c"},
      {"\xe4\xb8\xad\xe6\x96\x87 caf\xc3\xa9", "T:\xe4\xb8\xad\xe6\x96\x87 T:caf\xc3\xa9"},
      {"a\xff\xfe b", "T:a\xff\xfe T:b"},
      {"\xe4\xb8", "T:\xe4\xb8"},  // truncated sequence at the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(lex_query(c.query)), c.tokens) << "query: " << c.query;
  }
}

// Arbitrary bytes: the lexer never fails, and every byte of the input is
// accounted for: terms are input substrings and phrases never exceed it.
TEST(QueryLexerTest, RandomBytes) {
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  const std::string alphabet = "ab()+-^\"\\: .1\t\xc2\xa0\xff\xe4\xb8\xad";
  for (int iter = 0; iter < 2000; ++iter) {
    std::string q;
    const int len = static_cast<int>(rng() % 40);
    for (int i = 0; i < len; ++i) q += alphabet[rng() % alphabet.size()];
    size_t text_bytes = 0;
    for (const QTok& t : lex_query(q)) {
      text_bytes += t.text.size();
      if (t.kind == QTokKind::Term) {
        EXPECT_NE(q.find(t.text), std::string::npos) << "seed " << seed << " query " << q;
      }
    }
    EXPECT_LE(text_bytes, q.size()) << "seed " << seed << " query " << q;
  }
}

}  // namespace
}  // namespace tarnwick
