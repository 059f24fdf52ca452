#include "search/result_order.h"

#include <algorithm>
#include <utility>

#include "index/numeric_bsi.h"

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

bool facet_before(const FacetCount& a, const FacetCount& b) {
  if (a.count != b.count) return a.count > b.count;
  if (a.value.kind != b.value.kind) return a.value.kind < b.value.kind;
  return a.value.text < b.value.text;
}

// A match as the numeric order ranks it: `rank` is the key (ascending) or
// its complement (descending), and UINT64_MAX for a document without a
// value, so that one comparison of (rank, id) gives the whole order. No
// stored key is 0 or UINT64_MAX (both encode NaNs), so neither a key nor its
// complement collides with the no-value rank.
struct Ranked {
  uint64_t rank;
  DocId id;
  float score;
};

bool ranked_before(const Ranked& a, const Ranked& b) {
  return a.rank != b.rank ? a.rank < b.rank : a.id < b.id;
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
    LockedCore& core, const Snapshot& view, std::vector<ScoredHit> hits, const NumericOrder& order,
    const SearchWindow& window, const RowOptions& rows, std::optional<uint64_t> budget) {
  std::vector<ScoredHit> page;
  if (window.offset < hits.size()) {
    const ViewNumericColumns column = numeric_columns(view, order.field);
    std::vector<Ranked> ranked;
    ranked.reserve(hits.size());
    for (const ScoredHit& h : hits) {
      const uint64_t key = column.key(h.id);
      const uint64_t rank =
          key == NumericColumn::kNone ? UINT64_MAX : (order.descending ? ~key : key);
      ranked.push_back(Ranked{rank, h.id, h.score});
    }
    const size_t end = static_cast<size_t>(std::min<uint64_t>(
        ranked.size(), window.offset + std::min<uint64_t>(window.take, ranked.size())));
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(end), ranked.end(),
                      ranked_before);
    for (size_t i = static_cast<size_t>(window.offset); i < end; ++i) {
      page.push_back(ScoredHit{ranked[i].id, ranked[i].score});
    }
  }
  ReaderMutexLock lock(core.mu);
  if (budget) return assemble_bounded_results(core.index->files, page, rows, *budget);
  return assemble_results(core.index->files, page, rows);
}

std::vector<FacetCount> facet_counts(const Snapshot& view, std::span<const DocId> ids,
                                     std::string_view field, size_t top_n) {
  const ViewFacetColumns cols = facet_columns(view, field);
  const FacetColumn& base = *cols.base;
  const FacetColumn& delta = *cols.delta;
  std::vector<uint64_t> base_counts(base.values.size());
  std::vector<uint64_t> delta_counts(delta.values.size());
  for (DocId id : ids) {
    if (id < delta.first) {
      base.for_each_value(id, [&](uint32_t o) { ++base_counts[o]; });
    } else {
      delta.for_each_value(id, [&](uint32_t o) { ++delta_counts[o]; });
    }
  }
  // A value in both halves adds up under the base's ordinal.
  std::vector<FacetCount> out;
  for (uint32_t o = 0; o < delta_counts.size(); ++o) {
    if (delta_counts[o] == 0) continue;
    const FacetValue& v = delta.values[o];
    auto it = base.ordinal_of.find(std::pair<int, std::string>(static_cast<int>(v.kind), v.text));
    if (it != base.ordinal_of.end()) {
      base_counts[it->second] += delta_counts[o];
    } else {
      out.push_back(FacetCount{v, delta_counts[o]});
    }
  }
  for (uint32_t o = 0; o < base_counts.size(); ++o) {
    if (base_counts[o] != 0) out.push_back(FacetCount{base.values[o], base_counts[o]});
  }
  const size_t keep = std::min(top_n, out.size());
  std::partial_sort(out.begin(), out.begin() + static_cast<ptrdiff_t>(keep), out.end(),
                    facet_before);
  out.resize(keep);
  return out;
}

}  // namespace tarnwick
