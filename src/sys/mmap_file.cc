#include "sys/mmap_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

namespace tarnwick {

FileDescriptor::~FileDescriptor() { reset(); }

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileDescriptor::reset() {
  if (fd_ >= 0) {
    // Not retried on EINTR: on Linux the descriptor is gone either way.
    ::close(fd_);
    fd_ = -1;
  }
}

Result<FileDescriptor> FileDescriptor::open(const std::string& path, int flags, int mode) {
  // A directory may be reached through a link (a store directory that is a
  // symbolic link is fine); a file never is.
  const bool directory = (flags & O_DIRECTORY) != 0;
  if (!directory) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    // O_NOFOLLOW reports a link in the final component as ELOOP; O_EXCL
    // reports it as EEXIST, which needs no special words.
    if (err == ELOOP && !directory) {
      return Status::Os(err, path + " is a symbolic link; refusing to follow it").WithPath(path);
    }
    return Status::Os(err).WithPath(path);
  }
  FileDescriptor owned(fd);
  if (!directory) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return Status::Os(errno).WithPath(path);
    if (!S_ISREG(st.st_mode)) {
      return Status::InvalidData(path + " is not a regular file; refusing to use it");
    }
  }
  return owned;
}

Result<FileDescriptor> FileDescriptor::create_exclusive(const std::string& path, int flags,
                                                        int mode) {
  // A leftover of an earlier attempt (or anything planted under the name: a
  // link to a file elsewhere) is removed, never written through.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Status::Os(errno).WithPath(path);
  return open(path, flags | O_CREAT | O_EXCL, mode);
}

Result<uint64_t> FileDescriptor::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Status::Os(errno);
  return static_cast<uint64_t>(st.st_size);
}

Status FileDescriptor::truncate(uint64_t len) const {
  if (len > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return Status::Os(EFBIG);
  }
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(len));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Status::Os(errno);
  return Status::Ok();
}

Status FileDescriptor::sync() const {
  int rc;
#if defined(__APPLE__)
  do {
    rc = ::fcntl(fd_, F_FULLFSYNC);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return Status::Ok();
    // Some file systems do not support F_FULLFSYNC; fall back to fsync.
#endif
  do {
    rc = ::fsync(fd_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Status::Os(errno);
  return Status::Ok();
}

Mapping::~Mapping() { release(); }

Mapping::Mapping(Mapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void Mapping::release() {
  if (data_ != nullptr) {
    ::munmap(data_, static_cast<size_t>(size_));
    data_ = nullptr;
    size_ = 0;
  }
}

Result<Mapping> Mapping::map(int fd, uint64_t len, int flags) {
  if (len == 0) return Mapping();
  // Offsets into a mapping are handled as signed sizes elsewhere; refuse
  // what cannot be addressed instead of letting the kernel guess.
  if (len > static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max())) {
    return Status::InvalidData("memory map length " + std::to_string(len) + " is too large to map");
  }
  void* p = ::mmap(nullptr, static_cast<size_t>(len), PROT_READ | PROT_WRITE, flags, fd, 0);
  if (p == MAP_FAILED) return Status::Os(errno);
  return Mapping(static_cast<uint8_t*>(p), len);
}

Result<Mapping> Mapping::map_shared(int fd, uint64_t len) { return map(fd, len, MAP_SHARED); }

Result<Mapping> Mapping::map_private(int fd, uint64_t len) { return map(fd, len, MAP_PRIVATE); }

Result<Mapping> Mapping::anonymous(uint64_t len) {
  return map(-1, len, MAP_PRIVATE | MAP_ANONYMOUS);
}

Status Mapping::sync() const {
  if (data_ == nullptr) return Status::Ok();
  if (::msync(data_, static_cast<size_t>(size_), MS_SYNC) != 0) return Status::Os(errno);
  return Status::Ok();
}

void Mapping::advise(int advice) const {
  if (data_ != nullptr) (void)::madvise(data_, static_cast<size_t>(size_), advice);
}

uint64_t Mapping::page_bytes() {
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

void Mapping::advise_range(uint64_t offset, uint64_t len, int advice) const {
  if (data_ == nullptr || offset >= size_) return;
  const uint64_t page = page_bytes();
  const uint64_t end = offset + std::min(len, size_ - offset);
  // The mapping starts on a page boundary, so offsets align as addresses do.
  const uint64_t first = (offset + page - 1) / page * page;
  const uint64_t last = end / page * page;
  if (first >= last) return;
  (void)::madvise(data_ + first, static_cast<size_t>(last - first), advice);
}

bool Mapping::lock() const {
  if (data_ == nullptr) return false;
  return ::mlock(data_, static_cast<size_t>(size_)) == 0;
}

}  // namespace tarnwick
