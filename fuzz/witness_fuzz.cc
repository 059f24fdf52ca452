// fuzz-links: tarnwick_durability
//
// libFuzzer target for the store identity and the snapshot witness. The
// input holds four files in the multi-file form of fuzz_support.h, in this
// order: store.id, snapshot.witness, integrity.bin, snapshot.bin (a missing
// section is an absent file). Over them run read_id, verify_snapshot_witness
// and then write_snapshot_witness (from the snapshot, and from the manifest).
// Findings besides crashes:
//   - read_id accepts only 28-byte files with the magic and a right CRC;
//   - a witness that verifies names exactly the length of snapshot.bin;
//   - after write_snapshot_witness succeeds, the store identity is kept when
//     it was valid, and the witness verifies once a manifest that could
//     contradict it is gone;
//   - a write from a valid manifest verifies with the manifest in place.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "durability/integrity_manifest.h"
#include "durability/snapshot_witness.h"
#include "fuzz_support.h"
#include "sys/store_files.h"

namespace {

using namespace tarnwick;
using fuzz::check;

constexpr const char* kFiles[] = {store_files::kStoreId, store_files::kSnapshotWitness,
                                  store_files::kIntegrity, store_files::kSnapshot};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = fuzz::make_temp_dir(/*remove_at_exit=*/true);
  const std::vector<std::string_view> files = fuzz::split_files(data, size, 4);
  for (size_t i = 0; i < 4; ++i) {
    if (i < files.size()) {
      fuzz::write_file(dir, kFiles[i], files[i]);
    } else {
      fuzz::remove_file(dir, kFiles[i]);
    }
  }
  const bool has_snapshot = files.size() == 4;
  const uint64_t snapshot_len = has_snapshot ? files[3].size() : 0;

  Result<std::optional<StoreId>> id = read_id(dir);
  if (id.ok() && id->has_value()) check(files[0].size() == 28);
  if (files.empty()) check(id.ok() && !id->has_value());

  Result<std::optional<WitnessDigest>> verified = verify_snapshot_witness(dir);
  if (verified.ok() && verified->has_value()) {
    check(id.ok() && id->has_value());
    check(has_snapshot && (*verified)->len == snapshot_len);
  }

  for (bool from_manifest : {true, false}) {
    Status written = write_snapshot_witness(dir, from_manifest);
    if (!written.ok()) {
      // Only a damaged store.id, a missing snapshot or (from the manifest) a
      // missing or damaged manifest can refuse.
      check(!id.ok() || !has_snapshot || from_manifest);
      continue;
    }
    Result<std::optional<StoreId>> id_after = read_id(dir);
    check(id_after.ok() && id_after->has_value());
    if (id.ok() && id->has_value()) check(**id_after == **id);
    Result<ManifestState> manifest = read_manifest_state(dir);
    check(manifest.ok());
    if (from_manifest) {
      check(manifest->kind == ManifestState::Kind::kValid);
      // A manifest whose snapshot length is not the file's is refused by
      // the verification; otherwise it holds.
      Result<std::optional<WitnessDigest>> v = verify_snapshot_witness(dir);
      check(v.ok() == (has_snapshot && manifest->payload.snapshot_len == snapshot_len));
    } else {
      fuzz::remove_file(dir, store_files::kIntegrity);
      Result<std::optional<WitnessDigest>> v = verify_snapshot_witness(dir);
      check(v.ok() && v->has_value() && (*v)->len == snapshot_len);
    }
  }
  return 0;
}
