/*
 * Tests that CollectionFigures takes document count, average length and idf from supplied
 * CollectionStats, and consults the index's own figures only when none are supplied. It also tests
 * that CollectionStats::add merges per-term counts with saturating sums. The randomized test draws
 * a fresh seed each run and reports it through SCOPED_TRACE, so a failing round can be replayed.
 */
#include "search/collection_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>

namespace tarnwick {
namespace {

// The idf written out from its definition, in float32.
float model_idf(uint64_t n, uint64_t df) {
  // df above n is clamped, so a term can never be counted in more documents than exist; zero
  // documents or zero df weigh 0.
  if (df > n) df = n;
  if (n == 0 || df == 0) return 0.0f;
  // For example, n = 10 and df = 2 give x = 1 + 8.5 / 2.5 = 4.4 and an idf of ln 4.4 ≈ 1.48. The
  // sum is done in float and the log in double, because the test compares with EXPECT_EQ, which
  // needs the same rounding.
  const float x = 1.0f + (static_cast<float>(n - df) + 0.5f) / (static_cast<float>(df) + 0.5f);
  return static_cast<float>(std::log(static_cast<double>(x)));
}

TEST(CollectionFigures, SuppliedStatisticsReplaceTheIndexOwn) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 500; ++round) {
    CollectionStats stats;
    stats.live_docs = rng() % 1000;
    stats.total_len = rng() % 100000;
    // df reaches 1199 while live_docs stays below 1000, so the clamp in model_idf is exercised.
    const TermDf d{rng() % 1200, rng() % 1200};  // above N is clamped
    stats.df["t"] = d;
    const uint64_t own_n = 1 + rng() % 50, own_total = rng() % 500, own_df = rng() % 50;
    int own_calls = 0;
    auto own = [&] {
      ++own_calls;
      return own_df;
    };

    const CollectionFigures supplied(&stats, own_n, own_total);
    EXPECT_EQ(supplied.live_docs(), stats.live_docs);
    const float avg = static_cast<float>(stats.total_len) /
                      static_cast<float>(stats.live_docs ? stats.live_docs : 1);
    // A zero document count divides by 1, and an average under 1 is raised to 1. For example, 50
    // over 100 gives 0.5, which reads as 1.0.
    EXPECT_EQ(supplied.avgdl(), avg < 1.0f ? 1.0f : avg);
    EXPECT_EQ(supplied.idf("t", true, own), model_idf(stats.live_docs, d.title));
    EXPECT_EQ(supplied.idf("t", false, own), model_idf(stats.live_docs, d.body));
    EXPECT_EQ(supplied.idf("absent", true, own), 0.0f);  // a term left out weighs nothing
    // With stats supplied, the own-df callback is never invoked, not even for a term missing from
    // the map.
    EXPECT_EQ(own_calls, 0);

    const CollectionFigures local(nullptr, own_n, own_total);
    EXPECT_EQ(local.live_docs(), own_n);
    EXPECT_EQ(local.idf("t", true, own), model_idf(own_n, own_df));
    // Without stats, the single idf call above asks the callback exactly once.
    EXPECT_EQ(own_calls, 1);
  }
}

TEST(CollectionStats, SumsPerTermAndSaturates) {
  CollectionStats a, b;
  a.live_docs = 3;
  a.total_len = UINT64_MAX - 1;
  a.df["x"] = {1, 2};
  b.live_docs = 4;
  b.total_len = 5;
  b.df["x"] = {10, UINT64_MAX};
  b.df["y"] = {0, 7};
  a.add(b);
  EXPECT_EQ(a.live_docs, 7u);
  // UINT64_MAX - 1 plus 5 saturates at UINT64_MAX instead of wrapping to 3.
  EXPECT_EQ(a.total_len, UINT64_MAX);
  EXPECT_EQ(a.df["x"].title, 11u);
  EXPECT_EQ(a.df["x"].body, UINT64_MAX);
  EXPECT_EQ(a.df["y"].body, 7u);
  // "y" exists only in b and is carried over, so the merged map holds the union of both key sets.
  EXPECT_EQ(a.df.size(), 2u);
}

}  // namespace
}  // namespace tarnwick
