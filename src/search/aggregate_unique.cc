#include "search/aggregate_unique.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "index/meta_keys.h"
#include "index/numeric_bsi.h"
#include "index/result_weight.h"
#include "query/filter_eval.h"
#include "query/index_sources.h"

namespace tarnwick {
namespace {

namespace od = simdjson::ondemand;

// ---------------------------------------------------------------------------
// Reading members of a stored metadata object.

od::parser& thread_parser() {
  thread_local od::parser parser;
  return parser;
}

// One on-demand value as a JsonValue. Containers are re-read from their raw
// text by the tree parser; scalars are taken directly.
bool to_json_value(od::value v, JsonValue* out) {
  od::json_type type;
  if (v.type().get(type)) return false;
  switch (type) {
    case od::json_type::null: {
      bool is_null = false;
      if (v.is_null().get(is_null) || !is_null) return false;
      out->kind = JsonValue::Kind::kNull;
      return true;
    }
    case od::json_type::boolean:
      out->kind = JsonValue::Kind::kBool;
      return !v.get_bool().get(out->boolean);
    case od::json_type::string: {
      std::string_view s;
      if (v.get_string().get(s)) return false;
      out->kind = JsonValue::Kind::kString;
      out->text.assign(s);
      return true;
    }
    case od::json_type::number: {
      // Stored metadata passed the full parser when it was written; this
      // only keeps anything but a number's characters out of the output.
      const std::string_view token = trim_json_whitespace(v.raw_json_token());
      if (token.empty() || token.find_first_not_of("0123456789+-.eE") != token.npos) return false;
      out->kind = JsonValue::Kind::kNumber;
      out->text.assign(token);
      return true;
    }
    case od::json_type::array:
    case od::json_type::object: {
      std::string_view raw;
      if (type == od::json_type::array) {
        od::array arr;
        if (v.get_array().get(arr) || arr.raw_json().get(raw)) return false;
      } else {
        od::object obj;
        if (v.get_object().get(obj) || obj.raw_json().get(raw)) return false;
      }
      Result<JsonValue> parsed = parse_json_value(raw);
      if (!parsed.ok()) return false;
      *out = std::move(parsed).value();
      return true;
    }
  }
  return false;
}

// Reads the members `names[i]` of the metadata object `json` into `out[i]`
// (nullopt when absent; of repeated names the last wins, as in the index).
// Returns false when `json` is not a readable JSON object. Other members are
// skipped without being converted.
bool extract_members(std::string_view json, std::span<const std::string_view> names,
                     std::vector<std::optional<JsonValue>>* out) {
  out->assign(names.size(), std::nullopt);
  // The parser reads up to SIMDJSON_PADDING bytes past the text: a reused,
  // padded copy (no allocation per document).
  thread_local std::vector<char> padded;
  if (padded.size() < json.size() + simdjson::SIMDJSON_PADDING) {
    padded.resize(json.size() + simdjson::SIMDJSON_PADDING);
  }
  std::memcpy(padded.data(), json.data(), json.size());
  od::document doc;
  if (thread_parser().iterate(padded.data(), json.size(), padded.size()).get(doc)) return false;
  od::object obj;
  if (doc.get_object().get(obj)) return false;
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    size_t first = names.size();
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == key) {
        first = i;
        break;
      }
    }
    if (first == names.size()) continue;  // skipped by the iterator
    od::value v;
    if (field.value().get(v)) return false;
    JsonValue value;
    if (!to_json_value(v, &value)) return false;
    for (size_t i = first + 1; i < names.size(); ++i) {
      if (names[i] == key) (*out)[i] = value;
    }
    (*out)[first] = std::move(value);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Sort values and group keys.

// What json_sort_cmp looks at in a sort value, read once: its kind rank
// (number 0, string 1, boolean 2, anything else 3), the number as a double
// (0 when its text is not a finite double), the string bytes, the boolean.
// Arrays and objects rank with null and compare equal to it, so their
// content is never held.
struct SortValue {
  uint8_t rank = 3;
  bool boolean = false;
  double number = 0;
  std::string text;

  static SortValue of_number(double x) {
    SortValue s;
    s.rank = 0;
    s.number = x;
    return s;
  }
  static SortValue of_json(const JsonValue* v) {
    SortValue s;
    if (v == nullptr) return s;
    switch (v->kind) {
      case JsonValue::Kind::kNumber:
        return of_number(parse_finite_double(v->text).value_or(0.0));
      case JsonValue::Kind::kString:
        s.rank = 1;
        s.text = v->text;
        return s;
      case JsonValue::Kind::kBool:
        s.rank = 2;
        s.boolean = v->boolean;
        return s;
      default:
        return s;
    }
  }
};

// The order of json_sort_cmp: -1, 0 or +1.
int compare_sort_values(const SortValue& a, const SortValue& b) {
  if (a.rank != b.rank) return a.rank < b.rank ? -1 : 1;
  switch (a.rank) {
    case 0:
      return a.number < b.number ? -1 : (a.number > b.number ? 1 : 0);
    case 1: {
      const int c = a.text.compare(b.text);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case 2:
      return static_cast<int>(a.boolean) - static_cast<int>(b.boolean);
    default:
      return 0;
  }
}

std::string number_group_key(double x) { return "n:" + std::to_string(NumericBsiIndex::encode(x)); }

std::string bool_group_key(bool b) { return b ? "b:true" : "b:false"; }

// The key of one scalar group value, if it has one. A number whose text is
// not a finite double groups as 0 when it is the whole value; inside an
// array it gives no key, as the value index keeps no key for it (so both
// paths see the same groups).
std::optional<std::string> scalar_group_key(const JsonValue& v, bool in_array) {
  switch (v.kind) {
    case JsonValue::Kind::kBool:
      return bool_group_key(v.boolean);
    case JsonValue::Kind::kString:
      return "s:" + v.text;
    case JsonValue::Kind::kNumber: {
      const std::optional<double> x = parse_finite_double(v.text);
      if (!x && in_array) return std::nullopt;
      return number_group_key(x.value_or(0.0));
    }
    default:
      return std::nullopt;
  }
}

void append_group_keys(const JsonValue& g, std::vector<std::string>* keys) {
  if (g.kind == JsonValue::Kind::kArray) {
    for (const JsonValue& item : g.items) {
      if (auto key = scalar_group_key(item, true)) keys->push_back(std::move(*key));
    }
    return;
  }
  if (auto key = scalar_group_key(g, false)) keys->push_back(std::move(*key));
}

// ---------------------------------------------------------------------------
// Groups and the budget.

struct Group {
  std::string key;
  SortValue sort;
  DocId rep = 0;
};

// What holding a group costs: a row's overhead plus its text.
uint64_t held_weight(const Group& g) {
  return sat_add(kRowOverheadWeight, text_weight(sat_add(g.key.size(), g.sort.text.size())));
}

class Budget {
 public:
  explicit Budget(std::optional<uint64_t> limit) : limit_(limit) {}
  bool limited() const { return limit_.has_value(); }
  bool allows(uint64_t weight) const { return !limit_ || weight <= *limit_; }
  // Adds `weight` to the running total; false once it exceeds the limit.
  bool charge(uint64_t weight) {
    used_ = sat_add(used_, weight);
    return allows(used_);
  }
  // Replaces a held `old_weight` (part of the total) by `new_weight`.
  bool replace(uint64_t old_weight, uint64_t new_weight) {
    used_ -= std::min(used_, old_weight);
    return charge(new_weight);
  }

 private:
  std::optional<uint64_t> limit_;
  uint64_t used_ = 0;
};

Status over_budget() { return Status::InvalidArgument(kAggregateBudgetExceeded); }

// Every matching document's stored metadata must weigh within the budget.
Status check_metadata_weights(const DocFiles& files, const Bitmap& matches, const Budget& budget) {
  if (!budget.limited()) return Status::Ok();
  for (DocId id : matches) {
    if (!budget.allows(metadata_memory_weight(result_metadata_bytes(files, id)))) {
      return over_budget();
    }
  }
  return Status::Ok();
}

// ---------------------------------------------------------------------------
// The general path.

Result<std::vector<Group>> general_groups(const CoreIndex& core, const Bitmap& matches,
                                          const AggregateRequest& req, Budget* budget) {
  const bool sort_by_id = is_external_id_field(req.sort_by_field);
  const int direction = req.descending ? 1 : -1;
  const std::string_view names[2] = {req.group_by_field, req.sort_by_field};
  const std::span<const std::string_view> wanted(names, sort_by_id ? 1 : 2);

  std::vector<Group> groups;
  absl::flat_hash_map<std::string, size_t> by_key;
  std::vector<std::optional<JsonValue>> members;
  std::vector<std::string> keys;
  for (DocId id : matches) {
    const std::string_view json = result_metadata_bytes(core.files, id);
    if (budget->limited() && !budget->allows(metadata_memory_weight(json))) return over_budget();
    if (json.size() < 3 || !extract_members(json, wanted, &members)) continue;
    if (!members[0]) continue;
    keys.clear();
    append_group_keys(*members[0], &keys);
    if (keys.empty()) continue;
    const SortValue sort = sort_by_id ? SortValue::of_number(id)
                                      : SortValue::of_json(members[1] ? &*members[1] : nullptr);
    for (std::string& key : keys) {
      auto [it, inserted] = by_key.try_emplace(key, groups.size());
      if (inserted) {
        groups.push_back(Group{std::move(key), sort, id});
        if (!budget->charge(held_weight(groups.back()))) return over_budget();
        continue;
      }
      Group& g = groups[it->second];
      if (compare_sort_values(sort, g.sort) != direction) continue;
      const uint64_t old_weight = held_weight(g);
      g.sort = sort;
      g.rep = id;
      if (!budget->replace(old_weight, held_weight(g))) return over_budget();
    }
  }
  return groups;
}

// ---------------------------------------------------------------------------
// The fast path.

// The one place that reads the metadata value index for aggregation: calls
// fn(value_key, ids) for every value key of `field`, with `ids` the key's
// documents among `within` (keys without any are skipped).
template <typename Fn>
void for_each_field_value(const CoreIndex& core, std::string_view field, const Bitmap& within,
                          Fn&& fn) {
  const ValueIndex* values = core.field_values.find(field);
  if (values == nullptr) return;
  values->for_each_sorted([&](std::string_view key, const ValueLookup& lookup) {
    Bitmap ids = lookup & within;
    if (!ids.isEmpty()) fn(key, ids);
  });
}

// The number of value keys of `field` (the fast path's work per key).
size_t field_value_count(const CoreIndex& core, std::string_view field) {
  const ValueIndex* values = core.field_values.find(field);
  return values == nullptr ? 0 : values->size();
}

// The fast path costs an intersection per value key of the group field, the
// general path a parse per matching document: with many more keys than
// matches (a selective filter over a field of mostly distinct values) the
// general path is cheaper.
bool fast_path_pays(const CoreIndex& core, const Bitmap& matches, const AggregateRequest& req) {
  return field_value_count(core, req.group_by_field) <= 4 * matches.cardinality() + 64;
}

// The group key of a value key of the current format, "" for a key that
// names no group of its own (an exact-integer key: the same number also has
// its "#num:" key), nullopt for a key this path does not understand.
std::optional<std::string> group_key_of_value_key(std::string_view k) {
  if (k.empty() || k[0] != '\0') return "s:" + std::string(k);
  if (k.size() >= 2 && k[1] == '\0') return "s:" + std::string(k.substr(1));
  const std::string_view typed = k.substr(1);
  if (typed == "#bool:true") return bool_group_key(true);
  if (typed == "#bool:false") return bool_group_key(false);
  if (typed.starts_with("#int:")) return std::string();
  if (typed.starts_with("#num:")) {
    const std::optional<double> x = parse_finite_double(typed.substr(5));
    if (!x) return std::nullopt;
    return number_group_key(*x);
  }
  return std::nullopt;
}

bool intersects(const CowBitmap* bits, const Bitmap& matches) {
  return bits != nullptr && !(*bits & matches).isEmpty();
}

// Whether the fast path can answer: the current key format, a group field
// the index holds, no matching document with a scalar number or an
// unindexed value under it, and a sort field that is id/_id or has a
// numeric value for every match. Sets *sort_index (null for id/_id).
bool fast_path_applies(const CoreIndex& core, const Bitmap& matches, const AggregateRequest& req,
                       const NumericBsiIndex** sort_index) {
  const CoreFilterSource src(core);
  if (core.meta_key_format != kMetaKeyFormatCurrent) return false;
  if (is_external_id_field(req.group_by_field)) return false;  // never indexed
  if (const NumericBsiIndex* n = src.numeric_index(req.group_by_field);
      n != nullptr && !n->with_value(matches).isEmpty()) {
    return false;
  }
  if (auto u = core.field_unindexed.find(key_view(req.group_by_field));
      u != core.field_unindexed.end() && intersects(&u->second, matches)) {
    return false;
  }
  *sort_index = nullptr;
  if (is_external_id_field(req.sort_by_field)) return true;
  *sort_index = src.numeric_index(req.sort_by_field);
  return *sort_index != nullptr &&
         (*sort_index)->with_value(matches).cardinality() == matches.cardinality();
}

// The sort-field keys of all matching documents, looked up by id: in a
// dense table when the ids are not too sparse (at most 8 slots per match,
// plus slack), otherwise by binary search in the sorted ids.
class SortKeys {
 public:
  SortKeys(const NumericBsiIndex& index, const Bitmap& matches) : ids_(matches.cardinality()) {
    matches.toUint32Array(ids_.data());
    index.keys_of(ids_, &keys_);
    if (!ids_.empty() && ids_.back() < 8 * ids_.size() + 4096) {
      dense_.resize(size_t{ids_.back()} + 1);
      for (size_t i = 0; i < ids_.size(); ++i) dense_[ids_[i]] = keys_[i];
    }
  }
  // Precondition: id is one of the matches.
  uint64_t operator[](DocId id) const {
    if (!dense_.empty()) return dense_[id];
    return keys_[std::lower_bound(ids_.begin(), ids_.end(), id) - ids_.begin()];
  }

 private:
  std::vector<DocId> ids_;
  std::vector<uint64_t> keys_;
  std::vector<uint64_t> dense_;
};

// The groups of the fast path, or nullopt when it does not apply.
Result<std::optional<std::vector<Group>>> fast_groups(const CoreIndex& core, const Bitmap& matches,
                                                      const AggregateRequest& req, Budget* budget) {
  using NotApplicable = std::optional<std::vector<Group>>;
  const NumericBsiIndex* sort_index = nullptr;
  if (!fast_path_applies(core, matches, req, &sort_index)) return NotApplicable();
  std::optional<SortKeys> sort_keys;
  if (sort_index != nullptr) sort_keys.emplace(*sort_index, matches);
  // Better: larger (descending) or smaller (ascending) key, then lower id.
  auto better = [&](uint64_t key, DocId id, uint64_t best_key, DocId best_id) {
    if (key != best_key) return req.descending ? key > best_key : key < best_key;
    return id < best_id;
  };

  struct Best {
    uint64_t key;
    DocId id;
  };
  std::vector<Group> groups;
  std::vector<Best> best;
  absl::flat_hash_map<std::string, size_t> by_key;
  bool understood = true;
  std::vector<DocId> members;
  for_each_field_value(
      core, req.group_by_field, matches, [&](std::string_view k, const Bitmap& in) {
        std::optional<std::string> key = group_key_of_value_key(k);
        if (!key) understood = false;
        if (!key || key->empty()) return;
        Best b{0, 0};
        if (sort_index == nullptr) {
          // By id: the newest or the oldest member.
          b.id = req.descending ? in.maximum() : in.minimum();
          b.key = b.id;
        } else {
          members.resize(in.cardinality());
          in.toUint32Array(members.data());
          b = Best{(*sort_keys)[members[0]], members[0]};
          for (size_t i = 1; i < members.size(); ++i) {
            const uint64_t sk = (*sort_keys)[members[i]];
            if (better(sk, members[i], b.key, b.id)) b = Best{sk, members[i]};
          }
        }
        auto [it, inserted] = by_key.try_emplace(*key, groups.size());
        if (inserted) {
          groups.push_back(Group{std::move(*key), SortValue(), b.id});
          best.push_back(b);
        } else if (better(b.key, b.id, best[it->second].key, best[it->second].id)) {
          best[it->second] = b;
        }
      });
  if (!understood) return NotApplicable();

  TW_RETURN_IF_ERROR(check_metadata_weights(core.files, matches, *budget));
  for (size_t i = 0; i < groups.size(); ++i) {
    groups[i].rep = best[i].id;
    groups[i].sort =
        SortValue::of_number(sort_index == nullptr ? static_cast<double>(best[i].id)
                                                   : NumericBsiIndex::decode(best[i].key));
    if (!budget->charge(held_weight(groups[i]))) return over_budget();
  }
  return std::optional<std::vector<Group>>(std::move(groups));
}

// ---------------------------------------------------------------------------
// Output.

void append_json_string(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out->append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        out->append("\\u00");
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 15]);
    }
  }
  out->append(s.data() + run, s.size() - run);
  out->push_back('"');
}

// Compact JSON: no whitespace, members in the tree's (ascending) order.
void append_json(std::string* out, const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::kNull:
      out->append("null");
      return;
    case JsonValue::Kind::kBool:
      out->append(v.boolean ? "true" : "false");
      return;
    case JsonValue::Kind::kNumber:
      out->append(v.text);
      return;
    case JsonValue::Kind::kString:
      append_json_string(out, v.text);
      return;
    case JsonValue::Kind::kArray:
      out->push_back('[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out->push_back(',');
        append_json(out, v.items[i]);
      }
      out->push_back(']');
      return;
    case JsonValue::Kind::kObject:
      out->push_back('{');
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i) out->push_back(',');
        append_json_string(out, v.members[i].name);
        out->push_back(':');
        append_json(out, v.members[i].value);
      }
      out->push_back('}');
      return;
  }
}

// The output object of a representative: its whole group value under the
// group field, plus each output field its metadata has. nullopt when the
// metadata no longer yields the group value.
std::optional<JsonValue> output_object(const DocFiles& files, DocId rep,
                                       const AggregateRequest& req,
                                       std::span<const std::string_view> names) {
  std::vector<std::optional<JsonValue>> values;
  if (!extract_members(result_metadata_bytes(files, rep), names, &values) || !values[0]) {
    return std::nullopt;
  }
  JsonValue obj;
  obj.kind = JsonValue::Kind::kObject;
  obj.members.push_back(JsonMember{req.group_by_field, std::move(*values[0])});
  for (size_t i = 1; i < names.size(); ++i) {
    if (values[i]) obj.members.push_back(JsonMember{std::string(names[i]), std::move(*values[i])});
  }
  std::stable_sort(obj.members.begin(), obj.members.end(),
                   [](const JsonMember& a, const JsonMember& b) { return a.name < b.name; });
  // A name given twice (an output field equal to the group field or
  // repeated) carries the same value each time: keep one.
  obj.members.erase(
      std::unique(obj.members.begin(), obj.members.end(),
                  [](const JsonMember& a, const JsonMember& b) { return a.name == b.name; }),
      obj.members.end());
  return obj;
}

// Orders the groups, builds and charges each output object, serializes.
// nullopt when a representative's metadata does not yield its group value
// (only possible on the fast path, which then gives way).
Result<std::optional<std::string>> finish(const CoreIndex& core, std::vector<Group>& groups,
                                          const AggregateRequest& req, Budget* budget) {
  std::sort(groups.begin(), groups.end(), [&](const Group& a, const Group& b) {
    const int c = compare_sort_values(a.sort, b.sort);
    if (c != 0) return req.descending ? c > 0 : c < 0;
    return a.key < b.key;
  });
  std::vector<std::string_view> names;
  names.push_back(req.group_by_field);
  for (const std::string& f : req.output_fields) names.push_back(f);

  std::string out = "[";
  for (size_t i = 0; i < groups.size(); ++i) {
    std::optional<JsonValue> obj = output_object(core.files, groups[i].rep, req, names);
    if (!obj) return std::optional<std::string>();
    if (!budget->charge(serialized_json_weight(*obj))) return over_budget();
    if (i) out.push_back(',');
    append_json(&out, *obj);
  }
  out.push_back(']');
  // An empty result costs nothing, as a search without hits: "[]" passes
  // any budget, 0 included.
  if (!groups.empty() && !budget->allows(text_weight(out.size()))) return over_budget();
  return std::optional<std::string>(std::move(out));
}

Result<std::string> run_general(const CoreIndex& core, const Bitmap& matches,
                                const AggregateRequest& req) {
  Budget budget(req.max_result_bytes);
  TW_ASSIGN_OR_RETURN(std::vector<Group> groups, general_groups(core, matches, req, &budget));
  TW_ASSIGN_OR_RETURN(std::optional<std::string> text, finish(core, groups, req, &budget));
  if (!text) return Status::Internal("aggregate_unique: a representative's metadata changed");
  return std::move(*text);
}

}  // namespace

Result<std::string> aggregate_unique(const CoreIndex& core, const Filter& filter,
                                     const AggregateRequest& request, AggregatePath path) {
  const Bitmap matches = evaluate_filter(CoreFilterSource(core), filter, nullptr);
  if (path == AggregatePath::kFast ||
      (path == AggregatePath::kAuto && fast_path_pays(core, matches, request))) {
    Budget budget(request.max_result_bytes);
    TW_ASSIGN_OR_RETURN(std::optional<std::vector<Group>> groups,
                        fast_groups(core, matches, request, &budget));
    if (groups) {
      TW_ASSIGN_OR_RETURN(std::optional<std::string> text, finish(core, *groups, request, &budget));
      if (text) return std::move(*text);
    }
    if (path == AggregatePath::kFast) {
      return Status::InvalidArgument(kAggregateFastPathNotApplicable);
    }
  }
  return run_general(core, matches, request);
}

}  // namespace tarnwick
