// The cross-process lock of a store directory.
//
// Writers, checkpoints and vacuums of every process exclude each other, and
// exclude readers of the mapped files, through an advisory whole-file lock
// (flock) on "<store>/.proc_lock". Inside one process the file lock is paired
// with an in-process read-write lock, the gate, which is always taken first:
// threads of one handle queue in memory, and at most one of them waits on the
// file in exclusive mode.
//
// Byte 0 of the lock file is the checkpoint marker, mapped shared by every
// writable handle: 1 while a checkpoint is publishing, 0 otherwise. A process
// that crashes mid-publication leaves it at 1 for everyone until a writable
// open recovers the store.
//
// Bytes 8..31 are the commit record (StoreCommit), mapped shared by every
// handle (read-only handles map it read-only): the store's commit sequence,
// the length of wal.bin whose records are applied and published, and the
// generation count that every checkpoint and vacuum advances. Only the
// holder of the write lock changes it, after its write is whole in the files
// and before it acknowledges; any thread of any process reads it with
// atomic loads and no lock. A lock file of an older version (1 byte) is
// grown to kLockFileBytes by the first writable open (ftruncate: bytes that
// exist are never rewritten).
//
// Ownership: a ProcessFileLock owns the marker mapping; the descriptor pool
// and the gate are shared with the guards, so a guard stays valid even if it
// outlives the lock object that made it.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "sys/status.h"
#include "sys/store_files.h"
#include "sys/thread_annotations.h"

namespace tarnwick {

inline constexpr const char* kProcLockFileName = store_files::kProcLock;

// The length of the lock file: the marker byte, padding, the commit record.
inline constexpr uint64_t kLockFileBytes = 32;

// What the last finished write, checkpoint or vacuum published (see above).
// `seq` grows by one per publication; `log_end` is the end of the records a
// reader may take in (whole groups, already applied to the data files);
// `generation` grows by one per checkpoint or vacuum, after which the log
// continues a base a reader never loaded.
struct StoreCommit {
  uint64_t seq = 0;
  uint64_t log_end = 0;
  uint64_t generation = 0;
};

// Idle descriptors of the lock file; defined in the .cc.
struct LockFdPool;

// The lock timeout as the timed-out message writes it: the shortest decimal
// with unit, seconds ("5s", "1.5s") from one second on, else milliseconds
// ("250ms").
std::string format_lock_timeout(uint64_t timeout_ms);

// A held process lock: a gate hold plus a descriptor holding the flock in the
// same mode. Used for both modes. Dropping it (or release()) unlocks the file
// first and then leaves the gate, the reverse of the acquisition order.
// The gate is a pthread rwlock, which only the thread holding it may unlock
// (glibc takes an exclusive unlock from any other thread for a shared one):
// a guard may move, but is released on the thread that acquired it.
class ProcessReadGuard {
 public:
  ProcessReadGuard(ProcessReadGuard&& other) noexcept;
  ProcessReadGuard& operator=(ProcessReadGuard&& other) noexcept;
  ProcessReadGuard(const ProcessReadGuard&) = delete;
  ProcessReadGuard& operator=(const ProcessReadGuard&) = delete;
  ~ProcessReadGuard();

  bool exclusive() const { return exclusive_; }
  bool held() const { return fd_ >= 0; }
  // The descriptor that holds the flock (-1 once released).
  int fd() const { return fd_; }

  // Unlocks the file, returns the descriptor to the pool (or closes it when
  // unlocking fails, which drops the lock too) and leaves the gate.
  // Idempotent.
  void release();

 private:
  friend class ProcessFileLock;
  ProcessReadGuard(std::shared_ptr<SharedMutex> gate, std::shared_ptr<LockFdPool> pool, int fd,
                   bool exclusive);

  // Held (shared or exclusive, as exclusive_ says) from construction until
  // release(): a hold handed over by acquire(), which the analysis cannot
  // follow across objects.
  std::shared_ptr<SharedMutex> gate_;
  std::shared_ptr<LockFdPool> pool_;
  int fd_ = -1;
  bool exclusive_ = false;
};

// Whether a handle of any process (this one included) holds the store's
// write lock at this moment. Probes "<dir>/.proc_lock" with a shared,
// non-blocking flock on a descriptor of its own, released at once; a
// missing lock file means no writer. Used only where a read-only open has
// found a publication's file and must tell a writer still publishing
// (retry) from one that died (a writable open must recover). A probe that
// cannot run answers true, the answer that asks for a retry. Handles opened
// with assume_external_process_lock hold no flock and read as absent.
bool write_lock_held(const std::string& dir);

class ProcessFileLock {
 public:
  // Opens "<dir>/.proc_lock".
  //
  // Writable: opened read-write and created if missing (0666 before the
  // umask), extended to exactly 1 byte when empty, its first byte mapped
  // shared as the checkpoint marker.
  //
  // Read-only: opened read-only and never created. If that fails for any
  // reason, "<dir>/docs.bin" is used instead, so a read-only handle works
  // where the lock file cannot exist; its locks then do not exclude writers.
  // No marker is mapped.
  //
  // `timeout_ms` and `backoff_us` of 0 count as 1. Errors are the
  // operating-system errors of the file operations.
  static Result<std::shared_ptr<ProcessFileLock>> open(const std::string& dir, bool readonly,
                                                       uint64_t timeout_ms, uint64_t backoff_us);

  ProcessFileLock(const ProcessFileLock&) = delete;
  ProcessFileLock& operator=(const ProcessFileLock&) = delete;
  ~ProcessFileLock();

  // Takes the gate (shared, or exclusive) and then the file lock of the same
  // mode. `what` ("read" or "write") names the lock in the timed-out error:
  //   Status::Timeout "process {what} lock timed out after {timeout}
  //   (path={lock_path})"
  // Any other failure is the system error. After a failure nothing is held.
  // The gate itself is waited for without a time limit.
  Result<ProcessReadGuard> acquire(bool exclusive, std::string_view what);

  // The checkpoint marker. Present only for writable locks; without it the
  // marker reads as clear and setting it is refused (Status::Internal).
  // Plain byte accesses through the shared mapping: visible to every process
  // that maps the file.
  bool has_checkpoint_marker() const { return marker_ != nullptr; }
  bool checkpoint_marker_set() const;
  Status set_checkpoint_marker();
  Status clear_checkpoint_marker();

  // The commit record. Absent only on a read-only lock whose file is an
  // older version's (shorter than kLockFileBytes) or could not be opened;
  // then commit_seq() reads 0 and the record reads empty.
  bool has_commit_record() const { return commit_ != nullptr; }
  // One acquire load: the freshness check before every read.
  uint64_t commit_seq() const;
  // The whole record: `seq` loaded first (acquire), so `log_end` and
  // `generation` are at least as new as it.
  StoreCommit commit_record() const;
  // Publishes a finished write (or, with `new_generation`, a checkpoint or
  // vacuum): stores `log_end`, advances the generation when asked, then
  // advances `seq` (release). Returns the new seq. The caller holds the
  // write lock (or, with assume_external_process_lock, its caller does).
  // Refused (Status::Internal) without a writable mapping.
  Result<uint64_t> publish_commit(uint64_t log_end, bool new_generation);

  const std::string& lock_path() const { return lock_path_; }
  uint64_t timeout_ms() const { return timeout_ms_; }
  uint64_t backoff_us() const { return backoff_us_; }
  bool readonly() const { return readonly_; }

  // Number of idle pooled descriptors; grows to the largest number of guards
  // held at once.
  size_t pooled_descriptors() const;
  // The in-process gate (exposed for tests and diagnostics).
  SharedMutex& gate() { return *gate_; }

 private:
  ProcessFileLock() = default;

  // Pops a pooled descriptor or opens a new one, then tries the flock with
  // the spin / yield / sleep schedule until `timeout_ms_`. The caller holds
  // the gate in the matching mode.
  Result<int> acquire_locked_file(bool exclusive, std::string_view what) TW_REQUIRES_SHARED(*gate_);
  Status write_marker(unsigned char value);

  std::string dir_;
  std::string lock_path_;
  unsigned char* marker_ = nullptr;  // first byte of the writable mapping, or null
  uint64_t* commit_ = nullptr;       // the commit record (3 words), or null
  void* map_ = nullptr;              // the mapping of the lock file, or null
  bool map_writable_ = false;
  uint64_t timeout_ms_ = 1;
  uint64_t backoff_us_ = 1;
  bool readonly_ = false;
  std::shared_ptr<LockFdPool> fd_pool_;
  // Guards no field: it orders this process's holders before the flock.
  std::shared_ptr<SharedMutex> gate_;
};

}  // namespace tarnwick
