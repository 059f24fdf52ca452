/*
 * Tests the helpers that turn metadata values into index keys. Numbers are written as shortest
 * round-trip decimals without an exponent, and decimal text is parsed leniently to double.
 * `exact_integer` decides the integer a literal denotes. Key builders take a format number: format
 * 1 marks typed keys with a leading NUL byte and a `#` tag, and escapes strings that begin with
 * NUL, while format 0 uses plain text.
 */
#include "index/meta_keys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tarnwick {
namespace {

// Prepends one NUL byte, the marker that format-1 typed keys begin with.
std::string nul(const std::string& s) { return std::string(1, '\0') + s; }

TEST(MetaKeysTest, ShortestDecimalIsPositionalAndRoundTrips) {
  struct Case {
    double x;
    const char* want;
  };
  // Each output is the shortest digit string that reads back as the same double, padded with zeros
  // instead of an exponent. For example, 123456789012345678901234.0 needs only 17 significant
  // digits and gets seven trailing zeros. Negative zero prints as "0".
  const Case cases[] = {
      {3.0, "3"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {-7.0, "-7"},
      {0.0000001, "0.0000001"},
      {1e20, "100000000000000000000"},
      {-0.0, "0"},
      {0.0, "0"},
      {9007199254740992.0, "9007199254740992"},
      {9007199254740993.0, "9007199254740992"},  // the literal rounds to 2^53
      {3.0000000000000004, "3.0000000000000004"},
      {-1.5, "-1.5"},
      {123456789012345678901234.0, "123456789012345690000000"},
      {1e-5, "0.00001"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shortest_decimal(c.x), c.want) << c.want;
  }
  // Extremes stay positional and read back exactly.
  for (double x : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                   -std::numeric_limits<double>::min(), 1e300, 0.3}) {
    const std::string s = shortest_decimal(x);
    // Even `max()`, with over 300 digits, and `denorm_min()` stay in positional form and parse
    // back bit for bit.
    EXPECT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    EXPECT_EQ(parse_decimal_double(s), x) << s;
  }
}

TEST(MetaKeysTest, ParseDecimalDouble) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // This parser is looser than JSON, since it takes a leading `+`. Overflow yields signed infinity
  // and underflow yields zero. Text `nan` and `inf`, empty text, a bare sign, a dangling exponent,
  // trailing junk and leading whitespace are all refused.
  const Case cases[] = {
      {"3", 3.0},
      {"3.0", 3.0},
      {"-2.5e1", -25.0},
      {"+4", 4.0},
      {"1E2", 100.0},
      {"0.1", 0.1},
      {"1e999", inf},
      {"-1e999", -inf},
      {"123e99999999999999999999", inf},
      {"1e-999", 0.0},
      {"0.0000e999999", 0.0},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1e", std::nullopt},
      {"1x", std::nullopt},
      {"abc", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_decimal_double(c.text), c.want) << c.text;
  }
  // Underflow keeps the sign, giving negative zero.
  EXPECT_TRUE(std::signbit(*parse_decimal_double("-1e-999")));
  // The finite variant turns an overflow to infinity into no value.
  EXPECT_EQ(parse_finite_double("1e999"), std::nullopt);
  EXPECT_EQ(parse_finite_double("2.5"), 2.5);
}

TEST(MetaKeysTest, ExactIntegerRule) {
  // `ExactInt` holds 2^64 and 2^126, so it is wider than 64 bits.
  const ExactInt two53 = static_cast<ExactInt>(1) << 53;
  struct Case {
    const char* text;
    std::optional<ExactInt> want;
  };
  // Plain integer literals are exact up to the unsigned 64-bit range. Anything else goes through
  // the double and counts only if that double is integral. The upper cutoff lies between 9.9e37
  // (accepted below) and 1e38 (refused).
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"+42", 42},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      // Beyond i64, still an unsigned 64-bit literal.
      {"18446744073709551615", static_cast<ExactInt>(std::numeric_limits<uint64_t>::max())},
      {"9007199254740993", two53 + 1},
      {"-9007199254740993", -(two53 + 1)},
      // Not an integer literal: goes through the double (rounded).
      {"9007199254740993.0", two53},
      {"18446744073709551616", static_cast<ExactInt>(1) << 64},
      {"-18446744073709551617", -(static_cast<ExactInt>(1) << 64)},
      {"1e20", static_cast<ExactInt>(100000000000) * 1000000000},
      {"2.0", 2},
      {"-3e0", -3},
      {"2.5", std::nullopt},
      {"1e38", std::nullopt},
      {"1e999", std::nullopt},
      {"x", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exact_integer(c.text), c.want) << c.text;
  }
  EXPECT_TRUE(exact_integer("9.9e37").has_value());
}

TEST(MetaKeysTest, ExactIntegerKeysOnlyBeyondDoublePrecision) {
  struct Case {
    uint32_t format;
    const char* text;
    std::optional<std::string> want;
  };
  // Format 1 gives an integer key only when the magnitude reaches 2^53, where doubles stop holding
  // every integer. Smaller values, and every value in format 0, get no integer key.
  const Case cases[] = {
      {1, "9007199254740993", nul("#int:9007199254740993")},
      {1, "9007199254740992", nul("#int:9007199254740992")},
      {1, "-9007199254740992", nul("#int:-9007199254740992")},
      {1, "9007199254740991", std::nullopt},
      {1, "-9007199254740991", std::nullopt},
      {1, "1e20", nul("#int:100000000000000000000")},
      {1, "18446744073709551615", nul("#int:18446744073709551615")},
      {1, "3", std::nullopt},
      // Not an integer literal: the key follows the rounded, integral double.
      {1, "9007199254740993.5", nul("#int:9007199254740994")},
      {0, "9007199254740993", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(meta_key_int_for_number(c.format, c.text), c.want) << c.text;
  }
  EXPECT_EQ(exact_int_to_string(-(static_cast<ExactInt>(1) << 126)),
            "-85070591730234615865843651857942052864");
}

// In format 1, a string beginning with NUL gains a second NUL, so no string key can equal a typed
// key, which starts with NUL then `#`.
TEST(MetaKeysTest, StringAndBoolKeysNeverCollideInFormat1) {
  EXPECT_EQ(meta_key_string(1, "abc"), "abc");
  EXPECT_EQ(meta_key_string(1, ""), "");
  EXPECT_EQ(meta_key_string(1, nul("x")), nul(nul("x")));
  EXPECT_EQ(meta_key_string(0, nul("x")), nul("x"));
  EXPECT_EQ(meta_key_bool(1, true), nul("#bool:true"));
  EXPECT_EQ(meta_key_bool(1, false), nul("#bool:false"));
  EXPECT_EQ(meta_key_bool(0, true), "true");
  EXPECT_EQ(meta_key_bool(0, false), "false");
  // A string that spells a typed key is escaped away from it.
  EXPECT_NE(meta_key_string(1, nul("#bool:true")), meta_key_bool(1, true));
  EXPECT_NE(meta_key_string(1, nul("#num:2.5")), meta_key_num(2.5));
  EXPECT_EQ(meta_key_num(2.5), nul("#num:2.5"));
  // Number keys use `shortest_decimal`, so -0.0 and 0.0 share a key and 3.0 becomes "3".
  EXPECT_EQ(meta_key_num(-0.0), nul("#num:0"));
  EXPECT_EQ(meta_key_num(3.0), nul("#num:3"));
}

TEST(MetaKeysTest, TrimJsonWhitespace) {
  // Trailing space, newline, tab and carriage return are removed; text made only of whitespace
  // becomes empty.
  EXPECT_EQ(trim_json_whitespace("12 \n\t\r"), "12");
  EXPECT_EQ(trim_json_whitespace("12"), "12");
  EXPECT_EQ(trim_json_whitespace("   "), "");
}

}  // namespace
}  // namespace tarnwick
