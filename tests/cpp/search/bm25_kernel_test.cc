/*
 * Checks the BM25 kernel against plain models. Each term carries a title and a body posting list,
 * and for every strategy bm25_score must return the same hits as a model that scores each document
 * directly: same order, ids and bit-for-bit scores. The inputs are random, with some zero
 * frequencies, zero lengths, ties, a dead set or a restriction set, and block bounds over list
 * prefixes. The last two tests pin the scoring helpers: idf, norm, top-k order and live document
 * frequency.
 */
#include "search/bm25_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "search/block_bounds.h"
#include "search/scoring.h"

namespace tarnwick {
namespace {

// span() borrows the vectors' buffers, so spans must be taken only once the vectors stop growing,
// and the outer vector must not reallocate after that.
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
    // A zero length counts as 1. For example, with length 0, avgdl 2, tf 1 and weight 0.5: norm =
    // (0.5 * 0.75 + 0.25) * 1.2 = 0.75, and the part is 1 * 2.2 * 0.5 / 1.75 ≈ 0.629.
    const float dl = static_cast<float>(lens[d] == 0 ? 1 : lens[d]);
    const float norm = (dl / avgdl * 0.75f + 0.25f) * 1.2f;
    for (const Bm25Term& t : terms) {
      bool in = false;
      for (const PostingSpan* p : {&t.title, &t.body}) {
        for (size_t i = 0; i < p->size; ++i) {
          // A posting with tf 0 still marks the term as present for matching, though it adds
          // nothing to the score.
          if (p->ids[i] != d) continue;
          in = true;
          const float tf = p->tfs[i];
          const float w = p == &t.title ? t.title_w : t.body_w;
          // Parts are added term by term, title before body. The scores are compared exactly, so
          // this summation order is part of what the kernel must reproduce.
          if (p->tfs[i]) s += tf * 2.2f * w / (norm + tf);
        }
      }
      matched += in;
    }
    if (any ? matched > 0 : matched == static_cast<int>(terms.size())) out.push_back({d, s});
  }
  // With k of 0 the hits come back in id order, unsorted.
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
        // Even lists are titles, and they get a quarter of the body density.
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
      // The number of blocks is the covered count rounded up to whole blocks. A covered count of 0
      // gives no blocks.
      b.max_f.assign((b.covered + kBoundBlockSize - 1) / kBoundBlockSize, 0.0);
      for (size_t e = 0; e < b.covered; ++e) {
        const double tf = owned[i].tfs[e];
        const uint32_t len = lens[owned[i].ids[e]] ? lens[owned[i].ids[e]] : 1;
        // This is the norm from brute, taken at the bounds' own avgdl, so the score equals weight
        // * 2.2 * f. For example, tf 2, length 3, avgdl 2: f = 2 / (2 + 0.3 + 1.35) ≈ 0.548.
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
    // About a third of rounds ask for every hit (k of 0).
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

// Long queries: 50 to 1,000 terms with Zipf-like document frequencies
// (a few terms in most documents, most in few), real idf weights, terms
// repeated, absent, or in titles only, and block bounds on some lists. The
// model scores every live document by adding its parts in list order.
std::vector<ScoredHit> long_query_model(const std::vector<Bm25Term>& terms, bool any,
                                        const Bitmap& live, float avgdl,
                                        const std::vector<uint32_t>& lens, size_t k) {
  struct Part {
    size_t list;
    uint16_t tf;
  };
  // Parts are keyed by list index 2 * term + field. Even indices are titles and odd ones are
  // bodies.
  std::vector<std::vector<Part>> by_doc(lens.size());
  std::vector<std::vector<size_t>> term_hits(lens.size());
  for (size_t i = 0; i < terms.size(); ++i) {
    for (int f = 0; f < 2; ++f) {
      const PostingSpan& p = f ? terms[i].body : terms[i].title;
      for (size_t e = 0; e < p.size; ++e) {
        by_doc[p.ids[e]].push_back({2 * i + f, p.tfs[e]});
        // A term's lists are walked title then body, so looking only at the last entry is enough
        // to record each term once per document.
        if (term_hits[p.ids[e]].empty() || term_hits[p.ids[e]].back() != i) {
          term_hits[p.ids[e]].push_back(i);
        }
      }
    }
  }
  std::vector<ScoredHit> out;
  for (DocId d : live) {
    const size_t matched = term_hits[d].size();
    if (any ? matched == 0 : matched != terms.size()) continue;
    // Sorting by list index fixes the summation order, which matches brute's term-then-field
    // order.
    std::sort(by_doc[d].begin(), by_doc[d].end(),
              [](const Part& a, const Part& b) { return a.list < b.list; });
    const float dl = static_cast<float>(lens[d] == 0 ? 1 : lens[d]);
    const float norm = (dl / avgdl * 0.75f + 0.25f) * 1.2f;
    float s = 0;
    for (const Part& part : by_doc[d]) {
      const Bm25Term& t = terms[part.list / 2];
      const float w = part.list % 2 ? t.body_w : t.title_w;
      const float tf = part.tf;
      if (part.tf) s += tf * 2.2f * w / (norm + tf);
    }
    out.push_back({d, s});
  }
  return k ? top_k_into_sorted(out, k) : out;
}

TEST(Bm25Kernel, LongQueriesMatchModel) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // The larger store spans many windows of the many-list scorer, so bounds
  // per window come into play once the first windows have set θ.
  for (const auto& [t_count, n] :
       {std::pair<size_t, DocId>{50, 3000}, {200, 3000}, {1000, 3000}, {200, 40000}}) {
    SCOPED_TRACE("terms " + std::to_string(t_count) + " documents " + std::to_string(n));
    std::vector<uint32_t> lens(n);
    for (auto& l : lens) l = rng() % 40;
    // Planted documents hold every present term, so that all-term queries
    // have matches too.
    std::vector<bool> planted(n);
    // Up to 30 planted documents; two draws may pick the same document.
    for (int p = 0; p < 30; ++p) planted[rng() % n] = true;
    std::vector<OwnedPostings> owned(2 * t_count);
    std::vector<Bm25Term> terms(t_count);
    for (size_t i = 0; i < t_count; ++i) {
      // A repeated term copies the lists of an earlier term, which are already filled because j <
      // i.
      if (i > 0 && rng() % 10 == 0) {  // a repeated term
        const size_t j = rng() % i;
        owned[2 * i] = owned[2 * j];
        owned[2 * i + 1] = owned[2 * j + 1];
        continue;
      }
      const uint32_t kind = rng() % 10;  // 0: absent; 1: title only
      if (kind == 0) continue;
      // The share runs from 0.9 when the draw is 0 down to 0.9 / 800^1.1 at the largest draw, so
      // most terms are rare.
      const double share = 0.9 / std::pow(1.0 + rng() % 800, 1.1);
      for (int f = 0; f < 2; ++f) {
        if (f == 1 && kind == 1) continue;
        OwnedPostings& o = owned[2 * i + f];
        for (DocId d = 0; d < n; ++d) {
          // Planted documents go into the body list, or into the title list when the term has no
          // body. This puts every planted document in every present term.
          const bool plant = planted[d] && (f == 1 || kind == 1);
          if (plant ||
              std::uniform_real_distribution<double>(0, 1)(rng) < (f ? share : share / 4)) {
            o.ids.push_back(d);
            // One posting in 20 gets tf 0. The others get 1 to 3, or, one time in 8, 1 to 30.
            o.tfs.push_back(rng() % 20 == 0 ? 0 : 1 + rng() % (rng() % 8 == 0 ? 30 : 3));
          }
        }
      }
    }
    for (size_t i = 0; i < t_count; ++i) {
      terms[i].title = owned[2 * i].span();
      terms[i].body = owned[2 * i + 1].span();
      terms[i].title_w = bm25_idf(n, owned[2 * i].ids.size());
      terms[i].body_w = bm25_idf(n, owned[2 * i + 1].ids.size());
    }
    std::vector<BlockBounds> bounds(2 * t_count);
    for (size_t l = 0; l < 2 * t_count; ++l) {
      if (rng() % 4 == 0 || owned[l].ids.empty()) continue;
      BlockBounds& b = bounds[l];
      // Two times in three the bounds cover the whole list.
      b.covered = rng() % 3 ? owned[l].ids.size() : rng() % (owned[l].ids.size() + 1);
      b.avgdl = 5.0 + (rng() % 40);
      b.max_f.assign((b.covered + kBoundBlockSize - 1) / kBoundBlockSize, 0.0);
      for (size_t e = 0; e < b.covered; ++e) {
        const double tf = owned[l].tfs[e];
        const uint32_t len = lens[owned[l].ids[e]] ? lens[owned[l].ids[e]] : 1;
        const double f = tf / (tf + 0.3 + 0.9 * len / b.avgdl);
        b.max_f[e / kBoundBlockSize] = std::max(b.max_f[e / kBoundBlockSize], f);
      }
      (l % 2 ? terms[l / 2].body_blocks : terms[l / 2].title_blocks) = &b;
    }
    Bitmap dead, live, filtered;
    for (DocId d = 0; d < n; ++d) {
      if (rng() % 9 == 0) {
        dead.add(d);
      } else {
        live.add(d);
        // Filtered documents are a subset of the live ones, so a restriction with no dead set
        // still never returns a dead document.
        if (rng() % 3 == 0) filtered.add(d);
      }
    }
    const float avgdl = 12.0f + static_cast<float>(rng() % 10);
    std::vector<Bm25Term> present;
    for (const Bm25Term& t : terms) {
      if (t.title.size + t.body.size) present.push_back(t);
    }
    for (const bool any : {true, false}) {
      // An all-term query uses only present terms, since an absent term would leave no matches.
      // Any-term queries keep the absent and repeated terms.
      const std::vector<Bm25Term>& query = any ? terms : present;
      for (const size_t k : {size_t{0}, size_t{1}, size_t{10}, size_t{100}}) {
        for (const Bitmap* filter :
             {static_cast<const Bitmap*>(nullptr), static_cast<const Bitmap*>(&filtered)}) {
          const std::vector<ScoredHit> want =
              long_query_model(query, any, filter ? *filter : live, avgdl, lens, k);
          for (Bm25Strategy s : {Bm25Strategy::kAuto, Bm25Strategy::kRandomAccess,
                                 Bm25Strategy::kMerge, Bm25Strategy::kExhaustive}) {
            Bm25Request r;
            r.terms = &query;
            r.match_any = any;
            r.restrict = filter;
            // A restriction replaces the dead set, and the model scores exactly the restriction's
            // members.
            r.dead = filter ? nullptr : &dead;
            r.avgdl = avgdl;
            r.k = k;
            r.strategy = s;
            const std::vector<ScoredHit> got = bm25_score(r, [&](DocId d) { return lens[d]; });
            const std::string where = "any " + std::to_string(any) + " k " + std::to_string(k) +
                                      " filter " + std::to_string(filter != nullptr) +
                                      " strategy " + std::to_string(static_cast<int>(s));
            ASSERT_EQ(got.size(), want.size()) << where;
            for (size_t i = 0; i < got.size(); ++i) {
              ASSERT_EQ(got[i].id, want[i].id) << where << " at " << i;
              ASSERT_EQ(got[i].score, want[i].score) << where << " at " << i;
            }
          }
        }
      }
    }
  }
}

TEST(Bm25Scoring, IdfAndOrder) {
  // A term in every document of a one-document index still weighs.
  EXPECT_FLOAT_EQ(bm25_idf(1, 1), static_cast<float>(std::log(1.0 + 0.5 / 1.5)));
  EXPECT_EQ(bm25_idf(0, 0), 0.0f);
  EXPECT_EQ(bm25_idf(5, 0), 0.0f);
  // With N of 3, a df of 9 gives the same weight as a df of 3.
  EXPECT_EQ(bm25_idf(3, 9), bm25_idf(3, 3));  // df clamped to N
  EXPECT_EQ(bm25_avgdl(1, 10), 1.0f);
  // The norm gives length 0 the same value as length 1, which is the rule both models use.
  EXPECT_EQ(bm25_norm(0, 2.0f), bm25_norm(1, 2.0f));

  // The hits include a tie at 2.0 and a NaN score.
  std::vector<ScoredHit> hits = {{1, 2.0f}, {5, 2.0f}, {3, 3.0f}, {4, NAN}, {2, 1.0f}};
  const std::vector<ScoredHit> top = top_k_into_sorted(hits, 3);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].id, 3u);
  EXPECT_EQ(top[1].id, 5u);  // equal scores: higher id first
  EXPECT_EQ(top[2].id, 1u);
  EXPECT_EQ(top_k_into_sorted(hits, 10).back().id, 4u);  // NaN last
  // k of 0 gives nothing here, whereas the models treat k of 0 as "all hits" and skip this call.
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
  // Id 4 is not in the list. Only 3 and 100002 leave, so 7 - 2 = 5.
  EXPECT_EQ(bm25_live_df(span, dead, true), 5u);
  // Every even id below 200000 is now dead, which also kills 100000. That leaves 1, 5, 7 and 9.
  for (DocId d = 0; d < 200000; d += 2) dead.add(d);  // many dead: per-posting test
  EXPECT_EQ(bm25_live_df(span, dead, true), 4u);
}

}  // namespace
}  // namespace tarnwick
