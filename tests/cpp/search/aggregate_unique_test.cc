// aggregate_unique at a size the Python tests do not reach: tens of thousands
// of documents, so that the value bitmaps and the numeric index hold ids both
// in their shared chunks and slices and in their append-only tails, and ids
// cross chunk boundaries. The fast path must give the general path's text.
#include "search/aggregate_unique.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "query/filter.h"

namespace tarnwick {
namespace {

using test_support::TempDir;

std::string random_group(std::mt19937_64& rng) {
  const int v = static_cast<int>(rng() % 60);
  switch (rng() % 6) {
    case 0:  // an array naming several groups, with numbers and booleans
      return "[\"v" + std::to_string(v) + "\", " + std::to_string(v % 7) + ".5, true, null]";
    case 1:
      return v % 2 ? "true" : "false";
    case 2:
      return "[9007199254740993, \"v" + std::to_string(v) + "\"]";
    default:
      return "\"v" + std::to_string(v) + "\"";
  }
}

Filter filter_of(const char* text) {
  Result<Filter> f = parse_filter(text);
  EXPECT_TRUE(f.ok()) << text;
  return std::move(f).value();
}

TEST(AggregateUniqueTest, FastPathEqualsGeneralPathOnALargeStore) {
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  TempDir dir;
  auto opened = CoreIndex::open(dir.path(), false);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  CoreIndex& core = **opened;
  const int docs = 40000;
  for (int i = 0; i < docs; ++i) {
    // Few distinct sort values: ties must go to the lower id.
    const double n = static_cast<double>(rng() % 500) / 4 - 20;
    std::string meta = "{\"g\": " + random_group(rng) + ", \"n\": " + std::to_string(n) +
                       ", \"o\": " + std::to_string(rng() % 3) + "}";
    ASSERT_TRUE(
        core.insert_in_mem_inner("d" + std::to_string(i), "c", std::nullopt, meta, nullptr, true)
            .ok());
    if (i % 97 == 5) core.delete_in_mem("d" + std::to_string(i - rng() % 5));
  }
  for (const char* filter : {"{}", "{\"o\": 1}", "{\"n\": {\"$gte\": 50}}"}) {
    for (const char* sort : {"n", "id"}) {
      for (bool descending : {true, false}) {
        SCOPED_TRACE(testing::Message() << filter << " " << sort << " " << descending);
        AggregateRequest req;
        req.group_by_field = "g";
        req.sort_by_field = sort;
        req.output_fields = {"n", "o"};
        req.descending = descending;
        const Filter f = filter_of(filter);
        Result<std::string> fast = aggregate_unique(core, f, req, AggregatePath::kFast);
        Result<std::string> general = aggregate_unique(core, f, req, AggregatePath::kGeneral);
        ASSERT_TRUE(fast.ok()) << fast.status().message();
        ASSERT_TRUE(general.ok()) << general.status().message();
        EXPECT_EQ(*fast, *general);
        EXPECT_GT(fast->size(), 100u);
      }
    }
  }
}

// A scalar number or an unindexed value under the group field among the
// matches, or a sort field without a numeric value for every match, sends
// the request to the general path; documents outside the matches do not.
TEST(AggregateUniqueTest, FastPathAppliesOnlyWhereTheIndexesAnswer) {
  TempDir dir;
  auto opened = CoreIndex::open(dir.path(), false);
  ASSERT_TRUE(opened.ok());
  CoreIndex& core = **opened;
  const FieldNameSet skip = {"g"};
  struct Doc {
    const char* id;
    const char* meta;
    const FieldNameSet* skip;
  };
  for (const Doc& d : std::vector<Doc>{
           {"a", R"({"g": "x", "n": 1, "k": "plain"})", nullptr},
           {"b", R"({"g": 7, "n": 2, "k": "scalar"})", nullptr},
           {"c", R"({"g": {"o": 1}, "n": 3, "k": "object"})", nullptr},
           {"d", R"({"g": "y", "n": 4, "k": "skipped"})", &skip},
           {"e", R"({"g": "z", "n": "4", "k": "text-sort"})", nullptr},
       }) {
    ASSERT_TRUE(core.insert_in_mem_inner(d.id, "c", std::nullopt, d.meta, d.skip, true).ok());
  }
  struct Case {
    const char* filter;
    const char* sort;
    bool fast;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"k": "plain"})", "n", true},
           {R"({"k": "plain"})", "_id", true},
           {R"({"k": "plain"})", "missing", false},
           {R"({"k": "scalar"})", "n", false},
           {R"({"k": "object"})", "id", false},
           {R"({"k": "skipped"})", "id", false},
           {R"({"k": "text-sort"})", "n", false},
           {R"({"k": "text-sort"})", "id", true},
           {"{}", "id", false},
       }) {
    SCOPED_TRACE(testing::Message() << c.filter << " " << c.sort);
    AggregateRequest req;
    req.group_by_field = "g";
    req.sort_by_field = c.sort;
    const Filter f = filter_of(c.filter);
    Result<std::string> fast = aggregate_unique(core, f, req, AggregatePath::kFast);
    Result<std::string> general = aggregate_unique(core, f, req, AggregatePath::kGeneral);
    ASSERT_TRUE(general.ok());
    EXPECT_EQ(fast.ok(), c.fast) << (fast.ok() ? *fast : fast.status().message());
    if (fast.ok()) {
      EXPECT_EQ(*fast, *general);
    }
    Result<std::string> automatic = aggregate_unique(core, f, req);
    ASSERT_TRUE(automatic.ok());
    EXPECT_EQ(*automatic, *general);
  }
}

}  // namespace
}  // namespace tarnwick
