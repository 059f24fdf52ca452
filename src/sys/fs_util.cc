/*
 * Wraps POSIX write, read and fstat, looping on short transfers and retrying EINTR. Directory
 * syncs open the directory through FileDescriptor and call its sync. sync_parent_dir works out
 * which directory holds a path and then calls sync_dir.
 */
#include "sys/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "sys/mmap_file.h"

namespace tarnwick {

Status write_all_fd(int fd, std::span<const uint8_t> data, const char* zero_write_message) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Os(errno);
    }
    // Without this check, a write that makes no progress and reports no error would loop forever.
    if (n == 0) return Status::Io(zero_write_message);
    data = data.subspan(static_cast<size_t>(n));
  }
  return Status::Ok();
}

Result<std::vector<uint8_t>> read_up_to(int fd, size_t max) {
  // The buffer is sized to `max` up front and then shrunk to the bytes read. For example, `max`
  // 4097 on a 100-byte file ends at size 100.
  std::vector<uint8_t> out(max);
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Os(errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

Result<uint64_t> fd_length(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Status::Os(errno);
  return static_cast<uint64_t>(st.st_size);
}

Status sync_dir(const std::string& dir) {
  TW_ASSIGN_OR_RETURN(FileDescriptor fd, FileDescriptor::open(dir, O_RDONLY | O_DIRECTORY));
  return fd.sync();
}

Status sync_parent_dir(const std::string& path) {
  std::filesystem::path p(path);
  // A bare name such as "a.bin" has an empty parent, so the current directory is synced.
  if (p.has_relative_path() && !p.has_parent_path()) return sync_dir(".");
  std::filesystem::path parent = p.parent_path();
  // "/" is its own parent: nothing above the root to sync.
  if (parent.empty() || parent == p) return Status::Ok();
  return sync_dir(parent.string());
}

}  // namespace tarnwick
