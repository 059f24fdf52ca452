#include "sys/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "sys/mmap_file.h"

namespace tarnwick {

std::string atomic_temp_path(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  // A dot that begins the component (".x") starts no extension, and ".."
  // has none.
  if (dot == std::string::npos || dot <= name_at ||
      path.compare(name_at, std::string::npos, "..") == 0) {
    return path + ".tmp";
  }
  return path.substr(0, dot) + ".tmp";
}

Status atomic_write_bytes(const std::string& path, std::span<const uint8_t> bytes) {
  const std::string tmp = atomic_temp_path(path);
  {
    TW_ASSIGN_OR_RETURN(FileDescriptor fd, FileDescriptor::create_exclusive(tmp, O_WRONLY));
    TW_RETURN_IF_ERROR(write_all_fd(fd.get(), bytes));
    // Crash here or earlier: `path` is untouched; only the temporary may be
    // torn, and no reader opens it.
    TW_RETURN_IF_ERROR(fd.sync());
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return Status::Os(errno);
  // Crash here: the directory entry may still name the old file after a
  // power loss; both contents are whole. The sync makes the new one stick.
  return sync_parent_dir(path);
}

Result<uint64_t> file_len_at(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return uint64_t{0};
    return Status::Os(errno);
  }
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace tarnwick
