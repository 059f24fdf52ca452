// snapshot.bin's byte format: the SnapshotData value, its encoder, and the
// loader that recognises the current layout and the four legacy ones.
//
// The file is one SnapshotData value, fixed-width little-endian, no header,
// magic, version, checksum, padding or trailing bytes:
//   integers: u8 / u32 / u64; strings: u64 byte count + UTF-8 bytes;
//   lists: u64 element count + elements; maps: u64 entry count + (key, value)
//   entries; bitmaps: u64 byte count + the Roaring portable serialization.
// Current layout, 17 fields in file order:
//    1 body_postings    map string -> bitmap
//    2 title_postings   map string -> bitmap
//    3 field_values     map string -> (map string -> bitmap)
//    4 numeric_fields   map string -> numeric index (list of slice bitmaps,
//                       exists bitmap, u64 min key, u64 max key, u8 depth)
//    5 valid            bitmap
//    6 deleted          bitmap
//    7 ext_to_int       map u64 -> u32
//    8 doc_offsets      list of u64
//    9 next_doc_offset  u64      10 ids_len  u64
//   11 titles_len       u64      12 meta_len u64
//   13 doc_lens         list of u32
//   14 body_tfs         map string -> list of u16
//   15 title_tfs        map string -> list of u16
//   16 field_unindexed  map string -> bitmap
//   17 meta_key_format  u32
// Legacy layouts are prefixes: V4 = fields 1-15, V3 = 1-13, V2 = 1-12, and
// V1 = 1-12 with numeric indexes in the first form (exactly 32 slice
// bitmaps without a count, exists, u32 min, u32 max, u8 depth).
//
// Untrusted input: every count and length read from a file is checked
// against the bytes left before anything is reserved or read, so a damaged
// or hostile file costs at most its own size in memory and is reported as
// an invalid-data error; a bitmap payload is checked structurally before the
// bitmap library sees it.
//
// Map entries are written in ascending key order, so the same index always
// encodes to the same bytes; readers accept any order (a key given twice
// keeps its last value).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/bitmap.h"
#include "sys/status.h"

namespace tarnwick {

template <typename V>
using NamedList = std::vector<std::pair<std::string, V>>;

// A numeric index in the file's form. `slices` has 64 entries in the
// current form (32 in the first form, over the keys of 32-bit floats).
struct SnapshotNumeric {
  std::vector<Bitmap> slices;
  Bitmap exists;
  uint64_t min_key = UINT64_MAX;
  uint64_t max_key = 0;
  uint8_t bit_depth = 0;
};

// The decoded file, fields in file order. Maps keep the file's entry order.
struct SnapshotData {
  NamedList<Bitmap> body_postings;
  NamedList<Bitmap> title_postings;
  NamedList<NamedList<Bitmap>> field_values;
  NamedList<SnapshotNumeric> numeric_fields;
  Bitmap valid;
  Bitmap deleted;
  std::vector<std::pair<uint64_t, uint32_t>> ext_to_int;
  std::vector<uint64_t> doc_offsets;
  uint64_t next_doc_offset = 0;
  uint64_t ids_len = 0;
  uint64_t titles_len = 0;
  uint64_t meta_len = 0;
  std::vector<uint32_t> doc_lens;
  NamedList<std::vector<uint16_t>> body_tfs;
  NamedList<std::vector<uint16_t>> title_tfs;
  NamedList<Bitmap> field_unindexed;
  uint32_t meta_key_format = 1;
};

// The layouts, in the order the loader tries them.
enum class SnapshotLayout : uint8_t { kCurrent, kV4, kV3, kV2, kV1 };
// "SnapshotData", "SnapshotDataV4", ..., "SnapshotDataV1".
const char* snapshot_layout_name(SnapshotLayout layout);

// Limits of the loader.
inline constexpr size_t kSnapshotReadBufferBytes = 256 * 1024;
inline constexpr size_t kSnapshotWriteBufferBytes = 1024 * 1024;

// ---- Encoding ------------------------------------------------------------

// Buffered encoder into a file descriptor (flushing every 1 MiB) or into
// memory. The first write error is kept and every later call is a no-op;
// finish() reports it.
class SnapshotWriter {
 public:
  // Writes into `*out` (appending).
  explicit SnapshotWriter(std::vector<uint8_t>* out) : out_(out) {}
  // Writes to the descriptor (borrowed) through a 1 MiB buffer.
  explicit SnapshotWriter(int fd) : fd_(fd) { buf_.reserve(kSnapshotWriteBufferBytes); }

  void u8(uint8_t v) { bytes(&v, 1); }
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void count(size_t n) { u64(static_cast<uint64_t>(n)); }
  void str(std::string_view s) {
    count(s.size());
    bytes(s.data(), s.size());
  }
  // u64 byte count, then the portable serialization.
  void bitmap(const Bitmap& b);
  void bytes(const void* p, size_t n);

  // Flushes the buffer (descriptor mode); the first error of any call.
  Status finish();
  // Bytes encoded so far.
  uint64_t written() const { return written_; }

 private:
  void flush();

  std::vector<uint8_t>* out_ = nullptr;
  int fd_ = -1;
  std::vector<uint8_t> buf_;
  uint64_t written_ = 0;
  Status status_;
};

// Writes `data` in `layout`: a legacy layout writes its prefix of the fields
// (V1 with each numeric value narrowed to a 32-bit float in the first form).
// Only the downgrade helper and tests write legacy layouts.
void encode_snapshot(const SnapshotData& data, SnapshotLayout layout, SnapshotWriter& w);
std::vector<uint8_t> encode_snapshot(const SnapshotData& data,
                                     SnapshotLayout layout = SnapshotLayout::kCurrent);

// ---- Decoding ------------------------------------------------------------

// Whether `bytes` is exactly one well-formed Roaring portable serialization
// (ascending keys, ascending array values, non-overlapping runs inside their
// chunk, bitset cardinalities as declared).
bool roaring_portable_well_formed(std::span<const uint8_t> bytes);

// Decodes `bytes`, which must hold exactly one value of `layout`. A legacy
// value is converted to the current form: missing fields empty,
// meta_key_format 0, first-form numeric indexes re-inserted as doubles.
Result<SnapshotData> decode_snapshot(std::span<const uint8_t> bytes, SnapshotLayout layout);

struct LoadedSnapshot {
  SnapshotData data;
  SnapshotLayout layout = SnapshotLayout::kCurrent;
  // CRC-32 of the whole file, when asked for.
  std::optional<uint32_t> crc;
};

// Loads `path`: nullopt when the file does not exist; an invalid-data error
// when it is longer than TARNWICK_MAX_SNAPSHOT_BYTES ("snapshot.bin exceeds
// sane limit: {} bytes > {} bytes") or fits no layout ("snapshot.bin does not
// contain one complete known layout"); the OS error of a failed open or
// read. The current layout is decoded in one streaming pass through a
// 256 KiB buffer that also computes the checksum; only a file that fails it
// is read whole for the legacy attempts (V4, V3, V2, V1 in that order). No
// read goes past the length the file had when it was opened.
Result<std::optional<LoadedSnapshot>> safe_deserialize_snapshot_with_crc(const std::string& path,
                                                                         bool want_crc);

}  // namespace tarnwick
