#include "index/meta_index.h"

#include <simdjson.h>

#include <map>
#include <vector>

#include "index/core_index.h"
#include "index/meta_keys.h"

namespace tarnwick {
namespace {

enum class JsonKind { kNull, kBool, kString, kNumber, kArray, kObject };

struct JsonScalar {
  JsonKind kind = JsonKind::kNull;
  bool b = false;
  std::string text;  // unescaped string, or the exact number token
};

struct JsonMember {
  JsonScalar scalar;
  std::vector<JsonScalar> elements;  // kArray only; nested containers as kArray/kObject
};

simdjson::ondemand::parser& thread_parser() {
  thread_local simdjson::ondemand::parser parser;
  return parser;
}

// Reads one scalar (or notes a container without descending).
simdjson::error_code read_value(simdjson::ondemand::value v, JsonScalar* out) {
  simdjson::ondemand::json_type type;
  if (auto err = v.type().get(type)) return err;
  switch (type) {
    case simdjson::ondemand::json_type::null:
      out->kind = JsonKind::kNull;
      return v.is_null().error();
    case simdjson::ondemand::json_type::boolean:
      out->kind = JsonKind::kBool;
      return v.get_bool().get(out->b);
    case simdjson::ondemand::json_type::string: {
      out->kind = JsonKind::kString;
      std::string_view s;
      if (auto err = v.get_string().get(s)) return err;
      out->text.assign(s);
      return simdjson::SUCCESS;
    }
    case simdjson::ondemand::json_type::number: {
      out->kind = JsonKind::kNumber;
      std::string_view raw = trim_json_whitespace(v.raw_json_token());
      out->text.assign(raw);
      return simdjson::SUCCESS;
    }
    case simdjson::ondemand::json_type::array:
      out->kind = JsonKind::kArray;
      return simdjson::SUCCESS;
    case simdjson::ondemand::json_type::object:
      out->kind = JsonKind::kObject;
      return simdjson::SUCCESS;
  }
  return simdjson::INCORRECT_TYPE;
}

// Parses the top-level members. Returns false when the text is not a
// readable JSON object.
bool parse_members(std::string_view json, std::map<std::string, JsonMember>* members) {
  simdjson::padded_string padded(json);
  simdjson::ondemand::document doc;
  if (thread_parser().iterate(padded).get(doc)) return false;
  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj)) return false;
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    simdjson::ondemand::value v;
    if (field.value().get(v)) return false;
    JsonMember m;
    if (read_value(v, &m.scalar)) return false;
    if (m.scalar.kind == JsonKind::kArray) {
      simdjson::ondemand::array arr;
      if (v.get_array().get(arr)) return false;
      for (auto element : arr) {
        simdjson::ondemand::value ev;
        if (element.get(ev)) return false;
        JsonScalar s;
        if (read_value(ev, &s)) return false;
        m.elements.push_back(std::move(s));
      }
    }
    (*members)[std::string(key)] = std::move(m);
  }
  return true;
}

// Indexes one member into one set of maps (the core's or the delta's).
void index_meta_field(FieldValues& field_values,
                      absl::flat_hash_map<std::string, PendingNumeric::Values>& numeric,
                      FieldBitmaps& field_unindexed, uint32_t format, const std::string& field,
                      const JsonMember& value, DocId id) {
  const JsonScalar& v = value.scalar;
  switch (v.kind) {
    case JsonKind::kNull:
      field_unindexed.try_emplace(field);
      return;
    case JsonKind::kBool:
      add_value_key(field_values, field, meta_key_bool(format, v.b), id);
      return;
    case JsonKind::kString:
      add_value_key(field_values, field, meta_key_string(format, v.text), id);
      return;
    case JsonKind::kNumber: {
      auto x = parse_finite_double(v.text);
      if (!x) {
        add_field_bit(field_unindexed, field, id);
        return;
      }
      PendingNumeric::Values& values = numeric[field];
      values.ids.push_back(id);
      values.xs.push_back(*x);
      if (auto key = meta_key_int_for_number(format, v.text)) {
        add_value_key(field_values, field, *key, id);
      }
      return;
    }
    case JsonKind::kArray: {
      bool produced = false;
      for (const JsonScalar& e : value.elements) {
        switch (e.kind) {
          case JsonKind::kBool:
            add_value_key(field_values, field, meta_key_bool(format, e.b), id);
            produced = true;
            break;
          case JsonKind::kString:
            add_value_key(field_values, field, meta_key_string(format, e.text), id);
            produced = true;
            break;
          case JsonKind::kNumber:
            if (auto x = parse_finite_double(e.text)) {
              add_value_key(field_values, field, meta_key_num(*x), id);
              produced = true;
              if (auto key = meta_key_int_for_number(format, e.text)) {
                add_value_key(field_values, field, *key, id);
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
    case JsonKind::kObject:
      add_field_bit(field_unindexed, field, id);
      return;
  }
}

}  // namespace

std::optional<std::string> check_metadata_object(std::string_view json) {
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto err = parser.parse(json.data(), json.size()).get(root)) {
    return std::string(simdjson::error_message(err));
  }
  if (!root.is_object()) return std::string("expected a JSON object");
  return std::nullopt;
}

void index_document_metadata(CoreIndex& core, DocId id, std::string_view json,
                             const FieldNameSet* skip_index, PendingNumeric* pending) {
  std::map<std::string, JsonMember> members;
  if (!parse_members(json, &members)) return;
  const bool skipping = skip_index != nullptr && !skip_index->empty();
  const bool to_delta = core.delta_indexes_wanted();
  for (const auto& [name, value] : members) {
    if (name == "id" || name == "_id") continue;
    if (!core.known_fields->contains(name)) {
      make_unique_cow(core.known_fields).insert(name);
      core.delta.known_fields = core.known_fields;
      core.known_fields_version += 1;
    }
    const bool is_null = value.scalar.kind == JsonKind::kNull;
    if (!is_null) {
      add_field_bit(core.field_presence, name, id);
      if (to_delta) add_field_bit(core.delta.field_presence, name, id);
    }
    if (skipping && skip_index->contains(name)) {
      if (!is_null) {
        add_field_bit(core.field_unindexed, name, id);
        if (to_delta) add_field_bit(core.delta.field_unindexed, name, id);
      }
      continue;
    }
    index_meta_field(core.field_values, pending->core, core.field_unindexed, core.meta_key_format,
                     name, value, id);
    if (!to_delta) continue;
    index_meta_field(core.delta.field_values, pending->delta, core.delta.field_unindexed,
                     core.meta_key_format, name, value, id);
  }
}

void apply_pending_numeric(CoreIndex& core, PendingNumeric& pending, bool to_delta) {
  auto apply = [](absl::flat_hash_map<std::string, PendingNumeric::Values>& from,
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
    apply(pending.delta, core.delta.numeric_fields);
  } else {
    pending.delta.clear();
  }
}

}  // namespace tarnwick
