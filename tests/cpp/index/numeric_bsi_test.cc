#include "index/numeric_bsi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

namespace tarnwick {
namespace {

using Lim = std::numeric_limits<double>;

std::vector<DocId> ids_of(const Bitmap& b) {
  std::vector<DocId> out;
  for (DocId id : b) out.push_back(id);
  return out;
}

Bitmap all_ids(DocId n) {
  Bitmap b;
  b.addRange(0, n);
  return b;
}

// Values that stress the key encoding: both zeros, subnormals, extremes,
// infinities and neighbours that differ in the last bit.
const std::vector<double> kSpecial = {
    0.0,
    -0.0,
    1.0,
    -1.0,
    1.5,
    -1.5,
    3.0,
    std::nextafter(3.0, 4.0),
    std::nextafter(3.0, 2.0),
    1e300,
    -1e300,
    Lim::max(),
    -Lim::max(),
    Lim::min(),
    -Lim::min(),
    Lim::denorm_min(),
    -Lim::denorm_min(),
    4.9e-320,
    -4.9e-320,
    Lim::infinity(),
    -Lim::infinity(),
    42.0,
    -42.0,
};

double random_value(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0:
      return kSpecial[rng() % kSpecial.size()];
    case 1:  // small integers: many equal values
      return static_cast<double>(static_cast<int>(rng() % 21) - 10);
    case 2: {  // any finite or infinite double, NaN excluded
      double d;
      do {
        d = std::bit_cast<double>(rng());
      } while (std::isnan(d));
      return d;
    }
    default:
      return std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
  }
}

// The model: a plain map id -> value with the comparisons written directly.
struct Model {
  std::map<DocId, double> values;

  template <typename Pred>
  std::vector<DocId> select(const Bitmap& candidates, Pred pred) const {
    std::vector<DocId> out;
    for (const auto& [id, v] : values) {
      if (candidates.contains(id) && pred(v)) out.push_back(id);
    }
    return out;
  }
};

void expect_agrees(const NumericBsiIndex& index, const Model& model, double x,
                   const Bitmap& candidates) {
  SCOPED_TRACE(testing::Message() << "threshold " << x << " (bits 0x" << std::hex
                                  << std::bit_cast<uint64_t>(x) << ")");
  EXPECT_EQ(ids_of(index.equal_to(x, candidates)),
            model.select(candidates, [&](double v) { return v == x; }));
  EXPECT_EQ(ids_of(index.greater_than(x, candidates)),
            model.select(candidates, [&](double v) { return v > x; }));
  EXPECT_EQ(ids_of(index.lt(x, candidates)),
            model.select(candidates, [&](double v) { return v < x; }));
  EXPECT_EQ(ids_of(index.gte(x, candidates)),
            model.select(candidates, [&](double v) { return v >= x; }));
  EXPECT_EQ(ids_of(index.lte(x, candidates)),
            model.select(candidates, [&](double v) { return v <= x; }));
  if (!std::isnan(x)) {
    const uint64_t e = NumericBsiIndex::encode(x);
    EXPECT_EQ(ids_of(index.less_than_encoded(e, candidates)),
              model.select(candidates, [&](double v) { return v < x; }));
  }
}

void expect_raw_keys_agree(const NumericBsiIndex& index, const Model& model, uint64_t key,
                           const Bitmap& candidates) {
  SCOPED_TRACE(testing::Message() << "key 0x" << std::hex << key);
  EXPECT_EQ(ids_of(index.less_than_encoded(key, candidates)),
            model.select(candidates, [&](double v) { return NumericBsiIndex::encode(v) < key; }));
}

void expect_values_agree(const NumericBsiIndex& index, const Model& model, DocId id_count) {
  for (DocId id = 0; id < id_count; ++id) {
    auto it = model.values.find(id);
    std::optional<double> got = index.get_value(id);
    if (it == model.values.end()) {
      EXPECT_FALSE(got.has_value()) << "id " << id;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << "id " << id;
    const double want = it->second == 0.0 ? 0.0 : it->second;  // -0.0 reads back as +0.0
    EXPECT_EQ(std::bit_cast<uint64_t>(*got), std::bit_cast<uint64_t>(want)) << "id " << id;
  }
}

TEST(NumericBsiEncodingTest, KeysFollowTheOrderOfValues) {
  std::vector<double> sorted = kSpecial;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    const uint64_t a = NumericBsiIndex::encode(sorted[i]);
    const uint64_t b = NumericBsiIndex::encode(sorted[i + 1]);
    if (sorted[i] == sorted[i + 1]) {
      EXPECT_EQ(a, b) << sorted[i];
    } else {
      EXPECT_LT(a, b) << sorted[i] << " vs " << sorted[i + 1];
    }
  }
  EXPECT_EQ(NumericBsiIndex::encode(0.0), 0x8000000000000000ULL);
  EXPECT_EQ(NumericBsiIndex::encode(-0.0), 0x8000000000000000ULL);
  for (double x : kSpecial) {
    const double back = NumericBsiIndex::decode(NumericBsiIndex::encode(x));
    EXPECT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(x == 0.0 ? 0.0 : x)) << x;
    const float f = static_cast<float>(x);
    const float fb = NumericBsiIndex::decode_f32(NumericBsiIndex::encode_f32(f));
    EXPECT_EQ(std::bit_cast<uint32_t>(fb), std::bit_cast<uint32_t>(f == 0.0f ? 0.0f : f)) << f;
  }
  EXPECT_LT(NumericBsiIndex::encode_f32(-1.0f), NumericBsiIndex::encode_f32(-0.5f));
  EXPECT_LT(NumericBsiIndex::encode_f32(-0.0f), NumericBsiIndex::encode_f32(1e-45f));
}

TEST(NumericBsiIndexTest, NewIndexIsEmpty) {
  NumericBsiIndex index;
  EXPECT_EQ(index.min_key, UINT64_MAX);
  EXPECT_EQ(index.max_key, 0u);
  EXPECT_EQ(index.bit_depth, 0);
  EXPECT_EQ(index.count(), 0u);
  const Bitmap all = all_ids(10);
  for (double x : {0.0, -1.0, Lim::infinity(), Lim::quiet_NaN()}) {
    EXPECT_TRUE(index.equal_to(x, all).isEmpty());
    EXPECT_TRUE(index.greater_than(x, all).isEmpty());
    EXPECT_TRUE(index.gte(x, all).isEmpty());
    EXPECT_TRUE(index.lte(x, all).isEmpty());
    EXPECT_TRUE(index.lt(x, all).isEmpty());
  }
  EXPECT_TRUE(index.less_than_encoded(UINT64_MAX, all).isEmpty());
  EXPECT_FALSE(index.get_value(0).has_value());
}

TEST(NumericBsiIndexTest, AgreesWithModelOnRandomData) {
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const DocId id_count = 1 + static_cast<DocId>(rng() % 300);
    NumericBsiIndex index;
    Model model;
    // Round 0 uses a handful of values only, so equal values dominate.
    for (DocId id = 0; id < id_count; ++id) {
      if (rng() % 5 == 0) continue;  // ids without a value
      const double v = round == 0 ? kSpecial[rng() % 4] : random_value(rng);
      index.insert(id, v);
      model.values[id] = v;
    }
    index.insert(id_count + 5, Lim::quiet_NaN());  // ignored

    const auto run_queries = [&] {
      std::vector<Bitmap> candidate_sets = {all_ids(id_count + 10), Bitmap()};
      for (int k = 0; k < 3; ++k) {
        Bitmap c;
        for (DocId id = 0; id < id_count; ++id) {
          if (rng() % 2) c.add(id);
        }
        candidate_sets.push_back(c);
      }
      std::vector<double> thresholds = kSpecial;
      thresholds.push_back(Lim::quiet_NaN());
      for (int k = 0; k < 20; ++k) thresholds.push_back(random_value(rng));
      for (const auto& [id, v] : model.values) {
        if (rng() % 8 == 0) thresholds.push_back(v);  // hit stored values exactly
      }
      for (const Bitmap& c : candidate_sets) {
        for (double x : thresholds) expect_agrees(index, model, x, c);
        for (uint64_t key : {uint64_t{0}, uint64_t{1}, UINT64_MAX, index.min_key, index.min_key + 1,
                             index.max_key, index.max_key + 1, uint64_t{rng()}, uint64_t{rng()}}) {
          expect_raw_keys_agree(index, model, key, c);
        }
      }
      expect_values_agree(index, model, id_count + 10);
    };

    run_queries();
    if (HasFailure()) return;

    // Removals never narrow the bounds, and queries stay exact.
    const uint64_t min_before = index.min_key, max_before = index.max_key;
    const uint8_t depth_before = index.bit_depth;
    for (DocId id = 0; id < id_count; ++id) {
      if (rng() % 3 == 0) {
        index.remove(id);
        model.values.erase(id);
      }
    }
    EXPECT_EQ(index.min_key, min_before);
    EXPECT_EQ(index.max_key, max_before);
    EXPECT_EQ(index.bit_depth, depth_before);
    run_queries();
    if (HasFailure()) return;
  }
}

// The bulk key read equals one get_value per id, for ids held in the slices
// and in the tail, and for any ascending subset of them.
TEST(NumericBsiIndexTest, KeysOfManyIdsEqualTheirValues) {
  std::mt19937_64 rng(7);
  NumericBsiIndex index;
  std::vector<DocId> sliced;
  for (DocId id = 0; id < 3000; id += 1 + rng() % 5) sliced.push_back(id);
  std::shuffle(sliced.begin(), sliced.end(), rng);  // not ascending: straight to the slices
  for (DocId id : sliced) index.insert(id, random_value(rng));
  std::vector<DocId> tail_ids;
  std::vector<double> tail_xs;
  for (DocId id = 5000; id < 5400; id += 1 + rng() % 3) {
    tail_ids.push_back(id);
    tail_xs.push_back(random_value(rng));
  }
  index.insert_many(tail_ids.data(), tail_xs.data(), tail_ids.size());
  ASSERT_GT(index.tail_size(), 0u);
  index.remove(sliced[0]);
  const std::vector<DocId> all = ids_of(index.ids());
  for (int round = 0; round < 4; ++round) {
    std::vector<DocId> subset;
    for (DocId id : all) {
      if (round == 0 || rng() % (round + 1) == 0) subset.push_back(id);
    }
    std::vector<uint64_t> keys;
    index.keys_of(subset, &keys);
    ASSERT_EQ(keys.size(), subset.size());
    for (size_t i = 0; i < subset.size(); ++i) {
      ASSERT_EQ(keys[i], NumericBsiIndex::encode(*index.get_value(subset[i]))) << subset[i];
    }
  }
  std::vector<uint64_t> none = {1, 2};
  index.keys_of({}, &none);
  EXPECT_TRUE(none.empty());
}

// Bulk insertion of a batch is exactly a sequence of single insertions,
// across chunk boundaries, with NaN among the values, and when the ids do not
// ascend above the ids present (the fallback).
TEST(NumericBsiIndexTest, InsertManyEqualsSingleInserts) {
  std::mt19937_64 rng(99);
  NumericBsiIndex one, many;
  NumericBsiIndex shared_before;
  DocId next = 0;
  for (int batch = 0; batch < 30; ++batch) {
    std::vector<DocId> ids;
    std::vector<double> xs;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) {
      next += 1 + static_cast<DocId>(rng() % 9000);
      ids.push_back(next);
      xs.push_back(rng() % 10 == 0 ? Lim::quiet_NaN() : random_value(rng));
    }
    if (batch % 7 == 3) std::swap(ids.front(), ids.back());  // not ascending
    if (batch % 11 == 5) ids.front() = 1;                    // below ids present
    if (batch == 15) shared_before = many;
    for (size_t k = 0; k < ids.size(); ++k) one.insert(ids[k], xs[k]);
    many.insert_many(ids.data(), xs.data(), ids.size());
  }
  ASSERT_EQ(many.ids(), one.ids());
  for (DocId id : one.ids()) {
    EXPECT_EQ(std::bit_cast<uint64_t>(*many.get_value(id)),
              std::bit_cast<uint64_t>(*one.get_value(id)))
        << id;
  }
  EXPECT_EQ(many.min_key, one.min_key);
  EXPECT_EQ(many.max_key, one.max_key);
  EXPECT_EQ(many.bit_depth, one.bit_depth);
  EXPECT_LT(shared_before.count(), many.count());
}

TEST(NumericBsiIndexTest, CopiesKeepAnsweringWhileTheOriginalChanges) {
  // The writer copies an index that a snapshot shares and then changes its
  // copy: each earlier copy must keep answering from the values it had, over
  // several generations of copies, inserts, re-inserts and removals.
  std::mt19937_64 rng(77001);
  NumericBsiIndex index;
  Model model;
  DocId next_id = 0;
  std::vector<std::pair<NumericBsiIndex, Model>> copies;
  for (int generation = 0; generation < 6; ++generation) {
    copies.emplace_back(index, model);
    for (int k = 0; k < 60; ++k) {
      const uint64_t op = rng() % 4;
      if (op <= 1 || model.values.empty()) {  // a new id
        const double v = random_value(rng);
        index.insert(next_id, v);
        model.values[next_id++] = v;
        continue;
      }
      auto it = model.values.begin();
      std::advance(it, rng() % model.values.size());
      if (op == 2) {  // a new value for an id that has one
        const double v = random_value(rng);
        index.insert(it->first, v);
        it->second = v;
      } else {
        index.remove(it->first);
        model.values.erase(it);
      }
    }
  }
  copies.emplace_back(index, model);

  const Bitmap all = all_ids(next_id + 1);
  std::vector<double> thresholds = {0.0, -1.0, 1.0, 1e300, -Lim::infinity(), Lim::infinity()};
  for (int k = 0; k < 10; ++k) thresholds.push_back(random_value(rng));
  for (size_t g = 0; g < copies.size(); ++g) {
    SCOPED_TRACE(testing::Message() << "copy " << g);
    const auto& [copy, copy_model] = copies[g];
    for (const auto& [id, v] : copy_model.values) thresholds.push_back(v);
    for (double x : thresholds) expect_agrees(copy, copy_model, x, all);
    expect_values_agree(copy, copy_model, next_id + 1);
    EXPECT_EQ(copy.count(), copy_model.values.size());
    if (HasFailure()) return;
  }

  // Changing a copy leaves the index it was copied from alone, too.
  NumericBsiIndex copy = index;
  for (const auto& [id, v] : model.values) copy.remove(id);
  copy.insert(next_id, 5.0);
  EXPECT_TRUE(copy.equal_to(5.0, all).contains(next_id));
  EXPECT_EQ(index.count(), model.values.size());
  expect_values_agree(index, model, next_id + 1);
}

// Values of new ids wait in a tail shared by the copies of an index; the
// writer appends to it in place. Copies taken before, inside and after a
// slicing of the tail keep their own answers, and two copies that both
// append (the second one must not write over what the first one wrote) stay
// apart.
TEST(NumericBsiIndexTest, CopiesSharingTheTailKeepTheirOwnValues) {
  std::mt19937_64 rng(4242);
  NumericBsiIndex index;
  Model model;
  std::vector<std::pair<NumericBsiIndex, Model>> copies;
  DocId next_id = 0;
  // (The tail then holds a number of values that leaves room in its arrays.)
  const size_t total = NumericBsiIndex::kTailLimit + NumericBsiIndex::kTailLimit / 2 + 100;
  for (size_t k = 0; k < total; ++k) {
    if (k % 4000 == 0 || k == NumericBsiIndex::kTailLimit - 1) copies.emplace_back(index, model);
    const double v = static_cast<double>(static_cast<int>(rng() % 2001) - 1000);
    index.insert(next_id, v);
    model.values[next_id] = v;
    next_id += 1 + static_cast<DocId>(rng() % 3);
  }
  EXPECT_EQ(index.tail_size(), total - NumericBsiIndex::kTailLimit);

  // Two copies appending after the same point.
  NumericBsiIndex left = index, right = index;
  Model left_model = model, right_model = model;
  left.insert(next_id, 1.5);
  left_model.values[next_id] = 1.5;
  right.insert(next_id + 1, -2.5);
  right_model.values[next_id + 1] = -2.5;
  right.insert(next_id + 2, 7.0);
  right_model.values[next_id + 2] = 7.0;
  left.insert(next_id + 3, 9.0);
  left_model.values[next_id + 3] = 9.0;
  copies.emplace_back(left, left_model);
  copies.emplace_back(right, right_model);

  // Removing a tail id, an id between tail ids and a sliced id.
  NumericBsiIndex removed = index;
  Model removed_model = model;
  const DocId last = std::prev(model.values.end())->first;
  removed.remove(last);
  removed_model.values.erase(last);
  DocId gap = last - 1;  // an id without a value among the tail's ids
  while (model.values.count(gap)) --gap;
  removed.remove(gap);
  removed.remove(0);
  removed_model.values.erase(0);
  EXPECT_EQ(removed.tail_size(), 0u);  // the removal sliced the tail first
  copies.emplace_back(removed, removed_model);
  copies.emplace_back(index, model);

  const Bitmap all = all_ids(next_id + 10);
  for (size_t g = 0; g < copies.size(); ++g) {
    SCOPED_TRACE(testing::Message() << "copy " << g);
    const auto& [copy, copy_model] = copies[g];
    for (double x : {-1000.0, -3.0, 0.0, 1.5, 7.0, 999.0, 2000.0}) {
      expect_agrees(copy, copy_model, x, all);
    }
    expect_values_agree(copy, copy_model, next_id + 10);
    EXPECT_EQ(copy.count(), copy_model.values.size());
    if (HasFailure()) return;
  }
}

TEST(NumericBsiIndexTest, ComparisonsAroundMixedSignValues) {
  // ids 0..3 hold -1.5, 0, 2, 1e300.
  NumericBsiIndex index;
  const std::vector<double> values = {-1.5, 0.0, 2.0, 1e300};
  for (DocId id = 0; id < values.size(); ++id) index.insert(id, values[id]);
  const Bitmap all = all_ids(4);
  EXPECT_EQ(ids_of(index.greater_than(0.0, all)), (std::vector<DocId>{2, 3}));
  EXPECT_EQ(ids_of(index.less_than_encoded(NumericBsiIndex::encode(0.0), all)),
            (std::vector<DocId>{0}));
  EXPECT_EQ(ids_of(index.greater_than(-0.0, all)), (std::vector<DocId>{2, 3}));
  EXPECT_EQ(ids_of(index.equal_to(-0.0, all)), (std::vector<DocId>{1}));
  // At or above the largest value nothing is greater; below the smallest
  // every id with a value is.
  EXPECT_TRUE(index.greater_than(1e300, all).isEmpty());
  EXPECT_TRUE(index.greater_than(Lim::infinity(), all).isEmpty());
  EXPECT_EQ(ids_of(index.greater_than(-2.0, all_ids(10))), (std::vector<DocId>{0, 1, 2, 3}));
  EXPECT_EQ(ids_of(index.lte(Lim::infinity(), all)), (std::vector<DocId>{0, 1, 2, 3}));
  EXPECT_EQ(ids_of(index.gte(-Lim::infinity(), all)), (std::vector<DocId>{0, 1, 2, 3}));
  // Candidates restrict every result.
  Bitmap some;
  some.add(0);
  some.add(3);
  EXPECT_EQ(ids_of(index.greater_than(-2.0, some)), (std::vector<DocId>{0, 3}));
  EXPECT_EQ(ids_of(index.gte(0.0, some)), (std::vector<DocId>{3}));
}

TEST(NumericBsiIndexTest, MinusZeroAndPlusZeroAreOneValue) {
  NumericBsiIndex index;
  index.insert(0, -0.0);
  index.insert(1, 0.0);
  const Bitmap all = all_ids(2);
  EXPECT_EQ(ids_of(index.equal_to(0.0, all)), (std::vector<DocId>{0, 1}));
  EXPECT_EQ(ids_of(index.equal_to(-0.0, all)), (std::vector<DocId>{0, 1}));
  EXPECT_EQ(std::bit_cast<uint64_t>(*index.get_value(0)), 0u);  // reads back as +0.0
  EXPECT_EQ(index.min_key, index.max_key);
}

TEST(NumericBsiIndexTest, EqualityIsExactToTheLastBit) {
  NumericBsiIndex three;
  three.insert(7, 3.0);
  EXPECT_EQ(ids_of(three.equal_to(3.0, all_ids(10))), (std::vector<DocId>{7}));

  NumericBsiIndex near_three;
  near_three.insert(7, 3.0000000000000004);
  EXPECT_TRUE(near_three.equal_to(3.0, all_ids(10)).isEmpty());
}

TEST(NumericBsiIndexTest, RemovedIdDisappearsButBoundsStay) {
  NumericBsiIndex index;
  index.insert(0, -5.0);
  index.insert(1, 10.0);
  index.insert(2, 7.0);
  const uint64_t min_key = index.min_key, max_key = index.max_key;
  index.remove(1);
  index.remove(0);
  EXPECT_FALSE(index.get_value(1).has_value());
  EXPECT_EQ(index.min_key, min_key);
  EXPECT_EQ(index.max_key, max_key);
  const Bitmap all = all_ids(3);
  EXPECT_TRUE(index.equal_to(10.0, all).isEmpty());
  EXPECT_EQ(ids_of(index.greater_than(0.0, all)), (std::vector<DocId>{2}));
  EXPECT_EQ(ids_of(index.gte(-100.0, all)), (std::vector<DocId>{2}));
  EXPECT_TRUE(index.lt(7.0, all).isEmpty());
  EXPECT_TRUE(index.greater_than(7.0, all).isEmpty());
  EXPECT_EQ(ids_of(index.lte(7.0, all)), (std::vector<DocId>{2}));
  // Re-inserting a removed id gives exactly the new value (no stale bits).
  index.insert(1, 3.0);
  EXPECT_EQ(index.get_value(1), std::optional<double>(3.0));
  EXPECT_EQ(ids_of(index.equal_to(3.0, all)), (std::vector<DocId>{1}));
}

TEST(NumericBsiIndexTest, NaNIsNeverStoredAndNeverMatches) {
  NumericBsiIndex index;
  index.insert(0, Lim::quiet_NaN());
  EXPECT_EQ(index.count(), 0u);
  EXPECT_EQ(index.min_key, UINT64_MAX);
  index.insert(1, 1.0);
  const Bitmap all = all_ids(2);
  for (double nan : {Lim::quiet_NaN(), -Lim::quiet_NaN()}) {
    EXPECT_TRUE(index.equal_to(nan, all).isEmpty());
    EXPECT_TRUE(index.greater_than(nan, all).isEmpty());
    EXPECT_TRUE(index.lt(nan, all).isEmpty());
    EXPECT_TRUE(index.gte(nan, all).isEmpty());
    EXPECT_TRUE(index.lte(nan, all).isEmpty());
  }
}

TEST(NumericBsiIndexTest, ReinsertingAnIdReplacesItsValue) {
  // A field given twice in one object inserts the same id twice; the index
  // keeps the last value instead of mixing the two keys.
  NumericBsiIndex index;
  index.insert(4, 1.0);
  index.insert(4, -2.0);
  EXPECT_EQ(*index.get_value(4), -2.0);
  const Bitmap all = all_ids(5);
  EXPECT_EQ(ids_of(index.equal_to(-2.0, all)), (std::vector<DocId>{4}));
  EXPECT_TRUE(index.equal_to(1.0, all).isEmpty());
  EXPECT_TRUE(index.greater_than(0.0, all).isEmpty());
}

TEST(NumericBsiIndexTest, LegacyFormConvertsToTheSameValues) {
  const std::vector<float> values = {
      -3.25f, -0.0f, 0.0f, 1.0f, 1e-45f, 3.4028235e38f, -std::numeric_limits<float>::infinity(),
      2.5f,   2.5f};
  std::vector<Bitmap> slices32(32);
  Bitmap exists;
  for (DocId id = 0; id < values.size(); ++id) {
    const uint32_t key = NumericBsiIndex::encode_f32(values[id]);
    for (int i = 0; i < 32; ++i) {
      if ((key >> i) & 1) slices32[i].add(id);
    }
    exists.add(id);
  }
  // id 100: all 32 bits set decodes to a NaN pattern and is dropped.
  for (Bitmap& s : slices32) s.add(100);
  exists.add(100);

  NumericBsiIndex index = NumericBsiIndex::from_legacy32(slices32, exists);
  for (DocId id = 0; id < values.size(); ++id) {
    ASSERT_TRUE(index.get_value(id).has_value()) << id;
    EXPECT_EQ(*index.get_value(id), static_cast<double>(values[id])) << id;
  }
  EXPECT_FALSE(index.get_value(100).has_value());
  EXPECT_EQ(index.count(), values.size());
  EXPECT_EQ(index.min_key, NumericBsiIndex::encode(-Lim::infinity()));
  EXPECT_EQ(index.max_key, NumericBsiIndex::encode(3.4028235e38f));
  EXPECT_EQ(ids_of(index.equal_to(2.5, all_ids(200))), (std::vector<DocId>{7, 8}));
  EXPECT_EQ(ids_of(index.equal_to(0.0, all_ids(200))), (std::vector<DocId>{1, 2}));

  // A short slice list reads the missing slices as empty.
  std::vector<Bitmap> short_slices(slices32.begin(), slices32.begin() + 31);
  NumericBsiIndex from_short = NumericBsiIndex::from_legacy32(short_slices, exists);
  // Without bit 31, 1.0f (key 0xBF800000) becomes key 0x3F800000: a negative.
  EXPECT_LT(*from_short.get_value(3), 0.0);
}

}  // namespace
}  // namespace tarnwick
