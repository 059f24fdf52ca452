#include "sys/process_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class ProcessLockTest : public ::testing::Test {
 protected:
  std::shared_ptr<ProcessFileLock> open_lock(bool readonly = false, uint64_t timeout_ms = 1) {
    auto lock = ProcessFileLock::open(dir_, readonly, timeout_ms, /*backoff_us=*/50);
    EXPECT_TRUE(lock.ok()) << lock.status().message();
    return lock.ok() ? *lock : nullptr;
  }

  std::string lock_file() const { return (fs::path(dir_) / ".proc_lock").string(); }

  std::string file_bytes(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void write_file(const std::string& name, const std::string& bytes) {
    std::ofstream(fs::path(dir_) / name, std::ios::binary) << bytes;
  }

  test_support::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

TEST(FormatLockTimeout, ShortestDecimalWithUnit) {
  struct Case {
    uint64_t ms;
    const char* text;
  } cases[] = {
      {1, "1ms"},
      {250, "250ms"},
      {999, "999ms"},
      {1000, "1s"},
      {1500, "1.5s"},
      {1001, "1.001s"},
      {1010, "1.01s"},
      {5000, "5s"},
      {60000, "60s"},
      {123456, "123.456s"},
      {UINT64_MAX, "18446744073709551.615s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_lock_timeout(c.ms), c.text) << c.ms;
}

TEST_F(ProcessLockTest, WritableOpenCreatesTheZeroedRecord) {
  auto lock = open_lock();
  ASSERT_TRUE(lock);
  EXPECT_EQ(file_bytes(lock_file()), std::string(kLockFileBytes, '\0'));
  EXPECT_EQ(lock->lock_path(), lock_file());
  EXPECT_TRUE(lock->has_checkpoint_marker());
  EXPECT_FALSE(lock->checkpoint_marker_set());
}

TEST_F(ProcessLockTest, ExistingLockFileIsGrownButNeverShrunkOrReset) {
  struct Case {
    std::string before;
    std::string after;
    bool marker;
  } cases[] = {
      {"", std::string(kLockFileBytes, '\0'), false},
      // An older version's file: grown, its marker kept.
      {std::string(1, '\1'), "\1" + std::string(kLockFileBytes - 1, '\0'), true},
      {std::string("\0xyz", 4), std::string("\0xyz", 4) + std::string(kLockFileBytes - 4, '\0'),
       false},
      // Longer than the record: left as it is.
      {std::string(40, 'x').replace(0, 1, 1, '\0'), std::string(40, 'x').replace(0, 1, 1, '\0'),
       false},
  };
  for (const auto& c : cases) {
    write_file(".proc_lock", c.before);
    auto lock = open_lock();
    ASSERT_TRUE(lock);
    EXPECT_EQ(file_bytes(lock_file()), c.after);
    EXPECT_EQ(lock->checkpoint_marker_set(), c.marker);
  }
}

TEST_F(ProcessLockTest, CheckpointMarkerIsSharedThroughTheFile) {
  auto a = open_lock();
  auto b = open_lock();
  auto reader = open_lock(/*readonly=*/true);
  ASSERT_TRUE(a && b && reader);

  ASSERT_TRUE(a->set_checkpoint_marker().ok());
  EXPECT_EQ(file_bytes(lock_file()).substr(0, 1), std::string(1, '\1'));
  EXPECT_TRUE(b->checkpoint_marker_set());
  // A read-only lock maps no marker: it reads as clear and cannot be set.
  EXPECT_FALSE(reader->has_checkpoint_marker());
  EXPECT_FALSE(reader->checkpoint_marker_set());
  EXPECT_FALSE(reader->set_checkpoint_marker().ok());
  EXPECT_FALSE(reader->clear_checkpoint_marker().ok());

  ASSERT_TRUE(b->clear_checkpoint_marker().ok());
  EXPECT_FALSE(a->checkpoint_marker_set());
  EXPECT_EQ(file_bytes(lock_file()), std::string(kLockFileBytes, '\0'));
}

// The commit record is one mapping of the file for every party: what one
// writer publishes, every other lock reads, a read-only one included.
TEST_F(ProcessLockTest, CommitRecordIsSharedThroughTheFile) {
  auto a = open_lock();
  auto b = open_lock();
  auto reader = open_lock(/*readonly=*/true);
  ASSERT_TRUE(a && b && reader);
  ASSERT_TRUE(reader->has_commit_record());
  EXPECT_EQ(reader->commit_seq(), 0u);
  struct Step {
    std::shared_ptr<ProcessFileLock> by;
    uint64_t log_end;
    bool new_generation;
    StoreCommit want;
  } steps[] = {
      {a, 100, false, {1, 100, 0}},
      {b, 250, false, {2, 250, 0}},
      {a, 12, true, {3, 12, 1}},
      {b, 40, false, {4, 40, 1}},
  };
  for (const Step& s : steps) {
    auto seq = s.by->publish_commit(s.log_end, s.new_generation);
    ASSERT_TRUE(seq.ok());
    EXPECT_EQ(*seq, s.want.seq);
    for (const auto& l : {a, b, reader}) {
      const StoreCommit c = l->commit_record();
      EXPECT_EQ(c.seq, s.want.seq);
      EXPECT_EQ(c.log_end, s.want.log_end);
      EXPECT_EQ(c.generation, s.want.generation);
      EXPECT_EQ(l->commit_seq(), s.want.seq);
    }
  }
  EXPECT_EQ(reader->publish_commit(1, false).status().kind(), ErrorKind::kInternal);
  EXPECT_EQ(file_bytes(lock_file()).size(), kLockFileBytes);
}

// A read-only lock on an older version's one-byte file maps no record (it
// cannot grow the file); one opened after a writable open grew it does.
TEST_F(ProcessLockTest, ReadOnlyLockOnAnOlderLockFileHasNoCommitRecord) {
  write_file(".proc_lock", std::string(1, '\0'));
  auto before = open_lock(/*readonly=*/true);
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->has_commit_record());
  EXPECT_EQ(before->commit_seq(), 0u);
  auto writer = open_lock();
  ASSERT_TRUE(writer && writer->publish_commit(7, false).ok());
  auto after = open_lock(/*readonly=*/true);
  ASSERT_TRUE(after && after->has_commit_record());
  EXPECT_EQ(after->commit_record().log_end, 7u);
}

// Two lock objects on one directory have separate gates and descriptors, so
// they meet only at the flock, exactly like two processes.
TEST_F(ProcessLockTest, TwoLocksExcludeLikeTwoProcesses) {
  struct Case {
    bool held_exclusive;
    bool want_exclusive;
    bool compatible;
  } cases[] = {
      {false, false, true},
      {false, true, false},
      {true, false, false},
      {true, true, false},
  };
  auto first = open_lock();
  auto second = open_lock();
  ASSERT_TRUE(first && second);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.held_exclusive) + "/" + std::to_string(c.want_exclusive));
    auto held = first->acquire(c.held_exclusive, c.held_exclusive ? "write" : "read");
    ASSERT_TRUE(held.ok()) << held.status().message();
    const char* what = c.want_exclusive ? "write" : "read";
    auto got = second->acquire(c.want_exclusive, what);
    if (c.compatible) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().kind(), ErrorKind::kTimeout);
    EXPECT_EQ(got.status().message(), std::string("process ") + what +
                                          " lock timed out after 1ms (path=" + lock_file() + ")");
    // A failed acquisition leaves the gate free.
    ASSERT_TRUE(second->gate().try_lock());
    second->gate().unlock();
    held->release();
    auto after = second->acquire(c.want_exclusive, what);
    EXPECT_TRUE(after.ok()) << after.status().message();
  }
}

TEST_F(ProcessLockTest, ContendedLockIsObtainedOnceReleasedWithinTheTimeout) {
  auto holder = open_lock();
  auto waiter = open_lock(/*readonly=*/false, /*timeout_ms=*/60000);
  ASSERT_TRUE(holder && waiter);
  // The holder's thread takes and releases its guard itself (a guard is
  // released on the thread that acquired it); the wait is long enough for the
  // waiter to go through spinning and yielding into the sleep phase.
  std::promise<bool> held_promise;
  std::thread releaser([&] {
    auto held = holder->acquire(true, "write");
    held_promise.set_value(held.ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  });
  if (!held_promise.get_future().get()) {
    releaser.join();
    FAIL() << "the holder could not take the lock";
  }
  auto got = waiter->acquire(true, "write");
  releaser.join();
  EXPECT_TRUE(got.ok()) << got.status().message();
}

// Within one lock object the gate queues threads in memory: a second thread
// waits on the gate (without a time limit) instead of timing out on the file.
TEST_F(ProcessLockTest, GateQueuesThreadsOfOneLock) {
  auto lock = open_lock(/*readonly=*/false, /*timeout_ms=*/1);
  ASSERT_TRUE(lock);
  auto writer = lock->acquire(true, "write");
  ASSERT_TRUE(writer.ok());
  EXPECT_FALSE(lock->gate().try_lock_shared());

  std::atomic<bool> done{false};
  Status reader_status = Status::Internal("not run");
  std::thread reader([&] {
    auto got = lock->acquire(false, "read");
    reader_status = got.ok() ? Status::Ok() : got.status();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done.load());  // still queued on the gate, not timed out
  writer->release();
  reader.join();
  EXPECT_TRUE(reader_status.ok()) << reader_status.message();
  // Everything released: the gate is free again.
  ASSERT_TRUE(lock->gate().try_lock());
  lock->gate().unlock();
}

TEST_F(ProcessLockTest, GuardMovesAndReleasesOnce) {
  auto lock = open_lock();
  auto other = open_lock();
  ASSERT_TRUE(lock && other);
  auto got = lock->acquire(true, "write");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(lock->pooled_descriptors(), 0u);  // the open's descriptor is in use
  ProcessReadGuard guard = std::move(got).value();
  ProcessReadGuard moved = std::move(guard);
  EXPECT_FALSE(guard.held());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(moved.held());
  EXPECT_TRUE(moved.exclusive());
  EXPECT_FALSE(other->acquire(false, "read").ok());  // still held, by `moved`

  moved.release();
  moved.release();  // idempotent
  EXPECT_FALSE(moved.held());
  EXPECT_EQ(lock->pooled_descriptors(), 1u);  // back in the pool, unlocked

  // Assigning over a held guard releases what it held.
  auto taken = other->acquire(true, "write");
  ASSERT_TRUE(taken.ok());
  ProcessReadGuard target = std::move(taken).value();
  EXPECT_FALSE(lock->acquire(false, "read").ok());
  target = std::move(moved);
  EXPECT_FALSE(target.held());
  EXPECT_TRUE(lock->acquire(false, "read").ok());
}

TEST_F(ProcessLockTest, ConcurrentReadersOwnDescriptorsAndReuseThem) {
  constexpr int kReaders = 3;
  auto lock = open_lock(/*readonly=*/false, /*timeout_ms=*/60000);
  ASSERT_TRUE(lock);
  auto round = [&] {
    std::barrier all_held(kReaders);
    std::vector<int> fds(kReaders, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; ++i) {
      threads.emplace_back([&, i] {
        auto guard = lock->acquire(false, "read");
        if (guard.ok()) fds[i] = guard->fd();
        all_held.arrive_and_wait();  // all guards are held at the same time here
      });
    }
    for (auto& t : threads) t.join();
    return std::set<int>(fds.begin(), fds.end());
  };
  const std::set<int> first = round();
  EXPECT_EQ(first.size(), static_cast<size_t>(kReaders));
  EXPECT_FALSE(first.count(-1));
  EXPECT_EQ(lock->pooled_descriptors(), static_cast<size_t>(kReaders));
  EXPECT_EQ(round(), first);  // the same descriptors, no new opens
  EXPECT_EQ(lock->pooled_descriptors(), static_cast<size_t>(kReaders));
}

TEST_F(ProcessLockTest, ReadOnlyLockNeverCreatesTheFileAndFallsBackToDocsBin) {
  // Neither file: nothing to lock.
  auto missing = ProcessFileLock::open(dir_, /*readonly=*/true, 1, 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().kind(), ErrorKind::kOs);
  EXPECT_EQ(missing.status().os_errno(), ENOENT);
  EXPECT_FALSE(fs::exists(lock_file()));

  write_file("docs.bin", "");
  auto reader = open_lock(/*readonly=*/true);
  ASSERT_TRUE(reader);
  EXPECT_FALSE(fs::exists(lock_file()));
  EXPECT_TRUE(reader->readonly());
  auto shared = reader->acquire(false, "read");
  ASSERT_TRUE(shared.ok()) << shared.status().message();
  // Its locks are on docs.bin: they do not exclude a writer on .proc_lock.
  auto writer = open_lock();
  ASSERT_TRUE(writer);
  EXPECT_TRUE(writer->acquire(true, "write").ok());
}

TEST_F(ProcessLockTest, ReadOnlyLockUsesAnExistingLockFile) {
  write_file("docs.bin", "");
  auto writer = open_lock();
  auto reader = open_lock(/*readonly=*/true);
  ASSERT_TRUE(writer && reader);
  auto held = writer->acquire(true, "write");
  ASSERT_TRUE(held.ok());
  auto got = reader->acquire(false, "read");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().kind(), ErrorKind::kTimeout);
  held->release();
  EXPECT_TRUE(reader->acquire(false, "read").ok());
}

TEST_F(ProcessLockTest, OpenFailsWhenTheLockFileCannotBeCreated) {
  // A dangling symlink into a missing directory: never followed (its target
  // is neither created nor opened), whatever the caller's privileges.
  fs::create_symlink(fs::path(dir_) / "missing" / "lock", lock_file());
  auto writable = ProcessFileLock::open(dir_, /*readonly=*/false, 1, 1);
  ASSERT_FALSE(writable.ok());
  EXPECT_EQ(writable.status().kind(), ErrorKind::kOs);
  EXPECT_EQ(writable.status().os_errno(), ELOOP);
  EXPECT_NE(writable.status().message().find("symbolic link"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "missing"));

  // A read-only lock takes docs.bin instead.
  write_file("docs.bin", "");
  auto reader = open_lock(/*readonly=*/true);
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->acquire(false, "read").ok());
}

}  // namespace
}  // namespace tarnwick
