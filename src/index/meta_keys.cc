/*
 * Builds the byte keys under which metadata values are indexed, and the number parsing those keys
 * rest on. Outside the legacy format, bool, number and exact-integer keys start with a NUL byte
 * and a tag. A string value that itself starts with NUL gets a second NUL in front, so no string
 * key equals a tagged one. Number keys use the shortest round-trip decimal of the double, written
 * without an exponent, so equal doubles spelled differently share a key; an extra exact-integer
 * key is made only for integers at or beyond 2^53. Number texts pass a permissive decimal grammar
 * before from_chars, which lets an out-of-range result be resolved into infinity or zero.
 */
#include "index/meta_keys.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

namespace tarnwick {

namespace {

constexpr char kNul = '\0';

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Parses [+-]? digits with no overflow of `limit` magnitude into `out`.
// `allow_minus` false rejects a leading '-'.
bool parse_integer_literal(std::string_view t, bool allow_minus, unsigned __int128 limit,
                           bool* negative, unsigned __int128* out) {
  size_t i = 0;
  *negative = false;
  // A '+' is always accepted; a '-' only with allow_minus, otherwise it fails the digit test
  // below.
  if (i < t.size() && (t[i] == '+' || (allow_minus && t[i] == '-'))) {
    *negative = t[i] == '-';
    ++i;
  }
  if (i == t.size()) return false;
  unsigned __int128 v = 0;
  for (; i < t.size(); ++i) {
    if (!is_digit(t[i])) return false;
    v = v * 10 + static_cast<unsigned>(t[i] - '0');
    // Checking after each digit keeps v at most limit before the next multiply, so with limits up
    // to 2^64 the product never overflows 128 bits.
    if (v > limit) return false;
  }
  *out = v;
  return true;
}

// Splits a decimal number text into its parts. Returns false when the text
// does not follow the accepted grammar.
struct DecimalParts {
  bool negative = false;
  std::string_view int_digits;
  std::string_view frac_digits;
  int64_t exponent = 0;  // saturated to +-kExpLimit
};

// Saturating at this bound keeps the exponent far from the int64 range, so adding a digit position
// to it in magnitude_at_least_one cannot overflow.
constexpr int64_t kExpLimit = 1'000'000'000;

// Looser than JSON: accepts a '+' sign, leading zeros, "5." and ".5"; it needs a digit in the
// integer or fraction part, and at least one digit after an e.
bool split_decimal(std::string_view t, DecimalParts* p) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    p->negative = t[i] == '-';
    ++i;
  }
  size_t start = i;
  while (i < t.size() && is_digit(t[i])) ++i;
  p->int_digits = t.substr(start, i - start);
  if (i < t.size() && t[i] == '.') {
    ++i;
    start = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    p->frac_digits = t.substr(start, i - start);
  }
  if (p->int_digits.empty() && p->frac_digits.empty()) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg_exp = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
      neg_exp = t[i] == '-';
      ++i;
    }
    if (i == t.size() || !is_digit(t[i])) return false;
    int64_t e = 0;
    for (; i < t.size() && is_digit(t[i]); ++i) {
      // Digits past the limit are still consumed so that the whole text is checked; e.g.
      // "1e99999999999" gives exponent 1e9.
      if (e < kExpLimit) e = e * 10 + (t[i] - '0');
    }
    if (e > kExpLimit) e = kExpLimit;
    p->exponent = neg_exp ? -e : e;
  }
  return i == t.size();
}

// True when the value of the parts has magnitude >= 1 (zero counts as < 1).
bool magnitude_at_least_one(const DecimalParts& p) {
  for (size_t k = 0; k < p.int_digits.size(); ++k) {
    if (p.int_digits[k] != '0') {
      // order is the power of ten of the leading nonzero digit: "123e-3" gives 2 - 3 = -1 (0.123,
      // below one), while "0.05e2" has none in the integer part and reaches the fraction loop with
      // -2 + 2 = 0 (the value 5).
      const int64_t order = static_cast<int64_t>(p.int_digits.size() - 1 - k) + p.exponent;
      return order >= 0;
    }
  }
  for (size_t k = 0; k < p.frac_digits.size(); ++k) {
    if (p.frac_digits[k] != '0') {
      const int64_t order = -static_cast<int64_t>(k + 1) + p.exponent;
      return order >= 0;
    }
  }
  return false;
}

}  // namespace

std::string meta_key_string(uint32_t format, std::string_view s) {
  std::string key;
  // A user string starting with NUL gets a second NUL, so a string equal to NUL followed by
  // "#bool:true" cannot collide with the bool key; legacy keys are the raw strings.
  if (format != kMetaKeyFormatLegacy && !s.empty() && s.front() == kNul) {
    key.reserve(s.size() + 1);
    key.push_back(kNul);
  }
  key.append(s);
  return key;
}

std::string meta_key_bool(uint32_t format, bool b) {
  if (format == kMetaKeyFormatLegacy) return b ? "true" : "false";
  std::string key(1, kNul);
  key.append(b ? "#bool:true" : "#bool:false");
  return key;
}

std::string meta_key_num(double x) {
  std::string key(1, kNul);
  key.append("#num:");
  // Canonical digits make "1", "1.0" and "1e0" share the key NUL "#num:1".
  key.append(shortest_decimal(x));
  return key;
}

std::string meta_key_int(ExactInt v) {
  std::string key(1, kNul);
  key.append("#int:");
  key.append(exact_int_to_string(v));
  return key;
}

std::optional<std::string> meta_key_int_for_number(uint32_t format, std::string_view number_text) {
  if (format == kMetaKeyFormatLegacy) return std::nullopt;
  std::optional<ExactInt> v = exact_integer(number_text);
  // Below 2^53 the num key already pins down the integer, so only larger ones get this key.
  if (!v || !beyond_double_precision(*v)) return std::nullopt;
  return meta_key_int(*v);
}

std::string shortest_decimal(double x) {
  // Returning early keeps -0.0 and 0.0 on one key and spares the sign handling below.
  if (x == 0) return "0";  // also negative zero
  // Shortest round-trip digits come from the scientific form ("d.ddde+XX");
  // they are then written positionally. (The fixed form of to_chars would
  // print the exact binary value of a large integral double instead of its
  // shortest digits followed by zeros.)
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::scientific);
  if (r.ec != std::errc()) return "0";  // unreachable for finite x
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t epos = sci.find('e');
  std::string_view mantissa = sci.substr(0, epos);
  int exp10 = 0;
  // from_chars for integers takes a '-' but not a '+', so a '+' after the e is skipped.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp10);
  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;  // significant digits without the point
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // Value = 0.digits... * 10^(exp10 + 1); `point` digits precede the point.
  const int point = exp10 + 1;
  const int n = static_cast<int>(digits.size());
  // Worked: 0.00125 prints as "1.25e-03", giving digits "125", point -2 and the result "0.00125";
  // 1e21 gives digits "1", point 22 and "1" followed by 21 zeros; 12.5 gives point 2 of 3 digits,
  // "12.5".
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits);
  } else if (point >= n) {
    out.append(digits);
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
  return out;
}

std::optional<double> parse_decimal_double(std::string_view text) {
  DecimalParts parts;
  if (!split_decimal(text, &parts)) return std::nullopt;
  std::string_view body = text;
  // from_chars rejects a leading '+', which split_decimal accepts.
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  double x = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), x, std::chars_format::general);
  // E.g. "1e400" becomes infinity and "1e-400" becomes zero, each with the sign from the text.
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves x untouched; decide between overflow and underflow.
    const double mag =
        magnitude_at_least_one(parts) ? std::numeric_limits<double>::infinity() : 0.0;
    return parts.negative ? -mag : mag;
  }
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
  return x;
}

std::optional<double> parse_finite_double(std::string_view text) {
  std::optional<double> x = parse_decimal_double(text);
  // Overflowed texts are rejected here, while an underflow to zero passes as finite.
  if (!x || !std::isfinite(*x)) return std::nullopt;
  return x;
}

std::optional<ExactInt> exact_integer(std::string_view number_text) {
  bool negative = false;
  unsigned __int128 mag = 0;
  // Signed 64-bit: magnitude up to 2^63 when negative, 2^63 - 1 otherwise.
  const unsigned __int128 i64_max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The limit 2^63 lets "-9223372036854775808" through; a positive 2^63 fails the second test and
  // is retried below as unsigned.
  if (parse_integer_literal(number_text, /*allow_minus=*/true, i64_max + 1, &negative, &mag) &&
      (negative || mag <= i64_max)) {
    return negative ? -static_cast<ExactInt>(mag) : static_cast<ExactInt>(mag);
  }
  if (parse_integer_literal(number_text, /*allow_minus=*/false,
                            std::numeric_limits<uint64_t>::max(), &negative, &mag)) {
    return static_cast<ExactInt>(mag);
  }
  // Texts beyond 64 bits, or with a fraction or exponent such as "1e20" or "15.0", are kept when
  // their double is integral and below 1e38 in magnitude.
  std::optional<double> x = parse_finite_double(number_text);
  if (!x || std::trunc(*x) != *x || std::fabs(*x) >= 1e38) return std::nullopt;
  return static_cast<ExactInt>(*x);
}

bool beyond_double_precision(ExactInt v) {
  constexpr ExactInt kLimit = static_cast<ExactInt>(1) << 53;
  return v >= kLimit || v <= -kLimit;
}

std::string exact_int_to_string(ExactInt v) {
  const bool negative = v < 0;
  // Magnitude as unsigned so that the most negative value has no overflow.
  unsigned __int128 mag =
      negative ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v)
               : static_cast<unsigned __int128>(v);
  // 48 bytes hold the 39 digits of the largest 128-bit magnitude plus a sign.
  char buf[48];
  char* p = buf + sizeof(buf);
  // do-while so that zero still writes one "0".
  do {
    *--p = static_cast<char>('0' + static_cast<int>(mag % 10));
    mag /= 10;
  } while (mag != 0);
  if (negative) *--p = '-';
  return std::string(p, buf + sizeof(buf));
}

std::string_view trim_json_whitespace(std::string_view token) {
  // Only the end of the token is trimmed.
  while (!token.empty()) {
    const char c = token.back();
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    token.remove_suffix(1);
  }
  return token;
}

}  // namespace tarnwick
