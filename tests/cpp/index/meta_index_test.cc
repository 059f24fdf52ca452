/*
 * Tests `check_metadata_object`, which returns an empty optional when it accepts a text as a JSON
 * object and a value when it refuses it. A fixed table pins the verdict on huge numbers,
 * non-object roots and many malformed texts. A randomized test mutates valid objects and compares
 * the verdict with a simdjson DOM parse. For accepted texts, it also checks the `ParsedMetadata`
 * that the check fills in: one doc whose member range holds the distinct names in sorted order,
 * each with the `MetaKind` of its last occurrence.
 */
#include "index/meta_index.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

// Numbers beyond the 64-bit and double ranges are valid JSON: the metadata
// check accepts them (the index keys exact integers and leaves what overflows
// a double unindexed), and still refuses every malformed text.
TEST(CheckMetadataObject, AcceptsEveryObjectRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"n": 18446744073709551616})", true},
      {R"({"n": 123456789012345678901234567890})", true},
      {R"({"n": -9223372036854775809})", true},
      {R"({"n": 1e999, "m": -1E+999, "s": 1e-999})", true},
      {R"({"a": [1e999, {"b": [18446744073709551616]}], "c": null, "d": true})", true},
      {R"({})", true},
      {R"( {"x": "\u00e9\n"} )", true},
      {R"([1, 2])", false},
      {R"("text")", false},
      {R"(12)", false},
      {R"({"n": 01})", false},
      {R"({"n": 1.})", false},
      {R"({"n": .5})", false},
      {R"({"n": 1e})", false},
      {R"({"n": +1})", false},
      {R"({"n": -})", false},
      {R"({"n": 0x10})", false},
      {R"({"n": NaN})", false},
      {R"({"n": nul})", false},
      {R"({"n": tru})", false},
      {R"({"a": [1, 2})", false},
      {R"({"a": {"b": 1]})", false},
      {R"({"a": 1,})", false},
      {R"({"a" 1})", false},
      {R"({"a": "\x"})", false},
      {R"({"a": 1} trailing)", false},
      {R"({"a": 1}{})", false},
      {R"({"a": 1)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // No value means accepted, so negating `has_value()` lines the result up with `ok`.
    EXPECT_EQ(!check_metadata_object(c.text).has_value(), c.ok) << c.text;
  }
}

// On random mutations of valid objects, the check agrees with a strict DOM
// parse (the independent model) wherever that parse's verdict does not hinge
// on a number's magnitude.
TEST(CheckMetadataObject, AgreesWithDomParserOnMutations) {
  // The seed differs per run and is attached to every failure through `SCOPED_TRACE`, so a failing
  // mutation can be replayed by fixing it.
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::vector<std::string> seeds = {
      R"({"pos": "noun", "lemmas": ["a_b", "c"], "n": 2})",
      R"({"u": "v1", "x": {"y": [true, false, null, 1.5e3, -0, "q\"\\"]}, "e": []})",
      R"({"big": 9007199254740993, "f": -12.25E-2, "s": "\u0041\ud83d\ude00"})",
  };
  // Holds JSON punctuation, digits, number signs, letters of the literals, a control byte and
  // non-ASCII bytes, so mutations often stay near valid JSON.
  const std::string alphabet = "{}[],:\"\\ 0123456789-+.eEtrufalsn\x01\xc3\xa9x";
  simdjson::dom::parser dom;
  int compared = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string t = seeds[rng() % seeds.size()];
    for (int m = 1 + static_cast<int>(rng() % 3); m > 0; --m) {
      // `at` may equal `size()`, which lets an insertion append at the end; erase and replace
      // below guard against that position.
      const size_t at = rng() % (t.size() + 1);
      switch (rng() % 3) {
        case 0:
          t.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        case 1:
          if (at < t.size()) t.erase(at, 1);
          break;
        default:
          if (at < t.size()) t[at] = alphabet[rng() % alphabet.size()];
      }
    }
    simdjson::dom::element root;
    const simdjson::error_code err = dom.parse(t).get(root);
    // Texts the DOM rejects with `NUMBER_ERROR` are skipped and not counted, because the check
    // accepts numbers outside the double and 64-bit ranges.
    if (err == simdjson::NUMBER_ERROR) continue;
    // An array, string or number root is a valid document but is refused here, as in the fixed
    // table.
    const bool dom_ok = !err && root.is_object();
    ++compared;
    EXPECT_EQ(!check_metadata_object(t).has_value(), dom_ok) << t;
    // Kept for the insertion: the same verdict, and for an object its
    // members as the DOM reads them (by name, the last of duplicates).
    ParsedMetadata keep;
    // The call is repeated with an output argument; ASSERT stops before `keep` is read if the two
    // calls disagree.
    ASSERT_EQ(!check_metadata_object(t, &keep).has_value(), dom_ok) << t;
    if (!dom_ok) {
      // On refusal, nothing may be left behind in the output.
      EXPECT_TRUE(keep.docs.empty() && keep.members.empty()) << t;
      continue;
    }
    std::vector<std::pair<std::string, simdjson::dom::element_type>> model;
    for (auto [key, value] : root.get_object()) model.emplace_back(std::string(key), value.type());
    // The sort is stable, so duplicate names keep their text order. For `{"a":1,"b":2,"a":"x"}` it
    // gives a:number, a:string, b:number, and the loop below keeps a:string and b:number.
    std::stable_sort(model.begin(), model.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string, simdjson::dom::element_type>> last;
    for (size_t i = 0; i < model.size(); ++i) {
      if (i + 1 < model.size() && model[i + 1].first == model[i].first) continue;
      last.push_back(model[i]);
    }
    ASSERT_EQ(keep.docs.size(), 1u);
    EXPECT_EQ(keep.docs[0].text, t.data());
    // The doc's members are the slice [`begin`, `end`) of `keep.members`, so its length must equal
    // the count of distinct names.
    ASSERT_EQ(keep.docs[0].end - keep.docs[0].begin, last.size()) << t;
    for (size_t i = 0; i < last.size(); ++i) {
      const auto& [name, m] = keep.members[keep.docs[0].begin + i];
      EXPECT_EQ(name, last[i].first) << t;
      using ET = simdjson::dom::element_type;
      const ET ty = last[i].second;
      // Every DOM type not listed (signed, unsigned and double numbers) maps to `kNumber`.
      const MetaKind want = ty == ET::OBJECT       ? MetaKind::kObject
                            : ty == ET::ARRAY      ? MetaKind::kArray
                            : ty == ET::STRING     ? MetaKind::kString
                            : ty == ET::BOOL       ? MetaKind::kBool
                            : ty == ET::NULL_VALUE ? MetaKind::kNull
                                                   : MetaKind::kNumber;
      EXPECT_EQ(m.scalar.kind, want) << t << " member " << name;
    }
  }
  // At least half of the 20000 iterations must reach a comparison rather than be skipped.
  EXPECT_GT(compared, 10000);
}

}  // namespace
}  // namespace tarnwick
