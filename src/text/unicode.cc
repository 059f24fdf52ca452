/*
 * Encodes code points to UTF-8 and answers category questions about single characters through
 * utf8proc. is_word_char answers U+0000..U+07FF from a bit table built once on first use, takes
 * the block U+4E00..U+9FFF as word characters without a lookup, and asks utf8proc for everything
 * else. is_alphabetic and is_alnum add the Other_Alphabetic table to the category tests.
 */
#include "text/unicode.h"

#include <utf8proc.h>

namespace tarnwick {

void append_utf8(std::string* out, char32_t cp) {
  // One test catches both surrogates (U+D800..U+DFFF) and values above U+10FFFF, so 0xDC00 and
  // 0x110000 are both written as U+FFFD, the bytes EF BF BD.
  if (cp >= 0xD800 && (cp <= 0xDFFF || cp > 0x10FFFF)) cp = kReplacementChar;
  char buf[4];
  size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    // Example: U+00E9 gives 0xC0 | 0x03 = C3, then 0x80 | 0x29 = A9.
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    // cp is at most 0x10FFFF here, so cp >> 18 is at most 4 and the lead byte at most F4.
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out->append(buf, n);
}

namespace {

utf8proc_category_t category_of(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

bool is_letter_category(utf8proc_category_t c) {
  return c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT ||
         c == UTF8PROC_CATEGORY_LM || c == UTF8PROC_CATEGORY_LO;
}

// General category L or N: what a word is made of.
bool category_is_word(char32_t cp) {
  const utf8proc_category_t c = category_of(cp);
  return is_letter_category(c) || c == UTF8PROC_CATEGORY_ND || c == UTF8PROC_CATEGORY_NL ||
         c == UTF8PROC_CATEGORY_NO;
}

// is_word_char of U+0000..U+07FF, one bit each, computed once from utf8proc.
struct LowWordBits {
  uint64_t bits[0x800 / 64] = {};
};

const LowWordBits& low_word_bits() {
  // A function-local static is initialized once, even when several threads make the first call
  // together.
  static const LowWordBits table = [] {
    LowWordBits t;
    for (char32_t cp = 0; cp < 0x800; ++cp) {
      // The table is 32 words of 64 bits: U+0041 sets bit 1 of word 1.
      if (category_is_word(cp)) t.bits[cp >> 6] |= uint64_t{1} << (cp & 63);
    }
    return t;
  }();
  return table;
}

}  // namespace

bool is_word_char(char32_t cp) {
  if (cp < 0x800) return (low_word_bits().bits[cp >> 6] >> (cp & 63)) & 1;
  if (cp >= 0x4E00 && cp <= 0x9FFF) return true;  // CJK Unified Ideographs: all Lo
  return category_is_word(cp);
}

bool is_mark(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
      return true;
    default:
      return false;
  }
}

bool is_alphabetic(char32_t cp) {
  const utf8proc_category_t c = category_of(cp);
  // Unlike is_alnum, this leaves out Nd and No.
  return is_letter_category(c) || c == UTF8PROC_CATEGORY_NL || is_other_alphabetic(cp);
}

bool is_alnum(char32_t cp) {
  // For ASCII, the only letters and numbers are A-Z, a-z and 0-9, so no utf8proc call is needed.
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  }
  // Letters and numbers, plus the Other_Alphabetic marks and symbols.
  return category_is_word(cp) || is_other_alphabetic(cp);
}

}  // namespace tarnwick
