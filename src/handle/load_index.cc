#include "handle/load_index.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "durability/snapshot_format.h"
#include "durability/snapshot_index.h"
#include "durability/snapshot_witness.h"
#include "durability/storage_validation.h"
#include "durability/wal_replay.h"
#include "sys/atomic_file.h"
#include "sys/fs_util.h"
#include "sys/store_files.h"
#include "sys/warnings.h"

namespace tarnwick {
namespace {

// A salvaging open sets the discarded snapshot aside as
// "snapshot.bin.salvaged" (the bytes stay for whoever wants to inspect them)
// and removes its witness and identity. Left in place without a witness, it
// would be loaded again by the next open that does not set the escape, and
// bring back an index the warning said was discarded, over files that no
// longer match it. The rename comes first: a crash after it leaves a witness
// without snapshot.bin, which the next open refuses (or salvages again)
// rather than loading the discarded index.
Status discard_snapshot(const std::string& dir) {
  const std::string from = store_files::path_in(dir, store_files::kSnapshot);
  const std::string to = from + ".salvaged";
  if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
    return Status::Io("could not set snapshot.bin aside: " + Status::Os(errno, from).message());
  }
  if (Status st = sync_dir(dir); !st.ok()) return Status::Io(st.message());
  if (Status st = remove_snapshot_witness(dir); !st.ok()) return Status::Io(st.message());
  return Status::Ok();
}

namespace sf = store_files;

constexpr const char* kSalvageConsequence =
    "TARNWICK_ALLOW_SNAPSHOT_SALVAGE is set, so it is being IGNORED and the store rebuilt from "
    "wal.bin alone \xE2\x80\x94 everything committed before the last checkpoint IS LOST.\n";

// Errors that are not about the store's files pass through every refusal
// unchanged: an impossible state, or memory that ran out while decoding.
bool passes_through(const Status& st) {
  return st.kind() == ErrorKind::kInternal || st.kind() == ErrorKind::kNoMemory;
}

Result<bool> path_exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Status::Os(errno, path);
}

// Whether a checkpoint or vacuum of a writer has been publishing since a
// read-only open took `sig`: checkpoint.pending or vacuum.journal exists, or
// a file of the generation was replaced. The existence tests' own failures
// are returned.
Result<bool> readonly_publication_seen(const std::string& dir, const GenerationSig& sig) {
  TW_ASSIGN_OR_RETURN(bool pending, path_exists(sf::path_in(dir, sf::kCheckpointPending)));
  if (pending) return true;
  TW_ASSIGN_OR_RETURN(bool journal, path_exists(sf::path_in(dir, sf::kVacuumJournal)));
  if (journal) return true;
  return storage_generation_sig(dir) != sig;
}

// A read-only open's answer to a snapshot it could not use: a peer's
// publication in progress is transient, anything else is the refusal the
// writable open gives.
Status readonly_snapshot_failure(const std::string& dir, const GenerationSig& sig,
                                 const Status& reason, const Status& refusal) {
  TW_ASSIGN_OR_RETURN(bool moved, readonly_publication_seen(dir, sig));
  if (moved) {
    return Status::Transient(
        "Tarnwick: checkpoint/vacuum publication changed the store while its read-only snapshot "
        "was loading (" +
        reason.message() + "). Retry.");
  }
  return refusal;
}

// Verifies the witness and loads snapshot.bin; nullopt without a snapshot.
// The checksum of the whole file is taken while decoding exactly when a
// witness verified, and must equal the witnessed one.
Result<std::optional<LoadedSnapshot>> load_witnessed_snapshot(const std::string& dir) {
  TW_ASSIGN_OR_RETURN(std::optional<WitnessDigest> witness, verify_snapshot_witness(dir));
  TW_ASSIGN_OR_RETURN(
      std::optional<LoadedSnapshot> loaded,
      safe_deserialize_snapshot_with_crc(sf::path_in(dir, sf::kSnapshot), witness.has_value()));
  if (witness) {
    // A witness that verified saw snapshot.bin with its length; a file gone
    // since then is no longer the witnessed one.
    if (!loaded) return Status::InvalidData("snapshot.bin length differs from snapshot.witness");
    if (loaded->crc != witness->crc) {
      return Status::InvalidData("snapshot.bin digest differs from snapshot.witness");
    }
  }
  return loaded;
}

}  // namespace

Status snapshot_mismatch_refusal(const Status& reason) {
  if (passes_through(reason)) return reason;
  return Status::Io("Tarnwick snapshot.bin does not match the data files (" + reason.message() +
                    "). Refusing to open: discarding the checkpoint would rebuild the store from "
                    "the WAL suffix and drop every commit before it. Restore the data directory "
                    "from a backup, or set TARNWICK_ALLOW_SNAPSHOT_SALVAGE=1 to open from the WAL "
                    "alone and accept that loss.");
}

Result<LoadedIndex> load_index_from_store(const std::string& dir, const LoadRequest& request) {
  const bool readonly = request.readonly;
  if (readonly && !request.readonly_sig) {
    return Status::Internal("a read-only load needs the generation signature it started from");
  }
  LoadedIndex loaded;

  // The witness, then the snapshot it vouches for. A failure of either is a
  // snapshot load failure.
  std::optional<LoadedSnapshot> snapshot;
  if (auto read = load_witnessed_snapshot(dir); read.ok()) {
    snapshot = std::move(read).value();
  } else {
    const Status& reason = read.status();
    if (passes_through(reason)) return reason;
    if (readonly) {
      return readonly_snapshot_failure(
          dir, *request.readonly_sig, reason,
          snapshot_unreadable_refusal(reason).WithPath(sf::path_in(dir, sf::kSnapshot)));
    }
    if (!request.allow_salvage) {
      return snapshot_unreadable_refusal(reason).WithPath(sf::path_in(dir, sf::kSnapshot));
    }
    warnf("Warning: Tarnwick snapshot.bin is corrupt or incompatible (%s). %s",
          reason.message().c_str(), kSalvageConsequence);
    // The discarded snapshot goes aside with its witness and identity (the
    // next checkpoint gives the store new ones).
    TW_RETURN_IF_ERROR(discard_snapshot(dir));
    loaded.salvaged = true;
  }

  // The data files exist, are within their limits, and the offset tables
  // cover what the snapshot references. A crash while growing them leaves
  // tables of unequal length, which the next open grows again.
  const SnapshotData* sanitize_with = snapshot ? &snapshot->data : nullptr;
  if (!readonly) {
    if (Status st = sanitize_storage_files(dir, sanitize_with); !st.ok()) {
      return passes_through(st) ? st : Status::Io(st.message()).WithPath(st.path());
    }
  }

  if (snapshot) {
    // Tracked blob lengths beyond the bytes on disk (a blob's unsynced tail
    // lost in a crash) are lowered to what is there.
    auto clamped = clamp_snapshot_file_lengths(snapshot->data, dir);
    if (!clamped.ok()) return Status::Io(clamped.status().message());
    if (*clamped) {
      warnf(
          "Warning: Tarnwick snapshot.bin referenced file lengths beyond the on-disk "
          "bytes after recovery. Clamping tracked lengths: %s.\n",
          (*clamped)->c_str());
    }
  }

  // The snapshot may only point at bytes and ids the data files hold. A
  // read-only open checks this too, against the files as they are (it
  // grows nothing): an index over bytes that are not there would read out
  // of bounds.
  if (snapshot) {
    if (Status st = validate_snapshot_against_storage(snapshot->data, dir); !st.ok()) {
      if (passes_through(st)) return st;
      if (readonly) {
        return readonly_snapshot_failure(dir, *request.readonly_sig, st,
                                         snapshot_mismatch_refusal(st));
      }
      if (!request.allow_salvage) return snapshot_mismatch_refusal(st);
      warnf("Warning: Tarnwick snapshot.bin failed storage validation (%s). %s",
            st.message().c_str(), kSalvageConsequence);
      TW_RETURN_IF_ERROR(discard_snapshot(dir));
      if (Status again = sanitize_storage_files(dir, nullptr); !again.ok()) {
        return passes_through(again) ? again : Status::Io(again.message()).WithPath(again.path());
      }
      snapshot.reset();
      loaded.salvaged = true;
    }
  }

  // The index over the data files, with the snapshot's structures moved in
  // (document lengths and term frequencies kept only where complete, the
  // tables grown to cover every id, the derived maps rebuilt).
  // A missing or unreadable data file keeps its system error (a read-only
  // open of a directory no writer ever opened names the first missing file).
  auto index = CoreIndex::open(dir, readonly);
  if (!index.ok()) {
    const Status& st = index.status();
    return passes_through(st) || st.kind() == ErrorKind::kOs
               ? st
               : Status::Io(st.message()).WithPath(st.path());
  }
  loaded.index = std::move(index).value();
  loaded.index->analyzer = request.analyzer;
  if (snapshot) {
    if (Status st = install_snapshot(std::move(snapshot->data), *loaded.index); !st.ok()) {
      return passes_through(st) ? st : Status::Io(st.message()).WithPath(st.path());
    }
    snapshot.reset();
  }

  // Every logged write over it. Nothing is published before the first fold:
  // a delta kept during replay would only double the memory of the
  // replayed postings (and would list the snapshot's ids a second time if
  // it started below them).
  auto wal_len = file_len_at(sf::path_in(dir, sf::kWal));
  if (wal_len.ok()) loaded.wal_len_at_open = *wal_len;
  loaded.index->track_delta = false;
  auto replayed = replay_wal_impl(dir, *loaded.index, !readonly);
  loaded.index->track_delta = true;
  if (!replayed.ok()) return replayed.status();
  loaded.wal_end = *replayed;
  return loaded;
}

}  // namespace tarnwick
