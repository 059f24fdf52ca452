// Small-file primitives of the durability code: replacing a file atomically
// and durably, and reading a file's length where a missing file means 0.
// (Forcing the directory of a path to stable storage, sync_parent_dir, lives
// with the other descriptor helpers in sys/fs_util.h.)
//
// No shared state; callers hold their own locks.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "sys/fs_util.h"
#include "sys/status.h"

namespace tarnwick {

// The temporary sibling atomic_write_bytes writes first: the extension of the
// final component replaced by "tmp", or ".tmp" appended when it has none. The
// extension is what follows the last dot of the final component, unless that
// dot is its first character ("..", ".proc_lock" have none). So
// "vacuum.journal" -> "vacuum.tmp", "vacuum.intent.v2" -> "vacuum.intent.tmp",
// "wal" -> "wal.tmp".
std::string atomic_temp_path(const std::string& path);

// Replaces `path` by a file holding exactly `bytes`: writes the temporary
// sibling (a leftover removed, then created exclusively without following
// links, mode 0666 before the umask), forces it to stable storage, renames
// it over `path`, then forces the directory. A
// failure is returned at once; before the rename it leaves `path` as it was
// (and possibly the temporary behind), so a reader sees the old content or
// the new, never a mix.
Status atomic_write_bytes(const std::string& path, std::span<const uint8_t> bytes);

// The file's length (following links); 0 when it does not exist. Any other
// failure (a permission error, a path through a non-directory) is returned.
Result<uint64_t> file_len_at(const std::string& path);

}  // namespace tarnwick
