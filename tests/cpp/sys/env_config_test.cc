/*
 * Checks that the environment readers trim their text and parse it strictly, returning the
 * caller's default for unset or malformed values. It also checks that the typed config accessors
 * clamp what they read into fixed ranges. Each case holds its ScopedEnv inside the loop body, so
 * the variable is restored before the next case sets it again.
 */
#include "sys/env_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <optional>

#include "../support/scoped_env.h"

namespace tarnwick {
namespace {

using testing_support::ScopedEnv;

constexpr const char* kVar = "TARNWICK_TEST_VARIABLE";

// Only the listed spellings of true, trimmed and in any case, read as true. Other text such as
// "y", "enable" or an empty value reads as false, not as the default. Only an unset variable or
// text that is not UTF-8 yields the default.
TEST(EnvConfig, BoolReader) {
  struct Case {
    const char* value;  // nullptr = unset
    bool default_value;
    bool expected;
  } cases[] = {
      {nullptr, false, false}, {nullptr, true, true},   {" YES ", false, true},
      {"1", false, true},      {"On", false, true},     {"TRUE", false, true},
      {"y", false, false},     {"enable", true, false}, {"", true, false},
      {"0", true, false},      {"\xff", true, true},  // not UTF-8: default
  };
  for (const auto& c : cases) {
    ScopedEnv env(kVar, c.value);
    EXPECT_EQ(env_bool(kVar, c.default_value), c.expected) << (c.value ? c.value : "<unset>");
  }
}

// Only decimal digits are accepted, with at most one leading plus and surrounding white space.
// Overflow past 2^64 - 1, any minus sign (even "-0"), hex, exponents and inner spaces all give the
// default 7.
TEST(EnvConfig, UnsignedReader) {
  struct Case {
    const char* value;
    uint64_t expected;
  } cases[] = {
      {nullptr, 7},
      {"+1024", 1024},
      {" 42\t", 42},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 7},
      {"99999999999999999999", 7},
      {"-1", 7},
      {"-0", 7},
      {"+", 7},
      {"-", 7},
      {"", 7},
      {"   ", 7},
      {"1e6", 7},
      {"0x10", 7},
      {"12 34", 7},
      {"++1", 7},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kVar, c.value);
    EXPECT_EQ(env_u64(kVar, 7), c.expected) << (c.value ? c.value : "<unset>");
    // Both unsigned readers are held to the same result on every case.
    EXPECT_EQ(env_usize(kVar, 7), c.expected) << (c.value ? c.value : "<unset>");
  }
}

// Decimal and exponent forms are accepted, with a bare leading or trailing dot. An incomplete
// exponent, a hex float or a second dot gives the default, while infinity spellings are parsed.
TEST(EnvConfig, FloatReader) {
  struct Case {
    const char* value;
    double expected;
  } cases[] = {
      {nullptr, 4.0},    {"2.5e0", 2.5},
      {" -1.5 ", -1.5},  {".5", 0.5},
      {"5.", 5.0},       {"1E3", 1000},
      {"+7", 7},         {"abc", 4.0},
      {"", 4.0},         {"1e", 4.0},
      {"0x1p3", 4.0},    {"1.2.3", 4.0},
      {"inf", HUGE_VAL}, {"-Infinity", -HUGE_VAL},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kVar, c.value);
    EXPECT_EQ(env_f64(kVar, 4.0), c.expected) << (c.value ? c.value : "<unset>");
  }
  // NaN is parsed, not defaulted. Since NaN never equals itself, it is checked with isnan apart
  // from the table.
  ScopedEnv nan_env(kVar, "NaN");
  EXPECT_TRUE(std::isnan(env_f64(kVar, 4.0)));
}

TEST(EnvConfig, ClampsOfTypedAccessors) {
  {
    ScopedEnv e(config::kFoldBalance, "0.001");
    // fold_balance is clamped to [0.05, 1000].
    EXPECT_EQ(config::fold_balance(), 0.05);
  }
  {
    ScopedEnv e(config::kFoldBalance, "5000");
    EXPECT_EQ(config::fold_balance(), 1000.0);
  }
  {
    ScopedEnv e(config::kFoldBalance, "nan");
    // Unlike env_f64, which returns NaN, the accessor replaces NaN with its default 4.0.
    EXPECT_EQ(config::fold_balance(), 4.0);
  }
  {
    ScopedEnv e(config::kProcLockTimeoutMs, "0");
    // A zero timeout, threshold or minimum delta is raised to 1.
    EXPECT_EQ(config::proc_lock_timeout_ms(), 1u);
  }
  {
    ScopedEnv e(config::kPersistWalThresholdBytes, "0");
    EXPECT_EQ(config::persist_wal_threshold_bytes(), 1u);
  }
  {
    ScopedEnv e(config::kFoldMinDelta, "0");
    EXPECT_EQ(config::fold_min_delta(), 1u);
  }
  {
    ScopedEnv e(config::kMaxContentBytes, "200000000");
    // Content size is capped at 100000000, while a small field limit passes unchanged.
    EXPECT_EQ(config::max_content_bytes(), 100000000u);
  }
  {
    ScopedEnv e(config::kMaxFieldBytes, "10");
    EXPECT_EQ(config::max_field_bytes(), 10u);
  }
  {
    ScopedEnv e(config::kCapacityGrowth, "1.0");
    // A growth factor below 1.05 is raised to 1.05.
    EXPECT_EQ(config::capacity_growth(), 1.05);
  }
  {
    ScopedEnv e(config::kAllowIntegrityRepair, "");
    // An empty value counts as false, while an unset variable gives the accessor's default of
    // true.
    EXPECT_FALSE(config::allow_integrity_repair());
  }
  {
    ScopedEnv e(config::kAllowIntegrityRepair, nullptr);
    EXPECT_TRUE(config::allow_integrity_repair());
  }
}

TEST(EnvConfig, FailStageMatchesTrimmedIgnoringCase) {
  ScopedEnv e(config::kPersistFailStage, "  After_Rename ");
  // The stored value is trimmed and compared ignoring case, and the whole word must match, so a
  // prefix does not count.
  EXPECT_TRUE(config::fail_stage_is(config::kPersistFailStage, "after_rename"));
  EXPECT_FALSE(config::fail_stage_is(config::kPersistFailStage, "after_renam"));
  // Only the named variable is consulted; the persist setting does not answer for the vacuum one.
  EXPECT_FALSE(config::fail_stage_is(config::kVacuumFailStage, "after_rename"));
}

}  // namespace
}  // namespace tarnwick
