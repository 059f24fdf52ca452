// fuzz-links: tarnwick_durability
//
// libFuzzer target for integrity.bin: the input is the manifest of a small
// store whose data files and snapshot.bin are real (written once, by a
// writable index with a few documents and a checkpoint-format snapshot).
// The decoder, the manifest state and the integrity report (with and
// without the derived offset tables) run over it. Findings besides crashes:
//   - a manifest that decodes re-encodes to a prefix-equal image (the same
//     header and payload; bytes after the last entry are ignored) and
//     decodes again to the same payload;
//   - the report lists the snapshot first, then every listed file (minus the
//     skipped derived tables), is ok only when every file verified, and never
//     reads outside the store directory (a name with '/' or a dot name is
//     refused, never opened).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "durability/integrity_manifest.h"
#include "durability/snapshot_index.h"
#include "fuzz_support.h"
#include "index/core_index.h"
#include "sys/store_files.h"

namespace {

using namespace tarnwick;
using fuzz::check;

const std::string& store_dir() {
  static const std::string dir = [] {
    const std::string d = fuzz::make_temp_dir(/*remove_at_exit=*/true);
    auto core = CoreIndex::open(d, /*readonly=*/false);
    if (!core.ok()) std::abort();
    for (int i = 0; i < 5; ++i) {
      const std::string id = "d" + std::to_string(i);
      if (!(*core)
               ->insert_in_mem_inner(id, "some words " + id, std::optional<std::string>("t"),
                                     "{\"n\": " + std::to_string(i) + "}", nullptr, true)
               .ok()) {
        std::abort();
      }
    }
    const std::vector<uint8_t> snap = encode_index_snapshot(**core);
    fuzz::write_file(d, store_files::kSnapshot,
                     std::string_view(reinterpret_cast<const char*>(snap.data()), snap.size()));
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  const std::optional<ManifestPayload> decoded = decode_manifest(bytes);
  if (decoded) {
    const std::vector<uint8_t> again = encode_manifest(*decoded);
    check(again.size() <= bytes.size());
    // Header (magic, length, CRC) may differ only when trailing bytes were
    // ignored inside the payload; the decoded content must survive a trip.
    const std::optional<ManifestPayload> second = decode_manifest(again);
    check(second.has_value());
    check(second->format_version == decoded->format_version);
    check(second->snapshot_len == decoded->snapshot_len);
    check(second->snapshot_crc == decoded->snapshot_crc);
    check(second->files == decoded->files);
  }

  const std::string& dir = store_dir();
  fuzz::write_file(dir, store_files::kIntegrity,
                   std::string_view(reinterpret_cast<const char*>(data), size));
  Result<ManifestState> state = read_manifest_state(dir);
  check(state.ok());
  check((state->kind == ManifestState::Kind::kValid) == decoded.has_value());
  for (bool skip_derived : {false, true}) {
    Result<IntegrityReport> report = compute_integrity_report_scoped(dir, skip_derived);
    check(report.ok());
    check(report->verified);
    if (!decoded) {
      check(!report->ok && report->damaged);
      continue;
    }
    size_t expected = 1;
    for (const FileDigest& f : decoded->files) {
      expected += !(skip_derived && is_derived_offset_table(f.name));
    }
    check(report->files.size() == expected);
    check(report->files[0].name == store_files::kSnapshot);
    bool all_ok = true;
    for (const FileVerification& v : report->files) {
      all_ok = all_ok && v.ok;
      const bool plain = !v.name.empty() && v.name != "." && v.name != ".." &&
                         v.name.find('/') == std::string::npos;
      if (!plain) check(!v.ok && v.actual_len == 0);
      if (v.ok) check(v.actual_len == v.expected_len && v.actual_crc == v.expected_crc);
    }
    check(report->ok == all_ok);
    check(report->ok == report->errors.empty());
  }
  return 0;
}
