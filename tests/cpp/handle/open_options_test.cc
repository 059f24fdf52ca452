// Options the open resolves before it touches the store: a path with a NUL
// is refused with nothing created, and intervals that would overflow a
// signed duration are clamped.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "../support/scoped_env.h"
#include "../support/temp_dir.h"
#include "handle/handle.h"
#include "sys/env_config.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

TEST(OpenOptions, PathWithNulIsRefusedBeforeAnythingIsCreated) {
  test_support::TempDir tmp;
  OpenOptions o;
  // Building the NUL with std::string(1, '\0') keeps it in the path; a literal "\0" would end the
  // string at that point.
  o.storage_path = tmp.path() + "/a" + std::string(1, '\0') + "b";
  auto h = Tarnwick::open(o);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.status().kind(), ErrorKind::kInvalidArgument);
  EXPECT_EQ(h.status().message(), "embedded null byte");
  // A path cut at the NUL would create tmp/a, so an empty scratch directory shows that nothing was
  // made under it.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(OpenOptions, IntervalsAreClamped) {
  struct Case {
    std::optional<uint64_t> option;
    const char* env;
    // Expected values after the open resolves them; zero stays zero for the sync interval but
    // becomes 1 for the lock timeout.
    uint64_t sync_ms, lock_ms;
  } cases[] = {
      {uint64_t{1} << 63, nullptr, config::kMaxWalSyncIntervalMs, config::kMaxProcLockTimeoutMs},
      {UINT64_MAX, nullptr, config::kMaxWalSyncIntervalMs, config::kMaxProcLockTimeoutMs},
      {config::kMaxWalSyncIntervalMs, nullptr, config::kMaxWalSyncIntervalMs,
       config::kMaxProcLockTimeoutMs},
      {0, nullptr, 0, 1},
      {std::nullopt, "18446744073709551615", config::kMaxWalSyncIntervalMs,
       config::kMaxProcLockTimeoutMs},
      {std::nullopt, "9223372036854775808", config::kMaxWalSyncIntervalMs,
       config::kMaxProcLockTimeoutMs},
      {std::nullopt, "300", 300, 300},
  };
  for (const Case& c : cases) {
    // Cases without an environment value always set the option, so dereferencing it here is sound.
    SCOPED_TRACE(c.env ? c.env : std::to_string(*c.option));
    test_support::TempDir tmp;
    // Both variables get the same text; with no option, "300" resolves to 300 for both, while 2^63
    // or more clamps to the maximums.
    testing_support::ScopedEnv sync_env(config::kWalSyncIntervalMs, c.env);
    testing_support::ScopedEnv lock_env(config::kProcLockTimeoutMs, c.env);
    OpenOptions o;
    o.storage_path = tmp.path();
    o.wal_sync_interval_ms = c.option;
    o.proc_lock_timeout_ms = c.option;
    auto h = Tarnwick::open(o);
    ASSERT_TRUE(h.ok()) << h.status().message();
    EXPECT_EQ((*h)->wal_sync_interval_ms(), c.sync_ms);
    EXPECT_EQ((*h)->proc_lock_timeout_ms(), c.lock_ms);
  }
}

}  // namespace
}  // namespace tarnwick
