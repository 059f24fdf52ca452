#include "text/fuzzy_vocab.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>

#include "text/fuzzy.h"

namespace tarnwick {
namespace {

// Above this many cells (rows x band) the trie walk's table of rows would be
// large; such buckets (very long terms with a large d) are scanned term by
// term with within_levenshtein's two rows instead.
constexpr size_t kMaxTableCells = size_t{1} << 20;

std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out(s.size());
  out.resize(decode_levenshtein_chars(s, out.data()));
  return out;
}

// Buckets of lengths max(L - d, 0) .. L + d, as an index range.
std::pair<size_t, size_t> bucket_range(const FuzzyLengthBuckets& b, size_t len, uint64_t d) {
  const uint64_t lo = len > d ? len - d : 0;
  const uint64_t hi = d > std::numeric_limits<uint64_t>::max() - len
                          ? std::numeric_limits<uint64_t>::max()
                          : len + d;
  auto first = std::lower_bound(
      b.buckets.begin(), b.buckets.end(), lo,
      [](const FuzzyLengthBuckets::Bucket& x, uint64_t v) { return x.length < v; });
  auto last = std::upper_bound(
      first, b.buckets.end(), hi,
      [](uint64_t v, const FuzzyLengthBuckets::Bucket& x) { return v < x.length; });
  return {static_cast<size_t>(first - b.buckets.begin()),
          static_cast<size_t>(last - b.buckets.begin())};
}

// One bucket's walk. The table holds, for each depth p (characters of the
// current term consumed), the band of cells D[p][j] with |p - j| <= d, at
// index p * width + (j - p + d); cells outside 0..L hold `inf`. Values are
// capped at inf = d + 1, all that deciding "<= d" needs.
class BucketWalk {
 public:
  BucketWalk(const std::vector<char32_t>& token, uint32_t d, const FuzzyLengthBuckets& b,
             const FuzzyLengthBuckets::Bucket& bucket)
      : t_(token),
        L_(static_cast<uint32_t>(token.size())),
        d_(d),
        inf_(d + 1),
        width_(2 * size_t{d} + 1),
        b_(b),
        bucket_(bucket),
        table_((size_t{bucket.length} + 1) * width_) {
    // Row 0: D[0][j] = j.
    for (size_t k = 0; k < width_; ++k) {
      const int64_t j = static_cast<int64_t>(k) - d_;
      table_[k] = (j < 0 || j > L_) ? inf_ : static_cast<uint32_t>(j);
    }
  }

  void run(FuzzyMatchFn fn) {
    const uint32_t len = bucket_.length;
    uint32_t depth = 0;  // rows 0..depth describe the current term's prefix
    for (uint32_t i = 0; i < bucket_.count;) {
      const uint32_t entry = bucket_.first + i;
      const char32_t* term = term_chars(i);
      uint32_t p = std::min(i == 0 ? 0 : b_.lcp[entry], depth);
      bool pruned = false;
      while (p < len) {
        const bool reachable = extend(p, term[p]);
        ++p;
        if (!reachable) {
          pruned = true;
          break;
        }
      }
      depth = p;
      if (!pruned) {
        const uint32_t dist = table_[size_t{len} * width_ + (L_ + d_ - len)];
        if (dist != 0 && dist <= d_) fn(b_.term(b_.ids[entry]), b_.ids[entry]);
        ++i;
      } else {
        i = skip_prefix(i, p);
      }
    }
  }

 private:
  const char32_t* term_chars(uint32_t i) const {
    return b_.chars.data() + bucket_.char_begin + size_t{i} * bucket_.length;
  }

  // Computes row p + 1 from row p and the term's character c = term[p].
  // Returns false when no cell of the new row can still finish within d.
  bool extend(uint32_t p, char32_t c) {
    const uint32_t* prev = &table_[size_t{p} * width_];
    uint32_t* cur = &table_[size_t{p + 1} * width_];
    const int64_t row = static_cast<int64_t>(p) + 1;
    const int64_t rest = static_cast<int64_t>(bucket_.length) - row;  // term chars left
    bool reachable = false;
    for (size_t k = 0; k < width_; ++k) {
      const int64_t j = row + static_cast<int64_t>(k) - d_;
      if (j < 0 || j > L_) {
        cur[k] = inf_;
        continue;
      }
      uint32_t v;
      if (j == 0) {
        v = static_cast<uint32_t>(std::min<int64_t>(row, inf_));
      } else {
        // Diagonal: D[p][j-1] sits at the same band index in the previous row.
        v = prev[k] + (c != t_[j - 1] ? 1 : 0);
        if (k + 1 < width_) v = std::min(v, prev[k + 1] + 1);  // D[p][j]: deletion
        if (k > 0) v = std::min(v, cur[k - 1] + 1);            // D[p+1][j-1]: insertion
        v = std::min(v, inf_);
      }
      cur[k] = v;
      // The rest of the alignment costs at least the remaining length gap.
      const int64_t gap = rest - (static_cast<int64_t>(L_) - j);
      if (v + (gap < 0 ? -gap : gap) <= d_) reachable = true;
    }
    return reachable;
  }

  // First index after i whose term does not start with term i's first
  // `prefix` characters. The bucket is sorted, so those terms follow i
  // contiguously: gallop forward, then bisect.
  uint32_t skip_prefix(uint32_t i, uint32_t prefix) const {
    const char32_t* key = term_chars(i);
    auto shares = [&](uint32_t k) {
      return std::memcmp(term_chars(k), key, size_t{prefix} * sizeof(char32_t)) == 0;
    };
    uint32_t lo = i;  // shares (or is i)
    uint32_t step = 1;
    uint32_t hi = i + 1;  // first candidate not known to share
    while (hi < bucket_.count && shares(hi)) {
      lo = hi;
      step *= 2;
      hi = (bucket_.count - lo > step) ? lo + step : bucket_.count;
    }
    // lo shares; hi does not, or hi == count. Bisect (lo, hi).
    while (hi - lo > 1) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if (shares(mid)) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    return hi;
  }

  const std::vector<char32_t>& t_;
  const int64_t L_;
  const int64_t d_;
  const uint32_t inf_;
  const size_t width_;
  const FuzzyLengthBuckets& b_;
  const FuzzyLengthBuckets::Bucket& bucket_;
  std::vector<uint32_t> table_;
};

void scan_bucket(std::string_view token, uint32_t d, const FuzzyLengthBuckets& b,
                 const FuzzyLengthBuckets::Bucket& bucket, FuzzyMatchFn fn) {
  for (uint32_t e = bucket.first; e < bucket.first + bucket.count; ++e) {
    const std::string_view term = b.term(b.ids[e]);
    if (term != token && within_levenshtein(term, token, d)) fn(term, b.ids[e]);
  }
}

// Distances never exceed the longer length, so a d beyond every length acts
// like that length; this keeps bands and the uint32 bound of
// within_levenshtein in range.
uint32_t clamp_distance(uint64_t d, size_t token_len, uint32_t bucket_len) {
  const uint64_t cap = std::max<uint64_t>(token_len, bucket_len);
  return static_cast<uint32_t>(std::min(d, cap));
}

}  // namespace

FuzzyLengthBuckets build_fuzzy_length_buckets(std::span<const std::string_view> terms) {
  FuzzyLengthBuckets b;
  const size_t n = terms.size();
  std::vector<std::vector<char32_t>> decoded(n);
  size_t total_bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    decoded[i] = decode(terms[i]);
    total_bytes += terms[i].size();
  }
  b.bytes.reserve(total_bytes);
  b.byte_end.reserve(n);
  for (std::string_view t : terms) {
    b.bytes.append(t);
    b.byte_end.push_back(b.bytes.size());
  }

  // Entries ordered by (length, characters).
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), uint32_t{0});
  std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    if (decoded[x].size() != decoded[y].size()) return decoded[x].size() < decoded[y].size();
    return decoded[x] < decoded[y];
  });

  b.ids.reserve(n);
  b.lcp.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    const std::vector<char32_t>& cur = decoded[order[k]];
    const uint32_t len = static_cast<uint32_t>(cur.size());
    if (b.buckets.empty() || b.buckets.back().length != len) {
      b.buckets.push_back({len, static_cast<uint32_t>(k), 0, b.chars.size()});
      b.lcp.push_back(0);
    } else {
      const std::vector<char32_t>& prev = decoded[order[k - 1]];
      uint32_t common = 0;
      while (common < len && prev[common] == cur[common]) ++common;
      b.lcp.push_back(common);
    }
    ++b.buckets.back().count;
    b.ids.push_back(order[k]);
    b.chars.insert(b.chars.end(), cur.begin(), cur.end());
  }
  return b;
}

void for_each_fuzzy_match(std::string_view token, uint64_t d, const FuzzyLengthBuckets& buckets,
                          FuzzyMatchFn fn) {
  if (d == 0) return;
  const std::vector<char32_t> t = decode(token);
  const auto [first, last] = bucket_range(buckets, t.size(), d);
  for (size_t k = first; k < last; ++k) {
    const FuzzyLengthBuckets::Bucket& bucket = buckets.buckets[k];
    const uint32_t dd = clamp_distance(d, t.size(), bucket.length);
    if (dd >= t.size() && dd >= bucket.length) {
      // Every term of the bucket is within reach.
      for (uint32_t e = bucket.first; e < bucket.first + bucket.count; ++e) {
        const std::string_view term = buckets.term(buckets.ids[e]);
        if (term != token) fn(term, buckets.ids[e]);
      }
      continue;
    }
    if ((size_t{bucket.length} + 1) * (2 * size_t{dd} + 1) > kMaxTableCells) {
      scan_bucket(token, dd, buckets, bucket, fn);
      continue;
    }
    BucketWalk(t, dd, buckets, bucket).run(fn);
  }
}

void for_each_fuzzy_match_by_scan(std::string_view token, uint64_t d,
                                  const FuzzyLengthBuckets& buckets, FuzzyMatchFn fn) {
  if (d == 0) return;
  std::vector<char32_t> scratch(token.size());
  const size_t len = decode_levenshtein_chars(token, scratch.data());
  const auto [first, last] = bucket_range(buckets, len, d);
  for (size_t k = first; k < last; ++k) {
    const FuzzyLengthBuckets::Bucket& bucket = buckets.buckets[k];
    scan_bucket(token, clamp_distance(d, len, bucket.length), buckets, bucket, fn);
  }
}

}  // namespace tarnwick
