/*
 * Builds per-document facet and numeric columns for one metadata field from a view's value index
 * and numeric index. Columns for the Base's ids are cached inside the Base, and the delta's are
 * rebuilt on every call. facet_value_of_key turns each value-index key into a typed value, and
 * FacetColumnBuilder interns those values as ordinals and records each id's distinct ordinals.
 * build_facet_column walks the keys in byte order, so integer keys are seen before rounded number
 * keys. build_numeric_column copies each id's numeric key into a dense vector. The Base's
 * doc_values_mu is held only while its cache is filled or read.
 */
#include "search/doc_values.h"

#include <algorithm>

#include "index/meta_keys.h"
#include "index/numeric_bsi.h"
#include "index/postings.h"
#include "index/value_index.h"

namespace tarnwick {
namespace {

// The length is given explicitly because each prefix starts with a NUL byte, at which the
// single-argument constructor would stop, giving an empty view.
constexpr std::string_view kBoolPrefix("\0#bool:", 7);
constexpr std::string_view kNumPrefix("\0#num:", 6);
constexpr std::string_view kIntPrefix("\0#int:", 6);

// A value index key as a facet value (meta_keys.h gives the key formats).
FacetValue facet_value_of_key(uint32_t format, std::string_view key) {
  // Keys in the legacy format, and keys not led by a NUL byte, are plain strings taken whole.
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
  // Only the leading marker byte is dropped; the rest is kept as the string's text.
  return {FacetValue::Kind::kString, std::string(key.substr(1))};  // an escaped 0x00 string
}

// Fills a FacetColumn: interns values, records each id's distinct ordinals.
class FacetColumnBuilder {
 public:
  // The column spans [first, end); an end at or below first gives an empty column, and every slot
  // starts as kNone.
  FacetColumnBuilder(DocId first, DocId end) {
    col_.first = first;
    col_.ord.assign(end > first ? end - first : 0, FacetColumn::kNone);
  }

  // The map key includes the kind, so the string "true" and the boolean true get separate
  // ordinals. A repeated value returns its first ordinal, so `values` keeps one entry per ordinal.
  uint32_t intern(FacetValue v) {
    auto [it, inserted] =
        col_.ordinal_of.try_emplace(std::pair<int, std::string>(static_cast<int>(v.kind), v.text),
                                    static_cast<uint32_t>(col_.values.size()));
    if (inserted) col_.values.push_back(std::move(v));
    return it->second;
  }

  // Ids outside the column are ignored. A kNone slot takes the ordinal; a second, different
  // ordinal moves both into `several` and marks the slot kSeveral; later ordinals are added once
  // each. For example, ordinals 3, 3, 5, 3 for one id leave kSeveral with several[id] = {3, 5}.
  void assign(DocId id, uint32_t o) {
    if (id < col_.first || id - col_.first >= col_.ord.size()) return;
    uint32_t& slot = col_.ord[id - col_.first];
    if (slot == FacetColumn::kNone) {
      slot = o;
    } else if (slot == FacetColumn::kSeveral) {
      std::vector<uint32_t>& all = col_.several[id];
      if (std::find(all.begin(), all.end(), o) == all.end()) all.push_back(o);
    } else if (slot != o) {
      col_.several[id] = {slot, o};
      slot = FacetColumn::kSeveral;
    }
  }

  // The column is moved out, so the builder must not be used afterwards.
  std::shared_ptr<const FacetColumn> finish() {
    return std::make_shared<const FacetColumn>(std::move(col_));
  }

 private:
  FacetColumn col_;
};

// The last id a value index or numeric index of `field` holds, plus one.
DocId id_end(const ValueIndex* values, const NumericBsiIndex* num) {
  // The value index gives no maximum id, so every id of every value is scanned; for the numeric
  // index the bitmap's maximum is enough.
  DocId end = 0;
  if (values != nullptr) {
    values->for_each_sorted([&](std::string_view, const ValueLookup& lookup) {
      lookup.for_each([&](DocId id) { end = std::max(end, id + 1); });
    });
  }
  if (num != nullptr) {
    const Bitmap ids = num->ids();
    if (!ids.isEmpty()) end = std::max(end, ids.maximum() + 1);
  }
  return end;
}

const NumericBsiIndex* find_numeric(const NumericFields& fields, std::string_view field) {
  auto it = fields.find(key_view(field));
  return it == fields.end() ? nullptr : it->second.get();
}

// The facet column of one half of a view. Strings, booleans and array
// elements come from the value index; scalar numbers from the numeric index.
// An integer of 2^53 or more counts once, by its exact key: as a scalar it is
// also in the numeric index, and as an array element it also has the
// "#num:" key of its rounded double, which its documents do not count (keys
// come in byte order, so every "#int:" key is seen before any "#num:" one).
std::shared_ptr<const FacetColumn> build_facet_column(const FieldValues& fv,
                                                      const NumericFields& nf, uint32_t format,
                                                      std::string_view field, DocId first) {
  const ValueIndex* values = fv.find(field);
  const NumericBsiIndex* num = find_numeric(nf, field);
  FacetColumnBuilder b(first, std::max(first, id_end(values, num)));
  // Ids that received an exact "#int:" key; the numeric pass below leaves them out so that each
  // counts once.
  Bitmap exact_keyed;
  absl::flat_hash_map<std::string, Bitmap> rounded;  // "#num:" text -> ids of exact ones
  if (values != nullptr) {
    values->for_each_sorted([&](std::string_view key, const ValueLookup& lookup) {
      FacetValue v = facet_value_of_key(format, key);
      const bool exact = key.starts_with(kIntPrefix);
      const Bitmap* skip = nullptr;
      // For a "#num:" key, the ids whose exact integer already rounded to this text are skipped.
      if (key.starts_with(kNumPrefix)) {
        auto it = rounded.find(v.text);
        if (it != rounded.end()) skip = &it->second;
      }
      Bitmap* rounds = nullptr;
      if (exact) {
        // An integer whose shortest decimal differs from its exact digits cannot be held exactly
        // by a double. Its ids are recorded under the rounded text, so the later "#num:" key is
        // skipped for them. For example, exact "9007199254740993" parses to 9007199254740992, and
        // its ids go under that text.
        const std::optional<double> x = parse_finite_double(v.text);
        if (x && shortest_decimal(*x) != v.text) rounds = &rounded[shortest_decimal(*x)];
      }
      const uint32_t o = b.intern(std::move(v));
      lookup.for_each([&](DocId id) {
        if (skip != nullptr && skip->contains(id)) return;
        b.assign(id, o);
        if (exact) exact_keyed.add(id);
        if (rounds != nullptr) rounds->add(id);
      });
    });
  }
  if (num != nullptr) {
    // Numeric scalars of ids already counted through an exact key are dropped; each remaining id
    // takes the ordinal of its decoded key's shortest decimal.
    const Bitmap with = num->ids() - exact_keyed;
    std::vector<DocId> ids(with.cardinality());
    with.toUint32Array(ids.data());
    std::vector<uint64_t> keys;
    num->keys_of(ids, &keys);
    // Caches key to ordinal, so each distinct key is decoded and formatted only once.
    absl::flat_hash_map<uint64_t, uint32_t> ordinal_of_key;
    for (size_t i = 0; i < ids.size(); ++i) {
      auto [it, inserted] = ordinal_of_key.try_emplace(keys[i], 0);
      if (inserted) {
        it->second = b.intern(
            {FacetValue::Kind::kNumber, shortest_decimal(NumericBsiIndex::decode(keys[i]))});
      }
      b.assign(ids[i], it->second);
    }
  }
  return b.finish();
}

std::shared_ptr<const NumericColumn> build_numeric_column(const NumericFields& nf,
                                                          std::string_view field, DocId first) {
  auto col = std::make_shared<NumericColumn>();
  col->first = first;
  const NumericBsiIndex* num = find_numeric(nf, field);
  if (num == nullptr) return col;
  const Bitmap with = num->ids();
  if (with.isEmpty()) return col;
  std::vector<DocId> ids(with.cardinality());
  with.toUint32Array(ids.data());
  std::vector<uint64_t> keys;
  num->keys_of(ids, &keys);
  // toUint32Array yields ascending ids, so ids.back() is the largest. keys[i] is taken as the key
  // of ids[i]; ids below first are skipped, and ids without a number stay kNone.
  const DocId end = std::max(first, ids.back() + 1);
  col->keys.assign(end - first, NumericColumn::kNone);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] >= first) col->keys[ids[i] - first] = keys[i];
  }
  return col;
}

// The columns kept in a Base (Base::doc_values).
struct BaseDocValues {
  absl::flat_hash_map<std::string, std::shared_ptr<const FacetColumn>> facets;
  absl::flat_hash_map<std::string, std::shared_ptr<const NumericColumn>> numeric;
};

// The cache is created on first use, and assigned through a const Base. The caller must hold
// doc_values_mu, which guards both the pointer and the maps.
BaseDocValues& cache_of(const Base& base) TW_REQUIRES(base.doc_values_mu) {
  if (!base.doc_values) base.doc_values = std::make_shared<BaseDocValues>();
  return *static_cast<BaseDocValues*>(base.doc_values.get());
}

}  // namespace

ViewFacetColumns facet_columns(const Snapshot& view, std::string_view field) {
  const Base& base = *view.base;
  const Delta& delta = *view.delta;
  ViewFacetColumns out;
  {
    MutexLock lock(base.doc_values_mu);
    // operator[] inserts an empty pointer for a new field, so the null check decides whether to
    // build. The build runs under the lock, so concurrent readers of one field wait and then share
    // a single column.
    auto& slot = cache_of(base).facets[std::string(field)];
    if (!slot) {
      slot = build_facet_column(base.field_values, base.numeric_fields, base.meta->meta_key_format,
                                field, 0);
    }
    out.base = slot;
  }
  // The delta's column is built outside the lock for every call, starting at delta.first_id and
  // using the delta's own key format.
  out.delta = build_facet_column(delta.field_values, delta.numeric_fields, delta.meta_key_format,
                                 field, delta.first_id);
  return out;
}

ViewNumericColumns numeric_columns(const Snapshot& view, std::string_view field) {
  const Base& base = *view.base;
  const Delta& delta = *view.delta;
  ViewNumericColumns out;
  {
    MutexLock lock(base.doc_values_mu);
    auto& slot = cache_of(base).numeric[std::string(field)];
    if (!slot) slot = build_numeric_column(base.numeric_fields, field, 0);
    out.base = slot;
  }
  out.delta = build_numeric_column(delta.numeric_fields, field, delta.first_id);
  // Records where delta ids begin, so ViewNumericColumns::key sends each id to the base column or
  // to the delta column.
  out.delta_first = delta.first_id;
  return out;
}

}  // namespace tarnwick
