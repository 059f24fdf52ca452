// fuzz-links: tarnwick_text
//
// libFuzzer target for the tokenizer and highlighting. The first input byte
// chooses the highlight parameters (fuzzy distance 0-2, window 1-32 words);
// the rest is split at the first NUL byte into a document text and a query
// text (whose tokens become the highlight terms, as a search's do).
// Findings besides crashes:
//   - every token is at least 2 bytes of valid UTF-8, and the streaming
//     tokenizer (for_each_token_fn) yields exactly tokenize()'s tokens;
//   - for_each_token counts every token once (document length = token count);
//   - normalization always gives valid UTF-8;
//   - a snippet, when there is one, is well-formed markup: <em> and </em>
//     alternate, never nest, no other '<' survives escaping, and at least
//     one word is highlighted (no match means no snippet).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "text/highlight.h"
#include "text/tokenizer.h"
#include "text/unicode.h"

namespace {

using namespace tarnwick;
using fuzz::check;

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

std::vector<std::string> check_tokens(std::string_view text) {
  std::vector<std::string> tokens = tokenize(text);
  for (const std::string& t : tokens) check(t.size() >= 2 && valid_utf8(t));
  size_t i = 0;
  for_each_token_fn(text, [&](std::string_view t) {
    check(i < tokens.size() && tokens[i] == t);
    ++i;
  });
  check(i == tokens.size());
  uint32_t counter = 0;
  TermCounts counts;
  for_each_token(text, &counter, &counts);
  check(counter == tokens.size());
  check(valid_utf8(normalize_search_text(text)));
  check(valid_utf8(normalize_search_token(text)));
  return tokens;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t fuzzy = data[0] % 3;
  const size_t window = 1 + (data[0] >> 2) % 32;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nul = rest.find('\0');
  const std::string_view content = rest.substr(0, nul);
  const std::string_view query = nul == std::string_view::npos ? "" : rest.substr(nul + 1);

  check_tokens(content);
  const std::vector<std::string> terms = check_tokens(query);

  const std::optional<std::string> snippet = compute_highlight(content, terms, fuzzy, window);
  if (!snippet) return 0;
  check(!content.empty() && !terms.empty());
  bool open = false;
  size_t marks = 0;
  for (size_t p = snippet->find('<'); p != std::string::npos; p = snippet->find('<', p + 1)) {
    const std::string_view at = std::string_view(*snippet).substr(p);
    if (at.starts_with("<em>")) {
      check(!open);
      open = true;
      ++marks;
    } else {
      check(at.starts_with("</em>") && open);
      open = false;
    }
  }
  check(!open);
  check(marks > 0);
  return 0;
}
