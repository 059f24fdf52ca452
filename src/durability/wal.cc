/*
 * Encodes WAL entries into byte payloads, frames them as checksummed records, and parses both
 * back. A payload starts with a little-endian u32 variant index (Add, Delete, Commit, LogStart),
 * followed by length-prefixed UTF-8 strings, one-byte option tags and counts in a fixed field
 * order. encode_wal_entry computes the exact payload size first, so the Encoder can fill a buffer
 * of exactly that size. encode_wal_record puts a header from wal_record_header in front: magic,
 * payload length and CRC-32. parse_wal_record checks magic, header size, length and CRC in that
 * order before decoding, and reports the first fault it finds; decode_wal_entry_prefix decodes an
 * unframed entry and returns how many bytes it used.
 */
#include "durability/wal.h"

#include <simdjson.h>

#include <cstring>

#include "sys/crc32.h"

namespace tarnwick {
namespace {

// These values are written as each payload's first u32, and decode_entry rejects any other value,
// so they cannot be renumbered without breaking logs already on disk.
constexpr uint32_t kVariantAdd = 0;
constexpr uint32_t kVariantDelete = 1;
constexpr uint32_t kVariantCommit = 2;
constexpr uint32_t kVariantLogStart = 3;

// Used both by check_utf8 before encoding and by Decoder::str while decoding, so a string that was
// logged can also be read back.
bool valid_utf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

// Writes into a vector that was sized to the exact encoded length up front;
// `pos` never passes the end.
class Encoder {
 public:
  // out_ starts zero-filled at len bytes; the writes below do no bounds checks and rely on len
  // matching the layout exactly.
  explicit Encoder(size_t len) : out_(len) {}

  void u32(uint32_t v) {
    // Little-endian: byte i holds bits 8i to 8i+7, so 0x01020304 is written as 04 03 02 01.
    for (int i = 0; i < 4; ++i) out_[pos_++] = static_cast<uint8_t>(v >> (8 * i));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_[pos_++] = static_cast<uint8_t>(v >> (8 * i));
  }
  void u8(uint8_t v) { out_[pos_++] = v; }
  // A string is its u64 byte count followed by its raw bytes, with no terminator, so "ab" takes 10
  // bytes. The memcpy is skipped for an empty view, whose data pointer may be null.
  void str(std::string_view s) {
    u64(s.size());
    if (!s.empty()) std::memcpy(out_.data() + pos_, s.data(), s.size());
    pos_ += s.size();
  }

  std::vector<uint8_t> finish() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
  size_t pos_ = 0;
};

Status check_utf8(std::string_view s, const char* field) {
  if (valid_utf8(s)) return Status::Ok();
  return Status::InvalidData(std::string("cannot log a WalEntry: ") + field +
                             " is not valid UTF-8");
}

// The bound covers the payload only; the record header is not counted.
Status check_payload_len(uint64_t len) {
  if (len <= kMaxWalPayloadBytes) return Status::Ok();
  return Status::InvalidData("cannot log a WalEntry of " + std::to_string(len) +
                             " bytes: a record holds at most " +
                             std::to_string(kMaxWalPayloadBytes) + " bytes");
}

// Reads from a byte span, tracking the position; every read checks the bytes
// that remain first, so a forged count can neither overrun nor allocate
// beyond the input.
class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> in) : in_(in) {}

  size_t pos() const { return pos_; }
  size_t remaining() const { return in_.size() - pos_; }

  Status u8(uint8_t* v, const char* what) {
    TW_RETURN_IF_ERROR(need(1, what));
    *v = in_[pos_++];
    return Status::Ok();
  }
  Status u32(uint32_t* v, const char* what) {
    TW_RETURN_IF_ERROR(need(4, what));
    uint32_t r = 0;
    for (int i = 0; i < 4; ++i) r |= uint32_t{in_[pos_ + i]} << (8 * i);
    pos_ += 4;
    *v = r;
    return Status::Ok();
  }
  Status u64(uint64_t* v, const char* what) {
    TW_RETURN_IF_ERROR(need(8, what));
    uint64_t r = 0;
    for (int i = 0; i < 8; ++i) r |= uint64_t{in_[pos_ + i]} << (8 * i);
    pos_ += 8;
    *v = r;
    return Status::Ok();
  }
  // The count is compared with the bytes that remain before anything is copied, so a forged count
  // fails with a message and never reads past the end.
  Status str(std::string* out, const char* what) {
    uint64_t n;
    TW_RETURN_IF_ERROR(u64(&n, what));
    if (n > remaining()) {
      return Status::InvalidData("unexpected end of WalEntry: " + std::string(what) + " of " +
                                 std::to_string(n) + " bytes at byte " + std::to_string(pos_) +
                                 " but only " + std::to_string(remaining()) + " bytes remain");
    }
    std::string_view s(reinterpret_cast<const char*>(in_.data()) + pos_, n);
    if (!valid_utf8(s)) {
      return Status::InvalidData("invalid UTF-8 in WalEntry " + std::string(what) + " at byte " +
                                 std::to_string(pos_));
    }
    out->assign(s);
    pos_ += n;
    return Status::Ok();
  }
  // One option tag: *present is set for 1, false for 0; any other byte fails.
  Status tag(bool* present, const char* what) {
    // The position is saved before the tag is read, so the error message names the tag's own byte.
    size_t at = pos_;
    uint8_t t;
    TW_RETURN_IF_ERROR(u8(&t, what));
    if (t > 1) {
      return Status::InvalidData("invalid option tag " + std::to_string(t) + " for WalEntry " +
                                 what + " at byte " + std::to_string(at));
    }
    *present = t == 1;
    return Status::Ok();
  }

 private:
  Status need(size_t n, const char* what) {
    if (remaining() >= n) return Status::Ok();
    return Status::InvalidData("unexpected end of WalEntry reading " + std::string(what) +
                               " at byte " + std::to_string(pos_) + ": " + std::to_string(n) +
                               " bytes needed, " + std::to_string(remaining()) + " remain");
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// Reads the fields in the same order encode_wal_entry writes them: id, content, title option,
// metadata, skip_index option. It leaves the decoder just past the entry's last byte, and trailing
// input is left to the caller to judge.
Status decode_entry(Decoder& d, WalEntry* out) {
  uint32_t variant;
  TW_RETURN_IF_ERROR(d.u32(&variant, "variant index"));
  if (variant == kVariantAdd) {
    WalEntry::Add add;
    TW_RETURN_IF_ERROR(d.str(&add.id, "id"));
    TW_RETURN_IF_ERROR(d.str(&add.content, "content"));
    bool present;
    TW_RETURN_IF_ERROR(d.tag(&present, "title"));
    // The optional is emplaced first so the string is decoded straight into it.
    if (present) TW_RETURN_IF_ERROR(d.str(&add.title.emplace(), "title"));
    TW_RETURN_IF_ERROR(d.str(&add.metadata, "metadata"));
    TW_RETURN_IF_ERROR(d.tag(&present, "skip_index"));
    if (present) {
      uint64_t n;
      TW_RETURN_IF_ERROR(d.u64(&n, "skip_index count"));
      // Each element takes at least its 8-byte count: bound the count by the
      // input before reserving anything.
      if (n > d.remaining() / 8) {
        return Status::InvalidData("unexpected end of WalEntry: skip_index of " +
                                   std::to_string(n) + " names at byte " + std::to_string(d.pos()) +
                                   " but only " + std::to_string(d.remaining()) + " bytes remain");
      }
      auto& names = add.skip_index.emplace();
      // The resize is safe only because the count was bounded above; each element is then filled
      // by one str read.
      names.resize(n);
      for (auto& name : names) TW_RETURN_IF_ERROR(d.str(&name, "skip_index name"));
    }
    out->value = std::move(add);
    return Status::Ok();
  }
  if (variant == kVariantDelete) {
    WalEntry::Delete del;
    TW_RETURN_IF_ERROR(d.str(&del.id, "id"));
    out->value = std::move(del);
    return Status::Ok();
  }
  if (variant == kVariantCommit) {
    out->value.emplace<WalEntry::Commit>();
    return Status::Ok();
  }
  if (variant == kVariantLogStart) {
    auto& start = out->value.emplace<WalEntry::LogStart>();
    // The store identity has a fixed size and no length prefix; reading it byte by byte means a
    // short input fails at the exact byte.
    for (uint8_t& b : start.store_id) TW_RETURN_IF_ERROR(d.u8(&b, "store identity"));
    return Status::Ok();
  }
  return Status::InvalidData("invalid WalEntry variant index " + std::to_string(variant) +
                             " (expected 0 to 3)");
}

// Reads four little-endian bytes without a bounds check; every caller checks the header size
// first.
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The size test comes first, so input shorter than four bytes is reported as missing magic.
bool has_magic(std::span<const uint8_t> bytes) {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), kWalRecordMagic.data(), 4) == 0;
}

}  // namespace

// The result holds views into `add`, so `add` must outlive it.
WalEntryRef wal_entry_ref(const WalEntry::Add& add) {
  WalEntryRef r;
  r.id = add.id;
  r.content = add.content;
  if (add.title) r.title = std::string_view(*add.title);
  r.metadata = add.metadata;
  if (add.skip_index) r.skip_index = std::span<const std::string>(*add.skip_index);
  return r;
}

// The exact size, with an example: id "a", content "bc", no title, metadata "", no skip_index
// gives 4 + (8+1) + (8+2) + 1 + (8+0) + 1 = 33 bytes. All strings are validated before any memory
// is allocated.
Result<std::vector<uint8_t>> encode_wal_entry(const WalEntryRef& add) {
  TW_RETURN_IF_ERROR(check_utf8(add.id, "id"));
  TW_RETURN_IF_ERROR(check_utf8(add.content, "content"));
  if (add.title) TW_RETURN_IF_ERROR(check_utf8(*add.title, "title"));
  TW_RETURN_IF_ERROR(check_utf8(add.metadata, "metadata"));
  // Sizes of strings in memory cannot overflow a 64-bit sum.
  uint64_t len = 4 + 8 + add.id.size() + 8 + add.content.size() + 1 +
                 (add.title ? 8 + add.title->size() : 0) + 8 + add.metadata.size() + 1;
  if (add.skip_index) {
    len += 8;
    for (const auto& name : *add.skip_index) {
      TW_RETURN_IF_ERROR(check_utf8(name, "a skip_index name"));
      len += 8 + name.size();
    }
  }
  // An oversized entry is rejected here, before the buffer is allocated.
  TW_RETURN_IF_ERROR(check_payload_len(len));

  Encoder e(static_cast<size_t>(len));
  e.u32(kVariantAdd);
  e.str(add.id);
  e.str(add.content);
  if (add.title) {
    e.u8(1);
    e.str(*add.title);
  } else {
    e.u8(0);
  }
  e.str(add.metadata);
  if (add.skip_index) {
    e.u8(1);
    e.u64(add.skip_index->size());
    for (const auto& name : *add.skip_index) e.str(name);
  } else {
    e.u8(0);
  }
  return e.finish();
}

// A Commit payload is just its 4-byte variant index, and a LogStart payload adds the fixed-size
// store id.
Result<std::vector<uint8_t>> encode_wal_entry(const WalEntry& entry) {
  if (const auto* add = std::get_if<WalEntry::Add>(&entry.value)) {
    return encode_wal_entry(wal_entry_ref(*add));
  }
  if (std::holds_alternative<WalEntry::Commit>(entry.value)) {
    Encoder e(4);
    e.u32(kVariantCommit);
    return e.finish();
  }
  if (const auto* start = std::get_if<WalEntry::LogStart>(&entry.value)) {
    Encoder e(4 + kWalStoreIdBytes);
    e.u32(kVariantLogStart);
    for (uint8_t b : start->store_id) e.u8(b);
    return e.finish();
  }
  // Reached for any alternative not matched above; std::get throws if the entry does not hold a
  // Delete.
  const auto& del = std::get<WalEntry::Delete>(entry.value);
  TW_RETURN_IF_ERROR(check_utf8(del.id, "id"));
  uint64_t len = 4 + 8 + del.id.size();
  TW_RETURN_IF_ERROR(check_payload_len(len));
  Encoder e(static_cast<size_t>(len));
  e.u32(kVariantDelete);
  e.str(del.id);
  return e.finish();
}

// Header layout: bytes 0 to 3 are the magic, 4 to 7 the payload length, 8 to 11 the CRC-32 of the
// payload, with both numbers little-endian.
std::array<uint8_t, kWalRecordHeaderBytes> wal_record_header(std::span<const uint8_t> payload) {
  std::array<uint8_t, kWalRecordHeaderBytes> h;
  std::memcpy(h.data(), kWalRecordMagic.data(), 4);
  uint32_t len = static_cast<uint32_t>(payload.size());
  uint32_t crc = crc32_ieee(payload);
  for (int i = 0; i < 4; ++i) {
    h[4 + i] = static_cast<uint8_t>(len >> (8 * i));
    h[8 + i] = static_cast<uint8_t>(crc >> (8 * i));
  }
  return h;
}

Result<std::vector<uint8_t>> encode_wal_record(const WalEntry& entry) {
  TW_ASSIGN_OR_RETURN(std::vector<uint8_t> payload, encode_wal_entry(entry));
  auto header = wal_record_header(payload);
  std::vector<uint8_t> out;
  out.reserve(header.size() + payload.size());
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Unlike decode_wal_entry_prefix, this requires the entry to use every byte, so a payload with
// leftover bytes is rejected.
Result<WalEntry> decode_wal_payload(std::span<const uint8_t> payload) {
  Decoder d(payload);
  WalEntry entry;
  TW_RETURN_IF_ERROR(decode_entry(d, &entry));
  if (d.remaining() != 0) {
    return Status::InvalidData(std::to_string(d.remaining()) +
                               " trailing bytes after the WalEntry at byte " +
                               std::to_string(d.pos()));
  }
  return entry;
}

// GCC 12 reports the optional inside an Add alternative that this function
// never constructs as "maybe uninitialized" when the moved-from entry is
// destroyed (a known false positive with std::variant of four alternatives).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Extra bytes after the entry are allowed; the returned position tells the caller where the next
// data begins.
Result<DecodedWalEntry> decode_wal_entry_prefix(std::span<const uint8_t> bytes) {
  Decoder d(bytes);
  WalEntry entry;
  TW_RETURN_IF_ERROR(decode_entry(d, &entry));
  return DecodedWalEntry{std::move(entry), d.pos()};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// r.size is set as soon as the length is read, so a caller still sees the framed size when the CRC
// or the decode fails. The length check comes before the subspan, which keeps the subspan in
// range.
WalRecordParse parse_wal_record(std::span<const uint8_t> bytes) {
  WalRecordParse r;
  if (!has_magic(bytes)) {
    r.fault = WalRecordFault::kNoMagic;
    r.reason = "no v2 WAL record magic";
    return r;
  }
  if (bytes.size() < kWalRecordHeaderBytes) {
    r.fault = WalRecordFault::kTruncatedHeader;
    r.reason = "truncated v2 WAL record header";
    return r;
  }
  uint32_t len = le32(bytes.data() + 4);
  uint32_t crc = le32(bytes.data() + 8);
  // size_t{len} widens the value before the addition, so a length near UINT32_MAX cannot wrap when
  // the header size is added.
  r.size = kWalRecordHeaderBytes + size_t{len};
  size_t remaining = bytes.size() - kWalRecordHeaderBytes;
  if (len > remaining) {
    r.fault = WalRecordFault::kLengthExceedsRemaining;
    r.reason = "v2 WAL record length " + std::to_string(len) + " exceeds " +
               std::to_string(remaining) + " remaining bytes";
    return r;
  }
  auto payload = bytes.subspan(kWalRecordHeaderBytes, len);
  if (crc32_ieee(payload) != crc) {
    r.fault = WalRecordFault::kCrcMismatch;
    r.reason = "v2 WAL record CRC mismatch (silent corruption)";
    return r;
  }
  auto entry = decode_wal_payload(payload);
  if (!entry.ok()) {
    r.fault = WalRecordFault::kUndecodablePayload;
    r.reason = "v2 WAL record failed to decode: " + entry.status().message();
    return r;
  }
  r.entry = std::move(entry).value();
  return r;
}

// Runs the same checks as parse_wal_record up to the CRC but never decodes the payload, so a frame
// whose payload would fail to decode still counts as intact.
bool wal_record_frame_intact(std::span<const uint8_t> bytes) {
  if (!has_magic(bytes) || bytes.size() < kWalRecordHeaderBytes) return false;
  uint32_t len = le32(bytes.data() + 4);
  if (len > bytes.size() - kWalRecordHeaderBytes) return false;
  return crc32_ieee(bytes.subspan(kWalRecordHeaderBytes, len)) == le32(bytes.data() + 8);
}

}  // namespace tarnwick
