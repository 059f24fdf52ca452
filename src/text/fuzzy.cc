#include "text/fuzzy.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "text/tokenizer.h"
#include "text/unicode.h"

namespace tarnwick {
namespace {

// Scratch array of N elements on the stack, spilling to the heap for longer
// inputs. Terms are short, so the common case allocates nothing.
template <typename T, size_t N>
class SmallArray {
 public:
  explicit SmallArray(size_t n) : size_(n) {
    if (n > N) heap_.resize(n);
  }
  T* data() { return size_ > N ? heap_.data() : inline_.data(); }
  size_t size() const { return size_; }

 private:
  size_t size_;
  std::array<T, N> inline_;
  std::vector<T> heap_;
};

}  // namespace

size_t decode_levenshtein_chars(std::string_view s, char32_t* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  size_t n = 0;
  while (p < end) {
    char32_t c;
    const size_t len = decode_utf8(p, end, &c);
    if (c == kReplacementChar && len == 1) c = kInvalidByteChar + *p;
    out[n++] = c;
    p += len;
  }
  return n;
}

bool within_levenshtein(std::string_view a, std::string_view b, uint32_t max) {
  if (a == b) return true;
  // Characters never outnumber bytes, so byte counts size the buffers.
  SmallArray<char32_t, 64> ca(a.size());
  SmallArray<char32_t, 64> cb(b.size());
  const size_t m = decode_levenshtein_chars(a, ca.data());
  const size_t n = decode_levenshtein_chars(b, cb.data());
  const size_t diff = m > n ? m - n : n - m;
  if (diff > max) return false;
  if (std::max(m, n) <= max) return true;  // distance never exceeds the longer length

  const char32_t* sa = ca.data();
  const char32_t* sb = cb.data();
  SmallArray<size_t, 65> prev_buf(n + 1);
  SmallArray<size_t, 65> cur_buf(n + 1);
  size_t* prev = prev_buf.data();
  size_t* cur = cur_buf.data();
  for (size_t j = 0; j <= n; ++j) prev[j] = j;
  for (size_t i = 1; i <= m; ++i) {
    cur[0] = i;
    size_t row_min = i;
    const char32_t ai = sa[i - 1];
    for (size_t j = 1; j <= n; ++j) {
      const size_t v =
          std::min({prev[j - 1] + (ai != sb[j - 1] ? 1 : 0), cur[j - 1] + 1, prev[j] + 1});
      cur[j] = v;
      row_min = std::min(row_min, v);
    }
    if (row_min > max) return false;
    std::swap(prev, cur);
  }
  return prev[n] <= max;
}

bool text_contains_phrase_fast(std::string_view text, const std::vector<std::string>& phrase) {
  if (text.empty() || phrase.empty()) return false;
  const size_t k = phrase.size();
  const std::string& last = phrase.back();
  std::vector<std::string> ring(k);
  size_t w = 0;
  size_t seen = 0;
  bool found = false;
  for_each_token_fn(text, [&](std::string_view token) -> bool {
    ring[w].assign(token);
    w = (w + 1) % k;
    ++seen;
    // The newest token sits in slot w - 1, compared with the last phrase
    // token first: most windows fail there without touching the rest.
    if (seen < k || token != last) return true;
    for (size_t i = 0; i + 1 < k; ++i) {
      if (ring[(w + i) % k] != phrase[i]) return true;
    }
    found = true;
    return false;
  });
  return found;
}

}  // namespace tarnwick
