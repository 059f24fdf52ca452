// integrity.bin: the length and CRC-32 of the committed ("live") region of
// every data file and of the whole snapshot.bin, written by every
// checkpoint after the new snapshot is in place. It lets verify_integrity()
// and the open tell bit rot and torn files at rest from a store that is
// merely uncheckpointed.
//
// Layout: "TWINTEG1", u32 payload length P, u32 CRC-32 of the payload, then
// the payload: u32 format_version (1), u64 snapshot length, u32 snapshot
// CRC, u64 file count, per file (u64 name length + name, u64 length, u32
// CRC). All integers little-endian.
//
// Threads: free functions with no shared state, apart from a DigestCache,
// which guards itself. The writer runs under the checkpoint's write guard.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sys/status.h"
#include "sys/thread_annotations.h"

namespace tarnwick {

inline constexpr uint32_t kManifestFormatVersion = 1;

// A length and the CRC-32 of that many leading bytes of a file.
struct FileDigest {
  std::string name;
  uint64_t len = 0;
  uint32_t crc = 0;
  bool operator==(const FileDigest&) const = default;
};

struct ManifestPayload {
  uint32_t format_version = kManifestFormatVersion;
  uint64_t snapshot_len = 0;
  uint32_t snapshot_crc = 0;
  std::vector<FileDigest> files;
};

// What reading integrity.bin found: absent (no file), damaged (present but
// not self-consistent; `damage` holds the message) or valid.
struct ManifestState {
  enum class Kind { kAbsent, kDamaged, kValid } kind = Kind::kAbsent;
  std::string damage;
  ManifestPayload payload;
};

// The live region of each data file, in manifest order (docs, ids,
// ids_offsets, titles, titles_offsets, metadata, meta_offsets).
struct LiveLengths {
  uint64_t docs = 0, ids = 0, titles = 0, meta = 0;
  uint64_t offset_table_bytes = 0;  // 8 * offset_capacity, all three tables
};

// Per handle: the checksum of each append-only blob as of the last manifest
// this handle wrote, so the next one hashes only appended bytes. An entry is
// used only when the file still has the same inode and has not shrunk below
// the cached length.
struct DigestCache {
  struct Entry {
    uint64_t ino = 0;
    uint64_t len = 0;
    uint32_t crc = 0;
  };
  Mutex mu;
  std::map<std::string, Entry> entries TW_GUARDED_BY(mu);
};

// Serialised form (header + payload) and its parser. Exposed for tests.
std::vector<uint8_t> encode_manifest(const ManifestPayload& payload);
// The parsed manifest, or nullopt when `bytes` is not a self-consistent one.
std::optional<ManifestPayload> decode_manifest(const std::vector<uint8_t>& bytes);

// Removes integrity.bin, ignoring every error; no directory sync (a crash
// after it leaves either the old manifest or none, and none verifies as
// absent).
void remove_manifest(const std::string& dir);

// CRC-32 of the first `n` bytes of `path`, read in 1 MiB blocks, and how
// many bytes were hashed (fewer than n when the file is shorter). n == 0
// hashes nothing and does not open the file. `seed_crc` / `from` continue a
// checksum already taken over [0, from).
struct RegionDigest {
  uint32_t crc = 0;
  uint64_t hashed = 0;
};
Result<RegionDigest> crc32_file_region(const std::string& path, uint64_t n, uint64_t from = 0,
                                       uint32_t seed_crc = 0);

Result<ManifestState> read_manifest_state(const std::string& dir);

// Writes integrity.bin for the files of `dir` with the given live regions:
// blobs hashed incrementally through `cache`, offset tables and snapshot.bin
// in full; through integrity.bin.tmp, synced, renamed; the directory synced
// only when `dir_sync`. A file shorter than its live region fails with
// "integrity: {name} shorter than live region ({hashed}/{live})".
Status write_integrity_manifest(const std::string& dir, const LiveLengths& live, DigestCache& cache,
                                bool dir_sync);

struct FileVerification {
  std::string name;
  uint64_t expected_len = 0;
  uint32_t expected_crc = 0;
  uint64_t actual_len = 0;
  uint32_t actual_crc = 0;
  bool ok = false;
};

struct IntegrityReport {
  bool ok = true;
  bool verified = false;
  bool damaged = false;
  std::optional<uint32_t> format_version;
  std::vector<std::string> errors;
  std::vector<FileVerification> files;
};

// Checks snapshot.bin and every listed file against the manifest; with
// `skip_derived` the three offset tables are not checked (uncheckpointed
// writes legitimately rewrote them). Only the recorded prefix of a file is
// checked, so appends after the checkpoint pass.
Result<IntegrityReport> compute_integrity_report_scoped(const std::string& dir, bool skip_derived);

// Whether `name` is one of the three derived offset tables.
bool is_derived_offset_table(const std::string& name);

// Records in `report` an offset table found to disagree with its blob by
// walking the blob's records (what the manifest's checksum cannot judge once
// the log holds writes): an error "{file}: {detail}" and a failed
// FileVerification with no expected or actual digest. Clears `ok`.
void add_offset_table_finding(IntegrityReport& report, const std::string& file,
                              const std::string& detail);

}  // namespace tarnwick
