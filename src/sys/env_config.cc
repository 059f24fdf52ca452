/*
 * Reads tuning values from environment variables. Each value is trimmed of Unicode whitespace and
 * parsed strictly, and the caller's default is used when the variable is unset, not valid UTF-8,
 * or not parseable. The config functions pair each variable with its default and clamp the result
 * into the range the store expects. fail_stage_is compares a variable with a stage name,
 * case-insensitively after trimming.
 */
#include "sys/env_config.h"

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tarnwick {
namespace {

// Unicode White_Space restricted to what can appear in an environment value;
// ASCII whitespace plus the multi-byte White_Space characters.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Returns the byte length of the whitespace character at s[i], or 0; i must be below s.size(). A
// longer sequence is compared against a substring that is merely shorter near the end, so no read
// passes the end.
size_t unicode_space_len_at(std::string_view s, size_t i) {
  static constexpr std::string_view kMulti[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (is_ascii_space(s[i])) return 1;
  for (std::string_view m : kMulti) {
    if (s.substr(i, m.size()) == m) return m.size();
  }
  return 0;
}

bool ends_with_space(std::string_view s, size_t* len) {
  // Tests the last 1, 2 and 3 bytes. A match counts only when the space's length equals the
  // tail's, so a space that starts earlier but runs past the end is not taken.
  for (size_t l = 1; l <= 3 && l <= s.size(); ++l) {
    const size_t at = s.size() - l;
    if (unicode_space_len_at(s, at) == l) {
      *len = l;
      return true;
    }
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    const size_t l = unicode_space_len_at(s, 0);
    if (l == 0) break;
    s.remove_prefix(l);
  }
  size_t l = 0;
  while (!s.empty() && ends_with_space(s, &l)) s.remove_suffix(l);
  return s;
}

// The variable's value when set and valid UTF-8.
std::optional<std::string_view> read_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view sv(v);
  // A set but non-UTF-8 value counts as unset, so the caller's default applies.
  if (!simdjson::validate_utf8(sv.data(), sv.size())) return std::nullopt;
  return sv;
}

}  // namespace

bool parse_env_bool(std::string_view text) {
  std::string t(trim(text));
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Only these four words (any ASCII case, trimmed) are true. Every other set value, including an
  // empty one, is false rather than the default.
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

std::optional<uint64_t> parse_env_u64(std::string_view text) {
  std::string_view t = trim(text);
  // One leading '+' is allowed, but a lone "+" and "-5" are rejected.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Rejects the digit before v * 10 + d could overflow: 18446744073709551615 parses,
    // 18446744073709551616 does not.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<double> parse_env_f64(std::string_view text) {
  std::string t(trim(text));
  if (t.empty()) return std::nullopt;
  // Accept exactly a decimal literal: [sign] (digits [. digits] | . digits)
  // [e|E [sign] digits], or the words inf / infinity / nan (any case).
  std::string lower;
  for (char c : t) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  std::string_view body(lower);
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body == "inf" || body == "infinity") {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (body == "nan") return negative ? -std::nan("") : std::nan("");
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  // A mantissa needs a digit on at least one side of the point: "5." and ".5" parse, "." does not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && body[i] == 'e') {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    // An exponent marker needs digits, so "1e" and "1e+" are rejected. Hexadecimal forms fail the
    // final length check.
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // The syntax is checked; strtod converts with correct rounding (C locale
  // decimal point is '.', which the module never changes).
  errno = 0;
  // Converts the trimmed original t; the lowercase copy only served the syntax check.
  return std::strtod(t.c_str(), nullptr);
}

bool env_bool(const char* name, bool default_value) {
  auto v = read_var(name);
  // A set value that is not a recognised true word yields false, not default_value, so setting an
  // enabled-by-default flag to anything else turns it off.
  return v ? parse_env_bool(*v) : default_value;
}

uint64_t env_u64(const char* name, uint64_t default_value) {
  auto v = read_var(name);
  if (!v) return default_value;
  // Unset and unparseable values both fall back to the default; clamping to a range is left to the
  // config functions below.
  return parse_env_u64(*v).value_or(default_value);
}

size_t env_usize(const char* name, size_t default_value) {
  // The cast from uint64_t is lossless only because size_t is 64 bits, which this assertion
  // enforces at compile time.
  static_assert(sizeof(size_t) == sizeof(uint64_t), "64-bit targets only");
  return static_cast<size_t>(env_u64(name, default_value));
}

double env_f64(const char* name, double default_value) {
  auto v = read_var(name);
  if (!v) return default_value;
  return parse_env_f64(*v).value_or(default_value);
}

std::optional<std::string> env_raw(const char* name) {
  // Unlike read_var, this returns the value untrimmed and without the UTF-8 check.
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

namespace config {

uint64_t clamp_wal_sync_interval_ms(uint64_t ms) { return std::min(ms, kMaxWalSyncIntervalMs); }
uint64_t clamp_proc_lock_timeout_ms(uint64_t ms) {
  // A timeout of 0 is raised to 1 ms.
  return std::clamp<uint64_t>(ms, 1, kMaxProcLockTimeoutMs);
}

uint64_t wal_sync_interval_ms() {
  return clamp_wal_sync_interval_ms(env_u64(kWalSyncIntervalMs, 250));
}
size_t wal_buffer_bytes() { return env_usize(kWalBufferBytes, 4194304); }
uint64_t persist_wal_threshold_bytes() {
  // A threshold of 0 is raised to 1 byte.
  return std::max<uint64_t>(1, env_u64(kPersistWalThresholdBytes, 268435456));
}
uint64_t wal_flusher_tick_ms() { return env_u64(kWalFlusherTickMs, 20); }
uint64_t proc_lock_timeout_ms() {
  return clamp_proc_lock_timeout_ms(env_u64(kProcLockTimeoutMs, 5000));
}
uint64_t proc_lock_sleep_backoff_us() {
  return std::max<uint64_t>(1, env_u64(kProcLockSleepBackoffUs, 50));
}
double fold_balance() {
  const double v = env_f64(kFoldBalance, 4.0);
  if (std::isnan(v)) return 4.0;  // NaN has no place in [0.05, 1000]; keep the default
  return std::clamp(v, 0.05, 1000.0);
}
size_t fold_min_delta() { return std::max<size_t>(1, env_usize(kFoldMinDelta, 256)); }
bool defer_reclaim() { return env_bool(kDeferReclaim, false); }
size_t max_content_bytes() {
  return std::min(env_usize(kMaxContentBytes, kContentBytesCeiling), kContentBytesCeiling);
}
size_t max_field_bytes() {
  return std::min(env_usize(kMaxFieldBytes, kFieldBytesCeiling), kFieldBytesCeiling);
}
double capacity_growth() {
  const double v = env_f64(kCapacityGrowth, 1.5);
  // Values below 1.05, including negatives and -inf, are raised to 1.05.
  if (std::isnan(v)) return 1.05;  // a non-number falls to the floor
  return std::max(v, 1.05);
}
size_t reverse_reuse_max_capacity() { return env_usize(kReverseReuseMaxCapacity, 1000000); }
bool disable_auto_prewarm() { return env_bool(kDisableAutoPrewarm, false); }
size_t auto_prewarm_threshold_bytes() { return env_usize(kAutoPrewarmThresholdBytes, 268435456); }
bool disable_mlock() { return env_bool(kDisableMlock, false); }
uint64_t mlock_max_bytes() { return env_u64(kMlockMaxBytes, 1073741824); }
uint64_t max_docs_file_bytes() { return env_u64(kMaxDocsFileBytes, 68719476736ULL); }
uint64_t max_side_file_bytes() { return env_u64(kMaxSideFileBytes, 17179869184ULL); }
size_t max_offset_slots() { return env_usize(kMaxOffsetSlots, 100000000); }
uint64_t max_snapshot_bytes() { return env_u64(kMaxSnapshotBytes, 17179869184ULL); }
uint64_t max_wal_bytes() { return env_u64(kMaxWalBytes, 17179869184ULL); }
bool allow_wal_skip() { return env_bool(kAllowWalSkip, false); }
bool allow_snapshot_salvage() { return env_bool(kAllowSnapshotSalvage, false); }
bool allow_integrity_repair() { return env_bool(kAllowIntegrityRepair, true); }
bool enable_wand() { return env_bool(kEnableWand, false); }
bool disable_tf_postings() { return env_bool(kDisableTfPostings, false); }
bool disable_phrase_rerank() { return env_bool(kDisablePhraseRerank, false); }
size_t phrase_rerank_mult() { return env_usize(kPhraseRerankMult, 2); }
size_t deferred_phrase_pool(size_t rerank_pool) {
  return std::max<size_t>(1, env_usize(kDeferredPhrasePool, rerank_pool));
}
bool vacuum_in_place() { return env_bool(kVacuumInPlace, false); }
uint64_t vacuum_drain_ms() { return env_u64(kVacuumDrainMs, 1000); }
// Only ratios above 1 enable it; 1, anything smaller, and NaN (whose comparison is false) all give
// 0.
double clamp_auto_vacuum(double ratio) { return ratio > 1.0 ? ratio : 0.0; }  // NaN: off
double auto_vacuum() { return clamp_auto_vacuum(env_f64(kAutoVacuum, kDefaultAutoVacuum)); }
uint64_t auto_vacuum_min_deleted() { return env_u64(kAutoVacuumMinDeleted, 1000); }
uint64_t auto_vacuum_retry_ms() { return env_u64(kAutoVacuumRetryMs, 1000); }

bool fail_stage_is(const char* variable, std::string_view stage) {
  const char* v = std::getenv(variable);
  if (v == nullptr) return false;
  std::string_view t = trim(v);
  // The comparison is ASCII case-insensitive on the trimmed value. Unlike the env_ readers, it
  // does not check for valid UTF-8.
  if (t.size() != stage.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(t[i]) != lower(stage[i])) return false;
  }
  return true;
}

}  // namespace config
}  // namespace tarnwick
