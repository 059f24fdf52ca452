// The snapshot file: a random index written and installed into a fresh one
// answers like the original; a small fixed store encodes to the bytes of an
// encoder written here from the layout's description (which also produces
// the legacy layouts); damaged files are refused with their errors.
#include "mvcc/snapshot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../support/scoped_env.h"
#include "../support/temp_dir.h"
#include "durability/snapshot_format.h"
#include "durability/snapshot_index.h"
#include "index/core_index.h"
#include "index/numeric_bsi.h"
#include "mvcc/publish.h"
#include "sys/crc32.h"

namespace tarnwick {
namespace {

using test_support::TempDir;
using testing_support::ScopedEnv;

std::unique_ptr<CoreIndex> open_core(const std::string& dir, bool readonly = false) {
  auto core = CoreIndex::open(dir, readonly);
  EXPECT_TRUE(core.ok()) << core.status().message();
  return std::move(core).value();
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// ---- Round trip of random indexes -------------------------------------------

std::string random_metadata(std::mt19937& rng) {
  static const std::vector<std::string> values = {"1",
                                                  "2.5",
                                                  "-7",
                                                  "0",
                                                  "1e300",
                                                  "9007199254740993",
                                                  "18446744073709551615",
                                                  "-9223372036854775808",
                                                  "\"x\"",
                                                  "\"y\"",
                                                  "true",
                                                  "false",
                                                  "null",
                                                  "[\"x\", 2.5, true]",
                                                  "[]",
                                                  "{\"k\": 1}",
                                                  "\"\\u0000#bool:true\"",
                                                  "3.0"};
  std::string out = "{";
  const int members = static_cast<int>(rng() % 4);
  for (int m = 0; m < members; ++m) {
    if (m) out += ", ";
    out += "\"f" + std::to_string(rng() % 5) + "\": " + values[rng() % values.size()];
  }
  return out + "}";
}

// Every structure of `b` equals that of `a`, reading both through their
// public interfaces.
void expect_same_index(const CoreIndex& a, const CoreIndex& b) {
  ASSERT_EQ(a.doc_count(), b.doc_count());
  using MapPair = std::pair<const PostingMap*, const PostingMap*>;
  for (const MapPair& maps : {MapPair{&a.body_postings, &b.body_postings},
                              MapPair{&a.title_postings, &b.title_postings}}) {
    ASSERT_EQ(maps.first->size(), maps.second->size());
    maps.first->for_each([&](std::string_view term, const PostingList& la) {
      const PostingList* lb = maps.second->find(term);
      ASSERT_NE(lb, nullptr) << term;
      const PostingSpan sa = la.all(), sb = lb->all();
      ASSERT_EQ(std::vector<DocId>(sa.begin(), sa.end()), std::vector<DocId>(sb.begin(), sb.end()));
      ASSERT_EQ(std::vector<uint16_t>(sa.tfs, sa.tfs + sa.size),
                std::vector<uint16_t>(sb.tfs, sb.tfs + sb.size))
          << term;
    });
  }
  ASSERT_EQ(a.field_values.size(), b.field_values.size());
  a.field_values.for_each_field([&](std::string_view field, const ValueIndex& keys) {
    const ValueIndex* other = b.field_values.find(field);
    ASSERT_NE(other, nullptr) << field;
    ASSERT_EQ(keys.size(), other->size());
    keys.for_each_sorted([&](std::string_view key, const ValueLookup& ids) {
      const ValueLookup other_ids = other->find(key);
      ASSERT_TRUE(static_cast<bool>(other_ids)) << field << "/" << key;
      EXPECT_EQ(ids.to_bitmap(), other_ids.to_bitmap()) << field << "/" << key;
    });
  });
  ASSERT_EQ(a.numeric_fields.size(), b.numeric_fields.size());
  for (const auto& [field, na] : a.numeric_fields) {
    const NumericBsiIndex& nb = *b.numeric_fields.at(field);
    EXPECT_EQ(na->ids(), nb.ids());
    EXPECT_EQ(na->min_key, nb.min_key);
    EXPECT_EQ(na->max_key, nb.max_key);
    EXPECT_EQ(na->bit_depth, nb.bit_depth);
    for (DocId id = 0; id < a.doc_count(); ++id) EXPECT_EQ(na->get_value(id), nb.get_value(id));
    for (double x : {-8.0, 0.0, 2.5, 1e20, 9007199254740992.0}) {
      EXPECT_EQ(na->greater_than(x, a.valid), nb.greater_than(x, b.valid));
      EXPECT_EQ(na->lte(x, a.valid), nb.lte(x, b.valid));
    }
  }
  EXPECT_EQ(a.valid, b.valid);
  EXPECT_EQ(a.deleted, b.deleted);
  EXPECT_EQ(a.files.doc_offsets.to_vector(), b.files.doc_offsets.to_vector());
  EXPECT_EQ(a.files.next_doc_offset, b.files.next_doc_offset);
  EXPECT_EQ(a.files.ids_len, b.files.ids_len);
  EXPECT_EQ(a.files.titles_len, b.files.titles_len);
  EXPECT_EQ(a.files.meta_len, b.files.meta_len);
  EXPECT_EQ(a.doc_lens.to_vector(), b.doc_lens.to_vector());
  EXPECT_EQ(a.total_len, b.total_len);
  EXPECT_EQ(a.has_tf, b.has_tf);
  EXPECT_EQ(a.has_lengths, b.has_lengths);
  EXPECT_EQ(a.meta_key_format, b.meta_key_format);
  ASSERT_EQ(a.field_unindexed.size(), b.field_unindexed.size());
  for (const auto& [field, ids] : a.field_unindexed) EXPECT_EQ(ids, b.field_unindexed.at(field));
  // Presence is rebuilt from the persisted maps; deletions took ids out of
  // the numeric indexes only, so it can differ on deleted ids alone.
  ASSERT_EQ(a.field_presence.size(), b.field_presence.size());
  for (const auto& [field, ids] : a.field_presence) {
    EXPECT_EQ(ids & a.valid, b.field_presence.at(field) & b.valid) << field;
  }
  EXPECT_EQ(*a.known_fields, *b.known_fields);
  for (DocId id = 0; id < a.doc_count(); ++id) {
    const std::string ext = a.files.get_external_id(id);
    EXPECT_EQ(a.lookup_live(ext), b.lookup_live(ext)) << ext;
    EXPECT_EQ(a.files.get_document(id), b.files.get_document(id));
    EXPECT_EQ(a.files.get_title(id), b.files.get_title(id));
    EXPECT_EQ(a.files.get_metadata(id), b.files.get_metadata(id));
  }
}

// Random stores (deletions, re-adds, folds with views pinned, metadata of
// every kind, numbers beyond 2^53, a term frequency saturating at 65535,
// enough documents to push metadata and numeric tails into their chunks)
// round-trip through the file: the installed index equals the original and
// encodes to the same bytes.
TEST(SnapshotRoundTrip, RandomIndexesInstallAsTheyWere) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    auto core = open_core(dir.path());
    std::mt19937 rng(seed);
    Publisher pub(Snapshot::fold(*core), 4.0, 256);
    std::vector<std::shared_ptr<Snapshot>> pinned;
    const std::vector<std::string> vocab = {"alpha", "beta", "gamma", "delta", "eps", "zeta"};
    const int docs = seed == 1 ? 20000 : 3000;
    for (int step = 0; step < docs; ++step) {
      const std::string ext = "d" + std::to_string(rng() % (docs / 2 + 1));
      if (rng() % 5 == 0) {
        core->delete_in_mem(ext);
      } else {
        std::string content;
        for (int k = rng() % 6; k > 0; --k) content += vocab[rng() % vocab.size()] + " ";
        if (step == 17) {
          content.clear();
          for (int k = 0; k < 70000; ++k) content += "many ";
        }
        std::optional<std::string> title;
        if (rng() % 2) title = vocab[rng() % vocab.size()];
        ASSERT_TRUE(
            core->insert_in_mem_inner(ext, content, title, random_metadata(rng), nullptr, true)
                .ok());
      }
      if (step % 97 == 0) {
        republish(pub, *core);
        if (rng() % 3 == 0) pinned.push_back(pub.published.load());
      }
    }
    const std::vector<uint8_t> bytes = encode_index_snapshot(*core);
    auto decoded = decode_snapshot(bytes, SnapshotLayout::kCurrent);
    ASSERT_TRUE(decoded.ok()) << decoded.status().message();
    auto loaded = open_core(dir.path());
    ASSERT_TRUE(install_snapshot(std::move(decoded).value(), *loaded).ok());
    expect_same_index(*core, *loaded);
    EXPECT_EQ(encode_index_snapshot(*loaded), bytes);
  }
}

// The writer streams the same bytes to a file, and the streaming loader
// returns the file's CRC-32.
TEST(SnapshotRoundTrip, FileWriteAndLoadAgreeWithMemory) {
  TempDir dir;
  auto core = open_core(dir.path());
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(core->insert_in_mem_inner("id" + std::to_string(i), "text " + std::to_string(i % 7),
                                          std::nullopt, "{\"n\": " + std::to_string(i) + "}",
                                          nullptr, true)
                    .ok());
  }
  const std::string path = dir.file("snapshot.bin");
  ASSERT_TRUE(write_snapshot_file(*core, path).ok());
  const std::vector<uint8_t> bytes = read_bytes(path);
  EXPECT_EQ(bytes, encode_index_snapshot(*core));
  auto loaded = safe_deserialize_snapshot_with_crc(path, true);
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->layout, SnapshotLayout::kCurrent);
  EXPECT_EQ((*loaded)->crc, crc32_ieee(std::span<const uint8_t>(bytes)));
}

// ---- An encoder written from the layout's description --------------------

struct Enc {
  std::vector<uint8_t> out;
  void le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void u8(uint8_t v) { le(v, 1); }
  void u16(uint16_t v) { le(v, 2); }
  void u32(uint32_t v) { le(v, 4); }
  void u64(uint64_t v) { le(v, 8); }
  void str(const std::string& s) {
    u64(s.size());
    out.insert(out.end(), s.begin(), s.end());
  }
  // Roaring portable serialization without run containers, for ids of
  // small sets (array containers only): cookie 12346, container count,
  // (key, cardinality - 1) per container, a 4-byte offset per container,
  // then each container's 16-bit values.
  void bitmap(const std::set<uint32_t>& ids) {
    std::map<uint16_t, std::vector<uint16_t>> chunks;
    for (uint32_t id : ids) chunks[id >> 16].push_back(id & 0xFFFF);
    Enc b;
    b.u32(12346);
    b.u32(static_cast<uint32_t>(chunks.size()));
    for (const auto& [key, vals] : chunks) {
      b.u16(key);
      b.u16(static_cast<uint16_t>(vals.size() - 1));
    }
    uint32_t offset = 8 + 8 * static_cast<uint32_t>(chunks.size());
    for (const auto& [key, vals] : chunks) {
      b.u32(offset);
      offset += 2 * static_cast<uint32_t>(vals.size());
    }
    for (const auto& [key, vals] : chunks) {
      for (uint16_t v : vals) b.u16(v);
    }
    u64(b.out.size());
    out.insert(out.end(), b.out.begin(), b.out.end());
  }
  template <typename V, typename Fn>
  void map(const std::map<std::string, V>& m, Fn&& value) {
    u64(m.size());
    for (const auto& [k, v] : m) {
      str(k);
      value(v);
    }
  }
  void bitmap_map(const std::map<std::string, std::set<uint32_t>>& m) {
    map(m, [&](const std::set<uint32_t>& ids) { bitmap(ids); });
  }
};

uint64_t fnv1a(const std::string& s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The fixed store: "a" = content "red fox", title "Fox", metadata
// {"n": 2, "tag": "x"}; "b" = "red red hen", no title, "{}"; "c" = "hen",
// no title, "{}", then deleted.
const char* kMetaA = "{\"n\": 2, \"tag\": \"x\"}";

void build_fixed_store(CoreIndex& core) {
  ASSERT_TRUE(
      core.insert_in_mem_inner("a", "red fox", std::string("Fox"), kMetaA, nullptr, true).ok());
  ASSERT_TRUE(core.insert_in_mem_inner("b", "red red hen", std::nullopt, "{}", nullptr, true).ok());
  ASSERT_TRUE(core.insert_in_mem_inner("c", "hen", std::nullopt, "{}", nullptr, true).ok());
  core.delete_in_mem("c");
}

// Offsets (from the start) at which each field of the expected file ends,
// filled by expected_fixed_store.
struct FieldEnds {
  std::vector<size_t> ends;  // ends[i] = end of field i + 1
};

// The fixed store in `layout`, from the layout's description alone.
std::vector<uint8_t> expected_fixed_store(SnapshotLayout layout, FieldEnds* ends = nullptr) {
  Enc e;
  auto mark = [&] {
    if (ends) ends->ends.push_back(e.out.size());
  };
  e.bitmap_map({{"fox", {0}}, {"hen", {1, 2}}, {"red", {0, 1}}});
  mark();
  e.bitmap_map({{"fox", {0}}});
  mark();
  // field_values: tag -> {"x": {0}} (the number n is numeric only).
  e.u64(1);
  e.str("tag");
  e.bitmap_map({{"x", {0}}});
  mark();
  // numeric_fields: n = 2.0, key 0xC000000000000000 (bits 62 and 63).
  e.u64(1);
  e.str("n");
  if (layout == SnapshotLayout::kV1) {
    // First form: 32 slices over the float key 0xC0000000 (bits 30, 31).
    for (int i = 0; i < 32; ++i) e.bitmap(i >= 30 ? std::set<uint32_t>{0} : std::set<uint32_t>{});
    e.bitmap({0});
    e.u32(0xC0000000u);
    e.u32(0xC0000000u);
    e.u8(31);
  } else {
    e.u64(64);
    for (int i = 0; i < 64; ++i) e.bitmap(i >= 62 ? std::set<uint32_t>{0} : std::set<uint32_t>{});
    e.bitmap({0});
    e.u64(0xC000000000000000ull);
    e.u64(0xC000000000000000ull);
    e.u8(63);
  }
  mark();
  e.bitmap({0, 1});
  mark();
  e.bitmap({2});
  mark();
  std::map<uint64_t, uint32_t> ids = {{fnv1a("a"), 0}, {fnv1a("b"), 1}};
  e.u64(ids.size());
  for (const auto& [h, id] : ids) {
    e.u64(h);
    e.u32(id);
  }
  mark();
  // docs.bin records: 4 + 7, 4 + 11, 4 + 3.
  e.u64(3);
  e.u64(0);
  e.u64(11);
  e.u64(26);
  mark();
  e.u64(33);  // next_doc_offset
  mark();
  e.u64(3 * 5);  // ids.bin: three 1-byte ids
  mark();
  e.u64(7 + 4 + 4);  // titles.bin: "Fox", two empty records
  mark();
  e.u64(4 + std::strlen(kMetaA) + 6 + 6);  // metadata.bin
  mark();
  if (layout == SnapshotLayout::kV2 || layout == SnapshotLayout::kV1) return e.out;
  e.u64(3);  // doc_lens: "red fox" + "Fox", "red red hen", "hen"
  e.u32(3);
  e.u32(3);
  e.u32(1);
  mark();
  if (layout == SnapshotLayout::kV3) return e.out;
  auto tfs = [&](const std::map<std::string, std::vector<uint16_t>>& m) {
    e.map(m, [&](const std::vector<uint16_t>& l) {
      e.u64(l.size());
      for (uint16_t t : l) e.u16(t);
    });
  };
  tfs({{"fox", {1}}, {"hen", {1, 1}}, {"red", {1, 2}}});
  mark();
  tfs({{"fox", {1}}});
  mark();
  if (layout == SnapshotLayout::kV4) return e.out;
  e.u64(0);  // field_unindexed
  mark();
  e.u32(1);
  mark();
  return e.out;
}

TEST(SnapshotFormat, FixedStoreEncodesToTheDescribedBytes) {
  TempDir dir;
  auto core = open_core(dir.path());
  build_fixed_store(*core);
  EXPECT_EQ(encode_index_snapshot(*core), expected_fixed_store(SnapshotLayout::kCurrent));
}

// Each legacy layout written by the encoder above loads as that layout,
// converted: term frequencies only in V4, lengths only from V3 on, key format 0,
// the first-form number widened back to 2.0; the checksum is the file's.
TEST(SnapshotFormat, LegacyLayoutsLoadConverted) {
  struct Case {
    SnapshotLayout layout;
    bool tfs;
    bool lengths;
  };
  for (const Case& c :
       {Case{SnapshotLayout::kV4, true, true}, Case{SnapshotLayout::kV3, false, true},
        Case{SnapshotLayout::kV2, false, false}, Case{SnapshotLayout::kV1, false, false}}) {
    SCOPED_TRACE(snapshot_layout_name(c.layout));
    TempDir dir;
    {
      auto writer = open_core(dir.path());
      build_fixed_store(*writer);
    }
    const std::vector<uint8_t> bytes = expected_fixed_store(c.layout);
    write_bytes(dir.file("snapshot.bin"), bytes);
    auto loaded = safe_deserialize_snapshot_with_crc(dir.file("snapshot.bin"), true);
    ASSERT_TRUE(loaded.ok()) << loaded.status().message();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->layout, c.layout);
    EXPECT_EQ((*loaded)->crc, crc32_ieee(std::span<const uint8_t>(bytes)));
    EXPECT_EQ((*loaded)->data.meta_key_format, 0u);
    EXPECT_EQ((*loaded)->data.body_tfs.empty(), !c.tfs);

    auto core = open_core(dir.path());
    ASSERT_TRUE(install_snapshot(std::move((*loaded)->data), *core).ok());
    EXPECT_EQ(core->has_tf, c.tfs);
    EXPECT_EQ(core->has_lengths, c.lengths);
    EXPECT_EQ(core->total_len, c.lengths ? 6u : 0u);
    EXPECT_EQ(core->meta_key_format, 0u);
    EXPECT_EQ(core->numeric_fields.at("n")->get_value(0), 2.0);
    EXPECT_EQ(core->lookup_live("b"), std::optional<DocId>(1));
    EXPECT_EQ(core->lookup_live("c"), std::nullopt);
    EXPECT_EQ(core->files.get_document(1), "red red hen");
    EXPECT_EQ(core->body_postings.at("red").size(), 2u);
  }
}

// With no numeric field, a V1 file and a V2 file are the same bytes: the
// loader takes V2, which comes first in the fallback order.
TEST(SnapshotFormat, FallbackOrderPrefersTheNewerLayout) {
  SnapshotData d;
  d.body_postings.push_back({"t", Bitmap::bitmapOf(1, 0)});
  d.doc_offsets = {0};
  d.valid.add(0);
  const std::vector<uint8_t> v1 = encode_snapshot(d, SnapshotLayout::kV1);
  ASSERT_EQ(v1, encode_snapshot(d, SnapshotLayout::kV2));
  TempDir dir;
  write_bytes(dir.file("snapshot.bin"), v1);
  auto loaded = safe_deserialize_snapshot_with_crc(dir.file("snapshot.bin"), false);
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->layout, SnapshotLayout::kV2);
  EXPECT_FALSE((*loaded)->crc.has_value());
}

TEST(SnapshotFormat, MissingFileIsAbsent) {
  TempDir dir;
  auto loaded = safe_deserialize_snapshot_with_crc(dir.file("snapshot.bin"), true);
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->has_value());
}

// ---- Damaged files -----------------------------------------------------------

constexpr const char* kNoLayout = "snapshot.bin does not contain one complete known layout";

Result<std::optional<LoadedSnapshot>> load_bytes(const TempDir& dir,
                                                 const std::vector<uint8_t>& bytes) {
  write_bytes(dir.file("snapshot.bin"), bytes);
  return safe_deserialize_snapshot_with_crc(dir.file("snapshot.bin"), true);
}

// Cut at every byte: no prefix loads, except those that end exactly where a
// legacy layout ends (V4 after field 15, V3 after 13, V2 after 12), which
// load as that layout. The file is never changed by a load.
TEST(SnapshotDamage, EveryTruncationIsRefusedOrAnExactLegacyPrefix) {
  FieldEnds ends;
  const std::vector<uint8_t> full = expected_fixed_store(SnapshotLayout::kCurrent, &ends);
  ASSERT_EQ(ends.ends.size(), 17u);
  const std::map<size_t, SnapshotLayout> legacy = {{ends.ends[14], SnapshotLayout::kV4},
                                                   {ends.ends[12], SnapshotLayout::kV3},
                                                   {ends.ends[11], SnapshotLayout::kV2}};
  TempDir dir;
  for (size_t len = 0; len < full.size(); ++len) {
    const std::vector<uint8_t> cut(full.begin(), full.begin() + len);
    auto r = load_bytes(dir, cut);
    EXPECT_EQ(read_bytes(dir.file("snapshot.bin")), cut);
    if (auto it = legacy.find(len); it != legacy.end()) {
      ASSERT_TRUE(r.ok()) << len << ": " << r.status().message();
      EXPECT_EQ((*r)->layout, it->second) << len;
      continue;
    }
    ASSERT_FALSE(r.ok()) << "prefix of " << len << " bytes loaded";
    EXPECT_EQ(r.status().kind(), ErrorKind::kInvalidData);
    EXPECT_EQ(r.status().message(), kNoLayout) << len;
  }
}

TEST(SnapshotDamage, TableOfDamagedFiles) {
  FieldEnds ends;
  const std::vector<uint8_t> good = expected_fixed_store(SnapshotLayout::kCurrent, &ends);
  auto patched_u64 = [&](size_t at, uint64_t v) {
    std::vector<uint8_t> b = good;
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* max_bytes;
    std::string error;
  };
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0);
  // The doc_offsets count sits right after field 7.
  const size_t doc_offsets_at = ends.ends[6];
  // The first bitmap's byte count: after the body map's count (8) and the
  // first term (8 + 3).
  const size_t first_bitmap_len_at = 8 + 8 + 3;
  std::vector<uint8_t> bad_cookie = good;
  bad_cookie[first_bitmap_len_at + 8] ^= 0xFF;
  std::vector<uint8_t> bad_utf8 = good;
  bad_utf8[8 + 8] = 0xFF;  // first byte of the first term
  const std::vector<Case> cases = {
      {"zero length", {}, nullptr, kNoLayout},
      {"one trailing byte", trailing, nullptr, kNoLayout},
      {"map count beyond the file", patched_u64(0, uint64_t{1} << 62), nullptr, kNoLayout},
      {"list count beyond the file", patched_u64(doc_offsets_at, 1u << 30), nullptr, kNoLayout},
      {"bitmap length beyond the file", patched_u64(first_bitmap_len_at, UINT64_MAX), nullptr,
       kNoLayout},
      {"bitmap with a bad cookie", bad_cookie, nullptr, kNoLayout},
      {"term that is not UTF-8", bad_utf8, nullptr, kNoLayout},
      {"longer than TARNWICK_MAX_SNAPSHOT_BYTES", good, "100",
       "snapshot.bin exceeds sane limit: " + std::to_string(good.size()) + " bytes > 100 bytes"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("TARNWICK_MAX_SNAPSHOT_BYTES", c.max_bytes);
    auto r = load_bytes(dir, c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().kind(), ErrorKind::kInvalidData);
    EXPECT_EQ(r.status().message(), c.error);
    EXPECT_EQ(read_bytes(dir.file("snapshot.bin")), c.bytes);
  }
  ScopedEnv env("TARNWICK_MAX_SNAPSHOT_BYTES", std::to_string(good.size()).c_str());
  EXPECT_TRUE(load_bytes(dir, good).ok()) << "a file exactly at the limit loads";
}

// Malformed bitmap payloads that the bitmap library's own reader would
// accept or misread are refused structurally.
TEST(SnapshotDamage, RoaringPayloadChecks) {
  auto serialize = [](const Bitmap& b, bool run) {
    Bitmap c = b;
    if (run) c.runOptimize();
    std::vector<uint8_t> out(c.getSizeInBytes(true));
    c.write(reinterpret_cast<char*>(out.data()), true);
    return out;
  };
  Bitmap dense;
  dense.addRange(0, 70000);
  Bitmap sparse = Bitmap::bitmapOf(3, 1, 5, 100000);
  for (const Bitmap* b : {&dense, &sparse}) {
    for (bool run : {false, true}) {
      std::vector<uint8_t> ok = serialize(*b, run);
      EXPECT_TRUE(roaring_portable_well_formed(ok));
      ok.push_back(0);
      EXPECT_FALSE(roaring_portable_well_formed(ok)) << "trailing byte";
    }
  }
  // Array values out of order.
  std::vector<uint8_t> arr = serialize(sparse, false);
  ASSERT_EQ(arr.size(), 8u + 8 + 8 + 2 * 2 + 2);
  std::swap(arr[24], arr[26]);
  std::swap(arr[25], arr[27]);
  EXPECT_FALSE(roaring_portable_well_formed(arr));
  // A run reaching past its chunk: cookie with runs, one container, run
  // flag set, key 0, one run starting at 65535 of length 1.
  const std::vector<uint8_t> run_past = {0x3B, 0x30, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0xFF, 0xFF, 1, 0};
  EXPECT_FALSE(roaring_portable_well_formed(run_past));
  const std::vector<uint8_t> run_ok = {0x3B, 0x30, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0xFE, 0xFF, 1, 0};
  EXPECT_TRUE(roaring_portable_well_formed(run_ok));
}

// A snapshot referring to ids it has no document for is refused by the
// installer before anything is sized from it.
TEST(SnapshotDamage, InstallRefusesIdsOutsideDocOffsets) {
  TempDir dir;
  struct Case {
    const char* name;
    void (*damage)(SnapshotData&);
  };
  const Case cases[] = {
      {"valid", [](SnapshotData& d) { d.valid.add(4000000); }},
      {"deleted", [](SnapshotData& d) { d.deleted.add(7); }},
      {"ext_to_int",
       [](SnapshotData& d) {
         d.ext_to_int.push_back({1, 9});
       }},
      {"postings",
       [](SnapshotData& d) {
         d.body_postings.push_back({"z", Bitmap::bitmapOf(1, 5)});
       }},
      {"numeric depth",
       [](SnapshotData& d) {
         d.numeric_fields.push_back({"q", {{}, {}, 0, 0, 64}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotData d;
    d.doc_offsets = {0, 0};
    d.valid.add(1);
    c.damage(d);
    auto core = open_core(dir.path());
    const Status st = install_snapshot(std::move(d), *core);
    EXPECT_EQ(st.kind(), ErrorKind::kInvalidData) << st.message();
    EXPECT_LT(core->files.offset_capacity, 200000u);
  }
}

}  // namespace
}  // namespace tarnwick
