#include "sys/process_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "sys/store_files.h"
#include "sys/thread_annotations.h"

namespace tarnwick {

// Idle descriptors of one lock file. Every descriptor in `fds` is open and
// holds no flock; the pool closes them when its last owner (the lock or a
// guard) goes away.
struct LockFdPool {
  Mutex mu;
  std::vector<int> fds TW_GUARDED_BY(mu);

  ~LockFdPool() {
    for (int fd : fds) ::close(fd);
  }
};

namespace {

constexpr const char* kReadOnlyFallbackName = store_files::kDocs;

// Attempts 1..64 spin, 65..1024 yield, later ones sleep `backoff`.
constexpr uint64_t kSpinAttempts = 64;
constexpr uint64_t kYieldAttempts = 1024;

// Never through a symbolic link: the marker byte is written through a shared
// mapping, which must not reach a file outside the store.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Grows the lock file to kLockFileBytes when it is shorter; never shrinks
// it and never rewrites a byte that exists (ftruncate extends with zeros).
Status grow_to_record_length(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Status::Os(errno);
  if (static_cast<uint64_t>(st.st_size) >= kLockFileBytes) return Status::Ok();
  if (::ftruncate(fd, static_cast<off_t>(kLockFileBytes)) != 0) return Status::Os(errno);
  return Status::Ok();
}

// Opens one descriptor of the lock file the way the lock's mode asks for.
// Writable: read-write, created if missing, grown to 1 byte when empty (the
// marker byte must exist before anyone maps it; the file is never shrunk).
// Read-only: never creates; falls back to docs.bin when the lock file cannot
// be opened.
Result<int> open_lock_fd(const std::string& dir, const std::string& lock_path, bool readonly) {
  // Non-blocking opens: a FIFO in place of the file must fail, not wait for
  // a writer (the flag does not change how a regular file is read or locked).
  if (readonly) {
    int fd = open_retrying(lock_path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd >= 0) return fd;
    const std::string fallback = (std::filesystem::path(dir) / kReadOnlyFallbackName).string();
    fd = open_retrying(fallback.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return Status::Os(errno).WithPath(fallback);
    return fd;
  }
  int fd = open_retrying(lock_path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK, 0666);
  if (fd < 0) {
    if (errno == ELOOP) {
      return Status::Os(errno, lock_path + " is a symbolic link; refusing to follow it")
          .WithPath(lock_path);
    }
    return Status::Os(errno).WithPath(lock_path);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Status::Os(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Status::InvalidData(lock_path + " is not a regular file");
  }
  if (st.st_size != 0 && static_cast<uint64_t>(st.st_size) < kLockFileBytes) {
    // An older version's file: grown without rewriting the marker byte (a
    // concurrent grow to the same length changes nothing).
    if (Status grown = grow_to_record_length(fd); !grown.ok()) {
      ::close(fd);
      return grown;
    }
  }
  if (st.st_size == 0) {
    // A written zero byte (not a sparse extension): the marker's page then
    // has its block, so setting the marker later can never fault on a full
    // file system.
    ssize_t rc;
    do {
      rc = ::pwrite(fd, "", 1, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc != 1) {
      const int err = rc == 0 ? ENOSPC : errno;
      ::close(fd);
      return Status::Os(err);
    }
    // The rest of the record lies in the block the byte above allocated.
    if (Status grown = grow_to_record_length(fd); !grown.ok()) {
      ::close(fd);
      return grown;
    }
  }
  return fd;
}

// A read-only handle's view of the commit record: the lock file itself
// (never the docs.bin fallback), mapped read-only when it is long enough.
// Null when it is not there or too short (an older version's file).
void* map_commit_record_readonly(const std::string& lock_path) {
  const int fd = open_retrying(lock_path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st;
  void* map = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) >= kLockFileBytes) {
    map = ::mmap(nullptr, kLockFileBytes, PROT_READ, MAP_SHARED, fd, 0);
  }
  ::close(fd);
  return map == MAP_FAILED ? nullptr : map;
}

inline void spin_wait_hint() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield" ::: "memory");
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// Sleeps `us` microseconds, resuming after signals for the remaining time.
void sleep_us(uint64_t us) {
  struct timespec req;
  req.tv_sec = static_cast<time_t>(us / 1000000);
  req.tv_nsec = static_cast<long>((us % 1000000) * 1000);
  while (::nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

}  // namespace

std::string format_lock_timeout(uint64_t timeout_ms) {
  if (timeout_ms < 1000) return std::to_string(timeout_ms) + "ms";
  std::string out = std::to_string(timeout_ms / 1000);
  const uint64_t frac = timeout_ms % 1000;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, 3 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 's';
  return out;
}

bool write_lock_held(const std::string& dir) {
  const std::string path = (std::filesystem::path(dir) / kProcLockFileName).string();
  const int fd = open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return errno != ENOENT;
  int rc;
  do {
    rc = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  const bool held = rc != 0;
  // Closing the only descriptor of this open file description drops the
  // probe's lock, if it got one.
  ::close(fd);
  return held;
}

// ---------------------------------------------------------------------------
// ProcessReadGuard

ProcessReadGuard::ProcessReadGuard(std::shared_ptr<SharedMutex> gate,
                                   std::shared_ptr<LockFdPool> pool, int fd, bool exclusive)
    : gate_(std::move(gate)), pool_(std::move(pool)), fd_(fd), exclusive_(exclusive) {}

ProcessReadGuard::ProcessReadGuard(ProcessReadGuard&& other) noexcept
    : gate_(std::move(other.gate_)),
      pool_(std::move(other.pool_)),
      fd_(std::exchange(other.fd_, -1)),
      exclusive_(other.exclusive_) {}

ProcessReadGuard& ProcessReadGuard::operator=(ProcessReadGuard&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::move(other.gate_);
    pool_ = std::move(other.pool_);
    fd_ = std::exchange(other.fd_, -1);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

ProcessReadGuard::~ProcessReadGuard() { release(); }

// Leaves the gate in the mode the guard was given it (see acquire()).
void ProcessReadGuard::release() TW_NO_THREAD_SAFETY_ANALYSIS {
  if (fd_ < 0) return;
  const int fd = std::exchange(fd_, -1);
  // The file lock was taken after the gate, so it goes first.
  if (::flock(fd, LOCK_UN) == 0) {
    MutexLock g(pool_->mu);
    pool_->fds.push_back(fd);
  } else {
    // Closing the last descriptor of the open file description drops the
    // lock as well; the pool only ever holds unlocked descriptors.
    ::close(fd);
  }
  if (exclusive_) {
    gate_->unlock();
  } else {
    gate_->unlock_shared();
  }
  gate_.reset();
  pool_.reset();
}

// ---------------------------------------------------------------------------
// ProcessFileLock

Result<std::shared_ptr<ProcessFileLock>> ProcessFileLock::open(const std::string& dir,
                                                               bool readonly, uint64_t timeout_ms,
                                                               uint64_t backoff_us) {
  std::shared_ptr<ProcessFileLock> lock(new ProcessFileLock());
  lock->dir_ = dir;
  lock->lock_path_ = (std::filesystem::path(dir) / kProcLockFileName).string();
  lock->readonly_ = readonly;
  lock->timeout_ms_ = std::max<uint64_t>(1, timeout_ms);
  lock->backoff_us_ = std::max<uint64_t>(1, backoff_us);
  lock->fd_pool_ = std::make_shared<LockFdPool>();
  lock->gate_ = std::make_shared<SharedMutex>();

  TW_ASSIGN_OR_RETURN(int fd, open_lock_fd(dir, lock->lock_path_, readonly));
  if (!readonly) {
    void* map = ::mmap(nullptr, kLockFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      return Status::Os(err);
    }
    lock->map_ = map;
    lock->map_writable_ = true;
    lock->marker_ = static_cast<unsigned char*>(map);
  } else {
    lock->map_ = map_commit_record_readonly(lock->lock_path_);
  }
  if (lock->map_ != nullptr) {
    lock->commit_ = reinterpret_cast<uint64_t*>(static_cast<unsigned char*>(lock->map_) + 8);
  }
  {
    // Not shared yet, so uncontended; taken to keep fds always under mu.
    MutexLock g(lock->fd_pool_->mu);
    lock->fd_pool_->fds.push_back(fd);
  }
  return lock;
}

ProcessFileLock::~ProcessFileLock() {
  if (map_ != nullptr) ::munmap(map_, kLockFileBytes);
}

// The gate is taken in the mode `exclusive` names and, on success, stays held
// by the returned guard: conditional locking and a hand-over, which the
// analysis cannot express. Every path either hands the hold on or releases
// it in the mode it was taken.
Result<ProcessReadGuard> ProcessFileLock::acquire(bool exclusive, std::string_view what)
    TW_NO_THREAD_SAFETY_ANALYSIS {
  if (exclusive) {
    gate_->lock();
  } else {
    gate_->lock_shared();
  }
  Result<int> fd = acquire_locked_file(exclusive, what);
  if (!fd.ok()) {
    if (exclusive) {
      gate_->unlock();
    } else {
      gate_->unlock_shared();
    }
    return fd.status();
  }
  return ProcessReadGuard(gate_, fd_pool_, *fd, exclusive);
}

Result<int> ProcessFileLock::acquire_locked_file(bool exclusive, std::string_view what) {
  const auto start = std::chrono::steady_clock::now();

  int fd = -1;
  {
    MutexLock g(fd_pool_->mu);
    if (!fd_pool_->fds.empty()) {
      fd = fd_pool_->fds.back();
      fd_pool_->fds.pop_back();
    }
  }
  if (fd < 0) {
    TW_ASSIGN_OR_RETURN(fd, open_lock_fd(dir_, lock_path_, readonly_));
  }

  const int op = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  uint64_t attempts = 0;
  for (;;) {
    // The first try comes before any wait and the timeout is checked only
    // after a failed try: an uncontended lock is obtained whatever the
    // timeout.
    if (::flock(fd, op) == 0) return fd;
    const int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      ::close(fd);
      return Status::Os(err);
    }
    const auto now = std::chrono::steady_clock::now();
    const uint64_t elapsed_ms =
        now < start
            ? 0
            : static_cast<uint64_t>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
    // `timeout_ms_` is whole milliseconds, so comparing the floored elapsed
    // milliseconds is exact.
    if (elapsed_ms >= timeout_ms_) {
      ::close(fd);
      std::string msg = "process ";
      msg += what;
      msg += " lock timed out after ";
      msg += format_lock_timeout(timeout_ms_);
      msg += " (path=";
      msg += lock_path_;
      msg += ")";
      return Status::Timeout(std::move(msg));
    }
    if (attempts != UINT64_MAX) ++attempts;
    if (attempts <= kSpinAttempts) {
      spin_wait_hint();
    } else if (attempts <= kYieldAttempts) {
      ::sched_yield();
    } else {
      sleep_us(backoff_us_);
    }
  }
}

bool ProcessFileLock::checkpoint_marker_set() const {
  if (marker_ == nullptr) return false;
  return std::atomic_ref<unsigned char>(*marker_).load(std::memory_order_acquire) != 0;
}

Status ProcessFileLock::write_marker(unsigned char value) {
  if (marker_ == nullptr) {
    return Status::Internal("the checkpoint marker is not mapped on a read-only process lock");
  }
  std::atomic_ref<unsigned char>(*marker_).store(value, std::memory_order_release);
  return Status::Ok();
}

Status ProcessFileLock::set_checkpoint_marker() { return write_marker(1); }

Status ProcessFileLock::clear_checkpoint_marker() { return write_marker(0); }

uint64_t ProcessFileLock::commit_seq() const {
  if (commit_ == nullptr) return 0;
  return std::atomic_ref<uint64_t>(commit_[0]).load(std::memory_order_acquire);
}

StoreCommit ProcessFileLock::commit_record() const {
  StoreCommit out;
  if (commit_ == nullptr) return out;
  out.seq = std::atomic_ref<uint64_t>(commit_[0]).load(std::memory_order_acquire);
  out.log_end = std::atomic_ref<uint64_t>(commit_[1]).load(std::memory_order_acquire);
  out.generation = std::atomic_ref<uint64_t>(commit_[2]).load(std::memory_order_acquire);
  return out;
}

Result<uint64_t> ProcessFileLock::publish_commit(uint64_t log_end, bool new_generation) {
  if (commit_ == nullptr || !map_writable_) {
    return Status::Internal("the commit record is not mapped writable on this process lock");
  }
  std::atomic_ref<uint64_t>(commit_[1]).store(log_end, std::memory_order_release);
  if (new_generation) {
    std::atomic_ref<uint64_t>(commit_[2]).fetch_add(1, std::memory_order_acq_rel);
  }
  return std::atomic_ref<uint64_t>(commit_[0]).fetch_add(1, std::memory_order_acq_rel) + 1;
}

size_t ProcessFileLock::pooled_descriptors() const {
  MutexLock g(fd_pool_->mu);
  return fd_pool_->fds.size();
}

}  // namespace tarnwick
