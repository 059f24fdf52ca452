// Filters over a store whose metadata has many distinct values (a value per
// document, values that grow past the array form into bitmaps), checked
// against a model on the writer's index and on pinned copies of its value
// index: the copies a fold or a publication takes, which must keep answering
// for the moment they were taken while the writer keeps adding.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "index/core_index.h"
#include "query/filter.h"
#include "query/filter_eval.h"
#include "query/index_sources.h"

namespace tarnwick {
namespace {

struct ModelDoc {
  std::string u;               // distinct per document
  std::string g;               // one of a few groups
  std::vector<std::string> m;  // a few of a few hundred words
  bool live = true;
};

// A pinned image of the metadata indexes, read as a filter source.
struct Pinned {
  FieldValues values;
  FieldBitmaps presence;
  Bitmap valid;
  std::vector<ModelDoc> docs;  // the model at that moment

  const Bitmap& live_set() const { return valid; }
  uint32_t meta_key_format() const { return kMetaKeyFormatCurrent; }
  bool field_known(std::string_view f) const { return f == "u" || f == "g" || f == "m"; }
  ValueLookup value_bitmap(std::string_view field, std::string_view key) const {
    return values.find(field, key);
  }
  const CowBitmap* presence_bitmap(std::string_view field) const {
    auto it = presence.find(key_view(field));
    return it == presence.end() ? nullptr : &it->second;
  }
  const NumericBsiIndex* numeric_index(std::string_view) const { return nullptr; }
  std::optional<DocId> lookup_external_id(std::string_view) const { return std::nullopt; }
};
static_assert(FilterSource<Pinned>);

struct Case {
  std::string json;
  std::function<bool(const ModelDoc&)> holds;
};

bool has(const std::vector<std::string>& xs, const std::string& x) {
  for (const std::string& y : xs) {
    if (y == x) return true;
  }
  return false;
}

template <typename Source>
void expect_model(const Source& src, const std::vector<ModelDoc>& docs, const Case& c,
                  const std::string& where) {
  Result<Filter> f = parse_filter(c.json);
  ASSERT_TRUE(f.ok()) << c.json;
  Bitmap want;
  for (size_t id = 0; id < docs.size(); ++id) {
    if (docs[id].live && c.holds(docs[id])) want.add(static_cast<DocId>(id));
  }
  ASSERT_EQ(evaluate_filter(src, *f, nullptr), want) << where << ": " << c.json;
}

TEST(ManyValuesFilter, WriterAndPinnedCopiesMatchModel) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  test_support::TempDir dir;
  auto opened = CoreIndex::open(dir.path(), false);
  ASSERT_TRUE(opened.ok());
  CoreIndex& core = **opened;

  std::vector<ModelDoc> docs;
  std::vector<Pinned> pinned;
  auto random_case = [&]() -> Case {
    const size_t n = std::max<size_t>(docs.size(), 1);
    const std::string u = "v" + std::to_string(rng() % (n + 5));  // sometimes absent
    const std::string w = "w" + std::to_string(rng() % 300);
    const std::string w2 = "w" + std::to_string(rng() % 300);
    const std::string g = "g" + std::to_string(rng() % 4);
    switch (rng() % 7) {
      case 0:
        return {R"({"u": ")" + u + "\"}", [=](const ModelDoc& d) { return d.u == u; }};
      case 1:
        return {R"({"m": ")" + w + "\"}", [=](const ModelDoc& d) { return has(d.m, w); }};
      case 2:
        return {R"({"m": {"$in": [")" + w + "\", \"" + w2 + "\"]}}",
                [=](const ModelDoc& d) { return has(d.m, w) || has(d.m, w2); }};
      case 3:
        return {R"({"u": {"$ne": ")" + u + "\"}}", [=](const ModelDoc& d) { return d.u != u; }};
      case 4:
        return {R"({"$or": [{"u": ")" + u + R"("}, {"g": ")" + g + "\"}]}",
                [=](const ModelDoc& d) { return d.u == u || d.g == g; }};
      case 5:
        return {R"({"m": {"$nin": [")" + w + "\"]}, \"g\": \"" + g + "\"}",
                [=](const ModelDoc& d) { return !has(d.m, w) && d.g == g; }};
      default:
        return {R"({"$not": {"g": ")" + g + "\"}}", [=](const ModelDoc& d) { return d.g != g; }};
    }
  };

  for (int step = 0; step < 400; ++step) {
    if (rng() % 5 != 0) {
      // A batch of new documents.
      const int size = 1 + static_cast<int>(rng() % 120);
      std::vector<std::string> exts(size), metas(size);
      std::vector<std::optional<std::string>> titles(size);
      std::vector<CoreIndex::DocRef> refs;
      for (int k = 0; k < size; ++k) {
        ModelDoc d;
        const size_t id = docs.size();
        d.u = "v" + std::to_string(id);
        d.g = "g" + std::to_string(rng() % 4);
        std::string m = "[";
        for (int j = static_cast<int>(rng() % 4); j > 0; --j) {
          const std::string w = "w" + std::to_string(rng() % 300);
          if (has(d.m, w)) continue;
          d.m.push_back(w);
          m += (m.size() > 1 ? ", \"" : "\"") + w + "\"";
        }
        m += "]";
        exts[k] = "d" + std::to_string(id);
        metas[k] = R"({"u": ")" + d.u + R"(", "g": ")" + d.g + R"(", "m": )" + m + "}";
        docs.push_back(std::move(d));
      }
      for (int k = 0; k < size; ++k) refs.push_back({exts[k], "x", &titles[k], metas[k]});
      size_t committed = 0;
      ASSERT_TRUE(core.insert_batch(refs, nullptr, true, &committed).ok());
    } else if (!docs.empty()) {
      for (int k = 1 + static_cast<int>(rng() % 10); k > 0; --k) {
        const size_t victim = rng() % docs.size();
        core.delete_in_mem("d" + std::to_string(victim));
        docs[victim].live = false;
      }
    }
    if (rng() % 8 == 0) {
      // What a fold takes: copies of the maps, after the writer froze its
      // value index (or, at open, before anything was frozen).
      if (rng() % 4 != 0) core.field_values.freeze();
      pinned.push_back({core.field_values, core.field_presence, core.valid, docs});
    }
    if (rng() % 4 == 0) {
      const CoreFilterSource src(core);
      for (int q = 0; q < 3; ++q) expect_model(src, docs, random_case(), "writer");
    }
  }
  ASSERT_GT(pinned.size(), 20u);
  ASSERT_GT(docs.size(), 10000u);
  // Many values grew past the array form, and the writer kept changing
  // every one of them after the copies were taken.
  for (size_t i = 0; i < pinned.size(); ++i) {
    const Pinned& p = pinned[i];
    for (int q = 0; q < 40; ++q) {
      // Filters on what the model holds at that moment.
      std::vector<ModelDoc> now = p.docs;
      expect_model(p, now, random_case(), "copy " + std::to_string(i));
    }
  }
  const CoreFilterSource src(core);
  for (int q = 0; q < 100; ++q) expect_model(src, docs, random_case(), "writer at the end");
}

}  // namespace
}  // namespace tarnwick
