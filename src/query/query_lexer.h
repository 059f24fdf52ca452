// Lexer of the boolean query language that search_query accepts. The query
// string comes straight from end users, so the lexer accepts any byte
// sequence, never fails, reads each input byte a bounded number of times and
// never past the end: a query costs time and memory linear in its length.
//
// Token rules, over the Unicode scalar values of the input (invalid UTF-8
// decodes as U+FFFD one byte at a time and only ever lands inside a word or a
// phrase, whose bytes are kept as written). An at-token-start flag is set at
// the beginning, after whitespace, after "(" and after an emitted Plus or
// Minus; it is cleared after ")", a word, a phrase and a "^" construct.
//   - Unicode White_Space separates tokens.
//   - "(" and ")" are LParen and RParen.
//   - "+" / "-" are Plus / Minus at a token start when a next character exists
//     that is neither whitespace nor ")"; otherwise they begin a word, so
//     "a-b" is one word and "a - b" holds the word "-".
//   - A double quote opens a Phrase that runs to the next unescaped double
//     quote or to the end; backslash makes the next character literal, and a
//     backslash that ends the input is kept. Empty phrases are emitted too.
//   - "^" takes the following run of ASCII digits and dots; a run that is a
//     decimal number a finite float can hold is a Boost, anything else
//     (no run, "1.2.3", a run too large for a float) is dropped.
//   - Any other word runs up to whitespace, a double quote, "(", ")" or "^".
//     "AND", "OR" and "NOT" (exact case) are operators; "title:" and "body:"
//     (prefix in any ASCII case) give a Field token followed, when the word
//     goes on after the colon, by a Term with the rest; other words are Terms
//     as written, colons included.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// Which document field a query node is scoped to.
enum class FieldSel : uint8_t { Any, Title, Body };

enum class QTokKind : uint8_t {
  LParen,
  RParen,
  And,
  Or,
  Not,
  Plus,
  Minus,
  Boost,   // payload: boost
  Field,   // payload: field
  Term,    // payload: text, the word as written (not yet tokenized)
  Phrase,  // payload: text, with escapes resolved (not yet tokenized)
};

struct QTok {
  QTokKind kind;
  FieldSel field = FieldSel::Any;
  float boost = 1.0f;
  std::string text;
};

// Splits `text` into tokens. Never fails; an empty or all-whitespace text gives
// no tokens.
std::vector<QTok> lex_query(std::string_view text);

}  // namespace tarnwick
