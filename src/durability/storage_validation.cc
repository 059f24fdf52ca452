/*
 * Checks a store's data files before they are mapped, and a loaded snapshot against them.
 * check_store_files_are_regular walks a fixed name list with lstat, and storage_lengths reads the
 * eight lengths in kFiles order. sanitize_storage_files is the only writer: it creates missing
 * files, applies the environment limits and gives the three offset tables one common slot count.
 * The clamp and validate pairs compare a snapshot with a StorageLengths, either read now or passed
 * in by a caller that read it earlier. No state is kept between calls.
 */
#include "durability/storage_validation.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "sys/atomic_file.h"
#include "sys/env_config.h"
#include "sys/fs_util.h"
#include "sys/mmap_file.h"
#include "sys/store_files.h"

namespace tarnwick {
namespace {

namespace sf = store_files;

// This order is the order of StorageLengths and of the index constants below, so reordering one
// without the others mislabels every length.
constexpr std::array<const char*, 8> kFiles = {
    sf::kDocs,          sf::kIds,  sf::kIdsOffsets,  sf::kTitles,
    sf::kTitlesOffsets, sf::kMeta, sf::kMetaOffsets, sf::kWal};
constexpr size_t kDocsIdx = 0, kIdsIdx = 1, kIdsOffIdx = 2, kTitlesIdx = 3, kTitlesOffIdx = 4,
                 kMetaIdx = 5, kMetaOffIdx = 6, kWalIdx = 7;
// The floor for the offset tables: a fresh store gets 100000 slots, 800000 bytes per table, even
// when nothing needs them.
constexpr uint64_t kMinSlots = 100000;

uint64_t max_docs_bytes() { return env_u64("TARNWICK_MAX_DOCS_FILE_BYTES", 68719476736ull); }
uint64_t max_side_bytes() { return env_u64("TARNWICK_MAX_SIDE_FILE_BYTES", 17179869184ull); }
uint64_t max_slots() { return env_usize("TARNWICK_MAX_OFFSET_SLOTS", 100000000); }

// Reached only for a mode that failed S_ISREG, so the final string covers any remaining file type.
const char* file_kind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a plain file";
}

}  // namespace

Status check_store_files_are_regular(const std::string& dir) {
  static constexpr const char* kChecked[] = {sf::kDocs,           sf::kIds,
                                             sf::kIdsOffsets,     sf::kTitles,
                                             sf::kTitlesOffsets,  sf::kMeta,
                                             sf::kMetaOffsets,    sf::kWal,
                                             sf::kSnapshot,       sf::kCheckpointPending,
                                             sf::kIntegrity,      sf::kSnapshotWitness,
                                             sf::kStoreId,        sf::kVacuumJournal,
                                             sf::kVacuumIntentV2, sf::kVacuumIntentLegacy,
                                             sf::kProcLock,       sf::kAnalyzer};
  for (const char* name : kChecked) {
    const std::string path = sf::path_in(dir, name);
    struct stat st;
    // lstat: a link is judged as itself, never by what it points at (a link
    // to a file outside the directory would have the store read and write
    // that file).
    if (::lstat(path.c_str(), &st) != 0) {
      // A missing file passes here. The data files are created later by sanitize_storage_files,
      // and the other names are optional.
      if (errno == ENOENT) continue;
      return Status::Os(errno, path).WithPath(path);
    }
    if (!S_ISREG(st.st_mode)) {
      return Status::InvalidData(std::string(name) + " in " + dir + " is not a regular file (" +
                                 file_kind(st.st_mode) +
                                 "); refusing to open: every store file must be a plain file. "
                                 "Remove it or restore the file from a backup.")
          .WithPath(path);
    }
  }
  return Status::Ok();
}

Result<StorageLengths> storage_lengths(const std::string& dir) {
  StorageLengths out{};
  for (size_t i = 0; i < kFiles.size(); ++i) {
    TW_ASSIGN_OR_RETURN(out[i], file_len_at(sf::path_in(dir, kFiles[i])));
  }
  return out;
}

// The ids are widened before adding one, so an id of 4294967295 gives 4294967296 rather than
// wrapping to 0. Example: 5 doc_offsets, largest valid id 9 and an ext_to_int id of 12 give 13.
uint64_t snapshot_required_slots(const SnapshotData& s) {
  uint64_t need = s.doc_offsets.size();
  if (!s.valid.isEmpty()) need = std::max<uint64_t>(need, uint64_t{s.valid.maximum()} + 1);
  if (!s.deleted.isEmpty()) need = std::max<uint64_t>(need, uint64_t{s.deleted.maximum()} + 1);
  for (const auto& [hash, id] : s.ext_to_int) need = std::max<uint64_t>(need, uint64_t{id} + 1);
  return need;
}

Status sanitize_storage_files(const std::string& dir, const SnapshotData* snapshot) {
  // 1. Every file exists (a crash after creating some leaves empty files,
  //    which is what this step makes anyway).
  for (const char* name : kFiles) {
    // The descriptor closes at the end of each pass, because only the creation matters. O_CREAT
    // without O_TRUNC leaves an existing file's bytes untouched.
    TW_ASSIGN_OR_RETURN(FileDescriptor fd,
                        FileDescriptor::open(sf::path_in(dir, name), O_RDWR | O_CREAT, 0666));
  }
  TW_ASSIGN_OR_RETURN(StorageLengths len, storage_lengths(dir));
  auto over = [](const char* name, uint64_t n, uint64_t limit) {
    return Status::InvalidData(std::string(name) + " exceeds sane limit: " + std::to_string(n) +
                               " bytes > " + std::to_string(limit) + " bytes");
  };
  if (len[kDocsIdx] > max_docs_bytes()) return over(sf::kDocs, len[kDocsIdx], max_docs_bytes());
  for (size_t i : {kIdsIdx, kTitlesIdx, kMetaIdx, kWalIdx}) {
    if (len[i] > max_side_bytes()) return over(kFiles[i], len[i], max_side_bytes());
  }
  // Each slot is a u64, so bytes/8 counts the whole slots. A table of 800004 bytes counts as
  // 100000 slots, and its trailing bytes are ignored by this count.
  const uint64_t slots[3] = {len[kIdsOffIdx] / 8, len[kTitlesOffIdx] / 8, len[kMetaOffIdx] / 8};
  const uint64_t lo = *std::min_element(slots, slots + 3);
  uint64_t hi = *std::max_element(slots, slots + 3);
  const uint64_t limit = max_slots();
  // Without a snapshot, only the smallest table has to fit the limit here. With a snapshot, the
  // slots it needs can raise the target above every table.
  if (!snapshot) {
    if (lo > limit) {
      return Status::InvalidData("offset files imply " + std::to_string(lo) +
                                 " slots without a usable snapshot, exceeding sane limit " +
                                 std::to_string(limit));
    }
  } else {
    hi = std::max(hi, snapshot_required_slots(*snapshot));
  }
  // Example: tables of 100000, 120000 and 0 slots, and a snapshot needing 130000, give 130000. All
  // three tables then become 1040000 bytes.
  const uint64_t desired = std::max(kMinSlots, hi);
  if (desired > limit) {
    return Status::InvalidData("required offset capacity " + std::to_string(desired) +
                               " exceeds sane limit " + std::to_string(limit));
  }
  // Keeping the count below 2^61 lets desired * 8 fit in 64 bits even when the environment sets a
  // huge limit.
  if (hi >= (uint64_t{1} << 61)) return Status::InvalidData("offset slot count overflow");
  // When all three tables already hold the target, nothing is written and nothing is synced,
  // including any trailing partial slot.
  if (slots[0] == desired && slots[1] == desired && slots[2] == desired) return Status::Ok();
  // New slots read as zeros (no document). A crash between the three
  // leaves unequal tables; the next open repeats this step.
  for (size_t i : {kIdsOffIdx, kTitlesOffIdx, kMetaOffIdx}) {
    TW_ASSIGN_OR_RETURN(FileDescriptor fd,
                        FileDescriptor::open(sf::path_in(dir, kFiles[i]), O_RDWR));
    // The target is at least every table's slot count, so truncate only extends a table with zero
    // bytes or cuts a trailing partial slot.
    TW_RETURN_IF_ERROR(fd.truncate(desired * 8));
    TW_RETURN_IF_ERROR(fd.sync());
  }
  // The directory is synced last so that entries of files created in step 1 are durable along with
  // their contents.
  return sync_dir(dir);
}

Result<std::optional<std::string>> clamp_snapshot_file_lengths(SnapshotData& s,
                                                               const std::string& dir) {
  TW_ASSIGN_OR_RETURN(StorageLengths len, storage_lengths(dir));
  return clamp_snapshot_to_lengths(s, len);
}

// Lengths are only ever lowered. A tracked ids length of 500 against a 420-byte ids.bin becomes
// 420 and adds "ids.bin 500->420" to the notes. A tracked length that is shorter than the file is
// left as it is.
std::optional<std::string> clamp_snapshot_to_lengths(SnapshotData& s, const StorageLengths& len) {
  std::string notes;
  auto clamp = [&](const char* name, uint64_t& tracked, uint64_t on_disk) {
    if (tracked <= on_disk) return;
    if (!notes.empty()) notes += ", ";
    notes += std::string(name) + " " + std::to_string(tracked) + "->" + std::to_string(on_disk);
    tracked = on_disk;
  };
  clamp(sf::kIds, s.ids_len, len[kIdsIdx]);
  clamp(sf::kTitles, s.titles_len, len[kTitlesIdx]);
  clamp(sf::kMeta, s.meta_len, len[kMetaIdx]);
  if (notes.empty()) return std::nullopt;
  return notes;
}

Status validate_snapshot_against_storage(const SnapshotData& s, const std::string& dir) {
  TW_ASSIGN_OR_RETURN(StorageLengths len, storage_lengths(dir));
  return validate_snapshot_against_lengths(s, len);
}

Status validate_snapshot_against_lengths(const SnapshotData& s, const StorageLengths& len) {
  const uint64_t required = snapshot_required_slots(s);
  // Only the ids offset table is measured against the slots the snapshot needs.
  const uint64_t available = len[kIdsOffIdx] / 8;
  if (available < required) {
    return Status::InvalidData("snapshot requires " + std::to_string(required) +
                               " offset slots but storage only has " + std::to_string(available));
  }
  const uint64_t docs_len = len[kDocsIdx];
  if (s.next_doc_offset > docs_len) {
    return Status::InvalidData("snapshot next_doc_offset " + std::to_string(s.next_doc_offset) +
                               " exceeds docs.bin length " + std::to_string(docs_len));
  }
  // Ids must lie below the length of doc_offsets. This is stricter than the slot count, which may
  // exceed it.
  const uint64_t n = s.doc_offsets.size();
  if ((!s.valid.isEmpty() && s.valid.maximum() >= n) ||
      (!s.deleted.isEmpty() && s.deleted.maximum() >= n)) {
    return Status::InvalidData("snapshot references internal ids outside doc_offsets");
  }
  for (const auto& [hash, id] : s.ext_to_int) {
    if (id >= n) {
      return Status::InvalidData("snapshot ext_to_int references internal ids outside doc_offsets");
    }
  }
  for (uint64_t off : s.doc_offsets) {
    // Every record begins with a 4-byte length, so that prefix must lie inside docs.bin. The sum
    // saturates instead of wrapping near UINT64_MAX. Example: with docs_len 100, an offset of 97
    // gives an end of 101 and is rejected.
    const uint64_t end = off > UINT64_MAX - 4 ? UINT64_MAX : off + 4;
    if (off > s.next_doc_offset || end > docs_len) {
      return Status::InvalidData("snapshot doc_offsets contain values outside docs.bin");
    }
  }
  return Status::Ok();
}

}  // namespace tarnwick
