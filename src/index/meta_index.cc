#include "index/meta_index.h"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "index/core_index.h"
#include "index/meta_keys.h"

namespace tarnwick {
namespace {

simdjson::ondemand::parser& thread_parser() {
  thread_local simdjson::ondemand::parser parser;
  return parser;
}

// Where parsed texts go: a text that is the same bytes in the metadata text
// (no escapes) views it there, any other is copied into the arena.
struct TextSink {
  std::string_view json;  // the metadata text
  const char* padded;     // the parser's copy of it (same offsets)
  TextArena* arena;

  // `unescaped` as parsed from the text whose raw bytes (in the copy) start
  // at `raw` (just after the opening quote of a string).
  std::string_view keep(std::string_view unescaped, const char* raw) const {
    const size_t n = unescaped.size();
    if (raw[n] == '"' && std::memchr(raw, '\\', n) == nullptr) return original(raw, n);
    return arena->store(unescaped);
  }
  // Bytes [raw, raw + n) of the copy, in the metadata text.
  std::string_view original(const char* raw, size_t n) const {
    return std::string_view(json.data() + (raw - padded), n);
  }
};

// Reads one scalar (or notes a container without descending).
simdjson::error_code read_value(simdjson::ondemand::value v, MetaScalar* out,
                                const TextSink& sink) {
  simdjson::ondemand::json_type type;
  if (auto err = v.type().get(type)) return err;
  switch (type) {
    case simdjson::ondemand::json_type::null:
      out->kind = MetaKind::kNull;
      return v.is_null().error();
    case simdjson::ondemand::json_type::boolean:
      out->kind = MetaKind::kBool;
      return v.get_bool().get(out->b);
    case simdjson::ondemand::json_type::string: {
      out->kind = MetaKind::kString;
      // The raw token (read before the string is consumed) starts with the
      // opening quote.
      const char* raw = v.raw_json_token().data() + 1;
      std::string_view s;
      if (auto err = v.get_string().get(s)) return err;
      out->text = sink.keep(s, raw);
      return simdjson::SUCCESS;
    }
    case simdjson::ondemand::json_type::number: {
      out->kind = MetaKind::kNumber;
      std::string_view raw = trim_json_whitespace(v.raw_json_token());
      out->text = sink.original(raw.data(), raw.size());
      return simdjson::SUCCESS;
    }
    case simdjson::ondemand::json_type::array:
      out->kind = MetaKind::kArray;
      return simdjson::SUCCESS;
    case simdjson::ondemand::json_type::object:
      out->kind = MetaKind::kObject;
      return simdjson::SUCCESS;
  }
  return simdjson::INCORRECT_TYPE;
}

// JSON number grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool is_json_number(std::string_view t) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// Walks a whole value, checking every token. Numbers are checked against
// the JSON grammar only: their magnitude is the index's business (exact
// integer keys, the unindexed set for what overflows a double).
simdjson::error_code validate_value(simdjson::ondemand::value v) {
  simdjson::ondemand::json_type type;
  if (auto err = v.type().get(type)) return err;
  switch (type) {
    case simdjson::ondemand::json_type::object: {
      simdjson::ondemand::object obj;
      if (auto err = v.get_object().get(obj)) return err;
      for (auto field : obj) {
        std::string_view key;
        if (auto err = field.unescaped_key().get(key)) return err;
        simdjson::ondemand::value fv;
        if (auto err = field.value().get(fv)) return err;
        if (auto err = validate_value(fv)) return err;
      }
      return simdjson::SUCCESS;
    }
    case simdjson::ondemand::json_type::array: {
      simdjson::ondemand::array arr;
      if (auto err = v.get_array().get(arr)) return err;
      for (auto element : arr) {
        simdjson::ondemand::value ev;
        if (auto err = element.get(ev)) return err;
        if (auto err = validate_value(ev)) return err;
      }
      return simdjson::SUCCESS;
    }
    case simdjson::ondemand::json_type::string: {
      std::string_view s;
      return v.get_string().get(s);
    }
    case simdjson::ondemand::json_type::number:
      return is_json_number(trim_json_whitespace(v.raw_json_token())) ? simdjson::SUCCESS
                                                                      : simdjson::NUMBER_ERROR;
    case simdjson::ondemand::json_type::boolean: {
      bool b;
      return v.get_bool().get(b);
    }
    case simdjson::ondemand::json_type::null: {
      bool is_null = false;
      if (auto err = v.is_null().get(is_null)) return err;
      return is_null ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
  }
  return simdjson::INCORRECT_TYPE;
}

// A value as read_value reads it, checked as validate_value checks it (a
// container is left for the caller to walk).
simdjson::error_code read_checked(simdjson::ondemand::value v, MetaScalar* out,
                                  const TextSink& sink) {
  if (auto err = read_value(v, out, sink)) return err;
  switch (out->kind) {
    case MetaKind::kNull: {
      // read_value only looked at the first letter.
      bool is_null = false;
      if (auto err = v.is_null().get(is_null)) return err;
      return is_null ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
    case MetaKind::kNumber:
      return is_json_number(out->text) ? simdjson::SUCCESS : simdjson::NUMBER_ERROR;
    default:
      return simdjson::SUCCESS;
  }
}

// Appends the top-level members of `json` to `members` in document order,
// array elements to `elements`. With `check`, every token of the whole text
// is checked as check_metadata_object promises (nested containers walked,
// numbers against the grammar, nothing after the object) and the error is
// returned; without, a text that is not an object fails with some error and
// the rest is read as far as the members need.
simdjson::error_code append_members(std::string_view json, MetaMembers* members,
                                    std::vector<MetaScalar>* elements, TextArena* arena, bool check,
                                    bool* not_object) {
  // The parser reads up to SIMDJSON_PADDING bytes past the text: copy it into
  // a reused, padded buffer (no allocation per document).
  thread_local std::vector<char> padded;
  if (padded.size() < json.size() + simdjson::SIMDJSON_PADDING) {
    padded.resize(json.size() + simdjson::SIMDJSON_PADDING);
  }
  std::memcpy(padded.data(), json.data(), json.size());
  const TextSink sink{json, padded.data(), arena};
  simdjson::ondemand::document doc;
  if (auto err = thread_parser().iterate(padded.data(), json.size(), padded.size()).get(doc)) {
    return err;
  }
  if (check) {
    simdjson::ondemand::json_type type;
    if (auto err = doc.type().get(type)) return err;
    if (type != simdjson::ondemand::json_type::object) {
      *not_object = true;
      return simdjson::INCORRECT_TYPE;
    }
  }
  simdjson::ondemand::object obj;
  if (auto err = doc.get_object().get(obj)) return err;
  for (auto member : obj) {
    simdjson::ondemand::field field;
    if (auto err = std::move(member).get(field)) return err;
    // The raw key first: unescaping consumes it.
    const char* raw_key = field.key().raw();
    std::string_view key;
    if (auto err = field.unescaped_key().get(key)) return err;
    simdjson::ondemand::value v = field.value();
    MetaMember m;
    if (auto err = check ? read_checked(v, &m.scalar, sink) : read_value(v, &m.scalar, sink)) {
      return err;
    }
    if (m.scalar.kind == MetaKind::kArray) {
      simdjson::ondemand::array arr;
      if (auto err = v.get_array().get(arr)) return err;
      m.elem_begin = static_cast<uint32_t>(elements->size());
      for (auto element : arr) {
        simdjson::ondemand::value ev;
        if (auto err = element.get(ev)) return err;
        MetaScalar s;
        if (auto err = check ? read_checked(ev, &s, sink) : read_value(ev, &s, sink)) return err;
        if (check && (s.kind == MetaKind::kArray || s.kind == MetaKind::kObject)) {
          if (auto err = validate_value(ev)) return err;
        }
        elements->push_back(s);
      }
      m.elem_count = static_cast<uint32_t>(elements->size() - m.elem_begin);
    } else if (check && m.scalar.kind == MetaKind::kObject) {
      if (auto err = validate_value(v)) return err;
    }
    members->emplace_back(sink.keep(key, raw_key), m);
  }
  if (check) {
    // Past the last token the document has no current location.
    const char* rest = nullptr;
    if (doc.current_location().get(rest) == simdjson::SUCCESS) return simdjson::TRAILING_CONTENT;
  }
  return simdjson::SUCCESS;
}

// Appends the top-level members of `json` to `members` (their array elements
// to `elements`), sorted by name with only the last of duplicate names kept.
// Returns the error (appending nothing) when the text is not a readable JSON
// object; `check` as for append_members.
simdjson::error_code parse_members(std::string_view json, MetaMembers* members,
                                   std::vector<MetaScalar>* elements, TextArena* arena, bool check,
                                   bool* not_object = nullptr) {
  const size_t from = members->size();
  const size_t elements_from = elements->size();
  bool wrong_root = false;
  if (auto err = append_members(json, members, elements, arena, check, &wrong_root)) {
    if (not_object) *not_object = wrong_root;
    members->resize(from);
    elements->resize(elements_from);
    return err;
  }
  // Insertion sort (objects are small), stable: among equal names the last
  // one read ends up last.
  MetaMembers& m = *members;
  for (size_t i = from + 1; i < m.size(); ++i) {
    for (size_t j = i; j > from && m[j].first < m[j - 1].first; --j) std::swap(m[j], m[j - 1]);
  }
  size_t kept = from;
  for (size_t i = from; i < m.size(); ++i) {
    if (i + 1 < m.size() && m[i + 1].first == m[i].first) continue;
    if (kept != i) m[kept] = m[i];
    ++kept;
  }
  m.resize(kept);
  return simdjson::SUCCESS;
}

// An exact integer v with |v| >= 2^53 reads as a double x with |x| >= 2^53
// (rounding is monotonic and 2^53 is a double), so below that no number
// text can have an exact-integer key and its text need not be parsed again.
bool may_need_int_key(double x) { return std::fabs(x) >= 9007199254740992.0; }

// Adds `id` under the key of the string value `s`: the string itself unless
// meta_key_string escapes it (no key string is built for that case).
void add_string_value(FieldValues& field_values, uint32_t format, std::string_view field,
                      std::string_view s, DocId id) {
  if (format != 0 && !s.empty() && s[0] == '\0') {
    field_values.add(field, meta_key_string(format, s), id);
  } else {
    field_values.add(field, s, id);
  }
}

// Indexes one member into one set of maps (the core's or the delta's).
void index_meta_field(FieldValues& field_values,
                      absl::flat_hash_map<std::string, PendingMetadata::Values>& numeric,
                      FieldBitmaps& field_unindexed, uint32_t format, std::string_view field,
                      const MetaMember& value, const MetaScalar* elements, DocId id) {
  const MetaScalar& v = value.scalar;
  switch (v.kind) {
    case MetaKind::kNull:
      if (!field_unindexed.contains(key_view(field)))
        field_unindexed.try_emplace(std::string(field));
      return;
    case MetaKind::kBool:
      field_values.add(field, meta_key_bool(format, v.b), id);
      return;
    case MetaKind::kString:
      add_string_value(field_values, format, field, v.text, id);
      return;
    case MetaKind::kNumber: {
      auto x = parse_finite_double(v.text);
      if (!x) {
        add_field_bit(field_unindexed, field, id);
        return;
      }
      auto it = numeric.find(key_view(field));
      if (it == numeric.end())
        it = numeric.emplace(std::string(field), PendingMetadata::Values()).first;
      PendingMetadata::Values& values = it->second;
      values.ids.push_back(id);
      values.xs.push_back(*x);
      if (may_need_int_key(*x)) {
        if (auto key = meta_key_int_for_number(format, v.text)) {
          field_values.add(field, *key, id);
        }
      }
      return;
    }
    case MetaKind::kArray: {
      bool produced = false;
      for (uint32_t k = 0; k < value.elem_count; ++k) {
        const MetaScalar& e = elements[value.elem_begin + k];
        switch (e.kind) {
          case MetaKind::kBool:
            field_values.add(field, meta_key_bool(format, e.b), id);
            produced = true;
            break;
          case MetaKind::kString:
            add_string_value(field_values, format, field, e.text, id);
            produced = true;
            break;
          case MetaKind::kNumber:
            if (auto x = parse_finite_double(e.text)) {
              field_values.add(field, meta_key_num(*x), id);
              produced = true;
              if (may_need_int_key(*x)) {
                if (auto key = meta_key_int_for_number(format, e.text)) {
                  field_values.add(field, *key, id);
                }
              }
            }
            break;
          default:
            break;
        }
      }
      if (!produced) add_field_bit(field_unindexed, field, id);
      return;
    }
    case MetaKind::kObject:
      add_field_bit(field_unindexed, field, id);
      return;
  }
}

}  // namespace

std::optional<std::string> check_metadata_object(std::string_view json, ParsedMetadata* keep) {
  thread_local ParsedMetadata scratch;
  ParsedMetadata& into = keep ? *keep : scratch;
  const size_t from = keep ? keep->members.size() : 0;
  bool not_object = false;
  const simdjson::error_code err =
      parse_members(json, &into.members, &into.elements, &into.arena, true, &not_object);
  if (!keep) scratch.clear();
  if (not_object) return std::string("expected a JSON object");
  if (err) return std::string(simdjson::error_message(err));
  if (keep) keep->docs.push_back({json.data(), json.size(), from, keep->members.size()});
  return std::nullopt;
}

namespace {

bool is_external_id_member(std::string_view name) { return name == "id" || name == "_id"; }

// One member (not id / _id) of document `id` into one set of maps, the
// core's or the delta's: presence, then either the unindexed set (a field
// in `skip_index`) or the value indexes.
void index_member(FieldValues& field_values,
                  absl::flat_hash_map<std::string, PendingMetadata::Values>& numeric,
                  FieldBitmaps& field_presence, FieldBitmaps& field_unindexed, uint32_t format,
                  const FieldNameSet* skip_index, std::string_view name, const MetaMember& value,
                  const MetaScalar* elements, DocId id) {
  const bool is_null = value.scalar.kind == MetaKind::kNull;
  if (!is_null) add_field_bit(field_presence, name, id);
  if (skip_index != nullptr && !skip_index->empty() && skip_index->contains(key_view(name))) {
    if (!is_null) add_field_bit(field_unindexed, name, id);
    return;
  }
  index_meta_field(field_values, numeric, field_unindexed, format, name, value, elements, id);
}

// Copies the members of `json` from `parsed` when the check parsed it (see
// ParsedMetadata; their texts stay where they are); false when it is not
// there.
bool take_parsed(ParsedMetadata* parsed, std::string_view json, MetaMembers* members,
                 std::vector<MetaScalar>* elements) {
  if (parsed == nullptr) return false;
  for (size_t k = parsed->next; k < parsed->docs.size(); ++k) {
    const ParsedMetadata::Doc& d = parsed->docs[k];
    if (d.text != json.data() || d.len != json.size()) continue;
    parsed->next = k + 1;
    for (size_t i = d.begin; i < d.end; ++i) {
      auto [name, m] = parsed->members[i];
      if (m.scalar.kind == MetaKind::kArray) {
        const uint32_t at = static_cast<uint32_t>(elements->size());
        elements->insert(elements->end(), parsed->elements.begin() + m.elem_begin,
                         parsed->elements.begin() + m.elem_begin + m.elem_count);
        m.elem_begin = at;
      }
      members->emplace_back(name, m);
    }
    return true;
  }
  return false;
}

}  // namespace

void index_document_metadata(CoreIndex& core, DocId id, std::string_view json,
                             const FieldNameSet* skip_index, PendingMetadata* pending,
                             ParsedMetadata* parsed) {
  // Parsed members go to the batch's flat list (its storage is reused from
  // batch to batch); the delta's share reads them at the end of the batch.
  MetaMembers& members = pending->members;
  const size_t begin = members.size();
  const size_t elements_begin = pending->elements.size();
  if (!take_parsed(parsed, json, &members, &pending->elements) &&
      parse_members(json, &members, &pending->elements, &pending->arena, false)) {
    return;
  }
  for (size_t i = begin; i < members.size(); ++i) {
    const auto& [name, value] = members[i];
    if (is_external_id_member(name)) continue;
    if (!core.known_fields->contains(key_view(name))) {
      make_unique_cow(core.known_fields).insert(std::string(name));
      core.delta.known_fields = core.known_fields;
      core.known_fields_version += 1;
    }
    index_member(core.field_values, pending->core, core.field_presence, core.field_unindexed,
                 core.meta_key_format, skip_index, name, value, pending->elements.data(), id);
  }
  if (core.track_delta) {
    pending->docs.push_back({id, skip_index, begin, members.size()});
  } else {
    members.resize(begin);
    pending->elements.resize(elements_begin);
  }
}

void apply_pending_metadata(CoreIndex& core, PendingMetadata& pending, bool to_delta) {
  auto apply = [](absl::flat_hash_map<std::string, PendingMetadata::Values>& from,
                  NumericFields& into) {
    for (auto& [field, values] : from) {
      auto it = into.find(key_view(field));
      if (it == into.end()) it = into.emplace(field, std::make_shared<NumericBsiIndex>()).first;
      make_unique_cow(it->second)
          .insert_many(values.ids.data(), values.xs.data(), values.ids.size());
    }
    from.clear();
  };
  apply(pending.core, core.numeric_fields);
  if (to_delta) {
    // The delta's share of each document: the same indexing into its maps.
    for (const PendingMetadata::Doc& doc : pending.docs) {
      for (size_t i = doc.begin; i < doc.end; ++i) {
        const auto& [name, value] = pending.members[i];
        if (is_external_id_member(name)) continue;
        index_member(core.delta.field_values, pending.delta, core.delta.field_presence,
                     core.delta.field_unindexed, core.meta_key_format, doc.skip_index, name, value,
                     pending.elements.data(), doc.id);
      }
    }
    apply(pending.delta, core.delta.numeric_fields);
  }
  pending.delta.clear();
  pending.docs.clear();
  pending.members.clear();
  pending.elements.clear();
  pending.arena.clear();
}

}  // namespace tarnwick
