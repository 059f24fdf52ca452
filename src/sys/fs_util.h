// Small POSIX file helpers shared by the durability code: writing a whole
// buffer and forcing directories to stable storage. File descriptors are
// owned by `FileDescriptor` (sys/mmap_file.h), whose sync() is the durable
// file sync; these helpers only borrow descriptors.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sys/status.h"

namespace tarnwick {

// Writes all of `data` at the descriptor's current position (or at the end,
// for O_APPEND), repeating short writes and retrying EINTR. A write that
// reports 0 bytes fails with `zero_write_message` (an I/O error); any other
// failure is the system error. On failure some prefix of `data` may have
// been written.
Status write_all_fd(int fd, std::span<const uint8_t> data,
                    const char* zero_write_message = "failed to write whole buffer");

// Reads from the descriptor's position until end of file or `max` bytes,
// retrying EINTR. Loaders of small files ask for one byte more than any
// valid file holds, so an overlong file is seen as such.
Result<std::vector<uint8_t>> read_up_to(int fd, size_t max);

// Length of the open file from fstat.
Result<uint64_t> fd_length(int fd);

// Opens `dir` read-only and forces it to stable storage (the durable sync of
// FileDescriptor::sync, retried on EINTR), so that renames, creations and
// truncations inside it survive a crash.
Status sync_dir(const std::string& dir);

// sync_dir of the directory holding `path`. A path without a parent
// component (a bare file name) means the current directory; the root has no
// parent and needs nothing.
Status sync_parent_dir(const std::string& path);

}  // namespace tarnwick
