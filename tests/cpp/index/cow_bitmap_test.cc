#include "index/cow_bitmap.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarnwick
