#include "durability/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "durability/snapshot_format.h"
#include "durability/snapshot_witness.h"
#include "sys/fs_util.h"
#include "sys/mmap_file.h"
#include "sys/store_files.h"

namespace tarnwick {
namespace {

std::mutex g_witness_mu;
std::map<const void*, CheckpointWitness>& witness_table() {
  static auto* table = new std::map<const void*, CheckpointWitness>();  // never destroyed
  return *table;
}

// Copies `from` to `to` (created afresh: a leftover is removed) and syncs the
// copy.
Status copy_synced(const std::string& from, const std::string& to) {
  TW_ASSIGN_OR_RETURN(FileDescriptor in, FileDescriptor::open(from, O_RDONLY));
  TW_ASSIGN_OR_RETURN(FileDescriptor out, FileDescriptor::create_exclusive(to, O_WRONLY));
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Os(errno, from);
    }
    if (n == 0) break;
    TW_RETURN_IF_ERROR(write_all_fd(out.get(), std::span<const uint8_t>(buf.data(), n)));
  }
  return out.sync();
}

// Whether two files hold the same bytes (compared in 8 KiB blocks); false
// when `b` does not exist.
Result<bool> same_bytes(const std::string& a, const std::string& b) {
  TW_ASSIGN_OR_RETURN(FileDescriptor fa, FileDescriptor::open(a, O_RDONLY));
  auto fb = FileDescriptor::open(b, O_RDONLY);
  if (!fb.ok()) {
    if (fb.status().os_errno() == ENOENT) return false;
    return fb.status();
  }
  TW_ASSIGN_OR_RETURN(uint64_t la, fa.size());
  TW_ASSIGN_OR_RETURN(uint64_t lb, fb->size());
  if (la != lb) return false;
  std::vector<uint8_t> ba(8192), bb(8192);
  for (uint64_t pos = 0; pos < la;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(8192, la - pos));
    const ssize_t na = ::pread(fa.get(), ba.data(), want, static_cast<off_t>(pos));
    const ssize_t nb = ::pread(fb->get(), bb.data(), want, static_cast<off_t>(pos));
    if (na < 0 || nb < 0) {
      if (errno == EINTR) continue;
      return Status::Os(errno, a);
    }
    if (na != nb || na == 0) return false;  // a file changed length under us
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return false;
    pos += static_cast<uint64_t>(na);
  }
  return true;
}

}  // namespace

const char* const kStaleCheckpointRefusal =
    "Tarnwick: refusing to checkpoint \xe2\x80\x94 this handle is stale: another process "
    "checkpointed or vacuumed this collection after this handle last loaded it, so its in-memory "
    "index does not describe the committed store and checkpointing it would discard that peer's "
    "records. Reopen the handle and retry, or use TarnwickEngine (which reloads under its "
    "collection lock).";

CheckpointWitness checkpoint_witness(const std::string& dir) {
  CheckpointWitness w;
  struct stat st;
  if (::stat(store_files::path_in(dir, store_files::kSnapshot).c_str(), &st) != 0) return w;
  w.exists = true;
  w.len = static_cast<uint64_t>(st.st_size);
  w.mtime = std::make_pair(static_cast<int64_t>(st.st_mtim.tv_sec),
                           static_cast<int64_t>(st.st_mtim.tv_nsec));
  w.ino = static_cast<uint64_t>(st.st_ino);
  return w;
}

bool checkpoint_witness_agrees(const CheckpointWitness& recorded, const CheckpointWitness& now) {
  if (!recorded.exists || !now.exists) return recorded.exists == now.exists;
  if (recorded.len != now.len || recorded.mtime != now.mtime) return false;
  return !recorded.ino || recorded.ino == now.ino;
}

void record_checkpoint_witness(const void* key, const CheckpointWitness& witness) {
  std::lock_guard<std::mutex> lock(g_witness_mu);
  witness_table()[key] = witness;
}

std::optional<CheckpointWitness> recorded_checkpoint_witness(const void* key) {
  std::lock_guard<std::mutex> lock(g_witness_mu);
  auto it = witness_table().find(key);
  if (it == witness_table().end()) return std::nullopt;
  return it->second;
}

void forget_checkpoint_witness(const void* key) {
  std::lock_guard<std::mutex> lock(g_witness_mu);
  witness_table().erase(key);
}

Status prepare_checkpoint(const std::string& dir) {
  namespace sf = store_files;
  const std::string tmp = sf::path_in(dir, sf::kSnapshotTmp);
  const std::string pending = sf::path_in(dir, sf::kCheckpointPending);
  const Status exists_error = Status::Os(EEXIST).WithMessage(
      "checkpoint.pending already exists; recover it before publishing");
  // A crash after the link (or the copy's rename) leaves checkpoint.pending
  // differing from snapshot.bin: the next writable open removes it and
  // keeps the old snapshot and the full log.
  if (::link(tmp.c_str(), pending.c_str()) != 0) {
    if (errno == EEXIST) return exists_error;
    if (::access(pending.c_str(), F_OK) == 0) return exists_error;
    // No hard links here: a copy, synced before it takes the name. A crash
    // before the rename leaves only checkpoint.pending.tmp, which nothing
    // reads.
    const std::string copy = sf::path_in(dir, sf::kCheckpointPendingTmp);
    TW_RETURN_IF_ERROR(copy_synced(tmp, copy));
    if (::rename(copy.c_str(), pending.c_str()) != 0) return Status::Os(errno, pending);
  }
  return sync_dir(dir);
}

Status finish_checkpoint(const std::string& dir) {
  const std::string pending = store_files::path_in(dir, store_files::kCheckpointPending);
  if (::unlink(pending.c_str()) != 0) return Status::Os(errno, pending);
  // A crash before this sync may bring checkpoint.pending back; it then
  // equals snapshot.bin (roll forward again: the log is already empty) or
  // is the undone one (rolled back again). Both are harmless repeats.
  return sync_dir(dir);
}

Status recover_interrupted_checkpoint(const std::string& dir, bool allow_salvage) {
  namespace sf = store_files;
  const std::string pending = sf::path_in(dir, sf::kCheckpointPending);
  if (::access(pending.c_str(), F_OK) != 0) {
    if (errno == ENOENT) return Status::Ok();
    return Status::Os(errno, pending);
  }
  TW_ASSIGN_OR_RETURN(bool published, same_bytes(pending, sf::path_in(dir, sf::kSnapshot)));
  if (!published) {
    // The rename never happened: the old snapshot and the full log are the
    // committed state, whatever checkpoint.pending holds (a whole new
    // snapshot, a torn copy, or bytes no checkpoint wrote). Nothing in it
    // is needed, so it goes without being read.
    return finish_checkpoint(dir);
  }
  // checkpoint.pending is snapshot.bin: the roll-forward empties the log,
  // so the snapshot must be one that loads. Otherwise neither direction is
  // safe on its own, and the open stops with the way out.
  auto loaded = safe_deserialize_snapshot_with_crc(pending, false);
  if (!loaded.ok() || !*loaded) {
    const Status reason =
        loaded.ok() ? Status::InvalidData("empty checkpoint.pending") : loaded.status();
    if (reason.kind() == ErrorKind::kInternal || reason.kind() == ErrorKind::kNoMemory) {
      return reason;
    }
    // With the escape, the log stays as it is and only the name goes: the
    // open then fails to load snapshot.bin and rebuilds from wal.bin alone.
    if (allow_salvage) return finish_checkpoint(dir);
    return Status::Io("Tarnwick: the store at " + dir +
                      " holds an interrupted checkpoint whose snapshot cannot be read "
                      "(checkpoint.pending is identical to snapshot.bin: " +
                      reason.message() +
                      "). Refusing to open: finishing the checkpoint would empty wal.bin under a "
                      "snapshot that does not load. Restore snapshot.bin from a backup, or set "
                      "TARNWICK_ALLOW_SNAPSHOT_SALVAGE=1 to open from the WAL alone and accept "
                      "the loss of everything before the last checkpoint.");
  }
  // The new snapshot is in place; the log may still hold records it
  // already contains. A crash anywhere below repeats this roll-forward.
  {
    const std::string wal = sf::path_in(dir, sf::kWal);
    TW_ASSIGN_OR_RETURN(FileDescriptor fd,
                        FileDescriptor::open(wal, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    TW_RETURN_IF_ERROR(fd.sync());
  }
  TW_RETURN_IF_ERROR(write_snapshot_witness(dir, /*from_manifest=*/false));
  return finish_checkpoint(dir);
}

}  // namespace tarnwick
