#include "durability/wal_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <new>
#include <utility>

#include "durability/wal_flusher.h"
#include "sys/fs_util.h"
#include "sys/warnings.h"

namespace tarnwick {
namespace {

// A buffer is reserved up front up to this size; a larger configured
// capacity grows on demand instead of committing memory at open.
constexpr size_t kMaxEagerBufferReserve = size_t{64} << 20;

// Never throws: without memory for the reservation the buffer starts empty
// and grows on demand (an append that then cannot grow fails by itself,
// where the caller handles it), so that a rollback after running out of
// memory does not fail for want of a buffer it may never use.
std::vector<uint8_t> fresh_buffer(size_t capacity) noexcept {
  std::vector<uint8_t> buf;
  try {
    buf.reserve(std::min(capacity, kMaxEagerBufferReserve));
  } catch (const std::bad_alloc&) {
  }
  return buf;
}

Result<uint64_t> append_record(WalWriter& writer, Result<std::vector<uint8_t>> encoded) {
  if (!encoded.ok()) return encoded.status();
  const std::vector<uint8_t>& payload = encoded.value();
  auto header = wal_record_header(payload);
  TW_RETURN_IF_ERROR(writer.append(header));
  TW_RETURN_IF_ERROR(writer.append(payload));
  return uint64_t{kWalRecordHeaderBytes} + payload.size();
}

}  // namespace

WalWriter::WalWriter(FileDescriptor fd, size_t buffer_capacity)
    : fd_(std::move(fd)), capacity_(buffer_capacity), buf_(fresh_buffer(buffer_capacity)) {}

Result<WalWriter> WalWriter::open(const std::string& path, size_t buffer_capacity, bool writable) {
  int flags = writable ? (O_RDWR | O_APPEND | O_CREAT) : O_RDONLY;
  TW_ASSIGN_OR_RETURN(FileDescriptor fd, FileDescriptor::open(path, flags, 0666));
  return WalWriter(std::move(fd), buffer_capacity);
}

Result<uint64_t> WalWriter::logical_end() const {
  TW_ASSIGN_OR_RETURN(uint64_t len, fd_length(fd_.get()));
  uint64_t buffered = buf_.size();
  if (len > std::numeric_limits<uint64_t>::max() - buffered) {
    return std::numeric_limits<uint64_t>::max();
  }
  return len + buffered;
}

Status WalWriter::append(std::span<const uint8_t> bytes) {
  if (buf_.size() + bytes.size() > capacity_) TW_RETURN_IF_ERROR(flush_buffer());
  // The buffer is empty here whenever `bytes` reaches the capacity.
  if (bytes.size() >= capacity_) return write_all_fd(fd_.get(), bytes);
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return Status::Ok();
}

Status WalWriter::flush_buffer() {
  size_t written = 0;
  Status status;
  while (written < buf_.size()) {
    ssize_t n = ::write(fd_.get(), buf_.data() + written, buf_.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      status = Status::Os(errno);
      break;
    }
    if (n == 0) {
      status = Status::Io("failed to write the buffered data");
      break;
    }
    written += static_cast<size_t>(n);
  }
  // Keep what did not reach the file: it still follows the file's last byte.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(written));
  return status;
}

Status WalWriter::sync() {
  TW_RETURN_IF_ERROR(flush_buffer());
  return fd_.sync();
}

std::vector<uint8_t> WalWriter::reset(FileDescriptor fd, size_t buffer_capacity) {
  std::vector<uint8_t> old = std::exchange(buf_, fresh_buffer(buffer_capacity));
  capacity_ = buffer_capacity;
  fd_ = std::move(fd);  // closes the old descriptor
  grouped_.reset();
  return old;
}

Result<bool> WalWriter::grouped() {
  if (grouped_) return *grouped_;
  // The first record must be in the file to be read there.
  if (!buf_.empty()) TW_RETURN_IF_ERROR(flush_buffer());
  TW_ASSIGN_OR_RETURN(uint64_t len, fd_length(fd_.get()));
  if (len == 0) return true;  // not cached: the first write decides
  if (len < kWalLogStartRecordBytes) {
    grouped_ = false;
    return false;
  }
  std::array<uint8_t, kWalLogStartRecordBytes> head;
  size_t got = 0;
  while (got < head.size()) {
    const ssize_t n =
        ::pread(fd_.get(), head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Os(errno, "wal.bin");
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  WalRecordParse parsed = parse_wal_record(std::span<const uint8_t>(head.data(), got));
  grouped_ = parsed.ok() && parsed.size == kWalLogStartRecordBytes &&
             std::holds_alternative<WalEntry::LogStart>(parsed.entry->value);
  return *grouped_;
}

Result<uint64_t> write_wal_record(WalWriter& writer, const WalEntry& entry) {
  return append_record(writer, encode_wal_entry(entry));
}

Result<uint64_t> write_wal_record(WalWriter& writer, const WalEntryRef& add) {
  return append_record(writer, encode_wal_entry(add));
}

Status maybe_sync_wal_writer(const WalSyncState& state, WalWriter& writer) {
  WalFlushTarget* target = state.flush_target;

  // 1. A background sync failed since the last write: report it now.
  if (target) {
    if (std::optional<std::string> error = target->take_error()) {
      state.poison.set(*error);
      return Status::Io(std::move(*error));
    }
  }

  // 2. Within the interval of the last sync the flusher covers this write.
  // The caller holds the writer lock and the flusher updates last_wal_sync
  // only under it, so the value read here stays current until the sync below.
  MonoTime now = std::chrono::steady_clock::now();
  if (state.wal_sync_interval_ms != 0) {
    MonoTime last = state.last_wal_sync.get();
    uint64_t elapsed_ms =
        now > last ? static_cast<uint64_t>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count())
                   : 0;
    // Deferring needs someone to sync later: a flush target and a running
    // flusher thread. Without them the write is synced now.
    if (elapsed_ms < state.wal_sync_interval_ms && target && ensure_wal_flusher_started().ok()) {
      // Deferred is the durable sync, not the write: whole records are in
      // the file before the caller releases the write lock, because other
      // handles of the store read the file's length to learn what they must
      // take in, and because bytes left in this buffer would be written at
      // a later, wrong place after a peer's records (or, from a copy of the
      // buffer, by a forked child).
      TW_RETURN_IF_ERROR(writer.flush_buffer());
      target->dirty.store(true);
      return Status::Ok();
    }
  }

  // 3./4. Write out and force to stable storage.
  Status status = writer.sync();
  if (status.ok()) {
    state.last_wal_sync.set(now);
  } else {
    state.poison.set("WAL sync failed: " + status.message());
  }
  if (target) target->dirty.store(false);
  return status;
}

namespace {
Status rollback_wal_to_inner(const WalSyncState& state, WalWriter& writer, uint64_t position);
}  // namespace

Status commit_wal_prefix(const WalSyncState& state, WalWriter& writer) {
  try {
    Result<uint64_t> appended = write_wal_record(writer, WalEntry{WalEntry::Commit{}});
    if (!appended.ok()) return appended.status();
  } catch (const std::bad_alloc&) {
    return Status::NoMemory("out of memory while logging a commit record");
  }
  return maybe_sync_wal_writer(state, writer);
}

Status rollback_wal_to(const WalSyncState& state, WalWriter& writer, uint64_t position) {
  try {
    return rollback_wal_to_inner(state, writer, position);
  } catch (const std::bad_alloc&) {
    return Status::NoMemory("out of memory while rolling the WAL back");
  }
}

namespace {

Status rollback_wal_to_inner(const WalSyncState& state, WalWriter& writer, uint64_t position) {
  // 1. Get as much as possible into the file; a failure leaves the rest
  // buffered, which step 4 can still use.
  (void)writer.flush_buffer();

  // 2. A fresh descriptor and an empty buffer; the old bytes are kept aside.
  int dup_fd = ::fcntl(writer.fd(), F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return Status::Os(errno);
  std::vector<uint8_t> kept = writer.reset(FileDescriptor(dup_fd), state.wal_buffer_bytes);

  // 3.
  TW_ASSIGN_OR_RETURN(uint64_t len, fd_length(writer.fd()));

  // 4. Bytes before `position` never reached the file: they were
  // acknowledged, so they must come back from the old buffer, which starts
  // at the file's end.
  if (len < position) {
    uint64_t missing = position - len;
    if (kept.size() >= missing) {
      TW_RETURN_IF_ERROR(writer.append(std::span<const uint8_t>(kept.data(), missing)));
      if (state.flush_target) state.flush_target->dirty.store(true);
      return Status::Ok();
    }
    return Status::Io("WAL rolled back to byte " + std::to_string(position) + " but " +
                      std::to_string(missing) +
                      " acknowledged bytes buffered before it could be neither flushed nor "
                      "recovered; records inside the sync interval may be lost");
  }

  // 5. Cut the file back and make the cut durable.
  const FileDescriptor& fd = writer.descriptor();
  if (len > position) TW_RETURN_IF_ERROR(fd.truncate(position));
  TW_RETURN_IF_ERROR(fd.sync());
  state.last_wal_sync.set(std::chrono::steady_clock::now());
  if (state.flush_target) state.flush_target->dirty.store(false);
  return Status::Ok();
}

}  // namespace

Status sync_wal_on_release(LockedWalWriter& wal_writer, WalFlushTarget* flush_target,
                           const std::optional<std::string>& poison_reason, bool read_only) {
  MutexLock g(wal_writer.mu);
  WalWriter& writer = wal_writer.writer;
  bool needed = (flush_target && flush_target->dirty.load()) || writer.buffered_len() != 0 ||
                (poison_reason && poison_reason->starts_with("WAL sync failed"));
  if (read_only || !needed) return Status::Ok();
  Status status = writer.sync();
  if (status.ok()) {
    if (flush_target) flush_target->dirty.store(false);
    return status;
  }
  warnf("Tarnwick warning: WAL sync failed during handle drop: %s\n", status.message().c_str());
  return status;
}

}  // namespace tarnwick
