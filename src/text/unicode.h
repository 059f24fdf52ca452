// Character-level Unicode helpers shared by the tokenizer, the fuzzy matcher
// and highlighting. Categories, decompositions and case mappings come from
// utf8proc (Unicode 15.0 with utf8proc 2.8); Other_Alphabetic comes from the
// generated unicode_tables.cc of the same Unicode version.
//
// Every decoder here accepts arbitrary bytes: invalid or truncated UTF-8 never
// reads past the end and decodes as U+FFFD, one byte at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwick {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the character at p (p < end). Stores it in *cp and returns its
// length in bytes (1 to 4). Overlong forms, surrogates, values above
// U+10FFFF and truncated sequences yield U+FFFD with length 1.
inline size_t decode_utf8(const unsigned char* p, const unsigned char* end, char32_t* cp) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  const size_t avail = static_cast<size_t>(end - p);
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (avail >= 2 && (p[1] & 0xC0) == 0x80) {
      *cp = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
      return 2;
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
      const char32_t c = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
        *cp = c;
        return 3;
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail >= 4 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80) {
      const char32_t c = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
                         (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      if (c >= 0x10000 && c <= 0x10FFFF) {
        *cp = c;
        return 4;
      }
    }
  }
  *cp = kReplacementChar;
  return 1;
}

// Appends the UTF-8 encoding of a Unicode scalar value (cp <= U+10FFFF, not a
// surrogate; anything else is written as U+FFFD).
void append_utf8(std::string* out, char32_t cp);

// Unicode general category tests.
bool is_word_char(char32_t cp);  // L* or N*: the characters of a word match
bool is_mark(char32_t cp);       // Mn, Mc, Me

// Alphabetic property: L*, Nl, or Other_Alphabetic.
bool is_alphabetic(char32_t cp);
// Other_Alphabetic, from the generated table.
bool is_other_alphabetic(char32_t cp);
// Alphabetic, or general category Nd, Nl or No.
bool is_alnum(char32_t cp);

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
inline bool is_white_space(char32_t cp) {
  if (cp < 0x80) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace tarnwick
