#include "query/query_lexer.h"

#include <charconv>
#include <cstddef>
#include <system_error>
#include <utility>

#include "text/unicode.h"

namespace tarnwick {
namespace {

// Cursor over the input. Every read checks `end`, so no rule can step past the
// input whatever bytes it holds.
class Cursor {
 public:
  explicit Cursor(std::string_view text)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()) {}

  bool done() const { return p_ >= end_; }
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }

  // The character at the cursor and its length in bytes; requires !done().
  char32_t peek(size_t* len) const {
    char32_t c;
    *len = decode_utf8(p_, end_, &c);
    return c;
  }
  // The character after the one at the cursor, or false when there is none.
  bool peek_next(char32_t* c) const {
    if (done()) return false;
    const unsigned char* q = p_ + decode_utf8(p_, end_, c);
    if (q >= end_) return false;
    decode_utf8(q, end_, c);
    return true;
  }
  void advance(size_t len) { p_ += len; }

 private:
  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
};

QTok make_tok(QTokKind kind, FieldSel field = FieldSel::Any, float boost = 1.0f,
              std::string text = {}) {
  return QTok{kind, field, boost, std::move(text)};
}

// Characters that end a word (besides whitespace).
bool ends_word(char32_t c) { return c == '"' || c == '(' || c == ')' || c == '^'; }

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (x != b[i]) return false;
  }
  return true;
}

// Reads a phrase body after its opening quote, up to and including the
// closing quote (or the end). Escapes copy the next character's bytes as they
// are.
std::string read_phrase(Cursor* cur, std::string_view text) {
  std::string out;
  while (!cur->done()) {
    size_t len;
    const char32_t c = cur->peek(&len);
    if (c == '"') {
      cur->advance(len);
      break;
    }
    if (c == '\\') {
      cur->advance(len);
      if (cur->done()) {  // a trailing backslash is kept
        out.push_back('\\');
        break;
      }
      cur->peek(&len);
    }
    out.append(text.substr(cur->offset(), len));
    cur->advance(len);
  }
  return out;
}

// Parses the digits-and-dots run of a boost. A run without digits or with
// several dots does not parse; a value beyond the float range is refused too
// (an infinite boost would turn scores into inf and NaN), while a value too
// small for a float becomes 0.
bool parse_boost(std::string_view run, float* out) {
  const char* first = run.data();
  const char* last = first + run.size();
  float value = 0.0f;
  const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::fixed);
  if (ptr != last) return false;  // "1.2.3", "." and the like
  if (ec == std::errc::result_out_of_range) {
    for (const char* p = first; p < last && *p != '.'; ++p) {
      if (*p != '0') return false;  // too large
    }
    value = 0.0f;  // too small
  } else if (ec != std::errc()) {
    return false;
  }
  *out = value;
  return true;
}

// Emits the tokens of one word (rules for operators, fields and terms).
void emit_word(std::string_view word, std::vector<QTok>* out) {
  if (word == "AND") {
    out->push_back(make_tok(QTokKind::And));
    return;
  }
  if (word == "OR") {
    out->push_back(make_tok(QTokKind::Or));
    return;
  }
  if (word == "NOT") {
    out->push_back(make_tok(QTokKind::Not));
    return;
  }
  const size_t colon = word.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    const std::string_view prefix = word.substr(0, colon);
    FieldSel field = FieldSel::Any;
    if (ascii_iequals(prefix, "title")) field = FieldSel::Title;
    if (ascii_iequals(prefix, "body")) field = FieldSel::Body;
    if (field != FieldSel::Any) {
      out->push_back(make_tok(QTokKind::Field, field));
      if (colon + 1 < word.size()) {
        out->push_back(
            make_tok(QTokKind::Term, FieldSel::Any, 1.0f, std::string(word.substr(colon + 1))));
      }
      return;
    }
  }
  out->push_back(make_tok(QTokKind::Term, FieldSel::Any, 1.0f, std::string(word)));
}

}  // namespace

std::vector<QTok> lex_query(std::string_view text) {
  std::vector<QTok> out;
  Cursor cur(text);
  bool at_start = true;
  while (!cur.done()) {
    size_t len;
    const char32_t c = cur.peek(&len);
    if (is_white_space(c)) {
      cur.advance(len);
      at_start = true;
      continue;
    }
    if (c == '(') {
      cur.advance(len);
      out.push_back(make_tok(QTokKind::LParen));
      at_start = true;
      continue;
    }
    if (c == ')') {
      cur.advance(len);
      out.push_back(make_tok(QTokKind::RParen));
      at_start = false;
      continue;
    }
    if ((c == '+' || c == '-') && at_start) {
      char32_t next;
      if (cur.peek_next(&next) && !is_white_space(next) && next != ')') {
        cur.advance(len);
        out.push_back(make_tok(c == '+' ? QTokKind::Plus : QTokKind::Minus));
        continue;  // still at a token start
      }
      // Otherwise the sign begins an ordinary word, read below.
    } else if (c == '"') {
      cur.advance(len);
      out.push_back(make_tok(QTokKind::Phrase, FieldSel::Any, 1.0f, read_phrase(&cur, text)));
      at_start = false;
      continue;
    } else if (c == '^') {
      cur.advance(len);
      const size_t run_begin = cur.offset();
      while (!cur.done()) {
        const char32_t d = cur.peek(&len);
        if (!((d >= '0' && d <= '9') || d == '.')) break;
        cur.advance(len);
      }
      float boost;
      const std::string_view run = text.substr(run_begin, cur.offset() - run_begin);
      if (!run.empty() && parse_boost(run, &boost)) {
        out.push_back(make_tok(QTokKind::Boost, FieldSel::Any, boost));
      }
      at_start = false;
      continue;
    }
    // A word: its first character is consumed unconditionally (it may be a
    // sign that did not qualify as a prefix).
    const size_t word_begin = cur.offset();
    cur.advance(len);
    while (!cur.done()) {
      const char32_t d = cur.peek(&len);
      if (is_white_space(d) || ends_word(d)) break;
      cur.advance(len);
    }
    emit_word(text.substr(word_begin, cur.offset() - word_begin), &out);
    at_start = false;
  }
  return out;
}

}  // namespace tarnwick
