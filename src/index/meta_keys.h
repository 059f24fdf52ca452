// Value keys of the metadata field index and the number helpers behind them.
//
// The metadata indexer (at insertion) and the filter evaluator (at query
// time) must build byte-identical keys for the same JSON value, so both go
// through these free functions. All are pure and thread-safe.
//
// Key formats (`meta_key_format` of the index):
//   format 1 (every store created now): typed keys start with one 0x00 byte,
//     and a string that itself starts with 0x00 gets one more 0x00 in front,
//     so a string key can never equal a typed key;
//   format 0 (stores loaded from old snapshots): strings verbatim, booleans
//     as "true" / "false", no exact-integer keys.
//
// Number texts: the functions taking a `number_text` expect the exact JSON
// token of the number, without surrounding whitespace (simdjson's
// raw_json_token() includes trailing whitespace; trim it with
// trim_json_whitespace first).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

inline constexpr uint32_t kMetaKeyFormatLegacy = 0;
inline constexpr uint32_t kMetaKeyFormatCurrent = 1;

// Exact integers are 128-bit: the rule below never produces a magnitude of
// 1e38 or more, so every value fits.
using ExactInt = __int128;

// Key of a string value: format != 0 and s starting with 0x00 -> 0x00 + s;
// otherwise s itself.
std::string meta_key_string(uint32_t format, std::string_view s);

// Key of a boolean: format 1 -> NUL "#bool:true" / NUL "#bool:false";
// format 0 -> "true" / "false".
std::string meta_key_bool(uint32_t format, bool b);

// Key of a number found inside an array: NUL "#num:" + shortest_decimal(x).
// Same in both formats. Precondition: x is finite.
std::string meta_key_num(double x);

// Key of an exact integer: NUL "#int:" + v in decimal (leading "-" when
// negative). Only built for |v| >= 2^53, and only in format 1.
std::string meta_key_int(ExactInt v);

// The exact-integer key of a number text when the index should carry one:
// format != 0 and exact_integer(number_text) = v with |v| >= 2^53. Used both
// for scalar numbers and for numbers inside arrays.
std::optional<std::string> meta_key_int_for_number(uint32_t format, std::string_view number_text);

// Shortest decimal digit string that reads back as the same double, written
// positionally (never with an exponent): leading "-" for negatives, no
// fractional part when x is integral, negative zero as "0".
// Examples: 3, 2.5, 0.1, -7, 0.0000001, 1e20 -> "100000000000000000000".
// Precondition: x is finite.
std::string shortest_decimal(double x);

// Reads a decimal number text as the correctly rounded double.
// Accepts [+-]? digits [. digits] [(e|E) [+-]? digits], also with an empty
// integer or fraction part as long as one digit is present (every JSON
// number qualifies). Overflow gives +-infinity, underflow +-0 or the nearest
// subnormal. Returns nullopt when the text is not such a number.
std::optional<double> parse_decimal_double(std::string_view text);

// parse_decimal_double, but nullopt also for a non-finite result. This is
// "the number parses to a finite double" of the metadata and filter rules.
std::optional<double> parse_finite_double(std::string_view text);

// Exact integer v of a number text:
//   1. the text is a signed 64-bit integer literal ([+-]? digits, no
//      overflow) -> that value;
//   2. else an unsigned decimal literal (optional "+", digits only, no
//      overflow of 64 bits) -> that value;
//   3. else it parses as a finite double with no fractional part and
//      |x| < 1e38 -> that double converted to an integer;
//   4. else none.
// Note rule 3 means "9007199254740993.0" yields 2^53 (its rounded double),
// while the integer literal 9007199254740993 yields itself.
std::optional<ExactInt> exact_integer(std::string_view number_text);

// True when |v| >= 2^53, the range where doubles stop representing every
// integer and the exact-integer keys take over equality.
bool beyond_double_precision(ExactInt v);

// Decimal text of a 128-bit integer (leading "-" when negative).
std::string exact_int_to_string(ExactInt v);

// Strips trailing JSON whitespace (space, tab, CR, LF) from a raw token.
std::string_view trim_json_whitespace(std::string_view token);

}  // namespace tarnwick
