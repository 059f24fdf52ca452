#include "text/tokenizer.h"

#include <utf8proc.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace tarnwick {
namespace {

constexpr std::array<char, 128> make_ascii_lower() {
  std::array<char, 128> t{};
  for (int c = 0; c < 128; ++c) t[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return t;
}
constexpr auto kAsciiLower = make_ascii_lower();

constexpr size_t kMaxSinkReserve = 8192;

// Longest full canonical decomposition is 4 characters (Unicode 15); the
// slack keeps a future table safe, and a longer result is still handled.
constexpr utf8proc_ssize_t kDecompBuf = 16;

// Full lowercase mapping of one character, context-free. The only
// unconditional full mapping that differs from the simple one (SpecialCasing
// in Unicode 15) is U+0130 -> "i" U+0307. NFD splits U+0130 into I + U+0307
// before lowercasing runs, so the pipeline never meets it; the case is kept so
// the mapping stays the full one for any caller.
inline void append_lower(std::string* out, char32_t cp) {
  if (cp == 0x130) {
    out->append("i\xCC\x87");
    return;
  }
  append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
}

// Decomposed, mark-free, lowercased form of one non-ASCII character.
// Canonical reordering is not needed: every character with a non-zero
// combining class is a Mark (checked for Unicode 15), and all marks are
// dropped here, so the relative order of what remains never changes.
void append_normalized_char(std::string* out, char32_t cp) {
  utf8proc_int32_t buf[kDecompBuf];
  const utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), buf,
                                                     kDecompBuf, UTF8PROC_DECOMPOSE, nullptr);
  if (n < 0 || n > kDecompBuf) {
    // Not reachable with the current tables; keep the character rather than
    // dropping text.
    if (!is_mark(cp)) append_lower(out, cp);
    return;
  }
  for (utf8proc_ssize_t i = 0; i < n; ++i) {
    const char32_t d = static_cast<char32_t>(buf[i]);
    if (d < 0x80) {
      out->push_back(kAsciiLower[d]);
    } else if (!is_mark(d)) {
      append_lower(out, d);
    }
  }
}

// Normalized forms of U+0080..U+07FF (Latin-1 and Latin Extended, IPA,
// Greek, Cyrillic, Armenian, Hebrew, Arabic, ...), computed once from the
// per-character path above: the bulk of non-ASCII European text skips
// utf8proc entirely. len == kNoEntry sends a character to the slow path.
struct TwoByteNorm {
  uint8_t len;
  char bytes[7];
};
constexpr uint8_t kNoEntry = 0xFF;

const std::array<TwoByteNorm, 0x800>& two_byte_norms() {
  static const std::array<TwoByteNorm, 0x800>* table = [] {
    auto* t = new std::array<TwoByteNorm, 0x800>();
    std::string s;
    for (char32_t cp = 0; cp < 0x800; ++cp) {
      TwoByteNorm& e = (*t)[cp];
      s.clear();
      if (cp >= 0x80) append_normalized_char(&s, cp);
      if (cp < 0x80 || s.size() > sizeof e.bytes) {
        e.len = kNoEntry;
        continue;
      }
      e.len = static_cast<uint8_t>(s.size());
      std::memcpy(e.bytes, s.data(), s.size());
    }
    return t;
  }();
  return *table;
}

// CJK Unified Ideographs: category Lo, no decomposition, no case mapping, so
// they normalize to themselves.
inline bool is_plain_cjk_ideograph(char32_t cp) { return cp >= 0x4E00 && cp <= 0x9FFF; }

// Appends the normalized form of `text` (any bytes) to *out.
void append_normalized(std::string_view text, std::string* out) {
  out->reserve(out->size() + text.size() + text.size() / 4);
  const std::array<TwoByteNorm, 0x800>& norms = two_byte_norms();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      const auto* q = p;
      while (q < end && *q < 0x80) ++q;
      const size_t start = out->size();
      out->resize(start + static_cast<size_t>(q - p));
      char* dst = out->data() + start;
      for (; p < q; ++p) *dst++ = kAsciiLower[*p];
      continue;
    }
    char32_t cp;
    const size_t n = decode_utf8(p, end, &cp);
    if (cp < 0x800) {
      const TwoByteNorm& e = norms[cp];
      if (e.len != kNoEntry) {
        out->append(e.bytes, e.len);
        p += n;
        continue;
      }
    } else if (is_plain_cjk_ideograph(cp)) {
      out->append(reinterpret_cast<const char*>(p), n);
      p += n;
      continue;
    }
    p += n;
    if (cp == kReplacementChar) {
      append_utf8(out, kReplacementChar);
    } else {
      append_normalized_char(out, cp);
    }
  }
}

}  // namespace

std::string strip_tags(std::string_view text) {
  size_t lt = text.find('<');
  if (lt == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (lt != std::string_view::npos) {
    const size_t gt = text.find('>', lt + 1);
    // No '>' after this '<' means none after any later '<' either.
    if (gt == std::string_view::npos) break;
    out.append(text, pos, lt - pos);
    out.push_back(' ');
    pos = gt + 1;
    lt = text.find('<', pos);
  }
  out.append(text, pos, std::string_view::npos);
  return out;
}

std::string normalize_search_text(std::string_view text) {
  std::string out;
  append_normalized(text, &out);
  return out;
}

std::string normalize_search_token(std::string_view text) {
  const std::string norm = normalize_search_text(text);
  std::string out;
  out.reserve(norm.size());
  const auto* p = reinterpret_cast<const unsigned char*>(norm.data());
  const auto* const end = p + norm.size();
  while (p < end) {
    char32_t cp;
    const size_t n = decode_utf8(p, end, &cp);
    if (is_alnum(cp)) out.append(reinterpret_cast<const char*>(p), n);
    p += n;
  }
  return out;
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  for_each_token_fn(text, [&out](std::string_view token) { out.emplace_back(token); });
  return out;
}

void for_each_token(std::string_view text, uint32_t* counter, TermCounts* sink) {
  // A fresh sink would otherwise rehash log2(distinct terms) times. Prose has
  // roughly one distinct term per 10 bytes at document sizes; the cap keeps a
  // huge text from reserving more than a few hundred KiB up front.
  if (sink->empty()) sink->reserve(std::min<size_t>(text.size() / 10, kMaxSinkReserve));
  for_each_token_fn(text, [counter, sink](std::string_view token) {
    if (*counter != std::numeric_limits<uint32_t>::max()) ++*counter;
    bool inserted = false;
    auto it = sink->lazy_emplace(term_key(token), [&](const TermCounts::constructor& ctor) {
      inserted = true;
      ctor(std::string(token), uint16_t{1});
    });
    if (!inserted && it->second != std::numeric_limits<uint16_t>::max()) ++it->second;
  });
}

namespace {

// ASCII letters and digits of 64 readable bytes; bytes >= 0x80 in *high.
inline uint64_t ascii_word_mask64(const unsigned char* p, uint64_t* high) {
#if defined(__SSE2__)
  uint64_t word = 0;
  uint64_t hi = 0;
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i before_a = _mm_set1_epi8('a' - 1);
  const __m128i after_z = _mm_set1_epi8('z' + 1);
  const __m128i before_0 = _mm_set1_epi8('0' - 1);
  const __m128i after_9 = _mm_set1_epi8('9' + 1);
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    // Signed compares: bytes >= 0x80 are negative and fall outside both ranges.
    const __m128i folded = _mm_or_si128(v, case_bit);
    const __m128i letter =
        _mm_and_si128(_mm_cmpgt_epi8(folded, before_a), _mm_cmplt_epi8(folded, after_z));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, before_0), _mm_cmplt_epi8(v, after_9));
    word |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_or_si128(letter, digit)))}
            << (16 * k);
    hi |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(v))} << (16 * k);
  }
  *high = hi;
  return word;
#else
  uint64_t word = 0;
  uint64_t hi = 0;
  for (int i = 0; i < 64; ++i) {
    word |= uint64_t{(text_internal::kAsciiClass[p[i]] & text_internal::kWordByte) != 0} << i;
    hi |= static_cast<uint64_t>(p[i] >> 7) << i;
  }
  *high = hi;
  return word;
#endif
}

}  // namespace

namespace text_internal {

std::string_view prepare_for_tokens(std::string_view text, std::string* scratch) {
  // One pass, eight bytes at a time, decides between the raw text and the
  // full path; pure ASCII without tags needs no copy at all.
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kLt = kOnes * static_cast<unsigned char>('<');
  uint64_t high = 0;
  uint64_t lt = 0;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    high |= w;
    // Mycroft's zero-byte test on w ^ '<'...: non-zero in the high bits
    // exactly when some byte of w is '<'.
    const uint64_t x = w ^ kLt;
    lt |= (x - kOnes) & ~x;
  }
  uint64_t tail = 0;
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    tail |= c;
    if (c == '<') lt |= kHigh;
  }
  const bool ascii = ((high | tail) & kHigh) == 0;
  const bool tag = (lt & kHigh) != 0;
  if (ascii && !tag) return text;
  scratch->clear();
  if (tag) {
    append_normalized(strip_tags(text), scratch);
  } else {
    append_normalized(text, scratch);
  }
  return *scratch;
}

uint64_t block_word_mask(std::string_view text, size_t pos, size_t* len) {
  const auto* const base = reinterpret_cast<const unsigned char*>(text.data());
  const size_t avail = text.size() - pos;
  const unsigned char* block = base + pos;
  unsigned char padded[64];
  size_t n = 64;
  if (avail < 64) {
    // Zero padding: NUL is no word byte and no high byte.
    std::memset(padded, 0, sizeof padded);
    std::memcpy(padded, block, avail);
    block = padded;
    n = avail;
  }
  uint64_t high;
  uint64_t mask = ascii_word_mask64(block, &high);
  if (high == 0) {
    *len = n;
    return mask;
  }
  // Non-ASCII bytes: walk the characters. A character that would cross the
  // 64-byte boundary starts the next block instead.
  mask = 0;
  const auto* const end = base + text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = base[pos + i];
    if (c < 0x80) {
      mask |= uint64_t{(kAsciiClass[c] & kWordByte) != 0} << i;
      ++i;
      continue;
    }
    char32_t cp;
    const size_t k = decode_utf8(base + pos + i, end, &cp);
    if (i + k > 64) break;  // i > 0 here, as k <= 4
    if (is_word_char(cp)) mask |= ((uint64_t{1} << k) - 1) << i;
    i += k;
  }
  *len = i;
  return mask;
}

}  // namespace text_internal
}  // namespace tarnwick
