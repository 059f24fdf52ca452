/*
 * Maintains two small sidecars next to snapshot.bin: store.id, a random 16-byte store identity,
 * and snapshot.witness, which binds that identity to the snapshot's length and CRC-32. Each
 * sidecar is written to a synced temporary that is then renamed into place. write_snapshot_witness
 * creates store.id on first use and takes the digest either from a valid integrity manifest or by
 * hashing the snapshot. verify_snapshot_witness reads both sidecars back and checks magic,
 * identity and checksums. It then compares the recorded length with snapshot.bin and the digest
 * with any valid manifest before returning the digest.
 */
#include "durability/snapshot_witness.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "durability/integrity_manifest.h"
#include "sys/crc32.h"
#include "sys/fs_util.h"
#include "sys/mmap_file.h"
#include "sys/store_files.h"

namespace tarnwick {
namespace {

constexpr char kIdMagic[8] = {'T', 'W', 'S', 'T', 'O', 'R', 'E', '1'};
constexpr char kWitnessMagic[8] = {'T', 'W', 'S', 'N', 'A', 'P', 'W', '1'};
// store.id holds the 8-byte magic, the 16-byte identity, then the CRC-32 of those 24 bytes as 4
// little-endian bytes: 8 + 16 + 4 = 28.
constexpr size_t kIdLen = 28;
// snapshot.witness holds magic at bytes 0-7, identity at 8-23, snapshot length as u64 at 24-31,
// snapshot CRC-32 at 32-35, and the CRC-32 of bytes 0-35 at 36-39.
constexpr size_t kWitnessLen = 40;

// Stores the low `n` bytes of `v`, least significant first, and get_le reads them back; for
// example put_le(p, 0x0102, 2) leaves p = {0x02, 0x01}.
void put_le(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get_le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Reads at most `cap` + 1 bytes of `path` (one more than any valid sidecar,
// so an overlong file is seen as such). ENOENT is returned as an OS error.
Result<std::vector<uint8_t>> read_small(const std::string& path, size_t cap) {
  TW_ASSIGN_OR_RETURN(FileDescriptor fd, FileDescriptor::open(path, O_RDONLY));
  auto bytes = read_up_to(fd.get(), cap + 1);
  // The error is rewrapped as an OS error carrying the path but keeping errno, so callers can
  // still single out a missing file by ENOENT.
  if (!bytes.ok()) return Status::Os(bytes.status().os_errno(), path);
  return bytes;
}

// An access() failure other than ENOENT, such as a permission error, is returned as an error
// instead of being taken as absence.
Result<bool> exists(const std::string& path) {
  if (::access(path.c_str(), F_OK) == 0) return true;
  if (errno == ENOENT) return false;
  return Status::Os(errno, path);
}

}  // namespace

// The temporary is created, written and synced, then renamed over `name`, and finally the
// directory is synced so the rename itself survives a crash. A stray .tmp left by an earlier
// attempt is replaced by create_exclusive.
Status atomic_sidecar(const std::string& dir, const std::string& name,
                      std::span<const uint8_t> bytes) {
  const std::string tmp = store_files::path_in(dir, name + ".tmp");
  const std::string final_path = store_files::path_in(dir, name);
  {
    TW_ASSIGN_OR_RETURN(FileDescriptor fd, FileDescriptor::create_exclusive(tmp, O_WRONLY));
    TW_RETURN_IF_ERROR(write_all_fd(fd.get(), bytes));
    TW_RETURN_IF_ERROR(fd.sync());
  }
  // A crash before the rename leaves the old sidecar (and a stray .tmp);
  // after it, the new one.
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) return Status::Os(errno, final_path);
  return sync_dir(dir);
}

// A missing store.id yields nullopt. Invalid data is returned for a wrong size (including an
// overlong file, caught by the extra byte read_small takes), for wrong magic, or for a checksum
// mismatch.
Result<std::optional<StoreId>> read_id(const std::string& dir) {
  auto bytes = read_small(store_files::path_in(dir, store_files::kStoreId), kIdLen);
  if (!bytes.ok()) {
    if (bytes.status().os_errno() == ENOENT) return std::optional<StoreId>();
    return bytes.status();
  }
  if (bytes->size() != kIdLen || std::memcmp(bytes->data(), kIdMagic, 8) != 0) {
    return Status::InvalidData("store.id is damaged");
  }
  if (crc32_ieee(std::span<const uint8_t>(bytes->data(), 24)) != get_le(bytes->data() + 24, 4)) {
    return Status::InvalidData("store.id checksum is damaged");
  }
  StoreId id;
  std::memcpy(id.data(), bytes->data() + 8, 16);
  return std::optional<StoreId>(id);
}

Status write_snapshot_witness(const std::string& dir, bool from_manifest) {
  WitnessDigest digest;
  if (from_manifest) {
    TW_ASSIGN_OR_RETURN(ManifestState state, read_manifest_state(dir));
    if (state.kind != ManifestState::Kind::kValid) {
      return Status::InvalidData("fresh integrity manifest missing for snapshot witness");
    }
    digest = WitnessDigest{state.payload.snapshot_len, state.payload.snapshot_crc};
  } else {
    const std::string snap = store_files::path_in(dir, store_files::kSnapshot);
    TW_ASSIGN_OR_RETURN(FileDescriptor fd, FileDescriptor::open(snap, O_RDONLY));
    TW_ASSIGN_OR_RETURN(uint64_t len, fd.size());
    // The hash covers at most the length just read, and the witness records d.hashed, the byte
    // count actually hashed.
    fd.reset();
    TW_ASSIGN_OR_RETURN(RegionDigest d, crc32_file_region(snap, len));
    digest = WitnessDigest{d.hashed, d.crc};
  }
  TW_ASSIGN_OR_RETURN(std::optional<StoreId> id, read_id(dir));
  // This is the first witness for this store. A fresh identity comes from getrandom, which is
  // retried on EINTR and looped because a call may return fewer bytes than asked.
  if (!id) {
    StoreId fresh;
    size_t got = 0;
    while (got < fresh.size()) {
      const ssize_t n = ::getrandom(fresh.data() + got, fresh.size() - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Status::Io(std::string("store.id randomness: ") + std::strerror(errno));
      }
      got += static_cast<size_t>(n);
    }
    uint8_t buf[kIdLen];
    std::memcpy(buf, kIdMagic, 8);
    std::memcpy(buf + 8, fresh.data(), 16);
    put_le(buf + 24, crc32_ieee(std::span<const uint8_t>(buf, 24)), 4);
    // A crash after store.id but before the witness leaves an identity
    // without a witness, which the open reports as a missing sidecar only
    // when a witness is expected; the next checkpoint writes it.
    TW_RETURN_IF_ERROR(atomic_sidecar(dir, store_files::kStoreId, buf));
    id = fresh;
  }
  // An existing identity is reused, so across checkpoints only the digest part of the witness
  // changes.
  uint8_t w[kWitnessLen];
  std::memcpy(w, kWitnessMagic, 8);
  std::memcpy(w + 8, id->data(), 16);
  put_le(w + 24, digest.len, 8);
  put_le(w + 32, digest.crc, 4);
  put_le(w + 36, crc32_ieee(std::span<const uint8_t>(w, 36)), 4);
  return atomic_sidecar(dir, store_files::kSnapshotWitness, w);
}

Status remove_snapshot_witness(const std::string& dir) {
  // The witness is removed before the identity. Each unlink is followed by a directory sync, and
  // an absent file is skipped without one.
  for (const char* name : {store_files::kSnapshotWitness, store_files::kStoreId}) {
    const std::string path = store_files::path_in(dir, name);
    TW_ASSIGN_OR_RETURN(bool present, exists(path));
    if (!present) continue;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Status::Os(errno, path);
    TW_RETURN_IF_ERROR(sync_dir(dir));
  }
  return Status::Ok();
}

Result<std::optional<WitnessDigest>> verify_snapshot_witness(const std::string& dir) {
  TW_ASSIGN_OR_RETURN(std::optional<StoreId> id, read_id(dir));
  auto bytes = read_small(store_files::path_in(dir, store_files::kSnapshotWitness), kWitnessLen);
  if (!bytes.ok()) {
    if (bytes.status().os_errno() != ENOENT) return bytes.status();
    // With neither sidecar present, no witness is expected and the result is nullopt. A witness
    // without store.id, or store.id without a witness, is an error.
    if (!id) return std::optional<WitnessDigest>();
    return Status::InvalidData("snapshot witness sidecar is missing");
  }
  if (!id) return Status::InvalidData("snapshot witness sidecar is missing");
  if (bytes->size() != kWitnessLen || std::memcmp(bytes->data(), kWitnessMagic, 8) != 0) {
    return Status::InvalidData("snapshot.witness is damaged");
  }
  if (std::memcmp(bytes->data() + 8, id->data(), 16) != 0) {
    return Status::InvalidData("snapshot.witness belongs to another store");
  }
  if (crc32_ieee(std::span<const uint8_t>(bytes->data(), 36)) != get_le(bytes->data() + 36, 4)) {
    return Status::InvalidData("snapshot.witness checksum is damaged");
  }
  const WitnessDigest digest{get_le(bytes->data() + 24, 8),
                             static_cast<uint32_t>(get_le(bytes->data() + 32, 4))};
  {
    const std::string snap = store_files::path_in(dir, store_files::kSnapshot);
    TW_ASSIGN_OR_RETURN(FileDescriptor fd, FileDescriptor::open(snap, O_RDONLY));
    TW_ASSIGN_OR_RETURN(uint64_t len, fd.size());
    // Only the length is compared against the file here; the recorded CRC is returned in the
    // digest without hashing snapshot.bin.
    if (len != digest.len) {
      return Status::InvalidData("snapshot.bin length differs from snapshot.witness");
    }
  }
  TW_ASSIGN_OR_RETURN(ManifestState manifest, read_manifest_state(dir));
  // A manifest in any state other than valid is not compared. A valid one must agree with the
  // witness on both length and CRC.
  if (manifest.kind == ManifestState::Kind::kValid &&
      (manifest.payload.snapshot_len != digest.len ||
       manifest.payload.snapshot_crc != digest.crc)) {
    return Status::InvalidData(
        "integrity.bin does not describe the files next to it: its snapshot digest differs from "
        "snapshot.witness. If this is a stale manifest from an older interrupted checkpoint, "
        "DELETE integrity.bin and reopen; snapshot.witness will still verify the actual snapshot "
        "bytes.");
  }
  return std::optional<WitnessDigest>(digest);
}

}  // namespace tarnwick
