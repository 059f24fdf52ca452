// fuzz-links: tarnwick_durability
//
// libFuzzer target for log replay: the input is written as a whole wal.bin of
// an empty store and replayed twice, as a read-only handle's open does
// (collect, check the generation, apply; the file is never touched) and as a
// writable open does (apply while reading, cut a torn tail off the file).
// Invalid-data errors are the expected outcome for damaged logs; crashes,
// sanitizer reports and broken invariants are findings:
//   - both modes take the same decision (both succeed or both refuse), and
//     when they succeed they hold the same live documents;
//   - a writable replay leaves wal.bin exactly as long as the offset it
//     returns (the torn tail is cut, nothing else), and replaying that file
//     again reads to its end;
//   - the index invariants: `valid` and `deleted` disjoint and below
//     doc_count().
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "durability/wal_replay.h"
#include "fuzz_support.h"
#include "index/core_index.h"
#include "sys/store_files.h"

namespace {

using namespace tarnwick;
using fuzz::check;

uint64_t file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) std::abort();
  return static_cast<uint64_t>(st.st_size);
}

void check_index(const CoreIndex& index) {
  check((index.valid & index.deleted).cardinality() == 0);
  if (!index.valid.isEmpty()) check(index.valid.maximum() < index.doc_count());
  if (!index.deleted.isEmpty()) check(index.deleted.maximum() < index.doc_count());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = fuzz::make_temp_dir();
  const std::string wal = dir + "/" + store_files::kWal;
  fuzz::write_file(dir, store_files::kWal,
                   std::string_view(reinterpret_cast<const char*>(data), size));

  // The writable index creates the data files both replays need.
  auto writer = CoreIndex::open(dir, /*readonly=*/false);
  if (!writer.ok()) std::abort();
  auto reader = CoreIndex::open(dir, /*readonly=*/true);
  if (!reader.ok()) std::abort();

  Result<uint64_t> ro = replay_wal_impl(dir, **reader, /*writable=*/false);
  check(file_size(wal) == size);  // a read-only replay never writes
  if (ro.ok()) {
    check(*ro <= size);
    check_index(**reader);
  }

  Result<uint64_t> rw = replay_wal_impl(dir, **writer, /*writable=*/true);
  check(ro.ok() == rw.ok());
  if (rw.ok()) {
    check_index(**writer);
    check(*rw == *ro);
    check(file_size(wal) == *rw);
    check((*writer)->valid.cardinality() == (*reader)->valid.cardinality());
    // The log as the writable replay left it replays to its end.
    auto again = CoreIndex::open(dir, /*readonly=*/true);
    if (!again.ok()) std::abort();
    Result<uint64_t> second = replay_wal_impl(dir, **again, /*writable=*/false);
    check(second.ok() && *second == *rw);
  }
  fuzz::remove_tree(dir);
  return 0;
}
