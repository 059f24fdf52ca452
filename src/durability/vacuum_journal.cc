#include "durability/vacuum_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "durability/snapshot_witness.h"
#include "sys/atomic_file.h"
#include "sys/fs_util.h"
#include "sys/mmap_file.h"

namespace tarnwick {

namespace sf = store_files;

namespace {

constexpr const char* kIntentBytes = "tarnwick-vacuum-intent-v2";
constexpr VacuumStage kAllStages[] = {VacuumStage::kPreparing,
                                      VacuumStage::kReplacingFiles,
                                      VacuumStage::kPostSlotCompaction,
                                      VacuumStage::kPostIntentWrite,
                                      VacuumStage::kPostFileReplace,
                                      VacuumStage::kCommitReady,
                                      VacuumStage::kSnapshotTempWritten,
                                      VacuumStage::kSnapshotReplaced,
                                      VacuumStage::kWalReset};

const char* mode_name(VacuumMode mode) {
  return mode == VacuumMode::kInPlace ? "InPlace" : "Rewrite";
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Removes `name` from `dir` when present and makes the removal durable.
Status remove_durably(const std::string& dir, const char* name) {
  const std::string path = sf::path_in(dir, name);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return Status::Ok();
    return Status::Os(errno, path);
  }
  return sync_dir(dir);
}

// Renames "{name}.vac" over `name` when it exists.
Status rename_vac_over(const std::string& dir, const char* name) {
  const std::string to = sf::path_in(dir, name);
  const std::string from = to + sf::kVacSuffix;
  if (!exists(from)) return Status::Ok();
  if (::rename(from.c_str(), to.c_str()) != 0) return Status::Os(errno, from);
  return Status::Ok();
}

// A vacuum past its commit point: the compacted files replace the old ones
// and the log, whose every record the compacted snapshot holds, is emptied.
// Each step can be repeated: a crash anywhere here leaves the journal in
// place and the next writable open runs the same steps again.
Status roll_forward(const std::string& dir) {
  // 1-2. Data files first, then the snapshot that points into them. A crash
  //      between two renames leaves some compacted files in place and the
  //      rest under their ".vac" names, which the repeat renames.
  for (const char* name : kVacuumFileOrder) TW_RETURN_IF_ERROR(rename_vac_over(dir, name));
  TW_RETURN_IF_ERROR(rename_vac_over(dir, sf::kSnapshot));
  // 3. The renames survive a crash from here on.
  TW_RETURN_IF_ERROR(sync_dir(dir));
  // 4. Every logged write is in the compacted snapshot (the vacuum held the
  //    write lock from before compaction to its end).
  const std::string wal = sf::path_in(dir, sf::kWal);
  if (exists(wal)) {
    TW_ASSIGN_OR_RETURN(FileDescriptor fd, FileDescriptor::open(wal, O_WRONLY));
    TW_RETURN_IF_ERROR(fd.truncate(0));
    TW_RETURN_IF_ERROR(fd.sync());
  }
  // 5. The witness of the new snapshot.bin, hashed from the file.
  TW_RETURN_IF_ERROR(write_snapshot_witness(dir, /*from_manifest=*/false));
  // 6. Done: the journal goes last, so a crash before it repeats all this.
  (void)clear_vacuum_intent(dir);
  TW_RETURN_IF_ERROR(cleanup_vacuum_temp_artifacts(dir));
  return clear_vacuum_journal(dir);
}

}  // namespace

std::string_view vacuum_stage_journal_name(VacuumStage stage) {
  switch (stage) {
    case VacuumStage::kPreparing:
      return "Preparing";
    case VacuumStage::kReplacingFiles:
      return "ReplacingFiles";
    case VacuumStage::kPostSlotCompaction:
      return "SlotsCompacted";
    case VacuumStage::kPostIntentWrite:
      return "CommitIntentWritten";
    case VacuumStage::kPostFileReplace:
      return "FilesReplaced";
    case VacuumStage::kCommitReady:
      return "CommitReady";
    case VacuumStage::kSnapshotTempWritten:
      return "SnapshotTempWritten";
    case VacuumStage::kSnapshotReplaced:
      return "SnapshotReplaced";
    case VacuumStage::kWalReset:
      return "WalReset";
  }
  return "Preparing";
}

bool vacuum_stage_past_commit(VacuumStage stage) {
  const auto v = static_cast<uint8_t>(stage);
  return v >= 1 && v <= 7;
}

std::string encode_vacuum_journal(const VacuumJournal& j) {
  std::string out = "{\"mode\":\"";
  out += mode_name(j.mode);
  out += "\",\"stage\":\"";
  out += vacuum_stage_journal_name(j.stage);
  out += "\",\"created_at_epoch_ms\":" + std::to_string(j.created_at_epoch_ms);
  out += ",\"original_capacity\":" + std::to_string(j.original_capacity);
  out += ",\"desired_capacity\":" + std::to_string(j.desired_capacity);
  out += "}";
  return out;
}

Result<VacuumJournal> parse_vacuum_journal(std::string_view bytes) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto err = parser.parse(bytes.data(), bytes.size()).get(root)) {
    return Status::InvalidData(simdjson::error_message(err));
  }
  simdjson::dom::object obj;
  if (auto err = root.get_object().get(obj)) {
    return Status::InvalidData(simdjson::error_message(err));
  }
  VacuumJournal j;
  std::string_view mode, stage;
  auto missing = [](const char* member, simdjson::error_code err) {
    return Status::InvalidData(std::string(simdjson::error_message(err)) + " (member \"" + member +
                               "\")");
  };
  if (auto err = obj["mode"].get_string().get(mode)) return missing("mode", err);
  if (auto err = obj["stage"].get_string().get(stage)) return missing("stage", err);
  if (auto err = obj["created_at_epoch_ms"].get_uint64().get(j.created_at_epoch_ms)) {
    return missing("created_at_epoch_ms", err);
  }
  if (auto err = obj["original_capacity"].get_uint64().get(j.original_capacity)) {
    return missing("original_capacity", err);
  }
  if (auto err = obj["desired_capacity"].get_uint64().get(j.desired_capacity)) {
    return missing("desired_capacity", err);
  }
  if (mode == "Rewrite") {
    j.mode = VacuumMode::kRewrite;
  } else if (mode == "InPlace") {
    j.mode = VacuumMode::kInPlace;
  } else {
    return Status::InvalidData("unknown variant `" + std::string(mode) +
                               "`, expected `Rewrite` or `InPlace`");
  }
  bool known = false;
  for (VacuumStage s : kAllStages) {
    if (vacuum_stage_journal_name(s) == stage) {
      j.stage = s;
      known = true;
    }
  }
  if (!known) return Status::InvalidData("unknown vacuum stage `" + std::string(stage) + "`");
  return j;
}

JournalLoad load_vacuum_journal(const std::string& dir) {
  JournalLoad out;
  const std::string path = sf::path_in(dir, sf::kVacuumJournal);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return out;
  out.state = JournalLoad::State::kDamaged;
  auto fd = FileDescriptor::open(path, O_RDONLY);
  if (!fd.ok()) {
    out.error = fd.status();
    return out;
  }
  // The journal is a few hundred bytes; anything much larger is not one.
  constexpr size_t kMaxJournalBytes = 1 << 20;
  std::string bytes;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = Status::Os(errno, path);
      return out;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > kMaxJournalBytes) {
      out.error = Status::InvalidData("vacuum.journal is larger than any journal");
      return out;
    }
  }
  auto parsed = parse_vacuum_journal(bytes);
  if (!parsed.ok()) {
    out.error = parsed.status();
    return out;
  }
  out.state = JournalLoad::State::kPresent;
  out.journal = *parsed;
  out.error = Status::Ok();
  return out;
}

Status save_vacuum_journal(const std::string& dir, const VacuumJournal& journal) {
  const std::string text = encode_vacuum_journal(journal);
  return atomic_write_bytes(
      sf::path_in(dir, sf::kVacuumJournal),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Status write_vacuum_stage(const std::string& dir, VacuumJournal& journal, VacuumStage stage) {
  journal.stage = stage;
  TW_RETURN_IF_ERROR(save_vacuum_journal(dir, journal));
  return maybe_vacuum_fail(stage);
}

Status write_vacuum_intent(const std::string& dir) {
  const std::string_view text = kIntentBytes;
  return atomic_write_bytes(
      sf::path_in(dir, sf::kVacuumIntentV2),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Status clear_vacuum_intent(const std::string& dir) {
  return remove_durably(dir, sf::kVacuumIntentV2);
}

Status clear_vacuum_journal(const std::string& dir) {
  return remove_durably(dir, sf::kVacuumJournal);
}

Status cleanup_vacuum_temp_artifacts(const std::string& dir) {
  for (const char* name : kVacuumFileOrder) {
    (void)::unlink((sf::path_in(dir, name) + sf::kVacSuffix).c_str());
  }
  for (const char* name :
       {sf::kSnapshotTmp, sf::kVacuumDummy, sf::kVacuumJournalTmp, sf::kVacuumIntentTmp}) {
    (void)::unlink(sf::path_in(dir, name).c_str());
  }
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Status::Os(errno, dir);
  std::vector<std::string> vac;
  const std::string_view suffix = sf::kVacSuffix;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return Status::Os(err, dir);
      break;
    }
    const std::string_view name = e->d_name;
    if (name.size() > suffix.size() && name.ends_with(suffix)) vac.emplace_back(name);
  }
  for (const std::string& name : vac) {
    const std::string path = sf::path_in(dir, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(path.c_str());
  }
  return Status::Ok();
}

Status recover_interrupted_vacuum(const std::string& dir, bool readonly) {
  const std::string journal_path = sf::path_in(dir, sf::kVacuumJournal);
  if (readonly) {
    // A read-only open repairs nothing: while a journal exists, whatever it
    // holds, the data files and snapshot.bin may belong to two generations.
    struct stat st;
    if (::stat(journal_path.c_str(), &st) == 0) return Status::Transient(kVacuumCommittingRefusal);
    if (errno != ENOENT) return Status::Os(errno, journal_path);
    return Status::Ok();
  }
  const JournalLoad j = load_vacuum_journal(dir);
  const bool intent = exists(sf::path_in(dir, sf::kVacuumIntentV2));
  const bool legacy_intent = exists(sf::path_in(dir, sf::kVacuumIntentLegacy));
  switch (j.state) {
    case JournalLoad::State::kAbsent:
      if (intent) {
        return Status::InvalidData(
            "vacuum intent exists without valid vacuum journal (fail closed)");
      }
      if (legacy_intent) (void)::unlink(sf::path_in(dir, sf::kVacuumIntentLegacy).c_str());
      return cleanup_vacuum_temp_artifacts(dir);
    case JournalLoad::State::kDamaged:
      // The journal is replaced atomically, so a crash never leaves it torn:
      // this is damage from outside. With an intent a commit was under way
      // and guessing could mix generations, so the open refuses; without
      // one the journal is dropped and the snapshot validation that follows
      // judges the files.
      if (intent) {
        return Status::InvalidData("corrupt vacuum journal with intent present (fail closed): " +
                                   j.error.message());
      }
      if (legacy_intent) (void)::unlink(sf::path_in(dir, sf::kVacuumIntentLegacy).c_str());
      (void)::unlink(journal_path.c_str());
      return cleanup_vacuum_temp_artifacts(dir);
    case JournalLoad::State::kPresent:
      break;
  }
  switch (j.journal.stage) {
    case VacuumStage::kPreparing:
      // Abandoned before the commit point: only temporary files were written.
      TW_RETURN_IF_ERROR(cleanup_vacuum_temp_artifacts(dir));
      (void)clear_vacuum_intent(dir);
      return clear_vacuum_journal(dir);
    case VacuumStage::kWalReset:
      // Committed; the manifest or witness may be missing or stale.
      TW_RETURN_IF_ERROR(write_snapshot_witness(dir, /*from_manifest=*/false));
      (void)clear_vacuum_intent(dir);
      TW_RETURN_IF_ERROR(cleanup_vacuum_temp_artifacts(dir));
      return clear_vacuum_journal(dir);
    default:
      return roll_forward(dir);
  }
}

}  // namespace tarnwick
