#include "text/tokenizer.h"

#include <utf8proc.h>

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

// Appends the normalized form of `text` (any bytes) to *out.
void append_normalized(std::string_view text, std::string* out) {
  out->reserve(out->size() + text.size() + text.size() / 4);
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

namespace text_internal {

std::string_view prepare_for_tokens(std::string_view text, std::string* scratch) {
  scratch->clear();
  if (std::memchr(text.data(), '<', text.size()) != nullptr) {
    append_normalized(strip_tags(text), scratch);
    return *scratch;
  }
  // One pass decides between "use as is", "ASCII lowercase" and the full path.
  unsigned char high = 0;
  bool upper = false;
  for (unsigned char c : text) {
    high |= c;
    upper |= static_cast<unsigned>(c - 'A') < 26u;
  }
  if (!(high & 0x80) && !upper) return text;
  append_normalized(text, scratch);
  return *scratch;
}

}  // namespace text_internal
}  // namespace tarnwick
