#include "query/filter_json.h"

#include <simdjson.h>

#include <algorithm>
#include <utility>

#include "index/meta_keys.h"

namespace tarnwick {

namespace {

namespace od = simdjson::ondemand;

// Nesting limit of arrays and objects. The conversion recurses once per
// level, so the limit also bounds stack use; it matches the parser's default.
constexpr int kMaxDepth = 1024;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Strict JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
// The structural scanner does not check number tokens it skips, so every
// token is checked here.
bool is_json_number(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  if (i == t.size()) return false;
  if (t[i] == '0') {
    ++i;
  } else if (is_digit(t[i])) {
    while (i < t.size() && is_digit(t[i])) ++i;
  } else {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (i == t.size() || !is_digit(t[i])) return false;
    while (i < t.size() && is_digit(t[i])) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (i == t.size() || !is_digit(t[i])) return false;
    while (i < t.size() && is_digit(t[i])) ++i;
  }
  return i == t.size();
}

// Sorts members by name and keeps the last occurrence of a repeated name.
void normalize_members(std::vector<JsonMember>* members) {
  std::stable_sort(members->begin(), members->end(),
                   [](const JsonMember& a, const JsonMember& b) { return a.name < b.name; });
  std::vector<JsonMember> unique;
  unique.reserve(members->size());
  for (size_t i = 0; i < members->size(); ++i) {
    if (i + 1 < members->size() && (*members)[i + 1].name == (*members)[i].name) continue;
    unique.push_back(std::move((*members)[i]));
  }
  *members = std::move(unique);
}

simdjson::error_code convert_number(std::string_view raw, JsonValue* out) {
  std::string_view token = trim_json_whitespace(raw);
  if (!is_json_number(token)) return simdjson::NUMBER_ERROR;
  out->kind = JsonValue::Kind::kNumber;
  out->text.assign(token);
  return simdjson::SUCCESS;
}

simdjson::error_code convert_value(od::value v, JsonValue* out, int depth);

simdjson::error_code convert_object(od::object obj, JsonValue* out, int depth) {
  if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
  out->kind = JsonValue::Kind::kObject;
  for (auto field : obj) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return e;
    JsonMember member;
    member.name.assign(key);
    od::value child;
    if (auto e = field.value().get(child)) return e;
    if (auto e = convert_value(child, &member.value, depth)) return e;
    out->members.push_back(std::move(member));
  }
  normalize_members(&out->members);
  return simdjson::SUCCESS;
}

simdjson::error_code convert_array(od::array arr, JsonValue* out, int depth) {
  if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
  out->kind = JsonValue::Kind::kArray;
  for (auto element : arr) {
    od::value child;
    if (auto e = element.get(child)) return e;
    JsonValue item;
    if (auto e = convert_value(child, &item, depth)) return e;
    out->items.push_back(std::move(item));
  }
  return simdjson::SUCCESS;
}

simdjson::error_code convert_value(od::value v, JsonValue* out, int depth) {
  od::json_type type;
  if (auto e = v.type().get(type)) return e;
  switch (type) {
    case od::json_type::object: {
      od::object obj;
      if (auto e = v.get_object().get(obj)) return e;
      return convert_object(obj, out, depth + 1);
    }
    case od::json_type::array: {
      od::array arr;
      if (auto e = v.get_array().get(arr)) return e;
      return convert_array(arr, out, depth + 1);
    }
    case od::json_type::number:
      return convert_number(v.raw_json_token(), out);
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return e;
      out->kind = JsonValue::Kind::kString;
      out->text.assign(s);
      return simdjson::SUCCESS;
    }
    case od::json_type::boolean: {
      if (auto e = v.get_bool().get(out->boolean)) return e;
      out->kind = JsonValue::Kind::kBool;
      return simdjson::SUCCESS;
    }
    case od::json_type::null: {
      bool is_null = false;
      if (auto e = v.is_null().get(is_null)) return e;
      if (!is_null) return simdjson::N_ATOM_ERROR;
      out->kind = JsonValue::Kind::kNull;
      return simdjson::SUCCESS;
    }
  }
  return simdjson::TAPE_ERROR;
}

// The root needs its own path: the document is not a value, and root
// scalars check for trailing content themselves, except numbers, which are
// read through their raw token here.
simdjson::error_code convert_document(od::document& doc, const simdjson::padded_string& input,
                                      JsonValue* out) {
  od::json_type type;
  if (auto e = doc.type().get(type)) return e;
  switch (type) {
    case od::json_type::object: {
      od::object obj;
      if (auto e = doc.get_object().get(obj)) return e;
      if (auto e = convert_object(obj, out, 1)) return e;
      break;
    }
    case od::json_type::array: {
      od::array arr;
      if (auto e = doc.get_array().get(arr)) return e;
      if (auto e = convert_array(arr, out, 1)) return e;
      break;
    }
    case od::json_type::number: {
      std::string_view raw;
      if (auto e = doc.raw_json_token().get(raw)) return e;
      if (auto e = convert_number(raw, out)) return e;
      // The raw token runs to the next token or to the end of the input.
      if (raw.data() + raw.size() != input.data() + input.size()) return simdjson::TRAILING_CONTENT;
      return simdjson::SUCCESS;
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = doc.get_string().get(s)) return e;
      out->kind = JsonValue::Kind::kString;
      out->text.assign(s);
      return simdjson::SUCCESS;
    }
    case od::json_type::boolean: {
      if (auto e = doc.get_bool().get(out->boolean)) return e;
      out->kind = JsonValue::Kind::kBool;
      return simdjson::SUCCESS;
    }
    case od::json_type::null: {
      bool is_null = false;
      if (auto e = doc.is_null().get(is_null)) return e;
      if (!is_null) return simdjson::N_ATOM_ERROR;
      out->kind = JsonValue::Kind::kNull;
      return simdjson::SUCCESS;
    }
  }
  // After a container: the iterator must have reached the end of the input.
  const char* location = nullptr;
  if (doc.current_location().get(location) != simdjson::OUT_OF_BOUNDS) {
    return simdjson::TRAILING_CONTENT;
  }
  return simdjson::SUCCESS;
}

}  // namespace

const JsonValue* JsonValue::find(std::string_view name) const {
  if (kind != Kind::kObject) return nullptr;
  auto it = std::lower_bound(members.begin(), members.end(), name,
                             [](const JsonMember& m, std::string_view n) { return m.name < n; });
  if (it == members.end() || it->name != name) return nullptr;
  return &it->value;
}

Result<JsonValue> parse_json_value(std::string_view text) {
  // One parser per call: parsing runs on the caller's thread with the
  // interpreter lock held, and the parser's buffers are sized to the text.
  simdjson::padded_string input(text);
  od::parser parser;
  od::document doc;
  JsonValue out;
  simdjson::error_code error = parser.iterate(input).get(doc);
  if (!error) error = convert_document(doc, input, &out);
  if (error) return Status::InvalidArgument(simdjson::error_message(error));
  return out;
}

}  // namespace tarnwick
