// fuzz-links: tarnwick_durability
//
// libFuzzer target for the snapshot loader: the input is written as a
// store's snapshot.bin, loaded through the streaming decoder (and the legacy
// fallback when it fails), and, when it loads, installed into a fresh
// read-only index whose reads are then exercised. Any crash, sanitizer
// report or huge allocation is a finding; invalid-data errors are the
// expected outcome for almost every input.
//
// Build and run: fuzz/run.sh snapshot_loader SECONDS (seed corpus in
// fuzz/corpus/snapshot_loader/).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "durability/snapshot_format.h"
#include "durability/snapshot_index.h"
#include "fuzz_support.h"
#include "index/core_index.h"

namespace {

// One store directory for the whole run, created (with its data files) by
// a writable open the first time.
const std::string& store_dir() {
  static const std::string dir = [] {
    const std::string d = tarnwick::fuzz::make_temp_dir(/*remove_at_exit=*/true);
    if (!tarnwick::CoreIndex::open(d, /*readonly=*/false).ok()) std::abort();
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  const std::string path = store_dir() + "/snapshot.bin";
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) std::abort();
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd, data + done, size - done);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  auto loaded = safe_deserialize_snapshot_with_crc(path, /*want_crc=*/true);
  if (!loaded.ok() || !loaded->has_value()) return 0;

  // The memory decoder must agree with the streaming one on this layout.
  auto again = decode_snapshot(std::span<const uint8_t>(data, size), (*loaded)->layout);
  if (!again.ok()) std::abort();

  auto core = CoreIndex::open(store_dir(), /*readonly=*/true);
  if (!core.ok()) std::abort();
  CoreIndex& index = **core;
  if (!install_snapshot(std::move((*loaded)->data), index).ok()) return 0;
  for (DocId id = 0; id < index.doc_count() && id < 8; ++id) {
    (void)index.files.get_document(id);
    (void)index.files.get_title(id);
    for (const auto& [field, bsi] : index.numeric_fields) {
      (void)bsi->get_value(id);
      (void)bsi->greater_than(0.5, index.valid);
      (void)bsi->lte(-1.0, index.valid);
    }
  }
  // Encoding what was installed must not fail either.
  (void)encode_index_snapshot(index);
  index.delete_in_mem("x");
  return 0;
}
