// store.id and snapshot.witness: two small sidecars binding snapshot.bin to
// its store. store.id ("TWSTORE1", 16 random bytes, CRC-32 of the first 24
// bytes; 28 bytes) gives the store an identity, created with the first
// witness and never rewritten while it exists. snapshot.witness ("TWSNAPW1",
// the identity, u64 length and u32 CRC-32 of snapshot.bin, CRC-32 of the
// first 36 bytes; 40 bytes) records the snapshot the last checkpoint
// published. Unlike integrity.bin it is never removed during a checkpoint,
// so it still vouches for snapshot.bin in the window without a manifest.
//
// Every write goes through "{name}.tmp", synced, renamed, directory synced:
// a crash leaves the old sidecar or the new one. No shared state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sys/status.h"

namespace tarnwick {

using StoreId = std::array<uint8_t, 16>;

// Writes `bytes` as dir/name through dir/name.tmp (sync, rename, dir sync).
Status atomic_sidecar(const std::string& dir, const std::string& name,
                      std::span<const uint8_t> bytes);

// The store identity; nullopt without store.id; "store.id is damaged" /
// "store.id checksum is damaged" (invalid data).
Result<std::optional<StoreId>> read_id(const std::string& dir);

// Writes snapshot.witness for the current snapshot.bin, creating store.id
// first when there is none. `from_manifest`: take the snapshot's digest from
// a just-written integrity.bin ("fresh integrity manifest missing for
// snapshot witness" when it is not valid) instead of hashing snapshot.bin.
Status write_snapshot_witness(const std::string& dir, bool from_manifest);

// Removes snapshot.witness, then store.id, syncing the directory after each.
Status remove_snapshot_witness(const std::string& dir);

struct WitnessDigest {
  uint64_t len = 0;
  uint32_t crc = 0;
};

// nullopt when the store has neither sidecar; the witnessed digest when the
// witness matches store.id, the length of snapshot.bin and a valid manifest;
// otherwise an invalid-data error naming the inconsistency.
Result<std::optional<WitnessDigest>> verify_snapshot_witness(const std::string& dir);

}  // namespace tarnwick
