// RAII owners of a file descriptor and of a memory mapping.
//
// Each object owns exactly one resource and releases it when dropped; both are
// move-only. A mapping never changes size: growing a mapped file means
// mapping it again and replacing the old `Mapping` object, so any pointer taken
// from a mapping is only valid until its owner replaces or drops it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sys/status.h"

namespace tarnwick {

// An open file descriptor; -1 when empty.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  // open(2) with O_CLOEXEC added; retried on EINTR. Unless `flags` holds
  // O_DIRECTORY, O_NOFOLLOW is added and the opened file must be a regular
  // file: a store directory is untrusted input, and a symbolic link (or a
  // FIFO, device, ...) planted under a store file's name is refused with an
  // error naming the path instead of being read or written through.
  static Result<FileDescriptor> open(const std::string& path, int flags, int mode = 0666);
  // A new file at `path` for a temporary: whatever has the name is removed
  // first, then the file is created with O_CREAT | O_EXCL (and O_NOFOLLOW),
  // so it is always a fresh regular file of this process's making. `flags`
  // is the access mode (O_WRONLY or O_RDWR).
  static Result<FileDescriptor> create_exclusive(const std::string& path, int flags,
                                                 int mode = 0666);

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }

  Result<uint64_t> size() const;
  Status truncate(uint64_t len) const;
  // Forces file data and metadata to stable storage (F_FULLFSYNC where the
  // platform has it); retried on EINTR.
  Status sync() const;
  // Closes now; the descriptor is empty afterwards whatever the outcome.
  void reset();

 private:
  int fd_ = -1;
};

// One memory mapping; empty (nullptr, 0) for a zero-length region, which the
// kernel cannot map.
class Mapping {
 public:
  Mapping() = default;
  ~Mapping();
  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  // Whole-file mappings, read-write. `shared` writes reach the file;
  // `private_copy` is copy-on-write, so nothing ever reaches the file.
  static Result<Mapping> map_shared(int fd, uint64_t len);
  static Result<Mapping> map_private(int fd, uint64_t len);
  // Zero-filled private memory not backed by any file.
  static Result<Mapping> anonymous(uint64_t len);

  uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }
  std::string_view bytes() const {
    return std::string_view(reinterpret_cast<const char*>(data_), size_);
  }

  // msync(MS_SYNC) of the whole mapping; a no-op when empty.
  Status sync() const;
  // madvise over the whole mapping; errors are ignored by design.
  void advise(int advice) const;
  // The system's page size, in bytes.
  static uint64_t page_bytes();
  // madvise over the whole pages inside [offset, offset + len) (a partial
  // page at either end is left out); errors are ignored by design.
  void advise_range(uint64_t offset, uint64_t len, int advice) const;
  // mlock over the whole mapping; true on success. The lock is released when
  // the mapping is unmapped.
  bool lock() const;

 private:
  Mapping(uint8_t* data, uint64_t size) : data_(data), size_(size) {}
  static Result<Mapping> map(int fd, uint64_t len, int flags);
  void release();

  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace tarnwick
