#include "search/bm25_kernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "search/block_bounds.h"
#include "search/scoring.h"

namespace tarnwick {
namespace {

struct OwnedPostings {
  std::vector<DocId> ids;
  std::vector<uint16_t> tfs;
  PostingSpan span() const { return PostingSpan{ids.data(), tfs.data(), ids.size()}; }
};

// Brute force: every candidate, the formula written out per document.
std::vector<ScoredHit> brute(const std::vector<Bm25Term>& terms, bool any, const Bitmap* dead,
                             float avgdl, const std::vector<uint32_t>& lens, size_t k) {
  std::vector<ScoredHit> out;
  for (DocId d = 0; d < lens.size(); ++d) {
    if (dead && dead->contains(d)) continue;
    int matched = 0;
    float s = 0;
    const float dl = static_cast<float>(lens[d] == 0 ? 1 : lens[d]);
    const float norm = (dl / avgdl * 0.75f + 0.25f) * 1.2f;
    for (const Bm25Term& t : terms) {
      bool in = false;
      for (const PostingSpan* p : {&t.title, &t.body}) {
        for (size_t i = 0; i < p->size; ++i) {
          if (p->ids[i] != d) continue;
          in = true;
          const float tf = p->tfs[i];
          const float w = p == &t.title ? t.title_w : t.body_w;
          if (p->tfs[i]) s += tf * 2.2f * w / (norm + tf);
        }
      }
      matched += in;
    }
    if (any ? matched > 0 : matched == static_cast<int>(terms.size())) out.push_back({d, s});
  }
  return k ? top_k_into_sorted(out, k) : out;
}

TEST(Bm25Kernel, EveryStrategyMatchesBruteForce) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 300; ++round) {
    const DocId n = 1 + rng() % 400;
    std::vector<uint32_t> lens(n);
    for (auto& l : lens) l = rng() % 6;  // zero lengths count as 1
    const size_t t_count = 1 + rng() % 4;
    std::vector<OwnedPostings> owned(2 * t_count);
    std::vector<Bm25Term> terms(t_count);
    for (size_t i = 0; i < 2 * t_count; ++i) {
      const uint32_t density = rng() % 100;
      for (DocId d = 0; d < n; ++d) {
        if (rng() % 100 < density / (i % 2 ? 1 : 4)) {
          owned[i].ids.push_back(d);
          // Some zero frequencies: a list without counts gives nothing.
          owned[i].tfs.push_back(rng() % 10 == 0 ? 0 : 1 + rng() % 3);
        }
      }
    }
    for (size_t i = 0; i < t_count; ++i) {
      terms[i].title = owned[2 * i].span();
      terms[i].body = owned[2 * i + 1].span();
      // Few distinct weights: many exact ties.
      terms[i].title_w = static_cast<float>(rng() % 3) * 0.5f;
      terms[i].body_w = static_cast<float>(rng() % 3) * 0.25f;
    }
    // Block bounds over a prefix of some lists, built at another average
    // length than the query's.
    std::vector<BlockBounds> bounds(2 * t_count);
    for (size_t i = 0; i < 2 * t_count; ++i) {
      if (rng() % 2 == 0 || owned[i].ids.empty()) continue;
      BlockBounds& b = bounds[i];
      b.covered = rng() % (owned[i].ids.size() + 1);
      b.avgdl = 1.0 + (rng() % 9) / 4.0;
      b.max_f.assign((b.covered + kBoundBlockSize - 1) / kBoundBlockSize, 0.0);
      for (size_t e = 0; e < b.covered; ++e) {
        const double tf = owned[i].tfs[e];
        const uint32_t len = lens[owned[i].ids[e]] ? lens[owned[i].ids[e]] : 1;
        const double f = tf / (tf + 0.3 + 0.9 * len / b.avgdl);
        b.max_f[e / kBoundBlockSize] = std::max(b.max_f[e / kBoundBlockSize], f);
      }
      (i % 2 ? terms[i / 2].body_blocks : terms[i / 2].title_blocks) = &b;
    }
    Bitmap dead;
    for (DocId d = 0; d < n; ++d) {
      if (rng() % 7 == 0) dead.add(d);
    }
    const bool any = rng() % 2;
    const float avgdl = 1.0f + static_cast<float>(rng() % 5) / 3.0f;
    const size_t k = rng() % 3 == 0 ? 0 : 1 + rng() % 20;
    const std::vector<ScoredHit> want = brute(terms, any, &dead, avgdl, lens, k);
    for (Bm25Strategy s : {Bm25Strategy::kAuto, Bm25Strategy::kRandomAccess, Bm25Strategy::kMerge,
                           Bm25Strategy::kExhaustive}) {
      Bm25Request r;
      r.terms = &terms;
      r.match_any = any;
      r.dead = &dead;
      r.avgdl = avgdl;
      r.k = k;
      r.strategy = s;
      const std::vector<ScoredHit> got = bm25_score(r, [&](DocId d) { return lens[d]; });
      ASSERT_EQ(got.size(), want.size()) << static_cast<int>(s) << " round " << round;
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].id, want[i].id) << static_cast<int>(s) << " round " << round;
        ASSERT_EQ(got[i].score, want[i].score) << static_cast<int>(s);
      }
      // With a restriction set instead of a dead set.
      Bitmap live;
      live.addRange(0, n);
      live -= dead;
      r.dead = nullptr;
      r.restrict = &live;
      const std::vector<ScoredHit> restricted = bm25_score(r, [&](DocId d) { return lens[d]; });
      ASSERT_EQ(restricted.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(restricted[i].id, want[i].id);
    }
  }
}

TEST(Bm25Scoring, IdfAndOrder) {
  // A term in every document of a one-document index still weighs.
  EXPECT_FLOAT_EQ(bm25_idf(1, 1), static_cast<float>(std::log(1.0 + 0.5 / 1.5)));
  EXPECT_EQ(bm25_idf(0, 0), 0.0f);
  EXPECT_EQ(bm25_idf(5, 0), 0.0f);
  EXPECT_EQ(bm25_idf(3, 9), bm25_idf(3, 3));  // df clamped to N
  EXPECT_EQ(bm25_avgdl(1, 10), 1.0f);
  EXPECT_EQ(bm25_norm(0, 2.0f), bm25_norm(1, 2.0f));

  std::vector<ScoredHit> hits = {{1, 2.0f}, {5, 2.0f}, {3, 3.0f}, {4, NAN}, {2, 1.0f}};
  const std::vector<ScoredHit> top = top_k_into_sorted(hits, 3);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].id, 3u);
  EXPECT_EQ(top[1].id, 5u);  // equal scores: higher id first
  EXPECT_EQ(top[2].id, 1u);
  EXPECT_EQ(top_k_into_sorted(hits, 10).back().id, 4u);  // NaN last
  EXPECT_TRUE(top_k_into_sorted(hits, 0).empty());
}

TEST(Bm25Scoring, LiveDocumentFrequency) {
  const std::vector<DocId> ids = {1, 3, 5, 7, 9, 100000, 100002};
  const PostingSpan span{ids.data(), nullptr, ids.size()};
  Bitmap dead;
  EXPECT_EQ(bm25_live_df(span, dead, false), 7u);
  dead.add(3);
  dead.add(4);
  dead.add(100002);
  EXPECT_EQ(bm25_live_df(span, dead, true), 5u);
  for (DocId d = 0; d < 200000; d += 2) dead.add(d);  // many dead: per-posting test
  EXPECT_EQ(bm25_live_df(span, dead, true), 4u);
}

}  // namespace
}  // namespace tarnwick
