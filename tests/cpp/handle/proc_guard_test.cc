// The handle's process guards: what they refuse, what they hold, and how lock
// failures reach the caller. A second ProcessFileLock on the same directory
// plays the part of another process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../support/temp_dir.h"
#include "handle/handle.h"
#include "sys/process_lock.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

struct Flags {
  bool readonly = false;
  bool external = false;
  bool non_blocking = false;
};

class ProcGuardTest : public ::testing::Test {
 protected:
  OpenOptions options(Flags flags = {}) const {
    OpenOptions o;
    o.storage_path = dir_;
    o.proc_lock_timeout_ms = 1;
    o.open_readonly_wal = flags.readonly;
    o.assume_external_process_lock = flags.external;
    o.non_blocking_reads = flags.non_blocking;
    return o;
  }

  // A read-only open needs the store's files: create them with a writable
  // open that is dropped at once.
  void create_store() { ASSERT_TRUE(Tarnwick::open(options()).ok()); }

  std::unique_ptr<Tarnwick> open_handle(Flags flags = {}) {
    auto h = Tarnwick::open(options(flags));
    EXPECT_TRUE(h.ok()) << h.status().message();
    return h.ok() ? std::move(h).value() : nullptr;
  }

  // Another party on the same lock file.
  std::shared_ptr<ProcessFileLock> peer() {
    auto lock = ProcessFileLock::open(dir_, /*readonly=*/false, 1, 1);
    EXPECT_TRUE(lock.ok()) << lock.status().message();
    return lock.ok() ? *lock : nullptr;
  }

  std::string lock_path() const { return (fs::path(dir_) / ".proc_lock").string(); }

  test_support::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

TEST_F(ProcGuardTest, MapProcLockErr) {
  Status timed_out = Tarnwick::map_proc_lock_err(Status::Timeout("slow"));
  EXPECT_EQ(timed_out.kind(), ErrorKind::kTimeout);
  EXPECT_EQ(timed_out.message(), "Tarnwick process lock acquisition timed out: slow");
  Status failed = Tarnwick::map_proc_lock_err(Status::Os(EBADF));
  EXPECT_EQ(failed.kind(), ErrorKind::kIo);
  EXPECT_EQ(failed.message(),
            "Tarnwick process lock acquisition failed: Bad file descriptor (os error 9)");
}

TEST_F(ProcGuardTest, OpenTakesTheWriteLockAndReleasesIt) {
  create_store();
  auto other = peer();
  ASSERT_TRUE(other);
  {
    auto held = other->acquire(/*exclusive=*/false, "read");
    ASSERT_TRUE(held.ok());
    auto refused = Tarnwick::open(options());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.status().kind(), ErrorKind::kTimeout);
    EXPECT_EQ(refused.status().message(),
              "Tarnwick process lock acquisition timed out: process write lock timed out after "
              "1ms (path=" +
                  lock_path() + ")");
    // Neither a read-only open nor one whose caller holds the lock takes it.
    EXPECT_TRUE(open_handle({.readonly = true}));
    EXPECT_TRUE(open_handle({.external = true}));
  }
  auto h = open_handle();
  ASSERT_TRUE(h);
  // The open let go of its lock when it returned.
  EXPECT_TRUE(other->acquire(/*exclusive=*/true, "write").ok());
}

TEST_F(ProcGuardTest, ReadsTakeNoProcessLock) {
  create_store();
  auto other = peer();
  ASSERT_TRUE(other);
  for (Flags flags :
       {Flags{}, Flags{.non_blocking = true}, Flags{.external = true}, Flags{.readonly = true}}) {
    SCOPED_TRACE(::testing::Message() << flags.readonly << flags.external << flags.non_blocking);
    auto h = open_handle(flags);
    ASSERT_TRUE(h);
    // A peer holding the write lock (a write in flight elsewhere) delays no
    // read, even with a 1 ms lock timeout.
    auto held = other->acquire(/*exclusive=*/true, "write");
    ASSERT_TRUE(held.ok());
    auto n = h->count();
    ASSERT_TRUE(n.ok()) << n.status().message();
    EXPECT_EQ(*n, 0u);
    auto content = h->get_content("absent", std::nullopt);
    ASSERT_TRUE(content.ok()) << content.status().message();
    EXPECT_FALSE(content->has_value());
    auto txn = h->begin_read();
    ASSERT_TRUE(txn.ok()) << txn.status().message();
  }
}

TEST_F(ProcGuardTest, WriteGuardIsExclusive) {
  auto h = open_handle();
  auto other = peer();
  ASSERT_TRUE(h && other);
  auto guard = h->acquire_proc_write_guard();
  ASSERT_TRUE(guard.ok()) << guard.status().message();
  ASSERT_TRUE(guard->has_value());
  EXPECT_TRUE((*guard)->exclusive());
  EXPECT_FALSE(other->acquire(false, "read").ok());
  guard->reset();
  EXPECT_TRUE(other->acquire(true, "write").ok());

  // Contended, the write guard times out under the name "write".
  auto held = other->acquire(false, "read");
  ASSERT_TRUE(held.ok());
  auto refused = h->acquire_proc_write_guard();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().kind(), ErrorKind::kTimeout);
  EXPECT_NE(refused.status().message().find("process write lock timed out after 1ms"),
            std::string::npos);
}

TEST_F(ProcGuardTest, ReadOnlyHandleRefusesWrites) {
  create_store();
  for (bool external : {false, true}) {
    auto h = open_handle({.readonly = true, .external = external});
    ASSERT_TRUE(h);
    auto refused = h->acquire_proc_write_guard();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.status().kind(), ErrorKind::kReadOnly);
    EXPECT_EQ(refused.status().message(), kReadOnlyWriteRefusal);
    EXPECT_TRUE(h->count().ok());
  }
}

TEST_F(ProcGuardTest, CheckpointMarkerRefusesWritesEverywhere) {
  auto other = peer();
  ASSERT_TRUE(other);
  for (bool external : {false, true}) {
    SCOPED_TRACE(external);
    auto h = open_handle({.external = external});
    ASSERT_TRUE(h);
    // Set by "another process": the marker lives in the shared file byte.
    ASSERT_TRUE(other->set_checkpoint_marker().ok());
    auto refused = h->acquire_proc_write_guard();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.status().kind(), ErrorKind::kRecovery);
    EXPECT_EQ(refused.status().message(), kInterruptedCheckpointRefusal);
    // The refused guard was released: the peer gets the lock at once.
    EXPECT_TRUE(other->acquire(true, "write").ok());
    // Reads are not affected.
    EXPECT_TRUE(h->count().ok());

    ASSERT_TRUE(other->clear_checkpoint_marker().ok());
    auto guard = h->acquire_proc_write_guard();
    ASSERT_TRUE(guard.ok()) << guard.status().message();
    EXPECT_EQ(guard->has_value(), !external);
  }
}

TEST_F(ProcGuardTest, PoisonedHandleRefusesReadsAndWrites) {
  auto h = open_handle();
  ASSERT_TRUE(h);
  h->poison()->set("WAL sync failed: disk on fire");
  auto write = h->acquire_proc_write_guard();
  auto n = h->count();
  auto txn = h->begin_read();
  for (const Status* s : {&write.status(), &n.status(), &txn.status()}) {
    EXPECT_EQ(s->kind(), ErrorKind::kRecovery);
    EXPECT_EQ(s->message(), "WAL sync failed: disk on fire");
  }
}

}  // namespace
}  // namespace tarnwick
