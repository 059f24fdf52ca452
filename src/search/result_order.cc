#include "search/result_order.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <utility>

#include "index/meta_keys.h"
#include "index/numeric_bsi.h"
#include "index/value_index.h"

namespace tarnwick {

namespace {

const NumericBsiIndex* numeric_index(const CoreIndex& core, std::string_view field) {
  auto it = core.numeric_fields.find(key_view(field));
  return it == core.numeric_fields.end() ? nullptr : it->second.get();
}

// (key, id) of every id of `ids` that holds a value in `num`, ids ascending.
std::vector<std::pair<uint64_t, DocId>> keyed_ids(const NumericBsiIndex& num, const Bitmap& ids) {
  const Bitmap with = num.with_value(ids);
  std::vector<DocId> valued(with.cardinality());
  with.toUint32Array(valued.data());
  std::vector<uint64_t> keys;
  num.keys_of(valued, &keys);
  std::vector<std::pair<uint64_t, DocId>> out(valued.size());
  for (size_t i = 0; i < valued.size(); ++i) out[i] = {keys[i], valued[i]};
  return out;
}

constexpr std::string_view kBoolPrefix("\0#bool:", 7);
constexpr std::string_view kNumPrefix("\0#num:", 6);
constexpr std::string_view kIntPrefix("\0#int:", 6);

// A value index key as a facet value (meta_keys.h gives the key formats).
FacetValue facet_value_of_key(uint32_t format, std::string_view key) {
  if (format == kMetaKeyFormatLegacy || key.empty() || key[0] != '\0') {
    return {FacetValue::Kind::kString, std::string(key)};
  }
  if (key.starts_with(kBoolPrefix)) {
    return {FacetValue::Kind::kBool, std::string(key.substr(kBoolPrefix.size()))};
  }
  if (key.starts_with(kNumPrefix)) {
    return {FacetValue::Kind::kNumber, std::string(key.substr(kNumPrefix.size()))};
  }
  if (key.starts_with(kIntPrefix)) {
    return {FacetValue::Kind::kNumber, std::string(key.substr(kIntPrefix.size()))};
  }
  return {FacetValue::Kind::kString, std::string(key.substr(1))};  // an escaped 0x00 string
}

bool facet_before(const FacetCount& a, const FacetCount& b) {
  if (a.count != b.count) return a.count > b.count;
  if (a.value.kind != b.value.kind) return a.value.kind < b.value.kind;
  return a.value.text < b.value.text;
}

}  // namespace

std::vector<DocId> order_by_numeric(const CoreIndex& core, const Bitmap& ids,
                                    const NumericOrder& order) {
  std::vector<DocId> out;
  out.reserve(ids.cardinality());
  Bitmap without = ids;
  if (const NumericBsiIndex* num = numeric_index(core, order.field)) {
    std::vector<std::pair<uint64_t, DocId>> keyed = keyed_ids(*num, ids);
    // Equal keys keep ascending ids in both directions.
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
      return order.descending ? a.first > b.first : a.first < b.first;
    });
    for (const auto& [key, id] : keyed) {
      out.push_back(id);
      without.remove(id);
    }
  }
  for (DocId id : without) out.push_back(id);
  return out;
}

Result<std::vector<ResultRow>> numeric_ordered_rows(
    const CoreIndex& core, std::vector<ScoredHit> hits, const NumericOrder& order,
    const SearchWindow& window, const RowOptions& rows, std::optional<uint64_t> budget) {
  absl::flat_hash_map<DocId, float> score_of;
  score_of.reserve(hits.size());
  Bitmap ids;
  for (const ScoredHit& h : hits) {
    score_of[h.id] = h.score;
    ids.add(h.id);
  }
  const std::vector<DocId> ordered = order_by_numeric(core, ids, order);
  std::vector<ScoredHit> page;
  for (uint64_t i = window.offset; i < ordered.size() && i - window.offset < window.take; ++i) {
    page.push_back(ScoredHit{ordered[i], score_of[ordered[i]]});
  }
  if (budget) return assemble_bounded_results(core.files, page, rows, *budget);
  return assemble_results(core.files, page, rows);
}

std::vector<FacetCount> facet_counts(const CoreIndex& core, const Bitmap& ids,
                                     std::string_view field, size_t top_n) {
  // Canonical value -> count; numbers from both indexes meet under one text.
  absl::flat_hash_map<std::pair<int, std::string>, uint64_t> counts;
  auto add = [&](FacetValue v, uint64_t n) {
    counts[{static_cast<int>(v.kind), std::move(v.text)}] += n;
  };
  // A scalar integer of 2^53 or more is in the value index under its exact
  // key as well as in the numeric index: it counts once, by the exact key.
  Bitmap exact_keyed;
  if (const ValueIndex* values = core.field_values.find(field)) {
    values->for_each_sorted([&](std::string_view key, const ValueLookup& lookup) {
      const Bitmap hit = lookup & ids;
      const uint64_t n = hit.cardinality();
      if (n == 0) return;
      if (key.starts_with(kIntPrefix)) exact_keyed |= hit;
      add(facet_value_of_key(core.meta_key_format, key), n);
    });
  }
  if (const NumericBsiIndex* num = numeric_index(core, field)) {
    absl::flat_hash_map<uint64_t, uint64_t> by_key;
    for (const auto& [key, id] : keyed_ids(*num, ids - exact_keyed)) ++by_key[key];
    for (const auto& [key, n] : by_key) {
      add({FacetValue::Kind::kNumber, shortest_decimal(NumericBsiIndex::decode(key))}, n);
    }
  }
  std::vector<FacetCount> out;
  out.reserve(counts.size());
  for (auto& [value, n] : counts) {
    out.push_back({{static_cast<FacetValue::Kind>(value.first), value.second}, n});
  }
  const size_t keep = std::min(top_n, out.size());
  std::partial_sort(out.begin(), out.begin() + static_cast<ptrdiff_t>(keep), out.end(),
                    facet_before);
  out.resize(keep);
  return out;
}

}  // namespace tarnwick
