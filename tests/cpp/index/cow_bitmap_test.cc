#include "index/cow_bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace tarnwick {
namespace {

// Ids spread over several 65536-id chunks, with dense and sparse stretches.
DocId random_id(std::mt19937& rng) {
  switch (rng() % 3) {
    case 0:
      return rng() % 200;
    case 1:
      return 65530 + rng() % 20;  // around the first chunk boundary
    default:
      return rng() % (5 * 65536);
  }
}

TEST(CowBitmap, AgreesWithAPlainBitmapAndCopiesStayIsolated) {
  std::mt19937 rng(7);
  CowBitmap cow;
  Bitmap model;
  std::vector<std::pair<CowBitmap, Bitmap>> copies;
  for (int step = 0; step < 4000; ++step) {
    const DocId id = random_id(rng);
    if (rng() % 4 == 0) {
      cow.remove(id);
      model.remove(id);
    } else {
      cow.add(id);
      model.add(id);
    }
    if (step % 500 == 0) copies.emplace_back(cow, model);
  }
  std::vector<DocId> bulk;
  for (DocId id = 3 * 65536 - 10; id < 3 * 65536 + 10; ++id) bulk.push_back(id);
  cow.add_many(bulk.data(), bulk.size());
  model.addMany(bulk.size(), bulk.data());

  EXPECT_EQ(cow.to_bitmap(), model);
  EXPECT_EQ(cow.cardinality(), model.cardinality());
  EXPECT_EQ(cow.maximum(), std::optional<DocId>(model.maximum()));
  std::vector<DocId> seen;
  cow.for_each([&](DocId id) { seen.push_back(id); });
  EXPECT_EQ(seen.size(), model.cardinality());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  for (DocId id : {DocId{0}, DocId{65535}, DocId{65536}, DocId{3 * 65536}, DocId{9999999}}) {
    EXPECT_EQ(cow.contains(id), model.contains(id)) << id;
  }
  // Copies taken along the way still hold exactly what they held.
  for (const auto& [copy, expected] : copies) EXPECT_EQ(copy.to_bitmap(), expected);

  // Set operations with plain bitmaps.
  Bitmap other;
  for (int i = 0; i < 3000; ++i) other.add(random_id(rng));
  EXPECT_EQ(cow & other, model & other);
  EXPECT_EQ(other & cow, model & other);
  EXPECT_EQ(cow - other, model - other);
  EXPECT_EQ(other - cow, other - model);
  EXPECT_EQ(cow | other, model | other);
  Bitmap a = other, b = other, c = other;
  a &= cow;
  b |= cow;
  c -= cow;
  EXPECT_EQ(a, other & model);
  EXPECT_EQ(b, other | model);
  EXPECT_EQ(c, other - model);
  EXPECT_EQ(CowBitmap(model), cow);
}

TEST(CowBitmap, EmptyAndShared) {
  CowBitmap empty;
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_EQ(empty.maximum(), std::nullopt);
  EXPECT_EQ(empty & Bitmap::bitmapOf(2, 1, 2), Bitmap());
  CowBitmap one;
  one.add(70000);
  one.remove(70000);  // an emptied chunk reads as empty
  EXPECT_TRUE(one.isEmpty());
  EXPECT_EQ(one.maximum(), std::nullopt);

  CowBitmap a;
  a.add(1);
  a.add(100000);
  CowBitmap b = a;
  EXPECT_TRUE(b.shares_with(a));
  b.add(2);
  EXPECT_FALSE(b.shares_with(a));
  EXPECT_FALSE(a.contains(2));
  a.remove(3);  // absent: changes nothing, copies nothing
  CowBitmap c = a;
  c.remove(5);
  EXPECT_TRUE(c.shares_with(a));
}

// New documents add ascending ids: they go to a tail that copies share and
// the writer appends to in place. Copies taken all along (including two
// copies that both append after the same point, and copies that remove ids
// or add one out of order) must each keep exactly their own ids, across
// tails moved to the chunks and chunk boundaries.
TEST(CowBitmap, AscendingAddsShareATailWithCopies) {
  std::mt19937 rng(11);
  CowBitmap cow;
  Bitmap model;
  std::vector<std::pair<CowBitmap, Bitmap>> copies;
  DocId next = 65536 - 3000;
  for (int step = 0; step < 3 * static_cast<int>(CowBitmap::kTailLimit); ++step) {
    const uint32_t op = rng() % 100;
    if (op < 90) {
      cow.add(next);
      model.add(next);
      next += 1 + rng() % 40;
    } else if (op < 94 && !model.isEmpty()) {  // remove: often a recent id
      const DocId id = rng() % 2 ? model.maximum() - rng() % 50 : rng() % next;
      cow.remove(id);
      model.remove(id);
    } else if (op < 96) {  // an id below others
      const DocId id = rng() % next;
      cow.add(id);
      model.add(id);
    } else {  // a sibling copy appends after the same point as the original
      CowBitmap sibling = cow;
      Bitmap sibling_model = model;
      sibling.add(next + 1);
      sibling_model.add(next + 1);
      copies.emplace_back(sibling, sibling_model);
    }
    if (step % 97 == 0) copies.emplace_back(cow, model);
  }
  // Ascending batches, one short (tail) and one long (straight to chunks).
  for (size_t n : {size_t{100}, CowBitmap::kTailLimit + 5}) {
    std::vector<DocId> batch;
    for (size_t k = 0; k < n; ++k) batch.push_back(next += 1 + rng() % 3);
    cow.add_many(batch.data(), batch.size());
    model.addMany(batch.size(), batch.data());
    copies.emplace_back(cow, model);
  }
  copies.emplace_back(cow, model);

  Bitmap other;
  for (int i = 0; i < 5000; ++i) other.add(rng() % (next + 10));
  for (size_t g = 0; g < copies.size(); ++g) {
    SCOPED_TRACE(testing::Message() << "copy " << g);
    const auto& [copy, expected] = copies[g];
    ASSERT_EQ(copy.to_bitmap(), expected);
    EXPECT_EQ(copy.cardinality(), expected.cardinality());
    EXPECT_EQ(copy.maximum(),
              expected.isEmpty() ? std::nullopt : std::optional<DocId>(expected.maximum()));
    for (DocId probe = expected.maximum() - 200; probe <= expected.maximum() + 2; ++probe) {
      ASSERT_EQ(copy.contains(probe), expected.contains(probe)) << probe;
    }
    EXPECT_EQ(copy & other, expected & other);
    EXPECT_EQ(copy - other, expected - other);
    EXPECT_EQ(other - copy, other - expected);
    EXPECT_EQ(copy | other, expected | other);
    std::vector<DocId> seen;
    copy.for_each([&](DocId id) { seen.push_back(id); });
    EXPECT_EQ(seen.size(), expected.cardinality());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  }
}

}  // namespace
}  // namespace tarnwick
