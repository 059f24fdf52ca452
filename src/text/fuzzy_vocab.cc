#include "text/fuzzy_vocab.h"

#include <algorithm>
#include <cstdlib>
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

// Character-class signature: bit 0-25 for a-z, 26-35 for 0-9, any other
// character hashed into bits 36-63. Every class of one string absent from the
// other needs an edit of its own (a deletion or substitution on one side, an
// insertion or substitution on the other, and a substitution serves one class
// of each side), so the distance is at least
// max(|A \ B|, |B \ A|) over the classes; merged classes only weaken that.
uint64_t char_signature(const char32_t* c, size_t n) {
  uint64_t sig = 0;
  for (size_t i = 0; i < n; ++i) {
    const char32_t x = c[i];
    unsigned bit;
    if (x >= 'a' && x <= 'z') {
      bit = x - 'a';
    } else if (x >= '0' && x <= '9') {
      bit = 26 + (x - '0');
    } else {
      bit = 36 + static_cast<unsigned>((uint64_t{x} * 0x9E3779B97F4A7C15ull) >> 59) % 28;
    }
    sig |= uint64_t{1} << bit;
  }
  return sig;
}

// True when x has more than n bits set. Clears the lowest set bit n times:
// cheaper than a popcount for the small n of fuzzy search, and the build does
// not assume a popcount instruction.
bool more_bits_than(uint64_t x, uint32_t n) {
  for (uint32_t k = 0; k < n && x != 0; ++k) x &= x - 1;
  return x != 0;
}

// True when the signatures show a distance above d.
bool signature_excludes(uint64_t a, uint64_t b, uint32_t d) {
  return more_bits_than(a & ~b, d) || more_bits_than(b & ~a, d);
}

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
// index p * stride + (j - p + d); cells outside 0..L hold `inf`, and so does
// one extra cell per row past the band, so the row update reads its
// neighbours without bounds checks. Values are capped at inf = d + 1, all
// that deciding "<= d" needs.
class BucketWalk {
 public:
  BucketWalk(const std::vector<char32_t>& token, uint32_t d, const FuzzyLengthBuckets& b,
             const FuzzyLengthBuckets::Bucket& bucket)
      : t_(token),
        L_(static_cast<int64_t>(token.size())),
        d_(d),
        d32_(d),
        inf_(d + 1),
        width_(2 * size_t{d} + 1),
        stride_(width_ + 1),
        b_(b),
        bucket_(bucket),
        table_((size_t{bucket.length} + 1) * stride_, d + 1),
        slack_(width_) {
    // Row 0: D[0][j] = j.
    for (size_t k = 0; k < width_; ++k) {
      const int64_t j = static_cast<int64_t>(k) - d_;
      if (j >= 0 && j <= L_) table_[k] = static_cast<uint32_t>(j);
    }
    // A cell on diagonal k lies (len - L) + (k - d) cells off the diagonal
    // that ends at D[len][L] whatever its depth: the rest of the alignment
    // costs at least that much, so a cell can still finish within d only if
    // its value is at most d minus that gap.
    for (size_t k = 0; k < width_; ++k) {
      const int64_t gap = static_cast<int64_t>(bucket.length) - L_ + static_cast<int64_t>(k) - d_;
      slack_[k] = d_ - (gap < 0 ? -gap : gap);
    }
  }

  // Reports the bucket's terms within d of the token. `use_signatures`
  // checks each term's signature bound before computing any of its rows.
  void run(bool use_signatures, FuzzyMatchFn fn) {
    const uint32_t len = bucket_.length;
    const uint64_t token_sig = char_signature(t_.data(), t_.size());
    // Rows 0..valid of the table describe a prefix that the last term whose
    // rows were computed shares with the current term. Moving to the next
    // entry lowers it to that entry's lcp (the shared prefix of two sorted
    // entries is the minimum lcp between them).
    uint32_t valid = 0;
    for (uint32_t i = 0; i < bucket_.count;) {
      const uint32_t entry = bucket_.first + i;
      if (i > 0) valid = std::min(valid, b_.lcp[entry]);
      if (use_signatures && signature_excludes(b_.sigs[entry], token_sig, d32_)) {
        ++i;
        continue;
      }
      const char32_t* term = term_chars(i);
      uint32_t p = valid;
      bool pruned = false;
      while (p < len) {
        const bool reachable = extend(p, term[p]);
        ++p;
        if (!reachable) {
          pruned = true;
          break;
        }
      }
      valid = p;
      if (!pruned) {
        const uint32_t dist = table_[size_t{len} * stride_ + static_cast<size_t>(L_ + d_ - len)];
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
    const uint32_t* prev = &table_[size_t{p} * stride_];
    uint32_t* cur = &table_[size_t{p + 1} * stride_];
    const int64_t row = static_cast<int64_t>(p) + 1;
    // Band cells with 0 <= j <= L, where j = row + k - d.
    const int64_t k_lo = std::max<int64_t>(0, d_ - row);
    const int64_t k_hi = std::min<int64_t>(2 * d_, L_ + d_ - row);
    for (int64_t k = 0; k < k_lo; ++k) cur[k] = inf_;
    for (int64_t k = std::max(k_hi + 1, int64_t{0}); k < static_cast<int64_t>(width_); ++k) {
      cur[k] = inf_;
    }
    bool reachable = false;
    uint32_t left = inf_;  // cur[k - 1]
    int64_t k = k_lo;
    if (k <= k_hi && row + k - d_ == 0) {  // j = 0: row deletions
      left = static_cast<uint32_t>(std::min<int64_t>(row, inf_));
      cur[k] = left;
      reachable = static_cast<int64_t>(left) <= slack_[k];
      ++k;
    }
    const char32_t* t = t_.data() + (row - d_ - 1);  // t[k] is the token's char j - 1
    for (; k <= k_hi; ++k) {
      uint32_t v = prev[k] + (c != t[k] ? 1u : 0u);  // D[p][j-1]: substitution or match
      v = std::min(v, prev[k + 1] + 1);              // D[p][j]: the term's char deleted
      v = std::min(v, left + 1);                     // D[p+1][j-1]: a token char inserted
      v = std::min(v, inf_);
      cur[k] = v;
      left = v;
      reachable |= static_cast<int64_t>(v) <= slack_[k];
    }
    return reachable;
  }

  // First index after i whose term does not start with term i's first
  // `prefix` characters. The bucket is sorted, so those terms follow i
  // contiguously, each with an lcp of at least `prefix`; from an entry whose
  // lcp is still that large, its next_smaller entry is the first that can end
  // the run, so the chain visits only decreasing lcp values.
  uint32_t skip_prefix(uint32_t i, uint32_t prefix) const {
    uint32_t j = i + 1;
    while (j < bucket_.count && b_.lcp[bucket_.first + j] >= prefix) {
      j = b_.next_smaller[bucket_.first + j];
    }
    return j;
  }

  const std::vector<char32_t>& t_;
  const int64_t L_;
  const int64_t d_;
  const uint32_t d32_;
  const uint32_t inf_;
  const size_t width_;
  const size_t stride_;
  const FuzzyLengthBuckets& b_;
  const FuzzyLengthBuckets::Bucket& bucket_;
  std::vector<uint32_t> table_;
  std::vector<int64_t> slack_;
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
  b.next_smaller.resize(n);
  b.sigs.reserve(n);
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
    b.sigs.push_back(char_signature(cur.data(), cur.size()));
    b.chars.insert(b.chars.end(), cur.begin(), cur.end());
  }
  // next_smaller by a monotonic stack per bucket (bucket-relative indices).
  std::vector<uint32_t> stack;
  for (const FuzzyLengthBuckets::Bucket& bucket : b.buckets) {
    stack.clear();
    for (uint32_t k = bucket.count; k-- > 0;) {
      const uint32_t e = bucket.first + k;
      while (!stack.empty() && b.lcp[bucket.first + stack.back()] >= b.lcp[e]) stack.pop_back();
      b.next_smaller[e] = stack.empty() ? bucket.count : stack.back();
      stack.push_back(k);
    }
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
    if ((size_t{bucket.length} + 1) * (2 * size_t{dd} + 2) > kMaxTableCells) {
      scan_bucket(token, dd, buckets, bucket, fn);
      continue;
    }
    // At d = 1 the walk prunes within a character or two, and a signature
    // test of every term it reaches would cost more than it saves; from
    // d = 2 on, the walk explores far more prefixes and the test pays
    // (WordNet vocabularies: d = 1 about 1.7x faster without it, d = 2
    // about 1.4x faster with it).
    BucketWalk(t, dd, buckets, bucket).run(/*use_signatures=*/dd >= 2, fn);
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
