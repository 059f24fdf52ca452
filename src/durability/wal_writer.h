// The buffered writer over wal.bin and the handle's two log helpers: the
// sync decision after a write's appends and the rollback after a failed
// write.
//
// Ownership: the handle owns one LockedWalWriter through a SharedWalWriter,
// shared with its flush target (wal_flusher.h). The writer owns the
// descriptor and the buffer. Every operation below runs with the
// LockedWalWriter's mutex held (always exclusively).
//
// Position model: the log's logical end is the file length (fstat of the
// open descriptor) plus the bytes still buffered. The buffer always holds the
// bytes that logically follow the file's last byte; a failed flush keeps the
// unwritten suffix buffered, so the model holds after errors too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "durability/wal.h"
#include "sys/health.h"
#include "sys/mmap_file.h"
#include "sys/status.h"
#include "sys/thread_annotations.h"

namespace tarnwick {

class WalWriter {
 public:
  // No file: every file operation fails with EBADF.
  WalWriter() = default;
  // Takes `fd` (opened for appending, or read-only for a handle that never
  // writes) and buffers up to `buffer_capacity` bytes before writing.
  WalWriter(FileDescriptor fd, size_t buffer_capacity);

  WalWriter(WalWriter&&) = default;
  WalWriter& operator=(WalWriter&&) = default;
  WalWriter(const WalWriter&) = delete;
  WalWriter& operator=(const WalWriter&) = delete;

  // Opens `path`: writable = for appending (and reading its first record),
  // created if missing with mode 0666 before the umask; otherwise for
  // reading only. Close-on-exec.
  static Result<WalWriter> open(const std::string& path, size_t buffer_capacity, bool writable);

  int fd() const { return fd_.get(); }
  const FileDescriptor& descriptor() const { return fd_; }
  size_t buffer_capacity() const { return capacity_; }
  size_t buffered_len() const { return buf_.size(); }
  std::span<const uint8_t> buffered() const { return buf_; }

  // File length (fstat of the open descriptor) plus buffered bytes,
  // saturating at 2^64 - 1.
  Result<uint64_t> logical_end() const;

  // Appends through the buffer: when `bytes` does not fit in what is left
  // of it the buffer is written out first, and bytes at least as large as
  // the whole capacity go straight to the file.
  Status append(std::span<const uint8_t> bytes);

  // Writes the buffered bytes to the file, repeating short writes and
  // retrying EINTR; a write of 0 bytes fails with "failed to write the
  // buffered data". On failure the unwritten bytes stay buffered.
  Status flush_buffer();

  // flush_buffer(), then forces the file to stable storage (full device
  // flush where the platform has one; retried on EINTR).
  Status sync();

  // Replaces the descriptor (the old one is closed) and starts an empty
  // buffer of `buffer_capacity`; returns the old buffer's bytes.
  std::vector<uint8_t> reset(FileDescriptor fd, size_t buffer_capacity);

  // Whether writes to this log come in committed groups: the log is empty
  // (its first write starts it with a LogStart) or begins with a LogStart.
  // A legacy log, written before groups existed, keeps its format until a
  // checkpoint empties it. Writes out the buffer first, then reads the
  // file's first record, once per descriptor.
  Result<bool> grouped();

 private:
  FileDescriptor fd_;
  size_t capacity_ = 0;
  std::vector<uint8_t> buf_;
  std::optional<bool> grouped_;  // known format of the file behind fd_
};

// Encodes `entry`, frames it as a v2 record and appends it. Returns the
// bytes appended (payload length + 12). An entry that cannot be encoded
// fails with an invalid-data error and appends nothing.
Result<uint64_t> write_wal_record(WalWriter& writer, const WalEntry& entry);
Result<uint64_t> write_wal_record(WalWriter& writer, const WalEntryRef& add);

// The log writer behind its lock. The handle's `wal_writer` field is a
// SharedWalWriter; the flush target shares it.
struct LockedWalWriter {
  Mutex mu;
  WalWriter writer TW_GUARDED_BY(mu);
};
using SharedWalWriter = std::shared_ptr<LockedWalWriter>;

struct WalFlushTarget;  // wal_flusher.h

// The handle state the log helpers read and update, borrowed for one call.
// The caller holds the LockedWalWriter's mutex; the helpers take only leaf
// locks (last_wal_sync, the flush target's error slot, poison).
struct WalSyncState {
  uint64_t wal_sync_interval_ms = 0;  // 0: sync every write
  size_t wal_buffer_bytes = 0;        // capacity of a fresh buffer
  LastWalSync& last_wal_sync;
  PoisonSlot& poison;
  WalFlushTarget* flush_target = nullptr;  // absent: interval 0 or read-only
};

// The sync decision after the appends of one write method:
//  1. a background sync failure waiting in the flush target's error slot is
//     taken out, becomes the poison reason and fails this write;
//  2. within `wal_sync_interval_ms` of the last sync the buffer is written
//     out (not synced), the flusher is made to run and the target marked
//     dirty: acknowledged without a durable sync, but with every record in
//     the file, where other handles of the store look for them;
//  3. otherwise the buffer is written out and the file durably synced;
//  4. a failed sync poisons the handle with "WAL sync failed: {error}" and
//     returns the error.
// If the flusher thread cannot be started, the write syncs now instead of
// relying on it.
Status maybe_sync_wal_writer(const WalSyncState& state, WalWriter& writer);

// Ends the records a failed write left in place (the members before it) with
// a Commit and syncs as maybe_sync_wal_writer does: after a rollback in a
// grouped log they would otherwise read as an interrupted append. Appends
// kWalCommitRecordBytes bytes; never throws (running out of memory is a
// NoMemory error).
Status commit_wal_prefix(const WalSyncState& state, WalWriter& writer);

// Cuts the log back to the logical byte `position` after a failed write
// (everything at or after it goes), keeping everything before it, including
// acknowledged bytes that are still buffered. Fails with "WAL rolled back to
// byte {position} but {missing} acknowledged bytes buffered before it could
// be neither flushed nor recovered; ..." when bytes before `position` are in
// neither the file nor the buffer.
Status rollback_wal_to(const WalSyncState& state, WalWriter& writer, uint64_t position);

// The log part of releasing a handle: takes the writer's lock and, when
// acknowledged bytes may not be durable yet (the target is dirty, the buffer
// is not empty, or the handle was poisoned by a failed foreground sync),
// writes out and durably syncs the log -- unless the handle is read-only.
// A failure prints "Tarnwick warning: WAL sync failed during handle drop:
// {error}" to standard error and is returned for callers that want it;
// releasing never fails otherwise.
Status sync_wal_on_release(LockedWalWriter& wal_writer, WalFlushTarget* flush_target,
                           const std::optional<std::string>& poison_reason, bool read_only);

}  // namespace tarnwick
