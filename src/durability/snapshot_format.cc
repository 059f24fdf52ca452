/*
 * Serialises SnapshotData into a little-endian byte stream and parses it back, for the current
 * layout and four older ones. SnapshotWriter collects bytes either in a caller's vector or in a
 * buffer that it flushes to a file descriptor, and it remembers the first write error.
 * encode_snapshot drives the writer field by field and appends the layout-specific fields at the
 * end. Decoding follows the same order in Decoder, which is templated over an in-memory source or
 * a buffered pread source that can checksum what it reads, and every bitmap payload is checked for
 * structure before CRoaring parses it. Loading a file first streams it as the current layout, then
 * reads it whole and tries the older layouts from newest to oldest.
 */
#include "durability/snapshot_format.h"

#include <fcntl.h>
#include <roaring/roaring.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "index/doc_files.h"
#include "index/numeric_bsi.h"
#include "sys/crc32.h"
#include "sys/env_config.h"
#include "sys/fs_util.h"
#include "sys/mmap_file.h"

namespace tarnwick {

// Maps each layout to the name of its data form; a value outside the enumerators falls through to
// "unknown".
const char* snapshot_layout_name(SnapshotLayout layout) {
  switch (layout) {
    case SnapshotLayout::kCurrent:
      return "SnapshotData";
    case SnapshotLayout::kV4:
      return "SnapshotDataV4";
    case SnapshotLayout::kV3:
      return "SnapshotDataV3";
    case SnapshotLayout::kV2:
      return "SnapshotDataV2";
    case SnapshotLayout::kV1:
      return "SnapshotDataV1";
  }
  return "unknown";
}

namespace {

// Fields of each layout beyond the common first twelve.
bool has_doc_lens(SnapshotLayout l) {
  // The optional tails build on each other: doc lengths exist from kV3 on, term frequencies from
  // kV4 on, and the unindexed-field maps with the metadata key format only in kCurrent. Encoder
  // and decoder both consult these, which keeps the two in step.
  return l == SnapshotLayout::kCurrent || l == SnapshotLayout::kV4 || l == SnapshotLayout::kV3;
}
bool has_tfs(SnapshotLayout l) { return l == SnapshotLayout::kCurrent || l == SnapshotLayout::kV4; }
bool has_unindexed(SnapshotLayout l) { return l == SnapshotLayout::kCurrent; }

template <typename T>
void put_le(uint8_t* p, T v) {
  // Low byte first: put_le<uint16_t>(p, 0x0102) stores 0x02 then 0x01.
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
template <typename T>
T get_le(const uint8_t* p) {
  T v = 0;
  // Each byte is widened to T before the shift, so shifts of up to 56 bits stay in range for
  // 64-bit values.
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(T{p[i]} << (8 * i));
  return v;
}

}  // namespace

// ---- SnapshotWriter --------------------------------------------------------

void SnapshotWriter::u16(uint16_t v) {
  uint8_t b[2];
  put_le(b, v);
  bytes(b, 2);
}
void SnapshotWriter::u32(uint32_t v) {
  uint8_t b[4];
  put_le(b, v);
  bytes(b, 4);
}
void SnapshotWriter::u64(uint64_t v) {
  uint8_t b[8];
  put_le(b, v);
  bytes(b, 8);
}

void SnapshotWriter::bytes(const void* p, size_t n) {
  // After the first failure every later write is dropped, so finish() reports that first error.
  // Empty writes change nothing, and written_ counts a byte as soon as it is accepted, even while
  // it still sits in the buffer in file mode.
  if (!status_.ok() || n == 0) return;
  written_ += n;
  const auto* src = static_cast<const uint8_t*>(p);
  // Memory mode appends directly and never buffers, so flush() has nothing to do there.
  if (out_) {
    out_->insert(out_->end(), src, src + n);
    return;
  }
  // Emptying the buffer first keeps the file in call order when a large block goes straight to the
  // descriptor below.
  if (buf_.size() + n > kSnapshotWriteBufferBytes) flush();
  // Blocks at least as large as the buffer bypass it. The status is checked again because the
  // flush just above may have failed.
  if (n >= kSnapshotWriteBufferBytes) {
    if (status_.ok()) status_ = write_all_fd(fd_, std::span<const uint8_t>(src, n));
    return;
  }
  buf_.insert(buf_.end(), src, src + n);
}

void SnapshotWriter::bitmap(const Bitmap& b) {
  // Stored as a u64 byte count followed by CRoaring's portable serialization, which is the form
  // Decoder::bitmap reads back and checks.
  const size_t n = roaring_bitmap_portable_size_in_bytes(&b.roaring);
  u64(n);
  // Reused across calls to avoid one allocation per bitmap; it is thread-local, so writers on
  // different threads never share it.
  thread_local std::vector<char> scratch;
  scratch.resize(n);
  roaring_bitmap_portable_serialize(&b.roaring, scratch.data());
  bytes(scratch.data(), n);
}

void SnapshotWriter::flush() {
  // Does nothing in memory mode, with an empty buffer, or once an error is recorded. The buffer is
  // cleared even when the write fails.
  if (out_ || buf_.empty() || !status_.ok()) return;
  status_ = write_all_fd(fd_, buf_);
  buf_.clear();
}

Status SnapshotWriter::finish() {
  // The single point where file-mode callers learn whether any write failed.
  flush();
  return status_;
}

// ---- Encoding --------------------------------------------------------------

namespace {

template <typename V, typename Fn>
void put_sorted_map(SnapshotWriter& w, const NamedList<V>& m, Fn&& put_value) {
  // Entries are sorted through pointers into ascending key order, so the output does not depend on
  // the list's order and no values are copied.
  std::vector<const std::pair<std::string, V>*> order;
  order.reserve(m.size());
  for (const auto& e : m) order.push_back(&e);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
  // The entry count comes before the entries; the decoder reads each entry as a string followed by
  // its value.
  w.count(order.size());
  for (const auto* e : order) {
    w.str(e->first);
    put_value(e->second);
  }
}

void put_bitmap_map(SnapshotWriter& w, const NamedList<Bitmap>& m) {
  put_sorted_map(w, m, [&](const Bitmap& b) { w.bitmap(b); });
}

void put_tf_map(SnapshotWriter& w, const NamedList<std::vector<uint16_t>>& m) {
  put_sorted_map(w, m, [&](const std::vector<uint16_t>& tfs) {
    w.count(tfs.size());
    for (uint16_t tf : tfs) w.u16(tf);
  });
}

// The first form of a numeric index: the value of each id narrowed to a
// 32-bit float, sliced over the float's order-preserving key.
void put_numeric_v1(SnapshotWriter& w, const SnapshotNumeric& n) {
  // The 64-bit key of each id is rebuilt from up to the first 64 slices, decoded to a double,
  // narrowed to a float and keyed again as 32 bits.
  std::vector<Bitmap> slices32(32);
  uint32_t min32 = UINT32_MAX, max32 = 0;
  int depth = 0;
  for (DocId id : n.exists) {
    uint64_t key = 0;
    for (size_t i = 0; i < n.slices.size() && i < 64; ++i) {
      if (n.slices[i].contains(id)) key |= uint64_t{1} << i;
    }
    const uint32_t k32 =
        NumericBsiIndex::encode_f32(static_cast<float>(NumericBsiIndex::decode(key)));
    min32 = std::min(min32, k32);
    max32 = std::max(max32, k32);
    // bit_width minus one is the index of the key's top set bit: key 0x80000000 has bit_width 32,
    // which gives depth 31; key 0 counts as depth 0.
    depth = std::max<int>(depth, k32 == 0 ? 0 : std::bit_width(k32) - 1);
    for (int i = 0; i < 32; ++i) {
      if ((k32 >> i) & 1) slices32[i].add(id);
    }
  }
  // Exactly 32 slice bitmaps, then exists, min, max and a depth byte, the order
  // Decoder::numeric_v1 reads them in. With no ids, min32 stays UINT32_MAX and max32 stays 0.
  for (const Bitmap& s : slices32) w.bitmap(s);
  w.bitmap(n.exists);
  w.u32(min32);
  w.u32(max32);
  w.u8(static_cast<uint8_t>(depth));
}

void put_numeric(SnapshotWriter& w, const SnapshotNumeric& n) {
  // The slice count is written, unlike the first form's fixed 32, so Decoder::numeric_current can
  // size its vector.
  w.count(n.slices.size());
  for (const Bitmap& s : n.slices) w.bitmap(s);
  w.bitmap(n.exists);
  w.u64(n.min_key);
  w.u64(n.max_key);
  w.u8(n.bit_depth);
}

}  // namespace

void encode_snapshot(const SnapshotData& d, SnapshotLayout layout, SnapshotWriter& w) {
  // The order of fields here is the file format. Decoder::snapshot reads them in exactly this
  // sequence, so moving one makes existing files unreadable.
  put_bitmap_map(w, d.body_postings);
  put_bitmap_map(w, d.title_postings);
  put_sorted_map(w, d.field_values, [&](const NamedList<Bitmap>& m) { put_bitmap_map(w, m); });
  put_sorted_map(w, d.numeric_fields, [&](const SnapshotNumeric& n) {
    if (layout == SnapshotLayout::kV1) {
      put_numeric_v1(w, n);
    } else {
      put_numeric(w, n);
    }
  });
  w.bitmap(d.valid);
  w.bitmap(d.deleted);
  // A sorted copy of the id pairs, ordered by hash then id, keeps the output deterministic without
  // touching the input.
  std::vector<std::pair<uint64_t, uint32_t>> ids = d.ext_to_int;
  std::sort(ids.begin(), ids.end());
  w.count(ids.size());
  for (const auto& [h, id] : ids) {
    w.u64(h);
    w.u32(id);
  }
  // The offset list is written as a count followed by u64 values, which Decoder::int_list reads
  // back in one block.
  w.count(d.doc_offsets.size());
  for (uint64_t o : d.doc_offsets) w.u64(o);
  w.u64(d.next_doc_offset);
  w.u64(d.ids_len);
  w.u64(d.titles_len);
  w.u64(d.meta_len);
  // Tails appear only in the layouts that have them, in this order, so an older layout's bytes end
  // right after meta_len or after its earlier tails.
  if (has_doc_lens(layout)) {
    w.count(d.doc_lens.size());
    for (uint32_t l : d.doc_lens) w.u32(l);
  }
  if (has_tfs(layout)) {
    put_tf_map(w, d.body_tfs);
    put_tf_map(w, d.title_tfs);
  }
  if (has_unindexed(layout)) {
    put_bitmap_map(w, d.field_unindexed);
    w.u32(d.meta_key_format);
  }
}

std::vector<uint8_t> encode_snapshot(const SnapshotData& data, SnapshotLayout layout) {
  // Memory mode, so the whole encoding ends up in `out`.
  std::vector<uint8_t> out;
  SnapshotWriter w(&out);
  encode_snapshot(data, layout, w);
  (void)w.finish();  // memory writes cannot fail
  return out;
}

// ---- Roaring payload check -------------------------------------------------

bool roaring_portable_well_formed(std::span<const uint8_t> b) {
  // Walks a CRoaring portable serialization and accepts it only when four things hold: every
  // length fits the span, container keys rise strictly, each container's contents are ordered and
  // within 16 bits, and the data ends exactly at the span's end.
  constexpr uint32_t kCookieNoRun = 12346;
  constexpr uint32_t kCookieRun = 12347;
  constexpr uint32_t kMaxArray = 4096;
  size_t pos = 0;
  // need() cannot underflow, because pos only advances after a check that the bytes exist.
  auto need = [&](size_t n) { return b.size() - pos >= n; };
  if (!need(4)) return false;
  const uint32_t cookie = get_le<uint32_t>(b.data());
  pos = 4;
  uint32_t size = 0;
  bool has_run = false;
  std::span<const uint8_t> run_flags;
  // The run cookie carries the container count minus one in its top 16 bits and is followed by one
  // flag bit per container. For example, cookie 0x0002303B means 3 containers and 1 flag byte.
  if ((cookie & 0xFFFF) == kCookieRun) {
    has_run = true;
    size = (cookie >> 16) + 1;
    const size_t flag_bytes = (size + 7) / 8;
    if (!need(flag_bytes)) return false;
    run_flags = b.subspan(pos, flag_bytes);
    pos += flag_bytes;
  } else if (cookie == kCookieNoRun) {
    // The no-run form stores an explicit u32 count, at most 65536.
    if (!need(4)) return false;
    size = get_le<uint32_t>(b.data() + pos);
    pos += 4;
    if (size > 65536) return false;
  } else {
    return false;
  }
  // The descriptive header holds, for each container, a u16 key and a u16 cardinality minus one.
  if (!need(size_t{size} * 4)) return false;
  const uint8_t* header = b.data() + pos;
  pos += size_t{size} * 4;
  // The run form leaves out the offset header of 4 bytes per container when it has fewer than four
  // containers; the no-run form always has it. Its values are skipped, not checked.
  if (!has_run || size >= 4) {  // the offset header
    if (!need(size_t{size} * 4)) return false;
    pos += size_t{size} * 4;
  }
  int64_t prev_key = -1;
  for (uint32_t c = 0; c < size; ++c) {
    const uint16_t key = get_le<uint16_t>(header + 4 * c);
    const uint32_t card = uint32_t{get_le<uint16_t>(header + 4 * c + 2)} + 1;
    // Keys must rise strictly; prev_key starts at -1, so key 0 is allowed first.
    if (int64_t{key} <= prev_key) return false;
    prev_key = key;
    const bool run = has_run && ((run_flags[c / 8] >> (c % 8)) & 1);
    if (run) {
      if (!need(2)) return false;
      const uint16_t n_runs = get_le<uint16_t>(b.data() + pos);
      pos += 2;
      // A run is a u16 start and a u16 length covering start..start+len. An empty run list is
      // rejected, each run must start after the previous run's last value, and none may end past
      // 0xFFFF.
      if (n_runs == 0 || !need(size_t{n_runs} * 4)) return false;
      int64_t prev_end = -1;
      for (uint16_t r = 0; r < n_runs; ++r) {
        const uint32_t start = get_le<uint16_t>(b.data() + pos + 4 * r);
        const uint32_t len = get_le<uint16_t>(b.data() + pos + 4 * r + 2);
        if (int64_t{start} <= prev_end || start + len > 0xFFFF) return false;
        prev_end = start + len;
      }
      pos += size_t{n_runs} * 4;
    } else if (card > kMaxArray) {
      if (!need(8192)) return false;
      uint64_t bits = 0;
      for (size_t w = 0; w < 1024; ++w) {
        bits += std::popcount(get_le<uint64_t>(b.data() + pos + 8 * w));
      }
      if (bits != card) return false;
      pos += 8192;
    } else {
      // Otherwise the container is an array of card u16 values in strictly rising order.
      if (!need(size_t{card} * 2)) return false;
      int64_t prev = -1;
      for (uint32_t i = 0; i < card; ++i) {
        const uint16_t v = get_le<uint16_t>(b.data() + pos + 2 * i);
        if (int64_t{v} <= prev) return false;
        prev = v;
      }
      pos += size_t{card} * 2;
    }
  }
  // Leftover bytes reject the payload, so a length prefix that is too long fails here.
  return pos == b.size();
}

// ---- Decoding --------------------------------------------------------------

namespace {

// Every decoding failure is InvalidData, which the loader below tells apart from OS errors when it
// decides whether to try the older layouts.
Status bad(std::string what) { return Status::InvalidData(std::move(what)); }

// A decoding source over bytes in memory.
class MemorySource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t remaining() const { return bytes_.size() - pos_; }
  uint64_t position() const { return pos_; }
  Status read(void* dst, size_t n) {
    // A short read fails without moving the position.
    if (n > remaining()) return bad("unexpected end of file");
    if (n == 0) return Status::Ok();  // dst may be null (an empty string)
    std::memcpy(dst, bytes_.data() + pos_, n);
    pos_ += n;
    return Status::Ok();
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// A decoding source streaming a file of known length through a fixed
// buffer, hashing every byte it takes from the file when asked to. It never
// reads past `len`, the length the file had when it was opened.
class FileSource {
 public:
  FileSource(int fd, uint64_t len, bool hash) : fd_(fd), len_(len), hash_(hash) {
    buf_.resize(kSnapshotReadBufferBytes);
  }
  // Counts from the length taken at open, not from the file's current size.
  uint64_t remaining() const { return len_ - pos_; }
  uint64_t position() const { return pos_; }
  uint32_t crc() const { return crc_; }
  Status read(void* dst, size_t n) {
    // This check up front also guarantees that fill() always has at least one byte to fetch, so
    // the loop below never spins on an empty fill.
    if (n > remaining()) return bad("unexpected end of file");
    auto* out = static_cast<uint8_t*>(dst);
    while (n > 0) {
      if (at_ == filled_) TW_RETURN_IF_ERROR(fill());
      const size_t take = std::min(n, filled_ - at_);
      std::memcpy(out, buf_.data() + at_, take);
      at_ += take;
      pos_ += take;
      out += take;
      n -= take;
    }
    return Status::Ok();
  }

 private:
  Status fill() {
    // Refills happen only once the buffer is drained, so pos_ is then the file offset of the first
    // unbuffered byte and reads run strictly in file order.
    const uint64_t file_at = pos_;
    // At most one buffer's worth, and never past len_.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf_.size(), len_ - file_at));
    size_t got = 0;
    while (got < want) {
      const ssize_t r =
          ::pread(fd_, buf_.data() + got, want - got, static_cast<off_t>(file_at + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Status::Os(errno);
      }
      // End of file before len_ means the file was truncated after its length was taken.
      if (r == 0) return bad("snapshot.bin shrank while it was read");
      got += static_cast<size_t>(r);
    }
    // The checksum extends over each filled block in order. A successful decode consumes all len_
    // bytes, so the checksum then equals the CRC-32 of the whole file.
    if (hash_) crc_ = crc32_extend(crc_, std::span<const uint8_t>(buf_.data(), got));
    at_ = 0;
    filled_ = got;
    return Status::Ok();
  }

  int fd_;
  uint64_t len_;
  bool hash_;
  uint32_t crc_ = 0;
  std::vector<uint8_t> buf_;
  size_t at_ = 0, filled_ = 0;
  uint64_t pos_ = 0;
};

// Decodes one SnapshotData value from a source. Each count is checked
// against the bytes left (times the smallest encoding of one element) before
// anything is reserved.
template <typename Source>
class Decoder {
 public:
  explicit Decoder(Source& src) : src_(src) {}

  Status snapshot(SnapshotLayout layout, SnapshotData* d) {
    TW_RETURN_IF_ERROR(bitmap_map(&d->body_postings));
    TW_RETURN_IF_ERROR(bitmap_map(&d->title_postings));
    uint64_t n = 0;
    // A field-value entry takes at least 16 bytes: an 8-byte name length and the 8-byte count of
    // its inner map.
    TW_RETURN_IF_ERROR(count(16, &n));
    d->field_values.resize(n);
    for (auto& [field, values] : d->field_values) {
      TW_RETURN_IF_ERROR(str(&field));
      TW_RETURN_IF_ERROR(bitmap_map(&values));
    }
    const bool first_form = layout == SnapshotLayout::kV1;
    // Minimum numeric entry sizes. The first form needs 8 for the name length, 33 bitmap length
    // prefixes of 8 bytes, and 9 bytes of min, max and depth, 281 in all. The current form needs 8
    // for the name, 8 for the slice count, 8 for the exists length and 17 for min, max and depth,
    // 41 in all.
    TW_RETURN_IF_ERROR(count(first_form ? 8 + 33 * 8 + 9 : 8 + 33, &n));
    d->numeric_fields.resize(n);
    for (auto& [field, numeric] : d->numeric_fields) {
      TW_RETURN_IF_ERROR(str(&field));
      TW_RETURN_IF_ERROR(first_form ? numeric_v1(&numeric) : numeric_current(&numeric));
    }
    TW_RETURN_IF_ERROR(bitmap(&d->valid));
    TW_RETURN_IF_ERROR(bitmap(&d->deleted));
    // Each id pair is a u64 hash and a u32 id, 12 bytes.
    TW_RETURN_IF_ERROR(count(12, &n));
    d->ext_to_int.resize(n);
    for (auto& [h, id] : d->ext_to_int) {
      TW_RETURN_IF_ERROR(u64(&h));
      TW_RETURN_IF_ERROR(u32(&id));
    }
    TW_RETURN_IF_ERROR(int_list(&d->doc_offsets));
    TW_RETURN_IF_ERROR(u64(&d->next_doc_offset));
    TW_RETURN_IF_ERROR(u64(&d->ids_len));
    TW_RETURN_IF_ERROR(u64(&d->titles_len));
    TW_RETURN_IF_ERROR(u64(&d->meta_len));
    // Layouts without the unindexed tail leave the key format at 0.
    d->meta_key_format = 0;
    if (has_doc_lens(layout)) TW_RETURN_IF_ERROR(int_list(&d->doc_lens));
    if (has_tfs(layout)) {
      TW_RETURN_IF_ERROR(tf_map(&d->body_tfs));
      TW_RETURN_IF_ERROR(tf_map(&d->title_tfs));
    }
    if (has_unindexed(layout)) {
      TW_RETURN_IF_ERROR(bitmap_map(&d->field_unindexed));
      TW_RETURN_IF_ERROR(u32(&d->meta_key_format));
    }
    return Status::Ok();
  }

 private:
  template <typename T>
  Status le(T* v) {
    uint8_t b[sizeof(T)] = {};
    TW_RETURN_IF_ERROR(src_.read(b, sizeof(T)));
    *v = get_le<T>(b);
    return Status::Ok();
  }
  Status u32(uint32_t* v) { return le(v); }
  Status u64(uint64_t* v) { return le(v); }

  // A count of elements that take at least `min_bytes` each.
  Status count(uint64_t min_bytes, uint64_t* n) {
    TW_RETURN_IF_ERROR(u64(n));
    // Dividing rather than multiplying avoids overflow. With 1000 bytes left and 16 bytes per
    // element, 62 is the largest count accepted and 63 fails.
    if (*n > src_.remaining() / min_bytes) {
      return bad("count " + std::to_string(*n) + " at byte " + std::to_string(src_.position()) +
                 " exceeds the " + std::to_string(src_.remaining()) + " bytes left");
    }
    return Status::Ok();
  }

  Status str(std::string* s) {
    uint64_t n = 0;
    TW_RETURN_IF_ERROR(count(1, &n));
    s->resize(n);
    TW_RETURN_IF_ERROR(src_.read(s->data(), n));
    // Every string, names and keys alike, must be valid UTF-8.
    if (!utf8_valid(*s)) return bad("invalid UTF-8 in a string");
    return Status::Ok();
  }

  Status bitmap(Bitmap* out) {
    uint64_t n = 0;
    TW_RETURN_IF_ERROR(count(1, &n));
    // scratch_ is reused for every bitmap within one decode.
    scratch_.resize(n);
    TW_RETURN_IF_ERROR(src_.read(scratch_.data(), n));
    // Three gates in turn: the structural walk above, CRoaring's own size reading matching the
    // prefix exactly, and its bounded deserializer returning a bitmap.
    if (!roaring_portable_well_formed(scratch_)) return bad("malformed bitmap");
    const char* p = reinterpret_cast<const char*>(scratch_.data());
    if (roaring_bitmap_portable_deserialize_size(p, n) != n) return bad("malformed bitmap");
    roaring_bitmap_t* r = roaring_bitmap_portable_deserialize_safe(p, n);
    if (r == nullptr) return bad("malformed bitmap");
    *out = Bitmap(r);
    return Status::Ok();
  }

  Status bitmap_map(NamedList<Bitmap>* m) {
    uint64_t n = 0;
    TW_RETURN_IF_ERROR(count(16, &n));
    // count's check bounds this resize by the bytes left, so a corrupt count cannot force a huge
    // allocation.
    m->resize(n);
    for (auto& [key, b] : *m) {
      TW_RETURN_IF_ERROR(str(&key));
      TW_RETURN_IF_ERROR(bitmap(&b));
    }
    return Status::Ok();
  }

  template <typename T>
  Status int_list(std::vector<T>* v) {
    uint64_t n = 0;
    // sizeof(T) bytes each, so n * sizeof(T) never exceeds the bytes left.
    TW_RETURN_IF_ERROR(count(sizeof(T), &n));
    v->resize(n);
    // One read for the whole list: the file's integers are little-endian,
    // as are the host's on every platform we build for (converted otherwise).
    TW_RETURN_IF_ERROR(src_.read(v->data(), n * sizeof(T)));
    if constexpr (std::endian::native != std::endian::little) {
      for (T& x : *v) x = get_le<T>(reinterpret_cast<const uint8_t*>(&x));
    }
    return Status::Ok();
  }

  Status tf_map(NamedList<std::vector<uint16_t>>* m) {
    uint64_t n = 0;
    TW_RETURN_IF_ERROR(count(16, &n));
    m->resize(n);
    for (auto& [term, tfs] : *m) {
      TW_RETURN_IF_ERROR(str(&term));
      TW_RETURN_IF_ERROR(int_list(&tfs));
    }
    return Status::Ok();
  }

  Status numeric_current(SnapshotNumeric* n) {
    uint64_t slices = 0;
    // Each slice takes at least its 8-byte length prefix.
    TW_RETURN_IF_ERROR(count(8, &slices));
    n->slices.resize(slices);
    for (Bitmap& s : n->slices) TW_RETURN_IF_ERROR(bitmap(&s));
    TW_RETURN_IF_ERROR(bitmap(&n->exists));
    TW_RETURN_IF_ERROR(u64(&n->min_key));
    TW_RETURN_IF_ERROR(u64(&n->max_key));
    return le(&n->bit_depth);
  }

  // The first form, converted: 32 slices over 32-bit float keys become the
  // values re-inserted as doubles.
  Status numeric_v1(SnapshotNumeric* n) {
    std::vector<Bitmap> slices32(32);
    for (Bitmap& s : slices32) TW_RETURN_IF_ERROR(bitmap(&s));
    Bitmap exists;
    TW_RETURN_IF_ERROR(bitmap(&exists));
    uint32_t min32 = 0, max32 = 0;
    uint8_t depth = 0;
    // The first form's min, max and depth are read only to move past them; the converted index
    // supplies its own.
    TW_RETURN_IF_ERROR(u32(&min32));
    TW_RETURN_IF_ERROR(u32(&max32));
    TW_RETURN_IF_ERROR(le(&depth));
    // from_legacy32 rebuilds the values from the 32-bit slices, and the result is copied slice by
    // slice into the current form's NumericBsiIndex::kSlices entries.
    NumericBsiIndex converted = NumericBsiIndex::from_legacy32(slices32, exists);
    *n = SnapshotNumeric();
    n->slices.resize(NumericBsiIndex::kSlices);
    for (int i = 0; i < NumericBsiIndex::kSlices; ++i) n->slices[i] = converted.slice_ids(i);
    n->exists = converted.ids();
    n->min_key = converted.min_key;
    n->max_key = converted.max_key;
    n->bit_depth = converted.bit_depth;
    return Status::Ok();
  }

  Source& src_;
  std::vector<uint8_t> scratch_;
};

template <typename Source>
Status decode_whole(Source& src, SnapshotLayout layout, SnapshotData* out) {
  Decoder<Source> dec(src);
  TW_RETURN_IF_ERROR(dec.snapshot(layout, out));
  // Requiring every byte to be consumed is what lets the loader tell layouts apart by trying them:
  // a newer file read as an older layout leaves its tails unread.
  if (src.remaining() != 0) {
    return bad(std::to_string(src.remaining()) + " bytes follow the last field");
  }
  return Status::Ok();
}

}  // namespace

Result<SnapshotData> decode_snapshot(std::span<const uint8_t> bytes, SnapshotLayout layout) {
  MemorySource src(bytes);
  SnapshotData d;
  TW_RETURN_IF_ERROR(decode_whole(src, layout, &d));
  return d;
}

Result<std::optional<LoadedSnapshot>> safe_deserialize_snapshot_with_crc(const std::string& path,
                                                                         bool want_crc) {
  auto opened = FileDescriptor::open(path, O_RDONLY);
  if (!opened.ok()) {
    // A missing file is not an error; it yields an empty optional.
    if (opened.status().os_errno() == ENOENT) return std::optional<LoadedSnapshot>();
    return opened.status();
  }
  const FileDescriptor fd = std::move(opened).value();
  // Messages name the file read: besides snapshot.bin this reads an
  // interrupted checkpoint's checkpoint.pending.
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  TW_ASSIGN_OR_RETURN(uint64_t len, fd_length(fd.get()));
  // Files larger than the configured maximum are refused before any byte is read or allocated.
  const uint64_t limit = config::max_snapshot_bytes();
  if (len > limit) {
    return bad(name + " exceeds sane limit: " + std::to_string(len) + " bytes > " +
               std::to_string(limit) + " bytes");
  }

  // The current layout, streamed once with its checksum.
  LoadedSnapshot loaded;
  {
    FileSource src(fd.get(), len, want_crc);
    // The common case reads the file once through the buffer and hashes it along the way when
    // asked.
    Status st = decode_whole(src, SnapshotLayout::kCurrent, &loaded.data);
    if (st.ok()) {
      if (want_crc) loaded.crc = src.crc();
      return std::optional<LoadedSnapshot>(std::move(loaded));
    }
    // An I/O error is returned as it is; only a data error falls through to the legacy layouts.
    if (st.kind() == ErrorKind::kOs) return st;
  }

  // Anything else is read whole and tried against the legacy layouts.
  std::vector<uint8_t> bytes(len);
  {
    FileSource src(fd.get(), len, false);
    TW_RETURN_IF_ERROR(src.read(bytes.data(), bytes.size()));
  }
  // Tried newest first. The first layout that consumes the bytes exactly wins, and its CRC is
  // taken over the buffer in one pass.
  for (SnapshotLayout layout :
       {SnapshotLayout::kV4, SnapshotLayout::kV3, SnapshotLayout::kV2, SnapshotLayout::kV1}) {
    LoadedSnapshot legacy;
    MemorySource src(bytes);
    if (!decode_whole(src, layout, &legacy.data).ok()) continue;
    legacy.layout = layout;
    if (want_crc) legacy.crc = crc32_ieee(std::span<const uint8_t>(bytes));
    return std::optional<LoadedSnapshot>(std::move(legacy));
  }
  // When no layout matches, the error names the file but not which layout came closest.
  return bad(name + " does not contain one complete known layout");
}

}  // namespace tarnwick
