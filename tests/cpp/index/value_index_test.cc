#include "index/value_index.h"

#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

using Model = std::map<std::string, std::map<std::string, std::set<DocId>>>;

std::vector<DocId> ids_of(const ValueLookup& v) {
  std::vector<DocId> out;
  v.for_each([&](DocId id) { out.push_back(id); });
  return out;
}

// Every field, key and id of `fv` equals the model, through every reader:
// lookups, both iteration orders, the set operations and the array/bitmap
// accessors.
void expect_equal(const FieldValues& fv, const Model& model, const std::string& where) {
  ASSERT_EQ(fv.size(), model.size()) << where;
  std::vector<std::string> fields_seen;
  fv.for_each_field_sorted([&](std::string_view field, const ValueIndex& values) {
    fields_seen.emplace_back(field);
    const auto& want = model.at(std::string(field));
    ASSERT_EQ(values.size(), want.size()) << where << " field " << field;
    std::vector<std::string> keys_seen;
    values.for_each_sorted([&](std::string_view key, const ValueLookup& ids) {
      keys_seen.emplace_back(key);
      const std::set<DocId>& w = want.at(std::string(key));
      const std::vector<DocId> want_ids(w.begin(), w.end());
      EXPECT_EQ(ids_of(ids), want_ids) << where << " key " << key;
      EXPECT_EQ(ids.cardinality(), w.size());
      // A point lookup finds the same ids as the walk.
      EXPECT_EQ(ids_of(values.at(key)), want_ids) << where << " key " << key;
      EXPECT_TRUE(values.at(key).contains(*w.rbegin()));
    });
    std::vector<std::string> want_keys;
    for (const auto& [k, _] : want) want_keys.push_back(k);
    EXPECT_EQ(keys_seen, want_keys) << where << ": for_each_sorted is in key order";
  });
  std::vector<std::string> want_fields;
  for (const auto& [f, _] : model) want_fields.push_back(f);
  EXPECT_EQ(fields_seen, want_fields) << where;
}

// Random adds (ascending mostly, as the writer does, with out-of-order ids
// and duplicates as a loader may send) against a set model; copies taken
// along the way (what a fold or a publication takes) must keep exactly the
// content they had, while the original keeps changing.
TEST(ValueIndex, MatchesModelAndCopiesNeverChange) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  FieldValues fv;
  Model model;
  std::vector<std::pair<FieldValues, Model>> copies;
  DocId next = 0;
  for (int step = 0; step < 30000; ++step) {
    const std::string field = "f" + std::to_string(rng() % 3);
    // Key popularity spans one id per key (the many-distinct case) up to
    // hundreds (past the array limit, into the bitmap form).
    std::string key;
    switch (rng() % 3) {
      case 0:
        key = "u" + std::to_string(step);
        break;
      case 1:
        key = "m" + std::to_string(rng() % 400);
        break;
      default:
        key = "g" + std::to_string(rng() % 4);
    }
    if (rng() % 7 == 0) key = std::string(1, '\0') + key;  // keys are bytes
    DocId id = next;
    if (rng() % 10 == 0) {
      id = static_cast<DocId>(rng() % (next + 1));  // out of order, maybe a duplicate
    } else {
      next += 1 + rng() % 3;
    }
    if (rng() % 20 == 0) {
      std::vector<DocId> many;
      for (int k = static_cast<int>(rng() % 60); k > 0; --k) {
        many.push_back(static_cast<DocId>(rng() % (next + 1)));
      }
      fv.add_many(field, key, many.data(), many.size());
      model[field][key].insert(many.begin(), many.end());
      if (model[field][key].empty()) model[field].erase(key);
      if (model[field].empty()) model.erase(field);
    } else {
      fv.add(field, key, id);
      model[field][key].insert(id);
    }
    // Freezes (the writer's, before a fold or a publication) move the head
    // into runs; copies share the runs and copy what is left of the head.
    if (rng() % 40 == 0) fv.freeze();
    if (step % 1500 == 0) copies.emplace_back(fv, model);
  }
  // add_many of nothing creates no key or field (the model drops empty
  // ones), so an empty entry would show up here.
  expect_equal(fv, model, "original");
  for (size_t i = 0; i < copies.size(); ++i) {
    expect_equal(copies[i].first, copies[i].second, "copy " + std::to_string(i));
  }
}

// The set operations the filter evaluator uses, against a brute-force model
// over random candidate sets, for keys whose ids lie in several runs and the
// head, as arrays, bitmaps or both.
TEST(ValueLookup, SetOperationsMatchModel) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const uint32_t limit = static_cast<uint32_t>(ValueIndex::kSmallLimit);
  for (uint32_t n : {0u, 1u, 2u, 3u, limit, limit + 1, 5000u}) {
    ValueIndex index;
    std::vector<ValueIndex> copies;
    std::set<DocId> want;
    for (uint32_t k = 0; k < n; ++k) {
      const DocId id = static_cast<DocId>(rng() % 200000);
      index.add("k", id);
      want.insert(id);
      if (rng() % 8 == 0) {
        index.freeze();
        copies.push_back(index);
      }
    }
    if (n == 0) {
      EXPECT_FALSE(index.find("k"));
      continue;
    }
    const ValueLookup ids = index.at("k");
    Bitmap cand;
    for (int k = 0; k < 3000; ++k) cand.add(static_cast<DocId>(rng() % 200000));
    for (DocId id : want) {
      if (rng() % 2) cand.add(id);
    }
    Bitmap want_and, want_or = cand, want_minus = cand;
    for (DocId id : want) {
      if (cand.contains(id)) want_and.add(id);
      want_or.add(id);
      want_minus.remove(id);
    }
    EXPECT_EQ(ids & cand, want_and) << n;
    EXPECT_EQ(cand & ids, want_and) << n;
    Bitmap got_or = cand;
    got_or |= ids;
    EXPECT_EQ(got_or, want_or) << n;
    Bitmap got_minus = cand;
    got_minus -= ids;
    EXPECT_EQ(got_minus, want_minus) << n;
    for (DocId probe : {DocId{0}, *want.begin(), *want.rbegin(), *want.rbegin() + 1}) {
      EXPECT_EQ(ids.contains(probe), want.count(probe) == 1) << n << " probe " << probe;
    }
    EXPECT_LE(index.run_count(), 2 + 2 * std::bit_width(n)) << "runs must stay logarithmic";
  }
}

}  // namespace
}  // namespace tarnwick
