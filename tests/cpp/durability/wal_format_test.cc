/*
 * Checks the write-ahead log's byte format against layouts built by hand with the
 * `testing::hand_*` helpers, which do not go through the encoder. An entry is encoded as a
 * payload: a little-endian u32 variant index, then its fields, with strings prefixed by a u64 byte
 * count. The writer frames each payload into a record 12 bytes longer, starting with the "TWR2"
 * magic and a u32 length. The tests cover several paths: round trips through framed parsing and
 * bare legacy-payload decoding, the fault kind and reason for each kind of bad record, the CRC-32
 * helper, and the refusal of invalid UTF-8 before anything is appended.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "durability/wal.h"
#include "durability/wal_writer.h"
#include "sys/crc32.h"
#include "wal_test_util.h"

namespace tarnwick {
namespace {

using testing::Bytes;

// Builds an Add entry from owned parts; `title` and `skip` stay distinguishable as absent
// (nullopt) versus present but empty.
WalEntry add_entry(std::string id, std::string content, std::optional<std::string> title,
                   std::string metadata, std::optional<std::vector<std::string>> skip) {
  return WalEntry{WalEntry::Add{std::move(id), std::move(content), std::move(title),
                                std::move(metadata), std::move(skip)}};
}
WalEntry delete_entry(std::string id) { return WalEntry{WalEntry::Delete{std::move(id)}}; }

// Reports an encoding failure as a non-fatal test failure and returns empty bytes, so the caller's
// comparison also fails instead of dereferencing an error.
Bytes encode(const WalEntry& e) {
  auto r = encode_wal_entry(e);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? r.value() : Bytes{};
}

TEST(Crc32, StandardCheckValueAndChaining) {
  // 0xCBF43926 is the well-known CRC-32/IEEE check value for "123456789", and an empty input gives
  // 0.
  EXPECT_EQ(crc32_ieee(std::string_view("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32_ieee(std::string_view()), 0u);
  Bytes a = {'1', '2', '3', '4'}, b = {'5', '6', '7', '8', '9'};
  // Extending the CRC of "1234" with "56789" must equal the CRC of the whole string, so chained
  // checksums over split buffers agree with one pass.
  EXPECT_EQ(crc32_extend(crc32_ieee(a), b), 0xCBF43926u);
  EXPECT_EQ(crc32_extend(0xCBF43926u, {}), 0xCBF43926u);
}

// The file a writer produces equals the layout written out by hand, and each
// record of an N-byte payload takes N + 12 bytes.
TEST(WalFormat, FileBytesMatchHandEncoding) {
  testing::TempDir dir;
  const std::string path = dir.file("wal.bin");
  // Each case pairs an entry with the payload the hand encoder builds for it, so both the writer's
  // output and the expected file can be derived from it.
  struct Case {
    WalEntry entry;
    Bytes payload;
  };
  std::vector<Case> cases = {
      {add_entry("doc-1", "Hello world", "Greeting", "{\"lang\":\"en\"}",
                 std::vector<std::string>{"lang", "x"}),
       testing::hand_add("doc-1", "Hello world", "Greeting", "{\"lang\":\"en\"}",
                         std::vector<std::string>{"lang", "x"})},
      {delete_entry("doc-1"), testing::hand_delete("doc-1")},
      // No title, no metadata: title is the single byte 0, metadata "{}".
      {add_entry("d2", std::string(300, 'z'), std::nullopt, "{}", std::nullopt),
       testing::hand_add("d2", std::string(300, 'z'), std::nullopt, "{}", std::nullopt)},
      {delete_entry(""), testing::hand_delete("")},
  };
  // A 128-byte buffer is smaller than the 300-byte content case, so the writer must also handle a
  // record that does not fit its buffer.
  auto w = WalWriter::open(path, /*buffer_capacity=*/128, /*writable=*/true);
  ASSERT_TRUE(w.ok()) << w.status().message();
  Bytes expected;
  for (const auto& c : cases) {
    auto n = write_wal_record(w.value(), c.entry);
    ASSERT_TRUE(n.ok()) << n.status().message();
    EXPECT_EQ(n.value(), c.payload.size() + 12);
    Bytes rec = testing::hand_record(c.payload);
    EXPECT_EQ(rec.size(), c.payload.size() + 12);
    expected.insert(expected.end(), rec.begin(), rec.end());
    // `logical_end` counts bytes accepted so far, including any still buffered, so it must match
    // the running total before any sync.
    auto end = w->logical_end();
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(end.value(), expected.size());
  }
  // The file is compared only after `sync`, since buffered records may not be on disk before it.
  ASSERT_TRUE(w->sync().ok());
  EXPECT_EQ(testing::read_file(path), expected);

  // The no-title add spells its optional fields exactly as documented.
  const Bytes& p = cases[2].payload;
  // The offset of the title tag is 4 bytes of variant index, 8 + 2 for the id "d2", and 8 + 300
  // for the content, which gives 322.
  size_t title_tag = 4 + 8 + 2 + 8 + 300;
  EXPECT_EQ(p[title_tag], 0);
  // The metadata count is a little-endian u64 after the tag, so its low byte is at 323 and "{}"
  // starts 8 bytes later at title_tag + 9.
  EXPECT_EQ(p[title_tag + 1], 2);  // metadata byte count, low byte
  EXPECT_EQ(std::string(p.begin() + title_tag + 9, p.begin() + title_tag + 11), "{}");
}

// The two group markers, byte by byte: a commit is its variant index alone,
// a log start its variant index and the 16 identity bytes.
TEST(WalFormat, MarkerRecordsMatchHandEncoding) {
  WalStoreId id;
  // The identity bytes are 0xA0 through 0xAF, so a misplaced or reordered byte shows up in the
  // comparison.
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0xA0 + i);
  Bytes start_payload = {3, 0, 0, 0};
  start_payload.insert(start_payload.end(), id.begin(), id.end());
  EXPECT_EQ(encode(WalEntry{WalEntry::LogStart{id}}), start_payload);
  EXPECT_EQ(encode(WalEntry{WalEntry::Commit{}}), (Bytes{2, 0, 0, 0}));
  // The fixed record-size constants must equal the real framed sizes of the two markers.
  EXPECT_EQ(encode_wal_record(WalEntry{WalEntry::Commit{}})->size(), kWalCommitRecordBytes);
  EXPECT_EQ(encode_wal_record(WalEntry{WalEntry::LogStart{id}})->size(), kWalLogStartRecordBytes);
  // A log start cut short is not decodable.
  start_payload.pop_back();
  EXPECT_FALSE(decode_wal_payload(start_payload).ok());
}

TEST(WalFormat, RoundTripTable) {
  // The table covers empty strings, an empty title versus none, an empty skip list, multi-byte
  // UTF-8, an embedded NUL byte and the zero identity.
  const std::vector<WalEntry> entries = {
      add_entry("a", "b", std::nullopt, "{}", std::nullopt),
      add_entry("", "", std::string(), "", std::vector<std::string>{}),
      add_entry("id", "content", "title", "{\"k\":1}", std::vector<std::string>{"k", "", "m"}),
      add_entry("Grüße-日本語", "naïve café 🙂 \xce\xa9", "Ελληνικά", "{\"ü\":\"😀\"}",
                std::vector<std::string>{"ü", "😀"}),
      add_entry(std::string("nul\0inside", 10), "x", std::nullopt, "{}",
                std::vector<std::string>{std::string("\0", 1)}),
      delete_entry("doc-1"),
      delete_entry(""),
      delete_entry("ключ"),
      WalEntry{WalEntry::Commit{}},
      WalEntry{WalEntry::LogStart{}},
      WalEntry{
          WalEntry::LogStart{WalStoreId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 255}}},
  };
  for (const auto& e : entries) {
    SCOPED_TRACE(::testing::PrintToString(encode(e)));
    Bytes payload = encode(e);
    auto back = decode_wal_payload(payload);
    ASSERT_TRUE(back.ok()) << back.status().message();
    EXPECT_EQ(back.value(), e);

    // Framed: parsed back with its size, followed by unrelated bytes.
    auto rec = encode_wal_record(e);
    ASSERT_TRUE(rec.ok());
    EXPECT_EQ(rec->size(), payload.size() + 12);
    Bytes with_tail = rec.value();
    // The trailing bytes begin like another record's magic; the parse must stop at this record's
    // end and report only its size.
    with_tail.insert(with_tail.end(), {'T', 'W', 'R', '2', 9});
    WalRecordParse parsed = parse_wal_record(with_tail);
    ASSERT_TRUE(parsed.ok()) << parsed.reason;
    EXPECT_EQ(parsed.size, rec->size());
    EXPECT_EQ(*parsed.entry, e);
    EXPECT_TRUE(wal_record_frame_intact(with_tail));

    // Legacy: the bare payload read from a longer stream.
    Bytes legacy = payload;
    legacy.insert(legacy.end(), {1, 2, 3});
    auto prefix = decode_wal_entry_prefix(legacy);
    ASSERT_TRUE(prefix.ok()) << prefix.status().message();
    EXPECT_EQ(prefix->size, payload.size());
    EXPECT_EQ(prefix->entry, e);
  }
}

TEST(WalFormat, BorrowedAddEncodesLikeOwnedAdd) {
  std::vector<std::string> skip = {"a", "b"};
  WalEntryRef ref;
  ref.id = "x";
  ref.content = "body";
  ref.title = std::string_view("t");
  ref.metadata = "{}";
  // The span borrows `skip`, which must outlive the call to `encode_wal_entry`.
  ref.skip_index = std::span<const std::string>(skip);
  auto borrowed = encode_wal_entry(ref);
  ASSERT_TRUE(borrowed.ok());
  EXPECT_EQ(borrowed.value(), encode(add_entry("x", "body", "t", "{}", skip)));
  EXPECT_EQ(borrowed.value(), testing::hand_add("x", "body", "t", "{}", skip));
}

// Every way a record can fail, with the reason replay will report and
// whether it counts as damage (a complete record that failed verification).
TEST(WalFormat, RecordFaults) {
  // Framing a delete of "doc" gives a 15-byte payload (4 + 8 + 3) and a 27-byte record; the cases
  // below derive their byte offsets and counts from it.
  Bytes good = encode_wal_record(delete_entry("doc")).value();
  Bytes flipped = good;
  // Flipping the last payload byte keeps the frame's shape but breaks its checksum.
  flipped.back() ^= 0x01;

  auto framed = [](Bytes payload) { return testing::hand_record(payload); };
  Bytes bad_variant;
  testing::put_u32(bad_variant, 7);
  testing::put_str(bad_variant, "x");
  Bytes bad_tag = testing::hand_add("i", "c", std::nullopt, "{}", std::nullopt);
  // With id "i" and content "c", the title tag sits at 4 + (8 + 1) + (8 + 1) = 22, the byte the
  // expected reason names.
  bad_tag[4 + 9 + 9] = 2;  // the title tag
  Bytes bad_utf8 = testing::hand_delete("\xff\xfe");
  Bytes trailing = testing::hand_delete("doc");
  trailing.push_back(0);
  Bytes short_payload = testing::hand_delete("doc");
  short_payload.pop_back();
  Bytes huge_list = testing::hand_add("i", "c", std::nullopt, "{}", std::vector<std::string>{});
  // Overwrite the (empty) list count with 2^61 names that cannot be there.
  for (int i = 0; i < 8; ++i) huge_list[huge_list.size() - 8 + i] = i == 7 ? 0x20 : 0;
  Bytes surrogate = testing::hand_delete("\xed\xa0\x80");  // UTF-16 surrogate

  // The header declares a 100-byte payload but only 10 bytes follow, which is neither a cut header
  // nor a checksum fault.
  Bytes long_len = {'T', 'W', 'R', '2'};
  testing::put_u32(long_len, 100);
  testing::put_u32(long_len, 0);
  long_len.resize(long_len.size() + 10, 0);

  struct Case {
    const char* name;
    Bytes bytes;
    WalRecordFault fault;
    std::string reason;  // exact when it does not end in "...", else a prefix
  } cases[] = {
      {"empty", {}, WalRecordFault::kNoMagic, "no v2 WAL record magic"},
      {"short prefix of the magic", {'T', 'W'}, WalRecordFault::kNoMagic, "no v2 WAL record magic"},
      {"legacy record", testing::hand_delete("doc"), WalRecordFault::kNoMagic,
       "no v2 WAL record magic"},
      {"header cut", Bytes(good.begin(), good.begin() + 11), WalRecordFault::kTruncatedHeader,
       "truncated v2 WAL record header"},
      {"payload cut", Bytes(good.begin(), good.end() - 1), WalRecordFault::kLengthExceedsRemaining,
       "v2 WAL record length 15 exceeds 14 remaining bytes"},
      {"length past end", long_len, WalRecordFault::kLengthExceedsRemaining,
       "v2 WAL record length 100 exceeds 10 remaining bytes"},
      {"flipped bit", flipped, WalRecordFault::kCrcMismatch,
       "v2 WAL record CRC mismatch (silent corruption)"},
      {"variant", framed(bad_variant), WalRecordFault::kUndecodablePayload,
       "v2 WAL record failed to decode: invalid WalEntry variant index 7 (expected 0 to 3)"},
      {"option tag", framed(bad_tag), WalRecordFault::kUndecodablePayload,
       "v2 WAL record failed to decode: invalid option tag 2 for WalEntry title at byte 22"},
      {"utf8", framed(bad_utf8), WalRecordFault::kUndecodablePayload,
       "v2 WAL record failed to decode: invalid UTF-8 in WalEntry id at byte 12"},
      {"surrogate", framed(surrogate), WalRecordFault::kUndecodablePayload,
       "v2 WAL record failed to decode: invalid UTF-8 in WalEntry id at byte 12"},
      {"trailing", framed(trailing), WalRecordFault::kUndecodablePayload,
       "v2 WAL record failed to decode: 1 trailing bytes after the WalEntry at byte 15"},
      {"too short", framed(short_payload), WalRecordFault::kUndecodablePayload,
       "v2 WAL record failed to decode: unexpected end of WalEntry: id of 3 bytes at byte 12 "
       "but only 2 bytes remain"},
      {"forged count", framed(huge_list), WalRecordFault::kUndecodablePayload,
       "v2 WAL record failed to decode: unexpected end of WalEntry: skip_index of "
       "2305843009213693952 names..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WalRecordParse r = parse_wal_record(c.bytes);
    EXPECT_EQ(r.fault, c.fault);
    EXPECT_FALSE(r.entry.has_value());
    // A reason ending in "..." is matched as a prefix, since the decoder's message continues past
    // the part that is pinned here.
    if (c.reason.ends_with("...")) {
      EXPECT_TRUE(r.reason.starts_with(c.reason.substr(0, c.reason.size() - 3))) << r.reason;
    } else {
      EXPECT_EQ(r.reason, c.reason);
    }
    // Damage means a complete record that failed verification; missing magic, a cut header and a
    // length past the end read as an unfinished append instead.
    bool damage =
        c.fault == WalRecordFault::kCrcMismatch || c.fault == WalRecordFault::kUndecodablePayload;
    EXPECT_EQ(r.is_damage(), damage);
    // A frame counts as intact only when its checksum passes and the payload still fails to
    // decode.
    EXPECT_EQ(wal_record_frame_intact(c.bytes), c.fault == WalRecordFault::kUndecodablePayload);
  }
}

TEST(WalFormat, LegacyPrefixFailures) {
  Bytes payload = testing::hand_add("id", "content", "t", "{}", std::vector<std::string>{"a"});
  // Every proper prefix of a legacy record is too short to decode.
  for (size_t n = 0; n < payload.size(); ++n) {
    auto r = decode_wal_entry_prefix(std::span<const uint8_t>(payload.data(), n));
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.status().kind(), ErrorKind::kInvalidData);
    EXPECT_TRUE(r.status().message().starts_with("unexpected end of WalEntry"))
        << r.status().message();
  }
}

// An entry that could never be replayed is refused before anything is
// appended.
TEST(WalFormat, UnencodableEntryAppendsNothing) {
  testing::TempDir dir;
  auto w = WalWriter::open(dir.file("wal.bin"), 1 << 20, true);
  ASSERT_TRUE(w.ok());
  // The bad entries are a cut two-byte sequence, a lone continuation byte, a 0xFF byte and an
  // encoded UTF-16 surrogate, each in a different field.
  const WalEntry bad[] = {
      add_entry("ok", "bad \xc3", std::nullopt, "{}", std::nullopt),
      add_entry("ok", "c", "\x80", "{}", std::nullopt),
      add_entry("ok", "c", std::nullopt, "{}", std::vector<std::string>{"\xff"}),
      delete_entry("\xed\xa0\x80"),
  };
  for (const auto& e : bad) {
    auto n = write_wal_record(w.value(), e);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.status().kind(), ErrorKind::kInvalidData);
    EXPECT_TRUE(n.status().message().find("not valid UTF-8") != std::string::npos)
        << n.status().message();
    // The logical end stays 0 after every refusal, so a rejected entry leaves no partial bytes in
    // the writer's buffer.
    EXPECT_EQ(w->logical_end().value(), 0u);
  }
}

}  // namespace
}  // namespace tarnwick
