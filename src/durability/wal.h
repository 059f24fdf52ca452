// wal.bin's byte format: the WalEntry payload encoding and the v2 record
// framing around it.
//
// A v2 record is
//   "TWR2" | u32 payload length | u32 CRC-32 of the payload | payload
// with every integer little-endian, so a payload of N bytes takes N + 12
// bytes of the file. A legacy record (still read, never written) is the bare
// payload. The payload is one WalEntry:
//   u32 variant index, then the variant's fields in order;
//   strings: u64 byte count + UTF-8 bytes; lists: u64 count + elements;
//   optional values: one tag byte (0 absent, 1 present) + the value.
// No padding and no trailing bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sys/status.h"

namespace tarnwick {

inline constexpr std::array<uint8_t, 4> kWalRecordMagic = {'T', 'W', 'R', '2'};
inline constexpr size_t kWalRecordHeaderBytes = 12;
// The length field is 32 bits wide.
inline constexpr uint64_t kMaxWalPayloadBytes = 0xFFFFFFFFull;

// Width of a store identity (store.id's random bytes).
inline constexpr size_t kWalStoreIdBytes = 16;
using WalStoreId = std::array<uint8_t, kWalStoreIdBytes>;

// One logged change or group marker. Variant indexes on disk: Add = 0,
// Delete = 1, Commit = 2, LogStart = 3.
struct WalEntry {
  // Insert this document unless a live document with `id` exists.
  struct Add {
    std::string id;
    std::string content;
    std::optional<std::string> title;
    std::string metadata;  // JSON object text; "{}" when the caller gave none
    std::optional<std::vector<std::string>> skip_index;
    bool operator==(const Add&) const = default;
  };
  // Delete the live document with `id`, if any.
  struct Delete {
    std::string id;
    bool operator==(const Delete&) const = default;
  };

  // Ends a group: the changes since the previous Commit (or the LogStart)
  // take effect together. No fields.
  struct Commit {
    bool operator==(const Commit&) const = default;
  };
  // The first record of a grouped log: the identity of the store whose log
  // this is (16 raw bytes, no count), all zeros when the store had no
  // store.id yet when the log began.
  struct LogStart {
    WalStoreId store_id{};
    bool operator==(const LogStart&) const = default;
  };

  std::variant<Add, Delete, Commit, LogStart> value;
  bool operator==(const WalEntry&) const = default;

  bool is_change() const { return value.index() <= 1; }
};

// The encoded v2 records of the two markers: a Commit is 16 bytes, a
// LogStart 32.
inline constexpr size_t kWalCommitRecordBytes = kWalRecordHeaderBytes + 4;
inline constexpr size_t kWalLogStartRecordBytes = kWalRecordHeaderBytes + 4 + kWalStoreIdBytes;

// The borrowed form of WalEntry::Add, for logging from caller-owned strings
// without copying them. Encodes to exactly the bytes of the owned Add.
struct WalEntryRef {
  std::string_view id;
  std::string_view content;
  std::optional<std::string_view> title;
  std::string_view metadata;
  std::optional<std::span<const std::string>> skip_index;
};

WalEntryRef wal_entry_ref(const WalEntry::Add& add);

// ---- Encoding ----------------------------------------------------------

// The payload bytes of one entry, in a vector sized exactly once. Fails with
// an invalid-data error if a string is not valid UTF-8 (such a record could
// never be replayed) or the payload would not fit the 32-bit length field.
Result<std::vector<uint8_t>> encode_wal_entry(const WalEntryRef& add);
Result<std::vector<uint8_t>> encode_wal_entry(const WalEntry& entry);

// The 12-byte v2 header for `payload` (whose size must be at most
// kMaxWalPayloadBytes).
std::array<uint8_t, kWalRecordHeaderBytes> wal_record_header(std::span<const uint8_t> payload);

// A whole v2 record (header + payload) in one vector.
Result<std::vector<uint8_t>> encode_wal_record(const WalEntry& entry);

// ---- Decoding ----------------------------------------------------------

// Decodes a payload that must hold exactly one entry. The error is an
// invalid-data Status whose text describes the defect: running out of bytes,
// a bad variant index, a bad option tag, invalid UTF-8 or trailing bytes.
Result<WalEntry> decode_wal_payload(std::span<const uint8_t> payload);

// Decodes one entry from the front of `bytes` and reports how many bytes it
// took; later bytes are left alone. This reads a legacy (unframed) record.
struct DecodedWalEntry {
  WalEntry entry;
  size_t size = 0;
};
Result<DecodedWalEntry> decode_wal_entry_prefix(std::span<const uint8_t> bytes);

// Why a v2 record could not be taken from the front of a byte span.
enum class WalRecordFault : uint8_t {
  kNone = 0,
  kNoMagic,                 // fewer than 4 bytes, or not "TWR2": not a v2 record
  kTruncatedHeader,         // "TWR2" but fewer than 12 bytes
  kLengthExceedsRemaining,  // the payload runs past the end of the span
  kCrcMismatch,             // complete record, checksum wrong: damage
  kUndecodablePayload,      // complete record, checksum right, payload bad: damage
};

// The outcome of parse_wal_record. `reason` is the text replay reports for
// the fault (empty when ok); `size` is the record's byte count (12 + length)
// whenever the header could be read; `entry` is set only when ok.
struct WalRecordParse {
  WalRecordFault fault = WalRecordFault::kNone;
  std::string reason;
  size_t size = 0;
  std::optional<WalEntry> entry;

  bool ok() const { return fault == WalRecordFault::kNone; }
  // A complete record that failed verification, as opposed to one cut short.
  bool is_damage() const {
    return fault == WalRecordFault::kCrcMismatch || fault == WalRecordFault::kUndecodablePayload;
  }
};

// Parses the v2 record that starts at bytes[0]. Never reads past the span.
WalRecordParse parse_wal_record(std::span<const uint8_t> bytes);

// True when a complete v2 record with a matching checksum starts at bytes[0]
// (magic, length within the span, CRC); the payload is not decoded.
bool wal_record_frame_intact(std::span<const uint8_t> bytes);

}  // namespace tarnwick
