#include "durability/wal_flusher.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "durability/wal_writer.h"
#include "wal_test_util.h"

namespace tarnwick {
namespace {

using std::chrono::hours;
using testing::Bytes;
using testing::eventually;
using testing::LogFixture;

WalEntry del(std::string id) { return WalEntry{WalEntry::Delete{std::move(id)}}; }
Bytes record(const WalEntry& e) { return encode_wal_record(e).value(); }
MonoTime now() { return std::chrono::steady_clock::now(); }

// One write as a write method does it, under the writer lock: append, then
// the sync decision. The last sync is pushed into the future first, so the
// decision defers whatever the scheduling; afterwards it is set to `then`,
// from which the flusher counts the interval. Returns whether the write was
// deferred (acknowledged and dirty: written out to the file, not yet synced).
bool deferred_write(LogFixture& log, const WalEntry& e, MonoTime then) {
  MutexLock g(log.locked->mu);
  log.last_wal_sync->set(now() + hours(1));
  log.append(e);
  Status st = maybe_sync_wal_writer(log.state(), log.writer());
  bool deferred = st.ok() && log.target->dirty && log.writer().buffered_len() == 0;
  log.last_wal_sync->set(then);
  return deferred;
}

bool flusher_thread_listed() {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == std::string(kWalFlusherThreadName).substr(0, 15)) return true;
  }
  return false;
}

TEST(WalFlusher, TickIsClamped) {
  struct Case {
    uint64_t ms, expected;
  } cases[] = {{0, 1},       {1, 1},       {20, 20},          {999, 999},
               {1000, 1000}, {5000, 1000}, {UINT64_MAX, 1000}};
  for (const auto& c : cases) {
    EXPECT_EQ(clamp_wal_flusher_tick(c.ms), std::chrono::milliseconds(c.expected)) << c.ms;
  }
}

// The first write after a quiet period syncs in the foreground; the next,
// within the interval, is acknowledged unsynced and the flusher syncs it.
TEST(WalFlusher, SyncsDeferredWrites) {
  testing::TempDir dir;
  LogFixture log(dir.file("wal.bin"), 1 << 20, true, /*interval_ms=*/20, /*with_target=*/true);
  register_wal_flush_target(log.target);
  EXPECT_TRUE(wal_flusher_started());

  {
    MutexLock g(log.locked->mu);
    log.last_wal_sync->set(now() - hours(1));
    log.append(del("first"));
    ASSERT_TRUE(maybe_sync_wal_writer(log.state(), log.writer()).ok());
    EXPECT_EQ(log.writer().buffered_len(), 0u);
    EXPECT_FALSE(log.target->dirty);
  }
  ASSERT_TRUE(deferred_write(log, del("second"), now()));
  EXPECT_TRUE(eventually([&] { return !log.target->dirty && log.buffered_len() == 0; }));
  Bytes expected = record(del("first")), second = record(del("second"));
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(testing::read_file(log.path), expected);
  EXPECT_FALSE(log.poison->get());
  EXPECT_TRUE(flusher_thread_listed());
  unregister_wal_flush_target(log.target.get());
}

// A failing background sync poisons the handle at once and leaves its text
// for the next write, which fails with it.
TEST(WalFlusher, BackgroundFailureSurfacesOnNextWrite) {
  testing::TempDir dir;
  testing::write_file(dir.file("wal.bin"), {});
  // Opened read-only: every write of the buffer fails with EBADF. A deferred
  // write is written out at once (and would fail here), so the pending bytes
  // are put in place by hand.
  LogFixture log(dir.file("wal.bin"), 1 << 20, /*writable=*/false, 20, true);
  register_wal_flush_target(log.target);
  {
    MutexLock g(log.locked->mu);
    log.append(del("x"));
    log.last_wal_sync->set(now() - hours(1));
    log.target->dirty = true;
  }
  ASSERT_TRUE(eventually([&] { return log.poison->get().has_value(); }));
  const std::string text = "background WAL sync failed: Bad file descriptor (os error 9)";
  EXPECT_EQ(log.poison->get(), text);
  EXPECT_TRUE(eventually([&] { return !log.target->dirty; }));

  MutexLock g(log.locked->mu);
  Status st = maybe_sync_wal_writer(log.state(), log.writer());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), text);
  EXPECT_FALSE(log.target->take_error());
  unregister_wal_flush_target(log.target.get());
}

// Unregistering removes the target and prunes dead ones; the flusher then
// leaves the released log alone.
TEST(WalFlusher, UnregisteredTargetsAreNotVisited) {
  testing::TempDir dir;
  size_t base = wal_flush_registry_len();
  LogFixture released(dir.file("released.bin"), 1 << 20, true, 20, true);
  LogFixture other(dir.file("other.bin"), 1 << 20, true, 20, true);
  auto dead = std::make_shared<WalFlushTarget>(std::chrono::milliseconds(20), other.locked,
                                               other.last_wal_sync, other.poison);
  register_wal_flush_target(released.target);
  register_wal_flush_target(dead);
  EXPECT_EQ(wal_flush_registry_len(), base + 2);
  dead.reset();
  unregister_wal_flush_target(released.target.get());
  EXPECT_EQ(wal_flush_registry_len(), base);

  register_wal_flush_target(other.target);
  {
    MutexLock g(released.locked->mu);
    released.append(del("stays buffered"));
    released.target->dirty = true;
    released.last_wal_sync->set(now() - hours(1));
  }
  ASSERT_TRUE(deferred_write(other, del("synced"), now() - hours(1)));
  // Once `other` is synced the flusher has made a pass with both logs due.
  ASSERT_TRUE(eventually([&] { return !other.target->dirty; }));
  EXPECT_EQ(testing::read_file(other.path), record(del("synced")));
  EXPECT_TRUE(released.target->dirty);
  EXPECT_EQ(released.buffered_len(), record(del("stays buffered")).size());
  EXPECT_TRUE(testing::read_file(released.path).empty());
  unregister_wal_flush_target(other.target.get());
}

// The exit hook syncs what this process's targets hold unsynced: buffered
// bytes and deferred syncs.
TEST(WalFlusher, ExitHookSyncsPendingLogs) {
  testing::TempDir dir;
  // An interval the flusher will not reach during the test.
  LogFixture log(dir.file("wal.bin"), 1 << 20, true, 3600000, true);
  register_wal_flush_target(log.target);
  ASSERT_TRUE(deferred_write(log, del("deferred"), now()));
  {
    MutexLock g(log.locked->mu);
    log.append(del("buffered"));
  }
  sync_wal_targets_at_exit();
  EXPECT_FALSE(log.target->dirty);
  EXPECT_EQ(log.buffered_len(), 0u);
  Bytes expected = record(del("deferred")), second = record(del("buffered"));
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(testing::read_file(log.path), expected);
  unregister_wal_flush_target(log.target.get());
}

// Exit codes of the forked child, one per check.
enum ChildResult {
  kChildOk = 0,
  kFlusherStillMarkedStarted = 10,
  kParentTargetStillDirty,
  kRegistryLost,
  kFlusherNotStarted,
  kNotDeferred,
  kNeverSynced,
  kWrongChildFile,
  kNoFlusherThread,
  kParentBytesWritten,
  kParentSyncedAtExit,
};

int run_child(testing::TempDir& dir, LogFixture& parent, size_t parent_registry_len) {
  if (wal_flusher_started()) return kFlusherStillMarkedStarted;
  if (parent.target->dirty) return kParentTargetStillDirty;
  if (wal_flush_registry_len() != parent_registry_len) return kRegistryLost;
  LogFixture child(dir.file("child.bin"), 1 << 20, true, 20, true);
  register_wal_flush_target(child.target);
  if (!wal_flusher_started()) return kFlusherNotStarted;
  if (!deferred_write(child, del("from child"), now())) return kNotDeferred;
  if (!eventually([&] { return !child.target->dirty; })) return kNeverSynced;
  if (testing::read_file(child.path) != record(del("from child"))) return kWrongChildFile;
  if (!flusher_thread_listed()) return kNoFlusherThread;
  // The parent's deferred write is the parent's to sync, also at exit.
  if (testing::read_file(parent.path) != record(del("from parent"))) return kParentBytesWritten;
  parent.target->dirty = true;
  sync_wal_targets_at_exit();
  if (!parent.target->dirty) return kParentSyncedAtExit;
  return kChildOk;
}

TEST(WalFlusher, ForkGivesChildAUsableRegistryAndItsOwnFlusher) {
  testing::TempDir dir;
  LogFixture parent(dir.file("parent.bin"), 1 << 20, true, 3600000, true);
  register_wal_flush_target(parent.target);
  ASSERT_TRUE(wal_flusher_started());
  // A deferred write that is not yet due in the parent.
  ASSERT_TRUE(deferred_write(parent, del("from parent"), now()));
  size_t registry_len = wal_flush_registry_len();

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(run_child(dir, parent, registry_len));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), kChildOk);

  // The parent's state is its own and its flusher keeps working.
  EXPECT_TRUE(parent.target->dirty);
  EXPECT_EQ(testing::read_file(parent.path), record(del("from parent")));
  parent.last_wal_sync->set(now() - hours(2));
  EXPECT_TRUE(eventually([&] { return !parent.target->dirty; }));
  EXPECT_EQ(testing::read_file(parent.path), record(del("from parent")));
  unregister_wal_flush_target(parent.target.get());
}

}  // namespace
}  // namespace tarnwick
