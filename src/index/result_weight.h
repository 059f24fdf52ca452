// Weights of the result-memory budget (`max_result_bytes`).
//
// A read method that can return much text charges each part of its result
// against the caller's budget before and after reading it. The charge is a
// weighted estimate of the memory the result occupies on the Python side (a
// str costs more than its UTF-8 bytes; a parsed JSON value far more), not its
// byte length:
//   text of n bytes               4 * n
//   JSON text J of n bytes        max(4 * n, 288 * C + 128 * O + 256 * K)
//                                 C: commas, O: '[' and '{', K: colons,
//                                 all outside string literals
//   one returned row              256
//   snippet working cost          48 per whitespace-separated content word
// Every weight is an unsigned 64-bit count that saturates instead of
// overflowing.
//
// The accessors read record lengths from the 4-byte prefixes of the document
// files and scan metadata in place, so an over-budget row is refused before
// any of its text is copied. They never fail: an unusable record weighs as an
// empty one ("{}" for metadata). Callers hold the core's read lock while
// they use the DocFiles; everything else here is pure and thread-safe.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "index/bitmap.h"

namespace tarnwick {

class DocFiles;

inline constexpr uint64_t kRowOverheadWeight = 256;
inline constexpr uint64_t kSnippetWordWeight = 48;
inline constexpr uint64_t kTextByteWeight = 4;

inline uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}
inline uint64_t sat_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
    return std::numeric_limits<uint64_t>::max();
  }
  return a * b;
}

// 4 * bytes, saturating.
inline uint64_t text_weight(uint64_t bytes) { return sat_mul(kTextByteWeight, bytes); }

// The JSON weight of `json_text` (any bytes; it need not be valid JSON). A
// string literal runs from a double quote to the next unescaped one; an
// unterminated literal ends the scan. Empty text weighs 0.
uint64_t metadata_memory_weight(std::string_view json_text);

// Counts the JSON weight of a text streamed into it piece by piece, without
// the text ever existing in one buffer. The pieces are structural: an
// opening bracket or brace, a comma, a colon, a string literal (given
// unescaped; its escaped length is counted), or a bare token (number, true,
// false, null, or a closing bracket) whose bytes hold no structural
// character. The result equals metadata_memory_weight of the concatenated
// compact text.
class JsonWeightCounter {
 public:
  void open() { ++bytes_, ++opens_; }  // '[' or '{'
  void close() { ++bytes_; }           // ']' or '}'
  void comma() { ++bytes_, ++commas_; }
  void colon() { ++bytes_, ++colons_; }
  void token(std::string_view bare) { bytes_ = sat_add(bytes_, bare.size()); }
  // A string literal: the quotes plus the JSON escape of `unescaped`.
  void string(std::string_view unescaped);

  uint64_t weight() const;

 private:
  uint64_t bytes_ = 0;
  uint64_t commas_ = 0;
  uint64_t opens_ = 0;
  uint64_t colons_ = 0;
};

// The JSON weight of the compact serialization of `v` (no whitespace, object
// members in ascending name order, strings escaped as JSON requires),
// computed while walking the value. `V` is a JSON tree with the shape of
// query/filter_json.h's JsonValue (kind, boolean, text, items, members kept
// in ascending name order).
template <class V>
void count_json_weight(const V& v, JsonWeightCounter* c) {
  using K = typename V::Kind;
  switch (v.kind) {
    case K::kNull:
      c->token("null");
      return;
    case K::kBool:
      c->token(v.boolean ? "true" : "false");
      return;
    case K::kNumber:
      c->token(v.text);
      return;
    case K::kString:
      c->string(v.text);
      return;
    case K::kArray:
      c->open();
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) c->comma();
        count_json_weight(v.items[i], c);
      }
      c->close();
      return;
    case K::kObject:
      c->open();
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i) c->comma();
        c->string(v.members[i].name);
        c->colon();
        count_json_weight(v.members[i].value, c);
      }
      c->close();
      return;
  }
}

template <class V>
uint64_t serialized_json_weight(const V& v) {
  JsonWeightCounter c;
  count_json_weight(v, &c);
  return c.weight();
}

// Stored record lengths of one document, from the length prefixes only.
// Unusable records give 0, except metadata: 2 (the length of "{}") when
// unusable or empty. `content` is read only when asked for, else 0.
struct ResultFieldLengths {
  uint64_t ext_id = 0;
  uint64_t title = 0;
  uint64_t metadata = 2;
  uint64_t content = 0;
};
ResultFieldLengths result_field_lengths(const DocFiles& files, DocId id, bool with_content);

// The stored metadata text without copying, or "{}" when unusable or empty
// (as get_metadata). The view is valid until the files next change (the
// caller's read lock keeps them). May hold invalid UTF-8.
std::string_view result_metadata_bytes(const DocFiles& files, DocId id);

// The content for a result row: the stored bytes when they are valid UTF-8
// (`*owned` untouched, no copy), else their lossy decoding placed in
// `*owned`; empty when the record is unusable. Same validity as above.
std::string_view result_document_text(const DocFiles& files, DocId id, std::string* owned);

// The estimate of one row before any text is read:
// 4 * (id + title + content) + metadata weight + 256, the content counting
// only when `with_content` (returned or highlighted).
uint64_t row_estimate(const ResultFieldLengths& lengths, uint64_t metadata_weight,
                      bool with_content);

// Whitespace-separated words of `text` (the snippet's working-cost unit).
uint64_t whitespace_word_count(std::string_view text);

}  // namespace tarnwick
