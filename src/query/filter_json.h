// A small owned JSON tree that keeps every number's exact text.
//
// Filters and metadata values are compared on the exact decimal text of
// their numbers (integers beyond 2^53 must not be rounded), so the tree
// stores the token, not a double. Object members are kept sorted by name
// (bytewise ascending) with unique names: when a text repeats a name, the
// last occurrence wins, as with most JSON readers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sys/status.h"

namespace tarnwick {

struct JsonMember;

struct JsonValue {
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  // kString: the unescaped bytes. kNumber: the exact JSON token
  // (e.g. "3.0", "-1e5", "9007199254740993").
  std::string text;
  std::vector<JsonValue> items;     // kArray: the elements in order
  std::vector<JsonMember> members;  // kObject: ascending unique names

  bool is_null() const { return kind == Kind::kNull; }
  bool is_object() const { return kind == Kind::kObject; }
  // Member `name` of an object, or null when absent or not an object.
  const JsonValue* find(std::string_view name) const;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// Parses one complete JSON text (any value at the top; surrounding
// whitespace allowed, anything else after the value is an error). On failure
// the Status is kInvalidArgument and its message is the parser's complaint,
// without any prefix. Nesting deeper than the parser's limit (1024) fails.
Result<JsonValue> parse_json_value(std::string_view text);

}  // namespace tarnwick
