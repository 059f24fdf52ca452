/*
 * Computes the memory-budget weights of result rows. metadata_memory_weight scans raw JSON text
 * for commas, opening brackets and colons outside string literals, and JsonWeightCounter gathers
 * the same counts from structural pieces; both feed json_weight. The DocFiles accessors treat
 * unusable records as empty ones ("{}" for metadata), so row_estimate can price a row from length
 * prefixes alone.
 */
#include "index/result_weight.h"

#include <algorithm>
#include <cstring>

#include "index/doc_files.h"
#include "text/unicode.h"

namespace tarnwick {
namespace {

uint64_t json_weight(uint64_t bytes, uint64_t commas, uint64_t opens, uint64_t colons) {
  // Example: 20 bytes with 2 commas, 1 open and 2 colons give 576 + 128 + 512 = 1216 against a
  // text weight of 80, so the structure wins.
  const uint64_t structure =
      sat_add(sat_add(sat_mul(288, commas), sat_mul(128, opens)), sat_mul(256, colons));
  return std::max(text_weight(bytes), structure);
}

// Bytes that JSON escaping adds to one byte of a string.
size_t escape_extra(unsigned char c) {
  if (c == '"' || c == '\\') return 1;
  if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 1;
  if (c < 0x20) return 5;  // \u00XX
  return 0;
}

}  // namespace

uint64_t metadata_memory_weight(std::string_view json_text) {
  uint64_t commas = 0, opens = 0, colons = 0;
  const char* p = json_text.data();
  const char* const end = p + json_text.size();
  while (p < end) {
    const char c = *p++;
    switch (c) {
      case ',':
        ++commas;
        break;
      case '[':
      case '{':
        ++opens;
        break;
      case ':':
        ++colons;
        break;
      case '"': {
        // Skip the literal: jump from backslash to backslash or to the
        // closing quote; an escape consumes the byte after the backslash.
        for (;;) {
          const char* q = p;
          while (q < end && *q != '"' && *q != '\\') ++q;
          // An unterminated literal stops the scan, but the counts found before it still apply,
          // and the byte length is always that of the whole text.
          if (q >= end) return json_weight(json_text.size(), commas, opens, colons);
          if (*q == '"') {
            p = q + 1;
            break;
          }
          p = q + 2;  // backslash and the escaped byte
          // A backslash as the last byte moves p past end, which is treated as an unterminated
          // literal.
          if (p >= end) return json_weight(json_text.size(), commas, opens, colons);
        }
        break;
      }
      default:
        break;
    }
  }
  return json_weight(json_text.size(), commas, opens, colons);
}

void JsonWeightCounter::string(std::string_view unescaped) {
  // The 2 counts the surrounding quotes: the unescaped text a"b gives 2 + 3 + 1 = 6, the length of
  // "a\"b".
  uint64_t n = 2 + unescaped.size();
  for (unsigned char c : unescaped) n += escape_extra(c);
  bytes_ = sat_add(bytes_, n);
}

uint64_t JsonWeightCounter::weight() const { return json_weight(bytes_, commas_, opens_, colons_); }

ResultFieldLengths result_field_lengths(const DocFiles& files, DocId id, bool with_content) {
  ResultFieldLengths r;
  r.ext_id = files.external_id_length(id).value_or(0);
  r.title = files.title_length(id).value_or(0);
  const std::optional<uint64_t> meta = files.metadata_length(id);
  // A zero length is treated as a missing record, matching the "{}" that result_metadata_bytes
  // returns.
  r.metadata = meta && *meta > 0 ? *meta : 2;
  r.content = with_content ? files.content_length(id).value_or(0) : 0;
  return r;
}

std::string_view result_metadata_bytes(const DocFiles& files, DocId id) {
  const std::optional<std::string_view> bytes = files.metadata_bytes(id);
  if (!bytes || bytes->empty()) return "{}";
  return *bytes;
}

std::string_view result_document_text(const DocFiles& files, DocId id, std::string* owned) {
  const std::optional<std::string_view> bytes = files.content_bytes(id);
  if (!bytes) return {};
  // Valid text is returned as a view with no copy; only invalid text is decoded into *owned, and
  // the view then points into the caller's string.
  if (utf8_valid(*bytes)) return *bytes;
  *owned = utf8_lossy(*bytes);
  return *owned;
}

uint64_t row_estimate(const ResultFieldLengths& lengths, uint64_t metadata_weight,
                      bool with_content) {
  uint64_t text = sat_add(lengths.ext_id, lengths.title);
  if (with_content) text = sat_add(text, lengths.content);
  return sat_add(sat_add(text_weight(text), metadata_weight), kRowOverheadWeight);
}

uint64_t whitespace_word_count(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  uint64_t words = 0;
  bool in_word = false;
  while (p < end) {
    char32_t cp;
    size_t n;
    if (*p < 0x80) {
      cp = *p;
      n = 1;
    } else {
      n = decode_utf8(p, end, &cp);
    }
    const bool space = is_white_space(cp);
    // A word starts at each non-space code point that follows a space or the start of the text, so
    // "a  b" gives 2.
    if (!space && !in_word) ++words;
    in_word = !space;
    p += n;
  }
  return words;
}

}  // namespace tarnwick
