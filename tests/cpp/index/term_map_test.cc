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
    bool created = false;
    std::shared_ptr<Val>& slot = map.slot(
        term, [&](std::string_view t) { return std::make_shared<Val>(t, value); }, &created);
    EXPECT_EQ(created, model.count(term) == 0) << term;
    if (!created) slot = std::make_shared<Val>(term, value);  // a replaced value object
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

}  // namespace
}  // namespace tarnwick
