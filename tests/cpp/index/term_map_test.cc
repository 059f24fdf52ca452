#include "index/term_map.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

struct Val {
  Val(std::string_view t, int v) : term(t), value(v) {}
  std::string term;
  int value;
};
using Map = TermMap<Val>;
using Model = std::map<std::string, int>;

void expect_matches(const Map& map, const Model& model) {
  EXPECT_EQ(map.size(), model.size());
  for (const auto& [term, value] : model) {
    const Val* v = map.find(term);
    ASSERT_NE(v, nullptr) << term;
    EXPECT_EQ(v->value, value) << term;
  }
  size_t visited = 0;
  map.for_each([&](std::string_view term, const Val& v) {
    ++visited;
    auto it = model.find(std::string(term));
    ASSERT_NE(it, model.end()) << term;
    EXPECT_EQ(v.value, it->second) << term;
  });
  EXPECT_EQ(visited, model.size());
  EXPECT_EQ(map.find("never-added"), nullptr);
}

// Copies share pages and shards with the map; new terms, replaced values and
// the growth of the shard count (which rebuilds every page) must never show
// in a copy taken before them.
TEST(TermMap, CopiesAreIsolatedFromLaterChangesAcrossGrowth) {
  std::mt19937 rng(5);
  Map map;
  Model model;
  std::vector<std::pair<Map, Model>> copies;
  for (int step = 0; step < 20000; ++step) {
    const std::string term = "t" + std::to_string(rng() % 12000);
    const int value = step;
    if (model.count(term) == 0 && step % 2 == 0) {
      // The caller already knows the term is absent and has its hash.
      map.insert_absent(term, Map::hash_of(term),
                        [&](std::string_view t) { return std::make_unique<Val>(t, value); });
      model[term] = value;
      if (step % 1500 == 0) copies.emplace_back(map, model);
      continue;
    }
    bool created = false;
    Val*& slot = map.slot(
        term, [&](std::string_view t) { return std::make_unique<Val>(t, value); }, &created);
    EXPECT_EQ(created, model.count(term) == 0) << term;
    if (!created) slot = map.own(std::make_unique<Val>(term, value));  // a replaced value object
    model[term] = value;
    if (step % 1500 == 0) copies.emplace_back(map, model);
  }
  copies.emplace_back(map, model);
  for (size_t g = 0; g < copies.size(); ++g) {
    SCOPED_TRACE(testing::Message() << "copy " << g);
    expect_matches(copies[g].first, copies[g].second);
    if (HasFailure()) return;
  }
}

// Value objects belong to no single map: a copy, or a map that borrowed them
// (share), keeps them readable after the map that made them is gone, and a
// borrowing map can still make values of its own. Run under ASan, a value
// freed too early shows as a use after free.
TEST(TermMap, ValuesLiveAsLongAsAnyMapThatReachesThem) {
  auto maker = std::make_unique<Map>();
  Model model;
  for (int i = 0; i < 3000; ++i) {
    const std::string term = "w" + std::to_string(i);
    maker->slot(term, [&](std::string_view t) { return std::make_unique<Val>(t, i); });
    model[term] = i;
  }
  auto copy = std::make_unique<Map>(*maker);
  Map borrower;
  Model borrowed;
  for (int i = 0; i < 3000; i += 7) {
    const std::string term = "w" + std::to_string(i);
    borrower.share(term, *maker->find_slot(term), *maker);
    borrowed[term] = i;
  }
  maker.reset();
  expect_matches(*copy, model);
  copy.reset();
  expect_matches(borrower, borrowed);
  // Its own values next to the borrowed ones, across growth.
  for (int i = 0; i < 2000; ++i) {
    const std::string term = "own" + std::to_string(i);
    borrower.slot(term, [&](std::string_view t) { return std::make_unique<Val>(t, -i); });
    borrowed[term] = -i;
  }
  expect_matches(borrower, borrowed);
  borrower.clear();
  expect_matches(borrower, {});
}

}  // namespace
}  // namespace tarnwick
