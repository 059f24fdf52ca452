#include "durability/wal_replay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>

#include "durability/snapshot_witness.h"
#include "index/core_index.h"
#include "sys/crc32.h"
#include "sys/env_config.h"
#include "sys/fs_util.h"
#include "sys/mmap_file.h"
#include "sys/warnings.h"

namespace tarnwick {
namespace {

constexpr size_t kReadBufferBytes = 8192;
// Chunk of the intact-record probe; consecutive chunks overlap by a header
// so that a record starting near a chunk's end is still seen whole.
constexpr size_t kProbeChunkBytes = size_t{1} << 20;
// The text std::io-style short reads report.
constexpr const char* kShortRead = "failed to fill whole buffer";

std::string join_path(const std::string& dir, const char* name) { return dir + "/" + name; }

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

bool is_magic(const uint8_t* p) { return std::memcmp(p, kWalRecordMagic.data(), 4) == 0; }

// Reads up to `n` bytes at `offset` into `out`; fewer only at end of file.
// EINTR is retried; any other failure is the system error.
Result<size_t> pread_full(int fd, uint64_t offset, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Status::Os(errno);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// A read window over the log: small reads are served from an 8 KiB buffer
// filled at the requested position; a request larger than that is read in
// one piece. Positions are absolute file offsets.
class WalReader {
 public:
  explicit WalReader(int fd) : fd_(fd) {}

  // Up to `n` bytes at `pos`; fewer only where the file ends. The span is
  // valid until the next call.
  Result<std::span<const uint8_t>> peek(uint64_t pos, size_t n) {
    if (pos >= start_ && pos - start_ <= buf_.size() && buf_.size() - (pos - start_) >= n) {
      return std::span<const uint8_t>(buf_).subspan(pos - start_, n);
    }
    const size_t want = std::max(n, kReadBufferBytes);
    buf_.resize(want);
    TW_ASSIGN_OR_RETURN(size_t got, pread_full(fd_, pos, buf_.data(), want));
    buf_.resize(got);
    start_ = pos;
    return std::span<const uint8_t>(buf_).first(std::min(n, got));
  }

 private:
  int fd_;
  uint64_t start_ = 0;
  std::vector<uint8_t> buf_;
};

// How a record could not be taken from the log.
struct RecordFailure {
  std::string reason;
  bool damage = false;  // a complete record that failed verification
};

// One record at `pos`, `remaining` bytes before the end seen at open.
// Exactly one of the three outcomes: an I/O error (returned), a failure, or
// the entry with its size.
struct RecordRead {
  std::optional<RecordFailure> failure;
  WalEntry entry;
  uint64_t size = 0;
};

Result<RecordRead> read_v2_record(WalReader& reader, uint64_t pos, uint64_t remaining) {
  RecordRead out;
  if (remaining < kWalRecordHeaderBytes) {
    out.failure = RecordFailure{"truncated v2 WAL record header"};
    return out;
  }
  auto header = reader.peek(pos, kWalRecordHeaderBytes);
  // A failing disk is not a torn tail: report it instead of truncating.
  if (!header.ok()) return Status::Io("failed to read v2 WAL header: " + header.status().message());
  if (header->size() < kWalRecordHeaderBytes) {
    out.failure = RecordFailure{std::string("failed to read v2 WAL header: ") + kShortRead};
    return out;
  }
  const uint64_t len = le32(header->data() + 4);
  if (len > remaining - kWalRecordHeaderBytes) {
    out.failure =
        RecordFailure{"v2 WAL record length " + std::to_string(len) + " exceeds " +
                      std::to_string(remaining - kWalRecordHeaderBytes) + " remaining bytes"};
    return out;
  }
  const size_t total = kWalRecordHeaderBytes + static_cast<size_t>(len);
  auto record = reader.peek(pos, total);
  if (!record.ok()) {
    return Status::Io("failed to read v2 WAL payload: " + record.status().message());
  }
  if (record->size() < total) {
    out.failure = RecordFailure{std::string("failed to read v2 WAL payload: ") + kShortRead};
    return out;
  }
  WalRecordParse parsed = parse_wal_record(*record);
  if (!parsed.ok()) {
    out.failure = RecordFailure{std::move(parsed.reason), parsed.is_damage()};
    return out;
  }
  out.entry = std::move(*parsed.entry);
  out.size = total;
  return out;
}

// A legacy record is a bare WalEntry whose size is known only once decoded:
// decode from a window that doubles until the entry fits or the window
// covers the rest of the log, whose decoder failure is then the reason.
Result<RecordRead> read_legacy_record(WalReader& reader, uint64_t pos, uint64_t remaining) {
  RecordRead out;
  uint64_t window = std::min<uint64_t>(remaining, kReadBufferBytes);
  for (;;) {
    TW_ASSIGN_OR_RETURN(std::span<const uint8_t> bytes,
                        reader.peek(pos, static_cast<size_t>(window)));
    auto decoded = decode_wal_entry_prefix(bytes);
    if (decoded.ok()) {
      out.entry = std::move(decoded->entry);
      out.size = decoded->size;
      return out;
    }
    if (bytes.size() < window || window >= remaining) {
      out.failure = RecordFailure{decoded.status().message()};
      return out;
    }
    window = std::min(remaining, window * 2);
  }
}

// The encoded size of the all-zero legacy record: an Add (variant 0) with an
// empty id, content and metadata and no title or field list. No writer ever
// logged it (metadata is at least "{}"), so zeros where a record should
// start are never a record: they are a file system's zero-filled extension
// of a torn append.
constexpr size_t kZeroRecordBytes = 30;

// The offset of the first non-zero byte in [pos, len), or nullopt when the
// range holds only zeros.
Result<std::optional<uint64_t>> first_nonzero_byte(WalReader& reader, uint64_t pos, uint64_t len) {
  while (pos < len) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(len - pos, kProbeChunkBytes));
    TW_ASSIGN_OR_RETURN(std::span<const uint8_t> bytes, reader.peek(pos, want));
    if (bytes.empty()) break;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] != 0) return std::optional<uint64_t>(pos + i);
    }
    pos += bytes.size();
  }
  return std::optional<uint64_t>();
}

// A record start at `pos` that is a run of zero bytes: a torn tail when the
// zeros run to the end of the log, damage when anything follows them.
Result<std::optional<RecordFailure>> zero_run_at(WalReader& reader, uint64_t pos, uint64_t len) {
  const size_t n = static_cast<size_t>(std::min<uint64_t>(len - pos, kZeroRecordBytes));
  TW_ASSIGN_OR_RETURN(std::span<const uint8_t> head, reader.peek(pos, n));
  if (head.size() < n) return std::optional<RecordFailure>();
  for (uint8_t b : head) {
    if (b != 0) return std::optional<RecordFailure>();
  }
  TW_ASSIGN_OR_RETURN(std::optional<uint64_t> data, first_nonzero_byte(reader, pos, len));
  if (!data) return std::optional<RecordFailure>(RecordFailure{"zero-filled tail"});
  return std::optional<RecordFailure>(RecordFailure{
      "zero bytes where a record should start, followed by data at byte " + std::to_string(*data),
      /*damage=*/true});
}

std::string u64s(uint64_t v) { return std::to_string(v); }

std::string corrupt_message(uint64_t offset, const std::string& reason) {
  const std::string gap(30, ' ');
  return "Tarnwick wal.bin is corrupt at byte " + u64s(offset) + " (" + reason +
         "). This is a complete record that" + gap +
         "failed verification, not an interrupted append, so records after it cannot be" + gap +
         "recovered either. The WAL has NOT been modified. Set TARNWICK_ALLOW_WAL_SKIP=1" + gap +
         "to open with everything from that byte on DISCARDED.";
}

std::string unappliable_message(uint64_t offset, const std::string& reason) {
  const std::string gap(42, ' ');
  return "Tarnwick wal.bin record at byte " + u64s(offset) +
         " is committed but could not be applied (" + reason + ")." + gap +
         "The WAL has NOT been modified. Fix the cause (for example a lowered" + gap +
         "TARNWICK_MAX_* limit), or set TARNWICK_ALLOW_WAL_SKIP=1 to open while" + gap +
         "DISCARDING that acknowledged write.";
}

void print_line(const std::string& line) { warn(line); }

// Status of one file, following links: nullopt when it cannot be stat'ed.
std::optional<struct stat> stat_path(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Ok(true) when `path` exists, Ok(false) when it does not; other errors.
Result<bool> path_exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Status::Os(errno);
}

// The LogStart that opens a grouped log, or nullopt for a legacy log (or a
// log too short to hold one). Reads only the first record's bytes.
Result<std::optional<WalEntry::LogStart>> read_log_start(WalReader& reader, uint64_t len) {
  if (len < kWalLogStartRecordBytes) return std::optional<WalEntry::LogStart>();
  TW_ASSIGN_OR_RETURN(std::span<const uint8_t> head, reader.peek(0, kWalLogStartRecordBytes));
  WalRecordParse parsed = parse_wal_record(head);
  if (!parsed.ok() || parsed.size != kWalLogStartRecordBytes) {
    return std::optional<WalEntry::LogStart>();
  }
  if (const auto* start = std::get_if<WalEntry::LogStart>(&parsed.entry->value)) {
    return std::optional<WalEntry::LogStart>(*start);
  }
  return std::optional<WalEntry::LogStart>();
}

std::string hex_id(const WalStoreId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : id) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Whether a grouped log names another store than dir/store.id. A store
// without store.id (never checkpointed, or its identity discarded with its
// snapshot) has nothing to bind the log to.
Result<bool> log_is_foreign(const std::string& dir, const WalEntry::LogStart& start) {
  TW_ASSIGN_OR_RETURN(std::optional<StoreId> id, read_id(dir));
  return id.has_value() && *id != start.store_id;
}

// A log of another store is refused; with TARNWICK_ALLOW_WAL_SKIP a writable
// replay empties it (a read-only one applies none of it) and goes on with
// the store's own snapshot.
Result<uint64_t> refuse_foreign_log(const std::string& dir, const FileDescriptor& fd,
                                    const WalEntry::LogStart& start, bool writable, bool allow_skip,
                                    uint64_t len) {
  auto id = read_id(dir);
  const std::string own = id.ok() && *id ? hex_id(**id) : std::string("?");
  const std::string found =
      "it begins with store identity " + hex_id(start.store_id) + " but store.id holds " + own;
  if (!allow_skip) {
    return Status::InvalidData(
        "Tarnwick wal.bin belongs to another store (" + found +
        "). Refusing to open: replaying it would bring that store's writes into this one and "
        "lose the writes this store logged. The WAL has NOT been modified. Put this store's own "
        "wal.bin back, or set TARNWICK_ALLOW_WAL_SKIP=1 to open with wal.bin DISCARDED.");
  }
  if (!writable) return len;
  print_line("Warning: Tarnwick wal.bin belongs to another store (" + found +
             "); discarding it because TARNWICK_ALLOW_WAL_SKIP is set.\n");
  TW_RETURN_IF_ERROR(fd.truncate(0));
  TW_RETURN_IF_ERROR(fd.sync());
  TW_RETURN_IF_ERROR(sync_dir(dir));
  return uint64_t{0};
}

}  // namespace

GenerationSig storage_generation_sig(const std::string& dir) {
  GenerationSig sig;
  for (size_t i = 0; i < kGenerationSigFiles; ++i) {
    const char* name = kGenerationSigFileNames[i];
    auto st = stat_path(join_path(dir, name));
    if (!st) continue;
    GenerationFileSig& e = sig[i];
    e.exists = true;
    e.ino = static_cast<uint64_t>(st->st_ino);
    // A checkpoint renames a new snapshot.bin into place; on file systems
    // that reuse inode numbers its modification time still tells them apart.
    if (std::strcmp(name, store_files::kSnapshot) == 0) {
      e.mtime_sec = static_cast<int64_t>(st->st_mtim.tv_sec);
      e.mtime_nsec = static_cast<int64_t>(st->st_mtim.tv_nsec);
    }
  }
  return sig;
}

SnapshotIdentity snapshot_identity(const std::string& dir) {
  SnapshotIdentity id;
  if (auto st = stat_path(join_path(dir, store_files::kSnapshot))) {
    id.exists = true;
    id.len = static_cast<uint64_t>(st->st_size);
    id.mtime_sec = static_cast<int64_t>(st->st_mtim.tv_sec);
    id.mtime_nsec = static_cast<int64_t>(st->st_mtim.tv_nsec);
  }
  return id;
}

Result<bool> vacuum_journal_present(const std::string& dir) {
  // There is no journal loader to consult here: a vacuum writes its journal
  // before it touches any file and removes it (after the intent) only once
  // every file is in place, so the existence of either file is the whole
  // answer for a reader.
  TW_ASSIGN_OR_RETURN(bool journal, path_exists(join_path(dir, store_files::kVacuumJournal)));
  if (journal) return true;
  return path_exists(join_path(dir, store_files::kVacuumIntentV2));
}

Status wal_stale_view_error(std::string text) {
  return Status::Os(EINTR).WithMessage(std::move(text));
}

bool is_wal_stale_view(const Status& status) {
  return status.kind() == ErrorKind::kOs && status.os_errno() == EINTR &&
         status.message().find("during replay") != std::string::npos;
}

Status validate_replay_generation(const std::string& dir, const GenerationSig& signature) {
  const Status changed = wal_stale_view_error(
      "wal.bin changed checkpoint/vacuum generation during replay; retry "
      "with a fresh reader");
  if (storage_generation_sig(dir) != signature) return changed;
  TW_ASSIGN_OR_RETURN(bool pending, path_exists(join_path(dir, store_files::kCheckpointPending)));
  if (pending) return changed;
  TW_ASSIGN_OR_RETURN(bool vacuum, vacuum_journal_present(dir));
  if (vacuum) return changed;
  return Status::Ok();
}

Status apply_wal_entry(CoreIndex& index, const WalEntry& entry, uint64_t record_offset,
                       bool allow_skip) {
  if (const auto* del = std::get_if<WalEntry::Delete>(&entry.value)) {
    index.delete_in_mem(del->id);
    return Status::Ok();
  }
  const auto* found = std::get_if<WalEntry::Add>(&entry.value);
  if (found == nullptr) return Status::Ok();  // a group marker changes nothing
  const auto& add = *found;
  std::optional<FieldNameSet> skip;
  if (add.skip_index) skip.emplace(add.skip_index->begin(), add.skip_index->end());
  // The size limits in force now apply: a record logged under higher limits
  // stops the open (or is skipped on request) rather than silently growing
  // the store past what the operator configured.
  const Status st = index.insert_in_mem_inner(add.id, add.content, add.title, add.metadata,
                                              skip ? &*skip : nullptr, /*validate=*/true);
  if (st.ok()) return st;
  if (!allow_skip) return Status::InvalidData(unappliable_message(record_offset, st.message()));
  print_line("Warning: Tarnwick wal.bin record at byte " + u64s(record_offset) +
             " could not be applied (" + st.message() +
             "); skipping it because TARNWICK_ALLOW_WAL_SKIP is set. THIS DISCARDS AN "
             "ACKNOWLEDGED WRITE.\n");
  return Status::Ok();
}

bool renumbered_since(const GenerationSig& before, const GenerationSig& after) {
  for (size_t i = 0; i + 2 < kGenerationSigFiles; ++i) {
    if (!(before[i] == after[i])) return true;
  }
  return false;
}

Status apply_readonly_wal(const std::string& dir, CoreIndex& index,
                          const std::vector<PendingWalEntry>& entries,
                          const GenerationSig& signature, bool allow_skip) {
  TW_RETURN_IF_ERROR(validate_replay_generation(dir, signature));
  for (const PendingWalEntry& p : entries) {
    TW_RETURN_IF_ERROR(apply_wal_entry(index, p.entry, p.offset, allow_skip));
  }
  return Status::Ok();
}

bool intact_record_at_or_after(const std::string& path, uint64_t offset, uint64_t file_length) {
  if (offset >= file_length) return false;
  auto fd = FileDescriptor::open(path, O_RDONLY);
  if (!fd.ok()) return false;
  const uint64_t n = file_length - offset;
  std::vector<uint8_t> chunk;
  std::vector<uint8_t> payload_buf;
  // Chunk k covers [k * kProbeChunkBytes, +kProbeChunkBytes + header) of the
  // range and is searched for starts in its first kProbeChunkBytes bytes.
  for (uint64_t base = 0; base + kWalRecordHeaderBytes <= n; base += kProbeChunkBytes) {
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(kProbeChunkBytes + kWalRecordHeaderBytes, n - base));
    chunk.resize(want);
    auto got = pread_full(fd->get(), offset + base, chunk.data(), want);
    if (!got.ok()) return false;
    // A shorter read means the file ended early: nothing can start later.
    const size_t have = *got;
    if (have < kWalRecordHeaderBytes) return false;
    const size_t starts = std::min(kProbeChunkBytes, have - kWalRecordHeaderBytes + 1);
    for (size_t i = 0; i < starts; ++i) {
      const uint8_t* p = chunk.data() + i;
      if (!is_magic(p)) continue;
      const uint64_t len = le32(p + 4);
      const uint64_t at = base + i;
      if (at + kWalRecordHeaderBytes + len > n) continue;
      const uint32_t want_crc = le32(p + 8);
      uint32_t crc = 0;
      if (i + kWalRecordHeaderBytes + len <= have) {
        crc = crc32_ieee(std::span<const uint8_t>(p + kWalRecordHeaderBytes, len));
      } else {
        // The payload runs past this chunk: checksum it from the file in
        // bounded pieces.
        uint64_t done = 0;
        bool complete = true;
        payload_buf.resize(kProbeChunkBytes);
        while (done < len) {
          const size_t piece =
              static_cast<size_t>(std::min<uint64_t>(kProbeChunkBytes, len - done));
          auto r = pread_full(fd->get(), offset + at + kWalRecordHeaderBytes + done,
                              payload_buf.data(), piece);
          if (!r.ok() || *r < piece) {
            complete = false;
            break;
          }
          crc = crc32_extend(crc, std::span<const uint8_t>(payload_buf.data(), piece));
          done += piece;
        }
        if (!complete) continue;
      }
      if (crc == want_crc) return true;
    }
    if (have < want) return false;
  }
  return false;
}

namespace {

// replay_wal_checked with the escape hatch decided by the caller when
// `allow_skip_override` is set.
// `end_limit`: records at or past it are left for a later replay.
Result<uint64_t> replay_wal_from(const std::string& dir, CoreIndex& index, bool writable,
                                 uint64_t start_offset, const GenerationSig* signature,
                                 std::optional<bool> allow_skip_override,
                                 std::optional<uint64_t> end_limit = std::nullopt) {
  if (!writable && signature == nullptr) {
    return Status::Internal("read-only log replay needs the generation signature it loaded");
  }
  const std::string path = join_path(dir, store_files::kWal);

  // 1-2. Where the log stands now.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) return Status::Os(err);
    if (writable) return start_offset;
    TW_RETURN_IF_ERROR(validate_replay_generation(dir, *signature));
    if (start_offset == 0) return uint64_t{0};
    return wal_stale_view_error("wal.bin disappeared during replay; reopen this reader");
  }
  const uint64_t seen_len =
      std::min<uint64_t>(static_cast<uint64_t>(st.st_size), end_limit.value_or(UINT64_MAX));
  if (writable && seen_len <= start_offset) return start_offset;
  if (!writable && seen_len <= start_offset) {
    TW_RETURN_IF_ERROR(validate_replay_generation(dir, *signature));
    if (seen_len == start_offset) return start_offset;
    return wal_stale_view_error("wal.bin shrank during replay; reopen this reader");
  }

  // 3-5. Open, bound the length, read the escape hatch.
  TW_ASSIGN_OR_RETURN(FileDescriptor fd, FileDescriptor::open(path, writable ? O_RDWR : O_RDONLY));
  TW_ASSIGN_OR_RETURN(const uint64_t file_len, fd.size());
  const uint64_t len = std::min(file_len, end_limit.value_or(UINT64_MAX));
  const uint64_t limit = config::max_wal_bytes();
  if (len > limit) {
    return Status::InvalidData("wal.bin exceeds sane limit: " + u64s(len) + " bytes > " +
                               u64s(limit) + " bytes");
  }
  const bool allow_skip = allow_skip_override.value_or(config::allow_wal_skip());

  // 6. Records, from start_offset on. A grouped log (one that begins with a
  //    LogStart) applies a group's changes only when its Commit is read;
  //    `committed` is the offset just past the last Commit (or LogStart),
  //    where an uncommitted or torn tail is cut. In a legacy log every record
  //    commits itself.
  WalReader reader(fd.get());
  TW_ASSIGN_OR_RETURN(std::optional<WalEntry::LogStart> log_start, read_log_start(reader, len));
  const bool grouped = log_start.has_value();
  if (grouped && start_offset == 0) {
    TW_ASSIGN_OR_RETURN(bool foreign, log_is_foreign(dir, *log_start));
    if (foreign) return refuse_foreign_log(dir, fd, *log_start, writable, allow_skip, len);
  }
  std::vector<PendingWalEntry> pending;  // read-only: committed changes, in order
  std::vector<PendingWalEntry> group;    // grouped: changes awaiting their Commit
  uint64_t pos = start_offset;
  uint64_t committed = start_offset;
  std::optional<RecordFailure> failure;
  auto take = [&](PendingWalEntry&& change) -> Status {
    if (writable) return apply_wal_entry(index, change.entry, change.offset, allow_skip);
    pending.push_back(std::move(change));
    return Status::Ok();
  };
  while (pos < len) {
    const uint64_t remaining = len - pos;
    bool v2 = false;
    if (remaining >= 4) {
      TW_ASSIGN_OR_RETURN(std::span<const uint8_t> magic, reader.peek(pos, 4));
      if (magic.size() < 4) break;  // the file ended early: a clean stop
      v2 = is_magic(magic.data());
    }
    if (!v2) {
      TW_ASSIGN_OR_RETURN(std::optional<RecordFailure> zeros, zero_run_at(reader, pos, len));
      if (zeros) {
        failure = std::move(zeros);
        break;
      }
    }
    TW_ASSIGN_OR_RETURN(RecordRead rec, v2 ? read_v2_record(reader, pos, remaining)
                                           : read_legacy_record(reader, pos, remaining));
    if (rec.failure) {
      failure = std::move(rec.failure);
      break;
    }
    const uint64_t end = pos + rec.size;
    if (std::holds_alternative<WalEntry::LogStart>(rec.entry.value)) {
      if (pos != 0) {
        failure = RecordFailure{"a log-start record inside the log", /*damage=*/true};
        break;
      }
      committed = end;
    } else if (std::holds_alternative<WalEntry::Commit>(rec.entry.value)) {
      for (PendingWalEntry& change : group) TW_RETURN_IF_ERROR(take(std::move(change)));
      group.clear();
      committed = end;
    } else if (grouped) {
      group.push_back(PendingWalEntry{pos, std::move(rec.entry)});
    } else {
      TW_RETURN_IF_ERROR(take(PendingWalEntry{pos, std::move(rec.entry)}));
      committed = end;
    }
    pos = end;
  }
  // Changes after the last Commit belong to a write that never finished its
  // append: nothing of it was acknowledged, and it goes as a torn tail would.
  if (!group.empty() && !failure) {
    failure = RecordFailure{std::to_string(group.size()) +
                            " record(s) after the last commit record: a write interrupted "
                            "before it committed"};
  }

  if (failure) {
    // Only a short record with nothing intact after it is an interrupted
    // append; anything else means records after it exist and would be lost.
    if (!failure->damage && pos < len && intact_record_at_or_after(path, pos + 1, len)) {
      failure->reason +=
          " \xE2\x80\x94 and an intact record follows it, so this is damage inside the log "
          "rather than an interrupted append";
      failure->damage = true;
    }
    if (failure->damage && !allow_skip) {
      // A peer may have reset the log under a reader: that is staleness.
      if (!writable) TW_RETURN_IF_ERROR(validate_replay_generation(dir, *signature));
      return Status::InvalidData(corrupt_message(pos, failure->reason));
    }
    if (writable) {
      // Everything from the last commit on is discarded; make the cut
      // durable before the writer appends after it.
      print_line("Warning: Tarnwick wal.bin is corrupt or truncated near byte " + u64s(committed) +
                 " (" + failure->reason + "). Truncating to the last valid entry.\n");
      TW_RETURN_IF_ERROR(fd.truncate(committed));
      TW_RETURN_IF_ERROR(fd.sync());
      TW_RETURN_IF_ERROR(sync_dir(dir));
      return committed;
    }
    // Read-only: a torn or uncommitted tail stays in the file (its writer
    // may still be appending it); the next refresh starts again at the last
    // commit.
  }
  pos = committed;

  if (writable) return pos;

  // 7. Read-only completion: a shrinking file means a peer reset the log
  //    while it was being read.
  TW_ASSIGN_OR_RETURN(const uint64_t now_len, fd.size());
  if (now_len < file_len) {
    return wal_stale_view_error("wal.bin shrank from " + u64s(file_len) + " to " + u64s(now_len) +
                                " bytes during replay: a peer checkpointed while this read-only "
                                "view was being assembled");
  }
  TW_RETURN_IF_ERROR(apply_readonly_wal(dir, index, pending, *signature, allow_skip));
  return pos;
}

}  // namespace

Result<uint64_t> replay_wal_checked(const std::string& dir, CoreIndex& index, bool writable,
                                    uint64_t start_offset, const GenerationSig* signature) {
  return replay_wal_from(dir, index, writable, start_offset, signature, std::nullopt);
}

Result<uint64_t> adopt_wal_records(const std::string& dir, CoreIndex& index,
                                   uint64_t start_offset) {
  if (index.files.readonly) {
    return Status::Internal("a read-only handle follows the log with refresh_readonly");
  }
  // The peer may have grown any file past this handle's mappings.
  TW_RETURN_IF_ERROR(index.files.refresh_mappings());
  index.files.adopting = true;
  auto end = replay_wal_from(dir, index, /*writable=*/true, start_offset, nullptr,
                             /*allow_skip_override=*/false);
  index.files.adopting = false;
  return end;
}

Result<uint64_t> follow_wal_records(const std::string& dir, CoreIndex& index, uint64_t start_offset,
                                    uint64_t end, const GenerationSig& signature) {
  if (index.files.readonly) {
    return Status::Internal("a read-only handle follows the log with refresh_readonly");
  }
  TW_RETURN_IF_ERROR(index.files.refresh_mappings());
  index.files.adopting = true;
  auto taken = replay_wal_from(dir, index, /*writable=*/false, start_offset, &signature,
                               /*allow_skip_override=*/false, end);
  index.files.adopting = false;
  return taken;
}

Result<uint64_t> replay_wal_impl(const std::string& dir, CoreIndex& index, bool writable) {
  if (writable) return replay_wal_checked(dir, index, true, 0, nullptr);
  const GenerationSig signature = storage_generation_sig(dir);
  return replay_wal_checked(dir, index, false, 0, &signature);
}

}  // namespace tarnwick
