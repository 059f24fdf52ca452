/*
 * Checks the weight functions against an independent byte-scanning model in several ways: fixed
 * table cases, random text, random JSON trees whose serialized text the model weighs, saturation
 * at UINT64_MAX, and the field lengths and text read back from a DocFiles store. The model counts
 * commas, opening brackets and colons found outside string literals. It returns the larger of four
 * per byte and a weighted sum of those counts. The random tests put their seed in the trace so a
 * failure can be rerun with the same input.
 */
#include "index/result_weight.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "index/doc_files.h"

namespace tarnwick {
namespace {

// Independent model: a byte-at-a-time state machine over the text.
uint64_t model_weight(const std::string& j) {
  // c counts commas, o opening brackets or braces and k colons, each only outside strings.
  uint64_t c = 0, o = 0, k = 0;
  bool in_str = false, esc = false;
  for (size_t i = 0; i < j.size(); ++i) {
    const char ch = j[i];
    if (in_str) {
      // Inside a string, a backslash makes the next byte ordinary, so an escaped quote does not
      // close it; text that ends inside a string or right after a backslash adds nothing more.
      if (esc) {
        esc = false;
      } else if (ch == '\\') {
        esc = true;
      } else if (ch == '"') {
        in_str = false;
      }
      continue;
    }
    // The opening quote itself matches none of the counted separators, so it falls through the
    // checks below.
    if (ch == '"') in_str = true;
    if (ch == ',') ++c;
    if (ch == '[' || ch == '{') ++o;
    if (ch == ':') ++k;
  }
  // For {"a":1,"b":[2,3]} the byte term is 4*17=68, while c=2, o=2 and k=2 give 576+256+512=1344,
  // which wins; for "{}" it is max(8, 128)=128.
  return std::max<uint64_t>(4 * j.size(), 288 * c + 128 * o + 256 * k);
}

TEST(MetadataMemoryWeight, Table) {
  struct Case {
    std::string json;
    uint64_t weight;
  };
  // The library and the model are both checked against the same expected numbers, so neither can
  // drift on its own.
  const std::vector<Case> cases = {
      {"", 0},
      {"{}", 128},
      {R"({"a":1,"b":[2,3]})", 1344},
      {R"({"a":"x,y:z"})", 384},   // separators inside a string do not count
      {R"({"a":"\",:"})", 384},    // nor after an escaped quote
      {R"({"a":"open,,,:)", 384},  // unterminated: the rest is not counted
      {R"({"a":"\)", 384},         // a dangling backslash ends the scan
      {std::string(1000, 'x'), 4000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(metadata_memory_weight(c.json), c.weight) << c.json;
    EXPECT_EQ(model_weight(c.json), c.weight) << c.json;
  }
}

TEST(MetadataMemoryWeight, AgreesWithModelOnRandomText) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // The alphabet is mostly separators, quotes and backslashes, so escapes, strings and
  // unterminated text come up often; lengths run from 0 to 39.
  const std::string alphabet = "{}[],:\"\\ab1 ";
  for (int round = 0; round < 20000; ++round) {
    std::string j(rng() % 40, ' ');
    for (char& ch : j) ch = alphabet[rng() % alphabet.size()];
    ASSERT_EQ(metadata_memory_weight(j), model_weight(j)) << j;
  }
}

// A small JSON tree of the shape count_json_weight expects.
struct TestJson {
  // The order matters: random_json casts a random integer to Kind, and past depth 3 it draws only
  // the first four (scalar) kinds, which bounds nesting.
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;
  std::vector<TestJson> items;
  struct Member;
  std::vector<Member> members;
};
struct TestJson::Member {
  std::string name;
  TestJson value;
};

void escape_into(const std::string& s, std::string* out) {
  static const char* hex = "0123456789abcdef";
  out->push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\t':
        *out += "\\t";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\b':
        *out += "\\b";
        break;
      case '\f':
        *out += "\\f";
        break;
      default:
        if (c < 0x20) {
          *out += "\\u00";
          out->push_back(hex[c >> 4]);
          out->push_back(hex[c & 15]);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

void serialize(const TestJson& v, std::string* out) {
  switch (v.kind) {
    case TestJson::Kind::kNull:
      *out += "null";
      break;
    case TestJson::Kind::kBool:
      *out += v.boolean ? "true" : "false";
      break;
    case TestJson::Kind::kNumber:
      *out += v.text;
      break;
    case TestJson::Kind::kString:
      escape_into(v.text, out);
      break;
    case TestJson::Kind::kArray:
      out->push_back('[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out->push_back(',');
        serialize(v.items[i], out);
      }
      out->push_back(']');
      break;
    case TestJson::Kind::kObject:
      out->push_back('{');
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i) out->push_back(',');
        escape_into(v.members[i].name, out);
        out->push_back(':');
        serialize(v.members[i].value, out);
      }
      out->push_back('}');
      break;
  }
}

TestJson random_json(std::mt19937& rng, int depth) {
  TestJson v;
  // Commas, colons, quotes, backslashes, braces, a newline and a control byte inside strings
  // exercise the escaping paths and the in-string skipping.
  const std::string chars = "ab,:\"\\{}\n\x01";
  auto rand_str = [&] {
    std::string s(rng() % 6, 'a');
    for (char& c : s) c = chars[rng() % chars.size()];
    return s;
  };
  const int kind = depth > 3 ? rng() % 4 : rng() % 6;
  v.kind = static_cast<TestJson::Kind>(kind);
  if (v.kind == TestJson::Kind::kBool) v.boolean = rng() % 2;
  // The number text contains no counted separator, so numbers add weight only through their
  // length.
  if (v.kind == TestJson::Kind::kNumber) v.text = std::to_string(rng() % 100000) + ".5e3";
  if (v.kind == TestJson::Kind::kString) v.text = rand_str();
  if (v.kind == TestJson::Kind::kArray) {
    for (int i = rng() % 4; i > 0; --i) v.items.push_back(random_json(rng, depth + 1));
  }
  if (v.kind == TestJson::Kind::kObject) {
    for (int i = rng() % 4; i > 0; --i)
      v.members.push_back({rand_str(), random_json(rng, depth + 1)});
  }
  return v;
}

TEST(SerializedJsonWeight, EqualsWeightOfTheSerializedText) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 5000; ++round) {
    const TestJson v = random_json(rng, 0);
    std::string text;
    serialize(v, &text);
    // serialized_json_weight works on the tree itself and must match what the model computes from
    // the serialized text.
    ASSERT_EQ(serialized_json_weight(v), model_weight(text)) << text;
  }
}

TEST(Saturation, WeightsNeverWrap) {
  // Four times this value does not fit in 64 bits, so the expected result is the clamped maximum,
  // not a wrapped value.
  EXPECT_EQ(text_weight(UINT64_MAX / 2), UINT64_MAX);
  EXPECT_EQ(sat_add(UINT64_MAX - 1, 5), UINT64_MAX);
  ResultFieldLengths huge{UINT64_MAX, 1, 2, UINT64_MAX};
  EXPECT_EQ(row_estimate(huge, 128, true), UINT64_MAX);
}

TEST(ResultFieldLengths, StoredAndUnusableRecords) {
  test_support::TempDir dir;
  auto opened = DocFiles::open(dir.path(), false);
  ASSERT_TRUE(opened.ok());
  DocFiles files = std::move(opened).value();
  ASSERT_TRUE(files.ensure_capacity(4).ok());
  ASSERT_TRUE(files.append_document(0, "doc-1", "0123456789", "{}", "hello world").ok());
  ASSERT_TRUE(files.append_document(1, "d2", "", "", "caf\xc3").ok());

  // Passing false leaves content unread, so its length stays 0.
  const ResultFieldLengths a = result_field_lengths(files, 0, false);
  EXPECT_EQ(a.ext_id, 5u);
  EXPECT_EQ(a.title, 10u);
  EXPECT_EQ(a.metadata, 2u);
  EXPECT_EQ(a.content, 0u);  // not asked for
  // 4 * 15 + weight("{}") + 256
  EXPECT_EQ(row_estimate(a, metadata_memory_weight(result_metadata_bytes(files, 0)), false), 444u);
  EXPECT_EQ(result_field_lengths(files, 0, true).content, 11u);

  // Empty metadata record: "{}" and length 2; invalid UTF-8 content decoded.
  EXPECT_EQ(result_metadata_bytes(files, 1), "{}");
  EXPECT_EQ(result_field_lengths(files, 1, true).metadata, 2u);
  std::string owned;
  // The lone 0xC3 is an incomplete UTF-8 sequence and is replaced by U+FFFD (EF BF BD); the
  // decoded copy lives in owned.
  EXPECT_EQ(result_document_text(files, 1, &owned), "caf\xef\xbf\xbd");
  owned.clear();
  EXPECT_EQ(result_document_text(files, 0, &owned), "hello world");
  EXPECT_TRUE(owned.empty());  // valid text is not copied

  // An id beyond every offset table.
  const DocId beyond = 1u << 30;
  const ResultFieldLengths none = result_field_lengths(files, beyond, true);
  EXPECT_EQ(none.ext_id + none.title + none.content, 0u);
  // An absent document still reports metadata length 2, the same as the "{}" given for an empty
  // record.
  EXPECT_EQ(none.metadata, 2u);
  EXPECT_EQ(result_document_text(files, beyond, &owned), "");
}

TEST(WhitespaceWordCount, Table) {
  struct Case {
    std::string text;
    uint64_t words;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"   ", 0},
      {"one", 1},
      {" a  b\tc\n", 3},
      {"a\xc2\xa0"
       "b",
       2},  // no-break space separates
      {"a\xe3\x80\x80"
       "b c",
       3},  // ideographic space
      {"caf\xc3\xa9 x", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(whitespace_word_count(c.text), c.words) << c.text;
}

}  // namespace
}  // namespace tarnwick
