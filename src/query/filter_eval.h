// Evaluation of a parsed filter to a bitmap of internal ids.
//
// The algorithm is written once, over the small read interface
// `FilterSource`, and instantiated (static dispatch) for each shape of index
// that can answer it: the writer's CoreIndex and the Base and Delta halves
// of a published snapshot. A reader's view over one Base and one Delta
// answers with evaluate_filter_split below.
//
// Evaluation reads only bitmaps and numeric indexes, never stored document
// text, and never fails: unknown fields and keys yield empty sets.
//
// Invariant of every function here: the result is a subset of the candidate
// set it was given (and of the source's live set).
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>

#include "index/bitmap.h"
#include "index/meta_keys.h"
#include "index/numeric_bsi.h"
#include "index/value_index.h"
#include "query/filter.h"

namespace tarnwick {

// What filter evaluation needs from an index. `s` is read-only; the caller
// keeps it stable for the duration of the call (the CoreIndex under its read
// lock, a snapshot part pinned). All returned pointers are borrowed for that
// duration; nullptr means "no such entry".
//
//   s.live_set() -> const Bitmap&
//       The ids of documents that exist and are not deleted (`valid`): the
//       universe when no candidates are given. Candidates are intersected
//       with it, so results never contain a deleted id.
//   s.meta_key_format() -> uint32_t
//       The metadata key format the source was indexed with (0 or 1).
//   s.field_known(field) -> bool
//       The field is known to the whole index: it appears in field_values,
//       numeric_fields or field_unindexed (a field seen only with null values
//       has an empty field_unindexed entry). Decides whether equality with
//       null and "$exists" may match documents lacking the field. A snapshot
//       part must answer for the whole snapshot (the shared known-field set),
//       not from its own maps only: otherwise a Delta document without the
//       field would miss {"f": null} when only Base documents have f.
//   s.value_bitmap(field, key) -> const Bitmap*, const CowBitmap* or
//       ValueLookup (pointer-like: tests false when absent)
//       The ids of value key `key` in field_values[field] (keys as built
//       by index/meta_keys.h; FieldValues::find(field, key) of
//       index/value_index.h answers it for every shape of index). May
//       contain deleted ids.
//   s.presence_bitmap(field) -> const Bitmap* or const CowBitmap*
//       field_presence[field]: ids with a non-null value of the field.
//   s.numeric_index(field) -> const NumericBsiIndex*
//       numeric_fields[field], the index of the field's scalar numbers.
//   s.lookup_external_id(ext_id) -> std::optional<DocId>
//       The internal id that this source's external-id map holds for the
//       external-id hash of `ext_id`, only when the stored external id of
//       that document equals `ext_id` byte for byte (a hash match alone is
//       not enough). The id may be deleted; evaluation intersects it with
//       the candidates.
// A source's value and presence bitmaps are plain bitmaps, chunk-shared
// bitmaps or value-index entries; evaluation only combines them with plain
// bitmaps (&, -).
template <typename P>
concept BitmapPointer = std::same_as<P, const Bitmap*> || std::same_as<P, const CowBitmap*> ||
    std::same_as<P, ValueLookup>;

template <class S>
concept FilterSource = requires(const S& s, std::string_view field, std::string_view key) {
  { s.live_set() } -> std::convertible_to<const Bitmap&>;
  { s.meta_key_format() } -> std::convertible_to<uint32_t>;
  { s.field_known(field) } -> std::convertible_to<bool>;
  { s.value_bitmap(field, key) } -> BitmapPointer;
  { s.presence_bitmap(field) } -> BitmapPointer;
  { s.numeric_index(field) } -> std::convertible_to<const NumericBsiIndex*>;
  { s.lookup_external_id(key) } -> std::convertible_to<std::optional<DocId>>;
};

// ---------------------------------------------------------------------------
// Primitive lookups.

// Equality of a string or boolean (or, on id/_id, any scalar's text form)
// through the value keys; on id/_id through the external-id map. Null, and a
// number on a metadata field (numbers have no scalar value key), give the
// empty set.
template <FilterSource S>
Bitmap get_bitmap_str_eq(const S& src, std::string_view field, const FilterScalar& value,
                         const Bitmap& candidates) {
  if (value.kind == FilterScalar::Kind::kNull) return Bitmap();
  if (is_external_id_field(field)) {
    std::string_view text = value.kind == FilterScalar::Kind::kBool
                                ? std::string_view(value.boolean ? "true" : "false")
                                : std::string_view(value.text);
    Bitmap out;
    std::optional<DocId> id = src.lookup_external_id(text);
    if (id && candidates.contains(*id)) out.add(*id);
    return out;
  }
  const uint32_t format = src.meta_key_format();
  std::string key;
  if (value.kind == FilterScalar::Kind::kString) {
    key = meta_key_string(format, value.text);
  } else if (value.kind == FilterScalar::Kind::kBool) {
    key = meta_key_bool(format, value.boolean);
  } else {
    return Bitmap();
  }
  const auto ids = src.value_bitmap(field, key);
  return ids ? *ids & candidates : Bitmap();
}

// Equality decided on the exact integer of the number text, for integers of
// magnitude >= 2^53 (where doubles round) in key format 1. nullopt means "no
// answer here": the caller falls back to the double comparison.
template <FilterSource S>
std::optional<Bitmap> exact_int_equal(const S& src, std::string_view field,
                                      std::string_view number_text, const Bitmap& candidates) {
  std::optional<std::string> key = meta_key_int_for_number(src.meta_key_format(), number_text);
  if (!key) return std::nullopt;
  const auto ids = src.value_bitmap(field, *key);
  return ids ? *ids & candidates : Bitmap();
}

// A numeric comparison. Equality and inequality also see numbers inside
// arrays (through their NUL "#num:" keys); range operators see scalar numbers
// only, through the numeric index. `op` is one of $eq $ne $gt $gte $lt $lte.
// A non-finite x (an operand that overflowed) matches nothing, so "$ne"
// keeps every candidate.
template <FilterSource S>
Bitmap evaluate_numeric_op(const S& src, std::string_view field, FilterOp op, double x,
                           const Bitmap& candidates) {
  const bool equality = op == FilterOp::kEq || op == FilterOp::kNe;
  if (!std::isfinite(x)) return op == FilterOp::kNe ? candidates : Bitmap();
  const NumericBsiIndex* bsi = src.numeric_index(field);
  if (equality) {
    Bitmap eq;
    if (const auto in_arrays = src.value_bitmap(field, meta_key_num(x))) {
      eq = *in_arrays & candidates;
    }
    if (bsi) eq |= bsi->equal_to(x, candidates);
    return op == FilterOp::kEq ? eq : candidates - eq;
  }
  if (!bsi) return Bitmap();
  const uint64_t e = NumericBsiIndex::encode(x);
  switch (op) {
    case FilterOp::kGt:
      return bsi->greater_than(x, candidates);
    case FilterOp::kLt:
      return bsi->less_than_encoded(e, candidates);
    case FilterOp::kGte:
      return bsi->with_value(candidates) - bsi->less_than_encoded(e, candidates);
    case FilterOp::kLte:
      if (e == UINT64_MAX) return bsi->with_value(candidates);
      return bsi->less_than_encoded(e + 1, candidates);
    default:
      return Bitmap();
  }
}

namespace filter_internal {

// Documents of C whose field is null or absent; nothing when no document
// ever had the field.
template <FilterSource S>
Bitmap null_or_absent(const S& src, std::string_view field, const Bitmap& c) {
  if (!src.field_known(field)) return Bitmap();
  const auto* present = src.presence_bitmap(field);
  return present ? c - *present : c;
}

// A bare scalar or null condition (also each element of $in / $nin).
template <FilterSource S>
Bitmap evaluate_bare(const S& src, std::string_view field, const FilterScalar& value,
                     const Bitmap& c) {
  switch (value.kind) {
    case FilterScalar::Kind::kNull:
      return null_or_absent(src, field, c);
    case FilterScalar::Kind::kBool:
    case FilterScalar::Kind::kString:
      return get_bitmap_str_eq(src, field, value, c);
    case FilterScalar::Kind::kNumber:
      if (is_external_id_field(field)) return get_bitmap_str_eq(src, field, value, c);
      if (std::optional<Bitmap> exact = exact_int_equal(src, field, value.text, c)) {
        return std::move(*exact);
      }
      return evaluate_numeric_op(src, field, FilterOp::kEq, value.number, c);
  }
  return Bitmap();
}

template <FilterSource S>
Bitmap evaluate_in_set(const S& src, std::string_view field, const FilterOpTerm& term,
                       const Bitmap& c) {
  Bitmap any;
  for (const FilterScalar& value : term.operands) any |= evaluate_bare(src, field, value, c);
  return any;
}

template <FilterSource S>
Bitmap evaluate_exists(const S& src, std::string_view field, const FilterScalar& operand,
                       const Bitmap& c) {
  if (!src.field_known(field)) return Bitmap();
  bool want = false;
  if (operand.kind == FilterScalar::Kind::kBool) want = operand.boolean;
  if (operand.kind == FilterScalar::Kind::kNumber) want = operand.number != 0;
  const auto* present = src.presence_bitmap(field);
  if (present) return want ? c & *present : c - *present;
  return want ? Bitmap() : c;
}

}  // namespace filter_internal

template <FilterSource S>
Bitmap evaluate_field_condition(const S& src, std::string_view field,
                                const FieldCondition& condition, const Bitmap& candidates);

namespace filter_internal {

// One operator of an operator object, over candidates c.
template <FilterSource S>
Bitmap evaluate_op(const S& src, std::string_view field, const FilterOpTerm& term,
                   const Bitmap& c) {
  switch (term.op) {
    case FilterOp::kEq:
      return evaluate_bare(src, field, term.operands[0], c);
    case FilterOp::kNe: {
      const FilterScalar& v = term.operands[0];
      if (v.kind == FilterScalar::Kind::kNull) {
        const auto* present = src.presence_bitmap(field);
        return present ? c & *present : Bitmap();
      }
      if (v.kind != FilterScalar::Kind::kNumber || is_external_id_field(field)) {
        return c - get_bitmap_str_eq(src, field, v, c);
      }
      if (std::optional<Bitmap> exact = exact_int_equal(src, field, v.text, c)) {
        return c - *exact;
      }
      return evaluate_numeric_op(src, field, FilterOp::kNe, v.number, c);
    }
    case FilterOp::kIn:
      return evaluate_in_set(src, field, term, c);
    case FilterOp::kNin:
      return c - evaluate_in_set(src, field, term, c);
    case FilterOp::kNot:
      return c - evaluate_field_condition(src, field, *term.negated, c);
    case FilterOp::kGt:
    case FilterOp::kGte:
    case FilterOp::kLt:
    case FilterOp::kLte: {
      const FilterScalar& v = term.operands[0];
      if (!v.is_number() || !std::isfinite(v.number)) return Bitmap();
      return evaluate_numeric_op(src, field, term.op, v.number, c);
    }
    case FilterOp::kExists:
      return evaluate_exists(src, field, term.operands[0], c);
  }
  return Bitmap();
}

// Evaluates `filter` within `r` (a subset of the live set); the result is a
// subset of `r`. Every node is evaluated over the running result, so later
// branches only examine surviving documents, and evaluation stops as soon as
// the running result is empty.
template <FilterSource S>
Bitmap evaluate_within(const S& src, const Filter& filter, Bitmap r) {
  if (r.isEmpty()) return r;
  if (filter.has_and) {
    // Cheap branches first, then expensive ones, each in its given order.
    for (const bool expensive_pass : {false, true}) {
      for (const Filter& clause : filter.and_clauses) {
        if (is_expensive_filter(clause) != expensive_pass) continue;
        r = evaluate_within(src, clause, std::move(r));
        if (r.isEmpty()) return r;
      }
    }
  }
  for (const FilterField& field : filter.fields) {
    r = evaluate_field_condition(src, field.name, field.condition, r);
    if (r.isEmpty()) return r;
  }
  if (filter.has_or) {
    Bitmap any;  // an empty "$or" matches nothing
    for (const Filter& clause : filter.or_clauses) any |= evaluate_within(src, clause, r);
    r = std::move(any);
    if (r.isEmpty()) return r;
  }
  if (filter.not_clause) r -= evaluate_within(src, *filter.not_clause, r);
  return r;
}

}  // namespace filter_internal

// One field condition over the candidates (a subset of the live set).
// Operators of an operator object combine with AND, applied in ascending
// operator order over the running result.
template <FilterSource S>
Bitmap evaluate_field_condition(const S& src, std::string_view field,
                                const FieldCondition& condition, const Bitmap& candidates) {
  if (!condition.is_operator_object) {
    return filter_internal::evaluate_bare(src, field, condition.value, candidates);
  }
  Bitmap r = candidates;
  for (const FilterOpTerm& term : condition.ops) {
    r = filter_internal::evaluate_op(src, field, term, r);
    if (r.isEmpty()) break;
  }
  return r;
}

// The live documents of `src` (restricted to `candidates` when given) that
// satisfy `filter`. The empty filter returns the whole restricted live set.
template <FilterSource S>
Bitmap evaluate_filter(const S& src, const Filter& filter, const Bitmap* candidates) {
  Bitmap r = candidates ? *candidates & src.live_set() : Bitmap(src.live_set());
  return filter_internal::evaluate_within(src, filter, std::move(r));
}

// A reader's view over a Base and a Delta: each document lives in exactly
// one half, so the view's answer is the union of the halves' answers minus
// the ids deleted since the fold. When the delta holds no change at all the
// base answers alone. Both halves must answer field_known for the whole
// snapshot (see FilterSource).
template <FilterSource B, FilterSource D>
Bitmap evaluate_filter_split(const B& base, const D& delta, const Bitmap& deleted_since_fold,
                             const Filter& filter, const Bitmap* candidates) {
  const Bitmap& delta_live = delta.live_set();
  if (delta_live.isEmpty() && deleted_since_fold.isEmpty()) {
    return evaluate_filter(base, filter, candidates);
  }
  Bitmap out = evaluate_filter(base, filter, candidates);
  if (!delta_live.isEmpty()) out |= evaluate_filter(delta, filter, candidates);
  out -= deleted_since_fold;
  return out;
}

}  // namespace tarnwick
