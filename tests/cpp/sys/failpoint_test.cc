/*
 * Tests that maybe_persist_fail and maybe_vacuum_fail return an injected OS error with EINTR
 * exactly at the stage named in their own environment variable, and succeed everywhere else.
 * Matching ignores surrounding white space and letter case, each hook ignores the other's
 * variable, and the variable is read again on every call.
 */
#include "sys/failpoint.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "../support/scoped_env.h"

namespace tarnwick {
namespace {

using testing_support::ScopedEnv;

constexpr const char* kPersist = "TARNWICK_PERSIST_FAIL_STAGE";
constexpr const char* kVacuum = "TARNWICK_VACUUM_FAIL_STAGE";

// The value as an operator might type it: mixed case, surrounded by
// white space.
std::string sloppy(std::string_view name) {
  std::string out = " \t";
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // Letters at even positions are upper-cased. For example, "wal-reset" becomes " \tWaL-ReSeT\n
    // ".
    out += (i % 2 == 0 && c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out + "\n ";
}

void expect_injected(const Status& st, const std::string& text) {
  EXPECT_EQ(st.kind(), ErrorKind::kOs);
  EXPECT_EQ(st.os_errno(), EINTR);
  EXPECT_EQ(st.message(), text);
}

TEST(Failpoint, EveryPersistStageFiresOnlyAtItself) {
  const std::string_view stages[] = {kPersistStageManifestRemoved, kPersistStageCheckpointPrepared,
                                     kPersistStageSnapshotReplaced, kPersistStageManifestWritten,
                                     kPersistStageWalReset};
  // Every stage is set in turn and checked against all stages, so only the matching pair may fire.
  for (std::string_view set : stages) {
    ScopedEnv env(kPersist, sloppy(set).c_str());
    for (std::string_view checked : stages) {
      const Status st = maybe_persist_fail(checked);
      if (checked == set) {
        expect_injected(st, "Injected persist failpoint at " + std::string(checked));
      } else {
        EXPECT_TRUE(st.ok()) << set << " fired at " << checked;
      }
    }
    // The other hook never reads this variable.
    EXPECT_TRUE(maybe_vacuum_fail(VacuumStage::kWalReset).ok());
  }
}

TEST(Failpoint, EveryVacuumStageFiresOnlyAtItself) {
  const char* names[] = {
      "preparing",         "replacing-files", "post-slot-compaction",  "post-intent-write",
      "post-file-replace", "commit-ready",    "snapshot-temp-written", "snapshot-replaced",
      "wal-reset"};
  // The names array is taken to follow VacuumStage values 0 to 8 in order, so an index is both the
  // cast stage and the expected text.
  for (int set = 0; set <= 8; ++set) {
    ScopedEnv env(kVacuum, sloppy(names[set]).c_str());
    for (int checked = 0; checked <= 8; ++checked) {
      const Status st = maybe_vacuum_fail(static_cast<VacuumStage>(checked));
      if (checked == set) {
        expect_injected(st, std::string("Injected vacuum failpoint at ") + names[checked]);
      } else {
        EXPECT_TRUE(st.ok()) << names[set] << " fired at " << names[checked];
      }
    }
    EXPECT_TRUE(maybe_persist_fail(kPersistStageWalReset).ok());
  }
}

// The error names the stage as the caller spelled it.
TEST(Failpoint, TextUsesTheCallersSpelling) {
  // The variable is lower case while the caller passes capitals; the match ignores case and the
  // message keeps the caller's form.
  ScopedEnv env(kPersist, "snapshot-replaced");
  expect_injected(maybe_persist_fail("Snapshot-Replaced"),
                  "Injected persist failpoint at Snapshot-Replaced");
}

TEST(Failpoint, UnknownUnsetOrEmptyNeverFires) {
  // Empty text, blanks, a prefix, a space for the hyphen and an extra suffix all fail to name a
  // stage.
  for (const char* value : {"", "   ", "snapshot", "wal reset", "wal-reset-x", "compaction"}) {
    // Both variables are set in one ScopedEnv, so both are restored together.
    ScopedEnv env({{kPersist, value}, {kVacuum, value}});
    EXPECT_TRUE(maybe_persist_fail(kPersistStageWalReset).ok()) << value;
    for (int s = 0; s <= 8; ++s) EXPECT_TRUE(maybe_vacuum_fail(static_cast<VacuumStage>(s)).ok());
  }
  // nullopt unsets both variables for the rest of the test.
  ScopedEnv unset({{kPersist, std::nullopt}, {kVacuum, std::nullopt}});
  EXPECT_TRUE(maybe_persist_fail(kPersistStageWalReset).ok());
  EXPECT_TRUE(maybe_vacuum_fail(VacuumStage::kWalReset).ok());
}

// Read at every check, never cached.
TEST(Failpoint, ReadAtEveryCheck) {
  ScopedEnv env(kPersist, nullptr);
  EXPECT_TRUE(maybe_persist_fail(kPersistStageWalReset).ok());
  {
    ScopedEnv set(kPersist, "wal-reset");
    EXPECT_FALSE(maybe_persist_fail(kPersistStageWalReset).ok());
  }
  // After the inner scope restores the unset state, the same check passes again, which shows the
  // value is not cached.
  EXPECT_TRUE(maybe_persist_fail(kPersistStageWalReset).ok());
}

}  // namespace
}  // namespace tarnwick
