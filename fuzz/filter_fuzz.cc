// fuzz-links: tarnwick_search
//
// libFuzzer target for the JSON filter language: the input is a filter text,
// parsed and validated, then (when valid) evaluated over a small store two
// ways: on the writer's index, and on a reader's published view whose base
// and delta split the documents (the delta holding the newer half and
// deletions since the fold). Findings besides crashes:
//   - both evaluations give the same ids;
//   - results are live documents only, and within the candidates given;
//   - {"$not": F} gives exactly the live documents F does not match;
//   - parsing is deterministic: a text parses the same way twice (errors
//     carry the same message).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "index/core_index.h"
#include "index/locked_core.h"
#include "mvcc/publish.h"
#include "mvcc/snapshot.h"
#include "query/filter.h"
#include "query/filter_eval.h"
#include "query/index_sources.h"
#include "search/index_access.h"

namespace {

using namespace tarnwick;
using fuzz::check;

// Metadata of the store's documents: every kind of value the filters
// distinguish (numbers of several spellings and magnitudes, strings, booleans,
// null, arrays, nested objects), with fields present in some documents only.
constexpr const char* kMetadata[] = {
    R"({"n": 1, "s": "a", "b": true, "tags": ["x", "y"]})",
    R"({"n": 2.5, "s": "b", "b": false, "tags": ["y"]})",
    R"({"n": -3, "s": "", "nul": null, "tags": []})",
    R"({"n": 1e300, "s": "a", "obj": {"k": 1}})",
    R"({"n": 9007199254740993, "s": "\u00e9t\u00e9", "b": true})",
    R"({"n": 1.0, "s": "A", "arr": [1, "1", true, null]})",
    R"({"s": "z", "only": 7, "id": "not-the-id"})",
    R"({})",
    R"({"n": -0.0, "b": false, "tags": ["x"], "nul": 0})",
    R"({"n": 3, "s": "a", "arr": [[1], {"k": 2}]})",
    R"({"n": 100, "s": "b", "only": "7"})",
    R"({"n": 0.1, "s": "c", "b": null})",
};
constexpr size_t kDocs = sizeof(kMetadata) / sizeof(kMetadata[0]);

struct Store {
  std::string dir;
  std::shared_ptr<LockedCore> core = std::make_shared<LockedCore>();
  std::unique_ptr<Publisher> pub;
};

void add(Store& s, size_t i) {
  const std::string id = "doc" + std::to_string(i);
  if (!s.core->index
           ->insert_in_mem_inner(id, "text " + id, std::nullopt, kMetadata[i], nullptr, true)
           .ok()) {
    std::abort();
  }
}

const Store& store() {
  static const Store* s = [] {
    auto* st = new Store;
    st->dir = fuzz::make_temp_dir(/*remove_at_exit=*/true);
    auto core = CoreIndex::open(st->dir, /*readonly=*/false);
    if (!core.ok()) std::abort();
    st->core->index = std::move(core).value();
    CoreIndex& c = *st->core->index;
    for (size_t i = 0; i < kDocs / 2; ++i) add(*st, i);
    c.delete_in_mem("doc1");
    st->pub = std::make_unique<Publisher>(Snapshot::fold(c), 4.0, 256);
    for (size_t i = kDocs / 2; i < kDocs; ++i) add(*st, i);
    c.delete_in_mem("doc3");
    c.delete_in_mem("doc8");
    republish(*st->pub, c);
    return st;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<Filter> filter = parse_filter(text);
  Result<Filter> again = parse_filter(text);
  check(filter.ok() == again.ok());
  if (!filter.ok()) {
    check(filter.status().message() == again.status().message());
    return 0;
  }
  (void)is_expensive_filter(*filter);

  const Store& s = store();
  const CoreIndex& core = *s.core->index;
  const Bitmap on_core = evaluate_filter(CoreFilterSource(core), *filter, nullptr);
  check(on_core.isSubset(core.valid));
  if (filter->matches_everything()) check(on_core == core.valid);

  const ViewAccess view(s.pub->published.load(), s.core.get());
  const Bitmap on_view = view.evaluate_filter(*filter, nullptr);
  check(on_view == on_core);

  Bitmap candidates;
  for (DocId id = 0; id < kDocs; id += 2) candidates.add(id);
  const Bitmap within = evaluate_filter(CoreFilterSource(core), *filter, &candidates);
  check(within == (on_core & candidates));
  check(view.evaluate_filter(*filter, &candidates) == within);

  std::string negated = "{\"$not\": ";
  negated.append(text);
  negated.append("}");
  Result<Filter> not_filter = parse_filter(negated);
  if (not_filter.ok()) {
    const Bitmap complement = evaluate_filter(CoreFilterSource(core), *not_filter, nullptr);
    check(complement == (core.valid - on_core));
  }
  return 0;
}
