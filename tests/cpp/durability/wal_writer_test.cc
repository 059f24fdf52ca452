#include "durability/wal_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "durability/wal_flusher.h"
#include "sys/fs_util.h"
#include "wal_test_util.h"

namespace tarnwick {
namespace {

using std::chrono::hours;
using testing::Bytes;
using testing::LogFixture;

WalEntry del(std::string id) { return WalEntry{WalEntry::Delete{std::move(id)}}; }
WalEntry add(std::string id, std::string content) {
  return WalEntry{WalEntry::Add{std::move(id), std::move(content), std::nullopt, "{}", {}}};
}

Bytes record(const WalEntry& e) { return encode_wal_record(e).value(); }

TEST(WalWriter, BuffersUntilFullAndWritesLargeRecordsThrough) {
  testing::TempDir dir;
  LogFixture log(dir.file("wal.bin"), /*capacity=*/64);
  Bytes small = record(del("a"));  // 25 bytes
  log.append(del("a"));
  EXPECT_EQ(log.writer().buffered_len(), small.size());
  EXPECT_EQ(fd_length(log.writer().fd()).value(), 0u);
  EXPECT_EQ(log.end(), small.size());

  // A 12-byte header fits the buffer; the large payload does not, so the
  // buffer is written out first and the payload goes straight to the file.
  Bytes big = record(add("b", std::string(100, 'x')));
  log.append(add("b", std::string(100, 'x')));
  Bytes expected = small;
  expected.insert(expected.end(), big.begin(), big.end());
  EXPECT_EQ(log.writer().buffered_len(), 0u);
  EXPECT_EQ(testing::read_file(log.path), expected);
  EXPECT_EQ(log.end(), expected.size());

  log.append(del("c"));
  ASSERT_TRUE(log.writer().flush_buffer().ok());
  Bytes c = record(del("c"));
  expected.insert(expected.end(), c.begin(), c.end());
  EXPECT_EQ(testing::read_file(log.path), expected);
  EXPECT_EQ(log.writer().buffered_len(), 0u);
}

TEST(WalWriter, OpenAppendsToExistingFile) {
  testing::TempDir dir;
  Bytes existing = record(del("old"));
  testing::write_file(dir.file("wal.bin"), existing);
  LogFixture log(dir.file("wal.bin"));
  EXPECT_EQ(log.end(), existing.size());
  log.append(del("new"));
  ASSERT_TRUE(log.writer().sync().ok());
  Bytes expected = existing;
  Bytes added = record(del("new"));
  expected.insert(expected.end(), added.begin(), added.end());
  EXPECT_EQ(testing::read_file(dir.file("wal.bin")), expected);
}

// Rolling back to the offset where a failed write began restores the file
// byte for byte, whether the write's records were flushed, buffered or both.
TEST(WalRollback, RestoresEarlierFileExactly) {
  for (size_t capacity : {size_t{0}, size_t{40}, size_t{1} << 20}) {
    SCOPED_TRACE(capacity);
    testing::TempDir dir;
    LogFixture log(dir.file("wal.bin"), capacity, true, /*interval_ms=*/250, /*with_target=*/true);
    log.append(add("a", "first"));
    log.append(del("zz"));
    ASSERT_TRUE(log.writer().sync().ok());
    Bytes before = testing::read_file(log.path);
    uint64_t start = log.end();
    ASSERT_EQ(start, before.size());

    log.append(add("b", std::string(70, 'y')));
    log.append(del("a"));
    log.target->dirty = true;
    log.last_wal_sync->at -= hours(1);
    MonoTime stale = log.last_wal_sync->at;
    ASSERT_GT(log.end(), start);

    Status st = rollback_wal_to(log.state(), log.writer(), start);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(testing::read_file(log.path), before);
    EXPECT_EQ(log.end(), start);
    EXPECT_EQ(log.writer().buffered_len(), 0u);
    EXPECT_FALSE(log.target->dirty);
    EXPECT_GT(log.last_wal_sync->at, stale);

    // The writer keeps appending at the cut.
    log.append(del("c"));
    ASSERT_TRUE(log.writer().sync().ok());
    Bytes expected = before;
    Bytes c = record(del("c"));
    expected.insert(expected.end(), c.begin(), c.end());
    EXPECT_EQ(testing::read_file(log.path), expected);
  }
}

// Acknowledged bytes that were still buffered before the rollback point and
// could not be flushed come back from the old buffer instead of being lost.
// Writes are made to fail with the file-size limit, which can be lifted
// again afterwards.
TEST(WalRollback, KeepsAcknowledgedBufferedBytesWhenFlushFails) {
  testing::TempDir dir;
  LogFixture log(dir.file("wal.bin"), 4096, true, 250, true);
  log.append(del("synced"));
  ASSERT_TRUE(log.writer().sync().ok());
  Bytes before = testing::read_file(log.path);

  log.append(add("acked", "acknowledged but not yet synced"));
  uint64_t start = log.end();
  log.append(add("failed", "the write that is rolled back"));

  struct sigaction ignore = {}, old_action;
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit low = old_limit;
  low.rlim_cur = before.size() + 5;  // the flush gets 5 bytes out, then EFBIG
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  Status st = rollback_wal_to(log.state(), log.writer(), start);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &old_action, nullptr), 0);

  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(fd_length(log.writer().fd()).value(), before.size() + 5);
  EXPECT_EQ(log.end(), start);
  EXPECT_TRUE(log.target->dirty);  // the flusher must still sync them
  ASSERT_TRUE(log.writer().sync().ok());
  Bytes expected = before;
  Bytes acked = record(add("acked", "acknowledged but not yet synced"));
  expected.insert(expected.end(), acked.begin(), acked.end());
  EXPECT_EQ(testing::read_file(log.path), expected);
}

TEST(WalRollback, ReportsAcknowledgedBytesThatAreGone) {
  testing::TempDir dir;
  LogFixture log(dir.file("wal.bin"));
  log.append(add("a", "content"));
  log.append(del("a"));
  ASSERT_TRUE(log.writer().sync().ok());
  uint64_t position = log.end();
  // Lose the tail under the writer's feet.
  ASSERT_EQ(::truncate(log.path.c_str(), static_cast<off_t>(position - 10)), 0);

  Status st = rollback_wal_to(log.state(), log.writer(), position);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "WAL rolled back to byte " + std::to_string(position) +
                              " but 10 acknowledged bytes buffered before it could be neither "
                              "flushed nor recovered; records inside the sync interval may be "
                              "lost");
  EXPECT_EQ(fd_length(log.writer().fd()).value(), position - 10);
}

// A log opened read-only cannot take writes: the first flush of the rollback
// fails and the old buffer must supply the bytes before the rollback point.
// Those that fit a fresh buffer are kept there; as many as a whole buffer go
// straight to the file, and a failure of that write is returned.
TEST(WalRollback, RebufferedBytesFollowTheBufferRules) {
  const Bytes kept = record(del("kept")), dropped = record(del("dropped"));
  struct Case {
    size_t capacity;
    size_t keep;  // bytes of the buffer before the rollback point
    bool ok;
  } cases[] = {
      {4096, kept.size(), true},
      // The buffer is exactly full and all of it precedes the point.
      {kept.size() + dropped.size(), kept.size() + dropped.size(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    testing::TempDir dir;
    testing::write_file(dir.file("wal.bin"), record(del("on-disk")));
    LogFixture log(dir.file("wal.bin"), c.capacity, /*writable=*/false, 250, true);
    uint64_t file_len = log.end();
    log.append(del("kept"));
    log.append(del("dropped"));
    ASSERT_EQ(log.writer().buffered_len(), kept.size() + dropped.size());

    Status st = rollback_wal_to(log.state(), log.writer(), file_len + c.keep);
    if (!c.ok) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.os_errno(), EBADF);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(log.end(), file_len + c.keep);
    EXPECT_EQ(Bytes(log.writer().buffered().begin(), log.writer().buffered().end()), kept);
    EXPECT_TRUE(log.target->dirty);
  }
}

TEST(MaybeSync, IntervalZeroSyncsEveryWrite) {
  testing::TempDir dir;
  LogFixture log(dir.file("wal.bin"), 1 << 20, true, /*interval_ms=*/0);
  for (int i = 0; i < 3; ++i) {
    log.append(add("id" + std::to_string(i), "c"));
    MonoTime before = std::chrono::steady_clock::now();
    Status st = maybe_sync_wal_writer(log.state(), log.writer());
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(log.writer().buffered_len(), 0u);
    EXPECT_EQ(testing::read_file(log.path).size(), log.end());
    EXPECT_GE(log.last_wal_sync->at, before);
  }
  EXPECT_FALSE(log.poison->get());
}

TEST(MaybeSync, FailedSyncPoisons) {
  testing::TempDir dir;
  testing::write_file(dir.file("wal.bin"), {});
  LogFixture log(dir.file("wal.bin"), 1 << 20, /*writable=*/false, /*interval_ms=*/0);
  log.append(del("x"));
  MonoTime last = log.last_wal_sync->at;
  Status st = maybe_sync_wal_writer(log.state(), log.writer());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "Bad file descriptor (os error 9)");
  EXPECT_EQ(log.poison->get(), "WAL sync failed: Bad file descriptor (os error 9)");
  EXPECT_EQ(log.last_wal_sync->at, last);
}

// A background failure waiting in the error slot fails the next write and
// poisons the handle, before any sync decision.
TEST(MaybeSync, BackgroundErrorSlotFailsNextWrite) {
  testing::TempDir dir;
  LogFixture log(dir.file("wal.bin"), 1 << 20, true, /*interval_ms=*/250, /*with_target=*/true);
  log.target->set_error("background WAL sync failed: disk on fire");
  log.append(del("x"));
  Status st = maybe_sync_wal_writer(log.state(), log.writer());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.kind(), ErrorKind::kIo);
  EXPECT_EQ(st.message(), "background WAL sync failed: disk on fire");
  EXPECT_EQ(log.poison->get(), "background WAL sync failed: disk on fire");
  EXPECT_FALSE(log.target->take_error());  // taken out of the slot
}

// Without a flush target nothing would ever sync a deferred write, so it is
// synced at once even inside the interval.
TEST(MaybeSync, NoTargetMeansNoDeferral) {
  testing::TempDir dir;
  LogFixture log(dir.file("wal.bin"), 1 << 20, true, /*interval_ms=*/3600000);
  log.append(del("x"));
  ASSERT_TRUE(maybe_sync_wal_writer(log.state(), log.writer()).ok());
  EXPECT_EQ(log.writer().buffered_len(), 0u);
  EXPECT_FALSE(wal_flusher_started());
}

TEST(ReleaseSync, SyncsWhatIsPendingAndWarnsOnFailure) {
  testing::TempDir dir;
  {
    LogFixture log(dir.file("a.bin"), 1 << 20, true, 250, true);
    log.append(del("x"));
    log.target->dirty = true;
    ASSERT_TRUE(sync_wal_on_release(*log.locked, log.target.get(), std::nullopt, false).ok());
    EXPECT_EQ(log.writer().buffered_len(), 0u);
    EXPECT_EQ(testing::read_file(log.path), record(del("x")));
    EXPECT_FALSE(log.target->dirty);
  }
  {
    testing::write_file(dir.file("b.bin"), {});
    LogFixture log(dir.file("b.bin"), 1 << 20, /*writable=*/false);
    log.append(del("x"));
    // A read-only handle never writes.
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(sync_wal_on_release(*log.locked, nullptr, std::nullopt, true).ok());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Otherwise the failure is reported on standard error.
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(sync_wal_on_release(*log.locked, nullptr, std::nullopt, false).ok());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Tarnwick warning: WAL sync failed during handle drop: Bad file descriptor (os "
              "error 9)\n");
  }
}

TEST(FsUtil, SyncParentDir) {
  testing::TempDir dir;
  EXPECT_TRUE(sync_parent_dir(dir.file("wal.bin")).ok());
  EXPECT_TRUE(sync_parent_dir("wal.bin").ok());  // the current directory
  EXPECT_TRUE(sync_parent_dir("/").ok());
  Status missing = sync_parent_dir(dir.file("no/such/file"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.os_errno(), ENOENT);
}

}  // namespace
}  // namespace tarnwick
