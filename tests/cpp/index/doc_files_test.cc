/*
 * Tests for DocFiles, which keeps a store directory of seven files: docs.bin with length-prefixed
 * content records, three blobs of length-prefixed ids, titles and metadata, and three offset
 * tables of 8-byte slots that point into those blobs. Each test opens a store, reserves slots with
 * ensure_capacity before appending as insertion does, then reads back through the getters and
 * checks the tracked lengths (next_doc_offset, ids_len, titles_len, meta_len, doc_offsets) that a
 * caller carries as a snapshot would. A reopened handle only sees documents once those lengths are
 * applied to it. Helpers overwrite bytes in place to damage tables and records, and FileSizeLimit
 * makes growth fail with EFBIG.
 */
#include "index/doc_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../support/scoped_env.h"
#include "../support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// 2^20 bytes; sizes such as 100 * kMiB and 16 * kMiB are written with it.
constexpr uint64_t kMiB = 1048576;

using testing_support::ScopedEnv;

// Both copy the host's in-memory bytes of the value, giving the 4-byte record prefixes and 8-byte
// slots that tests compare with raw file contents.
std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string le64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

// Replaces the whole file (trunc), so hand-made store files can be laid down before an open.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Overwrites bytes at a position without truncating, so the file keeps its size and an open handle
// reading through its mapping sees the change; an ASSERT failure here returns only from this
// helper.
void write_at(const fs::path& p, uint64_t offset, const std::string& bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Whole file as raw bytes, for comparing contents before and after an operation.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// VmLck in /proc/self/status reports locked memory in kB; stoull skips the spaces after "VmLck:"
// and stops at " kB". A missing line reads as 0.
uint64_t locked_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmLck:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// Replaces the content offsets (what a snapshot load does).
void set_offsets(DocFiles& f, const std::vector<uint64_t>& offsets) {
  // Clearing first makes the offsets exactly the given list, so doc_offsets.size() (the next id)
  // becomes its length.
  f.doc_offsets.clear();
  for (uint64_t o : offsets) f.doc_offsets.push_back(o);
}

struct Doc {
  std::string ext_id, title, metadata, content;
};

// What a snapshot would carry: the tracked lengths and content offsets.
struct Tracked {
  // Content record start of each id; its size is the count of documents.
  std::vector<uint64_t> doc_offsets;
  uint64_t next_doc_offset, ids_len, titles_len, meta_len;

  // Captures the lengths after appends so a later handle can be given them with apply, as a
  // snapshot restore would.
  static Tracked of(const DocFiles& f) {
    return {f.doc_offsets.to_vector(), f.next_doc_offset, f.ids_len, f.titles_len, f.meta_len};
  }
  void apply(DocFiles& f) const {
    set_offsets(f, doc_offsets);
    f.next_doc_offset = next_doc_offset;
    f.ids_len = ids_len;
    f.titles_len = titles_len;
    f.meta_len = meta_len;
  }
};

// Fixture with one temporary store directory per test; tests that loop over cases clear and
// recreate it per case.
class DocFilesTest : public testing::Test {
 protected:
  fs::path file(StoreFile f) const { return dir_ / store_file_name(f); }
  uint64_t size_of(StoreFile f) const { return fs::file_size(file(f)); }

  // Writable unless told otherwise; a failed open is reported through EXPECT and the test goes on.
  DocFiles open_store(bool readonly = false) {
    Result<DocFiles> r = DocFiles::open(dir_.string(), readonly);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return std::move(r).value();
  }

  // Appends docs as insertion does (capacity first, then the four records).
  static void append_all(DocFiles& f, const std::vector<Doc>& docs) {
    for (const Doc& d : docs) {
      const DocId id = static_cast<DocId>(f.doc_offsets.size());
      ASSERT_TRUE(f.ensure_capacity(id + 1).ok());
      Status s = f.append_document(id, d.ext_id, d.title, d.metadata, d.content);
      ASSERT_TRUE(s.ok()) << s.message();
    }
  }

  // Metadata stored as an empty record reads back as "{}" while metadata_length still reports 0,
  // so the substitution happens on read only.
  static void expect_docs(const DocFiles& f, const std::vector<Doc>& docs) {
    for (DocId id = 0; id < docs.size(); ++id) {
      SCOPED_TRACE(testing::Message() << "id " << id);
      EXPECT_EQ(f.get_external_id(id), docs[id].ext_id);
      EXPECT_EQ(f.get_title(id), docs[id].title);
      EXPECT_EQ(f.get_metadata(id), docs[id].metadata.empty() ? "{}" : docs[id].metadata);
      EXPECT_EQ(f.get_document(id), docs[id].content);
      EXPECT_EQ(f.content_length(id), docs[id].content.size());
      EXPECT_EQ(f.external_id_length(id), docs[id].ext_id.size());
      EXPECT_EQ(f.title_length(id), docs[id].title.size());
      EXPECT_EQ(f.metadata_length(id), docs[id].metadata.size());
    }
  }

  // Declared before dir_, which is initialised from it; members initialise in declaration order,
  // so swapping them would read an unconstructed TempDir.
  test_support::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

// Covers empty ids, titles, metadata and content next to multibyte UTF-8;
// AppendsRoundTripAndSurviveReopen derives its offsets from these lengths.
const std::vector<Doc> kDocs = {
    {"doc-1", "Greeting", R"({"lang":"en"})", "Hello world"},
    {"doc-2", "", "", "no title, no metadata"},
    {"", "", "{}", ""},
    {"ünï", "Grüße 🌍", R"({"n":1.5})", "naïve café"},
};

// Fresh reserves: 64 MiB for docs.bin, 16 MiB for each blob, and 800000 bytes per offset table,
// which is 100000 slots of 8 bytes.
TEST_F(DocFilesTest, NewStoreGetsInitialReserves) {
  DocFiles f = open_store();
  EXPECT_EQ(size_of(StoreFile::kDocs), 67108864u);
  for (StoreFile b : {StoreFile::kIds, StoreFile::kTitles, StoreFile::kMeta}) {
    EXPECT_EQ(size_of(b), 16777216u) << store_file_name(b);
  }
  for (StoreFile t : {StoreFile::kIdsOffsets, StoreFile::kTitlesOffsets, StoreFile::kMetaOffsets}) {
    EXPECT_EQ(size_of(t), 800000u) << store_file_name(t);
    EXPECT_EQ(f.mapped_len(t), 800000u);
  }
  EXPECT_EQ(f.mapped_len(StoreFile::kDocs), 67108864u);
  EXPECT_EQ(f.offset_capacity, 100000u);
  EXPECT_TRUE(f.doc_offsets.empty());
  EXPECT_EQ(f.next_doc_offset + f.ids_len + f.titles_len + f.meta_len, 0u);
  EXPECT_FALSE(f.readonly);
  EXPECT_EQ(f.capacity_growth, 1.5);
  EXPECT_EQ(f.reverse_reuse_max_capacity, 1000000u);
  EXPECT_EQ(f.path(StoreFile::kMetaOffsets), (dir_ / "meta_offsets.bin").string());
}

// The cases show the rule: the longest of the three tables is rounded down to a multiple of 8, at
// least 100000 slots are kept, and all three are set to that length. For example 8/16/1600003
// gives 1600000 bytes, 200000 slots.
TEST_F(DocFilesTest, WritableOpenNormalizesOffsetTables) {
  struct Case {
    uint64_t ids, titles, meta;  // lengths before the open
    uint64_t want_len;
    uint64_t want_capacity;
  };
  const Case cases[] = {
      {800000, 800004, 799992, 800000, 100000},
      {800000, 800000, 800000, 800000, 100000},
      {8, 16, 1600003, 1600000, 200000},
      {0, 0, 12, 800000, 100000},  // 8 bytes, then extended to the minimum capacity
      {1600008, 1600008, 1600008, 1600008, 200001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ids << "/" << c.titles << "/" << c.meta);
    // Each case starts from an empty directory, so only the three tables written below exist and
    // the open creates the blobs.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write_file(file(StoreFile::kIdsOffsets), std::string(c.ids, '\0'));
    write_file(file(StoreFile::kTitlesOffsets), std::string(c.titles, '\0'));
    write_file(file(StoreFile::kMetaOffsets), std::string(c.meta, '\0'));
    DocFiles f = open_store();
    EXPECT_EQ(f.offset_capacity, c.want_capacity);
    for (StoreFile t :
         {StoreFile::kIdsOffsets, StoreFile::kTitlesOffsets, StoreFile::kMetaOffsets}) {
      EXPECT_EQ(size_of(t), c.want_len) << store_file_name(t);
    }
  }
}

// A read-only open keeps the three uneven lengths as found; the capacity still reads 100000 though
// the metadata table holds only 99999 whole slots.
TEST_F(DocFilesTest, ReadOnlyOpenLeavesUnevenTablesAlone) {
  for (StoreFile f : {StoreFile::kDocs, StoreFile::kIds, StoreFile::kTitles, StoreFile::kMeta}) {
    write_file(file(f), "");
  }
  write_file(file(StoreFile::kIdsOffsets), std::string(800000, '\0'));
  write_file(file(StoreFile::kTitlesOffsets), std::string(800004, '\0'));
  write_file(file(StoreFile::kMetaOffsets), std::string(799992, '\0'));
  DocFiles f = open_store(/*readonly=*/true);
  EXPECT_TRUE(f.readonly);
  EXPECT_EQ(f.offset_capacity, 100000u);
  EXPECT_EQ(size_of(StoreFile::kTitlesOffsets), 800004u);
  EXPECT_EQ(size_of(StoreFile::kMetaOffsets), 799992u);
  EXPECT_EQ(size_of(StoreFile::kDocs), 0u);
  // Empty files map as empty regions; every read falls back.
  EXPECT_EQ(f.mapped_len(StoreFile::kDocs), 0u);
  EXPECT_EQ(f.get_title(0), "");
  EXPECT_EQ(f.get_metadata(0), "{}");
}

// Each failure comes back as ErrorKind::kOs carrying the errno of the failing system call.
TEST_F(DocFilesTest, OpenFailuresReturnTheOsError) {
  // Read-only never creates: a missing file fails the open.
  Result<DocFiles> ro = DocFiles::open(dir_.string(), /*readonly=*/true);
  ASSERT_FALSE(ro.ok());
  EXPECT_EQ(ro.status().kind(), ErrorKind::kOs);
  EXPECT_EQ(ro.status().os_errno(), ENOENT);
  // The failed read-only open left no file behind.
  EXPECT_TRUE(fs::is_empty(dir_));

  Result<DocFiles> missing_dir = DocFiles::open((dir_ / "nope").string(), /*readonly=*/false);
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.status().os_errno(), ENOENT);

  // A directory where a data file should be.
  fs::create_directory(dir_ / "titles.bin");
  Result<DocFiles> blocked = DocFiles::open(dir_.string(), /*readonly=*/false);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.status().kind(), ErrorKind::kOs);
  EXPECT_EQ(blocked.status().os_errno(), EISDIR);
}

// From the cases, growth happens when needed reaches the capacity, and the new capacity is the
// larger of capacity × factor and needed + 10000. The factor comes from TARNWICK_CAPACITY_GROWTH
// (set before the open), defaults to 1.5 and is held at 1.05 or more. For example, with no
// variable set and needed 100001, max(150000, 110001) gives 150000 slots, or 1200000 bytes per
// table.
TEST_F(DocFilesTest, OffsetTableGrowth) {
  struct Case {
    std::optional<std::string> growth_env;
    uint64_t needed;
    uint64_t want_capacity;
  };
  const Case cases[] = {
      {std::nullopt, 99999, 100000},   // below capacity: nothing to do
      {std::nullopt, 100001, 150000},  // id 100000: 100000 * 1.5
      {std::nullopt, 100000, 150000},  // needed equal to the capacity also grows
      {"1.0", 100001, 110001},         // floor 1.05 gives 105000 < needed + 10000
      {"nan", 100001, 110001},         // not-a-number is the 1.05 floor
      {"abc", 100001, 150000},         // unparsable text is the default 1.5
      {"1.0", 100000, 110000},         // at least capacity + 10000 slots
      {"2", 100001, 200000},          {"1.5", 500000, 510000},  // needed + 10000 beats 150000
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.growth_env.value_or("unset") << " needed " << c.needed);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ScopedEnv env({{"TARNWICK_CAPACITY_GROWTH", c.growth_env}});
    DocFiles f = open_store();
    // One stored document lets expect_docs show that its slots are still read after the tables are
    // remapped.
    append_all(f, {kDocs[0]});
    ASSERT_EQ(f.offset_capacity, 100000u);
    Status s = f.ensure_capacity(c.needed);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(f.offset_capacity, c.want_capacity);
    for (StoreFile t :
         {StoreFile::kIdsOffsets, StoreFile::kTitlesOffsets, StoreFile::kMetaOffsets}) {
      EXPECT_EQ(size_of(t), c.want_capacity * 8) << store_file_name(t);
      EXPECT_EQ(f.mapped_len(t), c.want_capacity * 8);
    }
    expect_docs(f, {kDocs[0]});  // slots survive the remap
  }
}

// Each needed value would need 2^61 or more slots once the 10000 spare slots are added, and 2^61
// slots × 8 bytes is 2^64, which a uint64_t cannot hold. The refusal leaves the capacity and the
// table files as they were.
TEST_F(DocFilesTest, OffsetSlotOverflowIsRefused) {
  DocFiles f = open_store();
  for (uint64_t needed : {uint64_t{1} << 61, (uint64_t{1} << 61) - 10000, UINT64_MAX}) {
    Status s = f.ensure_capacity(needed);
    ASSERT_FALSE(s.ok()) << needed;
    EXPECT_EQ(s.kind(), ErrorKind::kInvalidData);
    EXPECT_EQ(s.message(), "offset slot count overflow");
    EXPECT_EQ(f.offset_capacity, 100000u);
  }
  EXPECT_EQ(size_of(StoreFile::kIdsOffsets), 800000u);
}

// Records are a 4-byte length followed by the bytes, back to back. For the content of kDocs that
// gives 0, then 4 + 11 = 15, then 15 + 4 + 21 = 40, then 40 + 4 + 0 = 44.
TEST_F(DocFilesTest, AppendsRoundTripAndSurviveReopen) {
  Tracked tracked;
  {
    DocFiles f = open_store();
    append_all(f, kDocs);
    expect_docs(f, kDocs);
    EXPECT_EQ(f.doc_offsets.to_vector(), (std::vector<uint64_t>{0, 15, 40, 44}));
    EXPECT_EQ(f.next_doc_offset, 44u + 4 + std::string("naïve café").size());
    // Empty title records are 4 zero bytes; the next record follows directly.
    EXPECT_EQ(f.titles_len, 4u + 8 + 4 + 4 + 4 + std::string("Grüße 🌍").size());
    EXPECT_EQ(read_file(file(StoreFile::kTitles)).substr(0, 20),
              le32(8) + "Greeting" + le32(0) + le32(0));
    EXPECT_EQ(read_file(file(StoreFile::kTitlesOffsets)).substr(0, 32),
              le64(0) + le64(12) + le64(16) + le64(20));
    EXPECT_EQ(read_file(file(StoreFile::kDocs)).substr(0, 15), le32(11) + "Hello world");
    ASSERT_TRUE(f.sync_data().ok());
    // Taken after sync_data so the lengths match what was flushed.
    tracked = Tracked::of(f);

    // Moving hands over the files and maps; the moved-to object reads them.
    DocFiles moved = std::move(f);
    expect_docs(moved, kDocs);
  }
  // Reopening with the tracked lengths (what a snapshot restores) reads the
  // same documents, and the next append continues after them.
  DocFiles f = open_store();
  // An existing file that is already 64 MiB long gets no second reserve on open.
  EXPECT_EQ(size_of(StoreFile::kDocs), 67108864u);  // no further reserve
  tracked.apply(f);
  expect_docs(f, kDocs);
  // Gets id 4, the size of the applied offsets, and is written at the tracked next_doc_offset.
  append_all(f, {{"doc-5", "five", "", "fifth"}});
  EXPECT_EQ(f.get_document(4), "fifth");
  EXPECT_EQ(f.get_title(4), "five");
  EXPECT_EQ(f.doc_offsets.size(), 5u);
}

// A writer drops the pages it filled from its mapping as it goes; what it
// wrote must read back the same, through a blob's growth, after a document
// that failed part way moved the used lengths back, and after a reopen.
TEST_F(DocFilesTest, WrittenPagesDroppedFromTheMappingStillReadBack) {
  // A deterministic letter pattern per seed, so every document's bytes differ and a misplaced read
  // shows up as a mismatch.
  auto text = [](size_t len, size_t seed) {
    std::string s(len, ' ');
    for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return s;
  };
  std::vector<Doc> docs;
  Tracked tracked;
  {
    DocFiles f = open_store();
    // About 80 MiB of content (past the 64 MiB reserve), 20 MiB of titles
    // and 10 MiB of metadata (past their 16 MiB reserves).
    for (size_t i = 0; i < 400; ++i) {
      // Lengths cycle below 100 KiB, 50 KiB and 400 KiB; over 400 documents they pass the 64 MiB
      // and 16 MiB reserves, so each blob is remapped at least once.
      docs.push_back({"id-" + std::to_string(i), text((i * 7919) % 102400, i + 1),
                      text((i * 104729) % 51200, i + 2), text((i * 15485863) % 409600, i + 3)});
      append_all(f, {docs.back()});
      // True at i = 0, 97, 194, 291 and 388.
      if (i % 97 == 0) {
        // A document that fails at its content record: ids, titles and
        // metadata move back and the next document overwrites their bytes.
        const DocId wrong = static_cast<DocId>(f.doc_offsets.size() + 1);
        // Slots for the out-of-step id exist, so the id, title and metadata records are written
        // before the content record fails.
        ASSERT_TRUE(f.ensure_capacity(wrong + 1).ok());
        EXPECT_FALSE(
            f.append_document(wrong, text(5000, 1), text(300000, 2), text(9000, 3), "x").ok());
      }
    }
    // Proves docs.bin grew past its initial reserve during the run.
    EXPECT_GT(f.next_doc_offset, 67108864u);
    expect_docs(f, docs);
    ASSERT_TRUE(f.sync_data().ok());
    tracked = Tracked::of(f);
  }
  DocFiles f = open_store();
  tracked.apply(f);
  expect_docs(f, docs);
}

TEST_F(DocFilesTest, AppendRefusesSlotsBeyondTablesAndOutOfStepIds) {
  DocFiles f = open_store();
  const Tracked before = Tracked::of(f);
  // Slot 100000 equals the capacity; only slots 0..99999 exist.
  Status s = f.append_external_id(100000, "x");  // capacity is 100000 slots
  EXPECT_EQ(s.kind(), ErrorKind::kInternal);
  s = f.append_content(3, "x");  // id 0 is next
  EXPECT_EQ(s.kind(), ErrorKind::kInternal);
  // Both refusals leave the lengths and offsets untouched.
  EXPECT_EQ(f.ids_len, before.ids_len);
  EXPECT_EQ(f.next_doc_offset, before.next_doc_offset);
  EXPECT_TRUE(f.doc_offsets.empty());
}

// Each getter decodes lossily, putting U+FFFD (EF BF BD) in place of bad bytes; per the cases, a
// valid but cut-short prefix of a sequence takes one replacement, and every other bad byte takes
// its own.
TEST_F(DocFilesTest, InvalidUtf8ReadsWithReplacementCharacters) {
  struct Case {
    std::string in, want;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xE2\x82", R},                           // truncated sequence: one replacement
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},          // the euro sign itself
      {"\xC0\xAF", R + R},                       // overlong lead byte
      {"\xED\xA0\x80", R + R + R},               // surrogate
      {"\xF0\x80", R + R},                       // bad second byte after F0
      {"\xF4\x90\x80\x80", R + R + R + R},       // above U+10FFFF
      {"\xF0\x9F\x8C\x8D", "\xF0\x9F\x8C\x8D"},  // four-byte emoji
      {"abcdefgh\x80"
       "ijklmnop",
       "abcdefgh" + R + "ijklmnop"},
  };
  DocFiles f = open_store();
  std::vector<Doc> docs;
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.want) << testing::PrintToString(c.in);
    // utf8_valid holds exactly when lossy decoding leaves the input unchanged.
    EXPECT_EQ(utf8_valid(c.in), c.in == c.want) << testing::PrintToString(c.in);
    docs.push_back({c.in, c.in, c.in, c.in});
  }
  append_all(f, docs);
  for (DocId id = 0; id < docs.size(); ++id) {
    const std::string& want = cases[id].want;
    EXPECT_EQ(f.get_external_id(id), want);
    EXPECT_EQ(f.get_title(id), want);
    EXPECT_EQ(f.get_metadata(id), want);
    EXPECT_EQ(f.get_document(id), want);
    // content_bytes is the one getter that returns the stored bytes without decoding.
    EXPECT_EQ(f.content_bytes(id), cases[id].in);  // raw bytes, undecoded
  }
}

// Every bad id, slot or prefix ends in the fallback value, "" or "{}" for metadata, never in a
// read outside the data.
TEST_F(DocFilesTest, ReadsFallBackOnBadIdsOffsetsAndRecords) {
  DocFiles f = open_store();
  append_all(f, {{"id-0", "title-0", R"({"a":1})", "content-0"},
                 {"id-1", "title-1", R"({"b":2})", "content-1"},
                 {"id-2", "title-2", R"({"c":3})", "content-2"}});
  // Never-assigned ids and ids beyond the tables.
  for (DocId id : {DocId{3}, DocId{100000}, DocId{4000000000u}}) {
    EXPECT_EQ(f.get_document(id), "") << id;
    EXPECT_FALSE(f.content_length(id).has_value());
    // Id 3 still has a zero-filled slot in each table, so only ids past the 100000-slot capacity
    // are checked against the other getters.
    if (id >= 100000) {
      EXPECT_EQ(f.get_title(id), "");
      EXPECT_EQ(f.get_external_id(id), "");
      EXPECT_EQ(f.get_metadata(id), "{}");
    }
  }
  // Slot 0 pointing at or past the tracked length.
  write_at(file(StoreFile::kTitlesOffsets), 0, le64(f.titles_len));
  write_at(file(StoreFile::kMetaOffsets), 0, le64(f.meta_len + 100));
  EXPECT_EQ(f.get_title(0), "");
  EXPECT_EQ(f.get_metadata(0), "{}");
  EXPECT_FALSE(f.title_length(0).has_value());
  // Oversized record: the length prefix is above the read cap.
  write_at(file(StoreFile::kIds), f.ids_len - 8, le32(10000001));  // record of id 2
  EXPECT_EQ(f.get_external_id(2), "");
  EXPECT_FALSE(f.external_id_length(2).has_value());
  EXPECT_EQ(f.get_external_id(1), "id-1");
  // The last metadata record is 4 + 7 bytes; 10000000 is the largest length accepted, 10000001 the
  // first refused.
  write_at(file(StoreFile::kMeta), f.meta_len - 11, le32(10000000));  // at the cap: kept
  EXPECT_EQ(f.metadata_length(2), 10000000u);
  write_at(file(StoreFile::kMeta), f.meta_len - 11, le32(10000001));
  EXPECT_EQ(f.get_metadata(2), "{}");
  // Content offsets outside docs.bin, or a record running past it.
  f.doc_offsets.set(1, f.mapped_len(StoreFile::kDocs) - 3);
  EXPECT_EQ(f.get_document(1), "");
  // An offset this close to UINT64_MAX would wrap if the 4 prefix bytes were added to it; it still
  // reads as "".
  f.doc_offsets.set(1, UINT64_MAX - 1);
  EXPECT_EQ(f.get_document(1), "");
  // A content prefix of 100000001 runs far past the data and is refused, while id 0 next to it
  // still reads.
  write_at(file(StoreFile::kDocs), f.doc_offsets[2], le32(100000001));
  EXPECT_EQ(f.get_document(2), "");
  EXPECT_EQ(f.get_document(0), "content-0");
}

TEST_F(DocFilesTest, ReadsRespectTheMappingOfShortFiles) {
  // Hand-made files opened read-only are mapped at their exact lengths.
  write_file(file(StoreFile::kDocs), le32(2) + "hi" + le32(9) + "abc");
  write_file(file(StoreFile::kIds), le32(3) + "abc" + le32(10) + "abc");
  // Slot 1 points at byte 7; ids_len 14 below covers both records, 7 + 4 + 3.
  write_file(file(StoreFile::kIdsOffsets), le64(0) + le64(7));
  // Title 1 lies beyond the tracked length (bytes a crash left behind).
  write_file(file(StoreFile::kTitles), le32(0) + le32(3) + "xyz");
  write_file(file(StoreFile::kTitlesOffsets), le64(0) + le64(4));
  write_file(file(StoreFile::kMeta), "");
  write_file(file(StoreFile::kMetaOffsets), "");
  DocFiles f = open_store(/*readonly=*/true);
  set_offsets(f, {0, 6, 13});
  f.next_doc_offset = 13;
  f.ids_len = 14;
  f.titles_len = 4;
  EXPECT_EQ(f.get_document(0), "hi");
  EXPECT_EQ(f.get_document(1), "");  // 9 bytes announced, 3 present
  EXPECT_EQ(f.get_document(2), "");  // no room for a length prefix
  EXPECT_EQ(f.get_external_id(0), "abc");
  EXPECT_EQ(f.get_external_id(1), "");
  EXPECT_EQ(f.get_title(0), "");
  EXPECT_EQ(f.title_length(0), 0u);
  // Slot 1 starts at titles_len 4, so it counts as unwritten.
  EXPECT_EQ(f.get_title(1), "");  // at the tracked length
  f.titles_len = 5;
  // With titles_len 5 the record starts below the tracked length and reads in full, so only its
  // start is checked against titles_len, while its bytes are bounded by the mapping.
  EXPECT_EQ(f.get_title(1), "xyz");
  // The titles table is 16 bytes, two slots, so id 2 has none.
  EXPECT_EQ(f.get_title(2), "");  // no slot
  EXPECT_EQ(f.get_metadata(0), "{}");
}

// From the cases, a blob grows when used + N + 4 reaches its mapping length, and by max(reserve, 2
// × (N + 4)). Two 9 MB titles give 9000004 + 9000004 = 18000008 ≥ 16777216, so growth is by
// 18000008 to 34777224. 16777211 + 4 = 16777215 stays below 16 MiB and does not grow.
TEST_F(DocFilesTest, BlobGrowthRemapsPastTheReserve) {
  struct Case {
    StoreFile blob;
    std::vector<uint64_t> lens;  // record lengths appended in order
    uint64_t want_file_len;
  };
  const Case cases[] = {
      // Two 9 MB titles cross the 16 MiB reserve: +max(16 MiB, 2 * (N + 4)).
      {StoreFile::kTitles, {9000000, 9000000}, 16777216 + 18000008},
      {StoreFile::kIds, {9000000, 9000000}, 16777216 + 18000008},
      // Used + N + 4 exactly at the mapping length grows (one byte stays spare).
      {StoreFile::kMeta, {16777212}, 16777216 + 2 * 16777216},
      {StoreFile::kMeta, {16777211}, 16777216},
      // docs.bin grows by at least 64 MiB.
      {StoreFile::kDocs, {67108860}, 67108864 + 2 * 67108864},
      {StoreFile::kDocs, {40000000, 30000000}, 67108864 + 67108864},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << store_file_name(c.blob) << " " << c.lens[0]);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    DocFiles f = open_store();
    std::vector<Doc> docs(c.lens.size());
    for (size_t i = 0; i < c.lens.size(); ++i) {
      // Each record is filled with its own letter so the last byte identifies it.
      const std::string text(c.lens[i], static_cast<char>('a' + i));
      switch (c.blob) {
        case StoreFile::kTitles:
          docs[i].title = text;
          break;
        case StoreFile::kIds:
          docs[i].ext_id = text;
          break;
        case StoreFile::kMeta:
          docs[i].metadata = text;
          break;
        default:
          docs[i].content = text;
      }
    }
    append_all(f, docs);
    EXPECT_EQ(size_of(c.blob), c.want_file_len);
    EXPECT_EQ(f.mapped_len(c.blob), c.want_file_len);
    const std::string_view data = f.mapped_bytes(c.blob);
    uint64_t at = 0;
    for (size_t i = 0; i < c.lens.size(); ++i) {
      EXPECT_EQ(data.substr(at, 4), le32(static_cast<uint32_t>(c.lens[i])));
      EXPECT_EQ(data[at + 4 + c.lens[i] - 1], static_cast<char>('a' + i));
      at += 4 + c.lens[i];
    }
    // The mapping is always at least one byte longer than the used length, and that byte is zero.
    EXPECT_EQ(data[at], '\0');  // the spare byte after the used length
    if (c.blob == StoreFile::kDocs) {
      for (DocId id = 0; id < c.lens.size(); ++id) {
        EXPECT_EQ(f.content_length(id), c.lens[id]);
        EXPECT_EQ(f.content_bytes(id), docs[id].content);
      }
      EXPECT_EQ(f.next_doc_offset, at);
    } else if (c.lens[0] <= kFieldReadCap) {
      expect_docs(f, docs);
    }
  }
}

// The explicit reserve uses the same test without the 4-byte prefix: meta_len 0 + 16777215 stays
// below 16777216, while 16777216 reaches it and grows by 2 × 16777216 to three times the reserve.
TEST_F(DocFilesTest, ExplicitBlobReserveChecks) {
  DocFiles f = open_store();
  ASSERT_TRUE(f.ensure_titles_capacity(0).ok());
  ASSERT_TRUE(f.ensure_meta_capacity(16777215).ok());  // 0 + k < length: nothing
  EXPECT_EQ(size_of(StoreFile::kTitles), 16777216u);
  EXPECT_EQ(size_of(StoreFile::kMeta), 16777216u);
  ASSERT_TRUE(f.ensure_meta_capacity(16777216).ok());
  EXPECT_EQ(size_of(StoreFile::kMeta), 16777216u * 3);
  ASSERT_TRUE(f.ensure_titles_capacity(1).ok());
  EXPECT_EQ(size_of(StoreFile::kTitles), 16777216u);
}

// Sets a file-size limit so that growing a file fails with EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit lim = old_;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  // Saved limit, restored on destruction.
  struct rlimit old_;
  void (*old_handler_)(int);
};

TEST_F(DocFilesTest, GrowthFailureLeavesStateAndMappingUnchanged) {
  DocFiles f = open_store();
  append_all(f, {kDocs[0]});
  const Tracked before = Tracked::of(f);
  const uint8_t* docs_map =
      reinterpret_cast<const uint8_t*>(f.mapped_bytes(StoreFile::kDocs).data());
  FileSizeLimit limit(100 * kMiB);

  // The used 15 bytes plus 67108868 reach the 64 MiB mapping, so growth adds 2 × 67108868 (about
  // 128 MiB), past the 100 MiB limit.
  Status s = f.append_content(1, std::string(67108864, 'x'));  // needs 64 MiB + 128 MiB
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.kind(), ErrorKind::kOs);
  EXPECT_EQ(s.os_errno(), EFBIG);
  EXPECT_EQ(f.next_doc_offset, before.next_doc_offset);
  EXPECT_EQ(f.doc_offsets.to_vector(), before.doc_offsets);
  EXPECT_EQ(f.mapped_len(StoreFile::kDocs), 67108864u);
  // The same base address shows the failed growth did not remap docs.bin.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(f.mapped_bytes(StoreFile::kDocs).data()), docs_map);

  // Two 9 MB titles grow titles.bin to 34777224 bytes, within the limit; a
  // reserve for 60 MiB more would need 34777224 + 120 MiB.
  ASSERT_TRUE(f.append_title(1, std::string(9000000, 't')).ok());
  ASSERT_TRUE(f.append_title(2, std::string(9000000, 'u')).ok());
  ASSERT_EQ(f.mapped_len(StoreFile::kTitles), 34777224u);
  const uint64_t titles_len = f.titles_len;
  s = f.ensure_titles_capacity(60 * kMiB);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.os_errno(), EFBIG);
  EXPECT_EQ(f.titles_len, titles_len);
  EXPECT_EQ(f.mapped_len(StoreFile::kTitles), 34777224u);
  EXPECT_EQ(f.get_title(2), std::string(9000000, 'u'));

  // max(150000, 20010000) slots × 8 bytes is about 160 MB per table, above the limit.
  s = f.ensure_capacity(20000000);  // 160 MB tables
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.os_errno(), EFBIG);
  EXPECT_EQ(f.offset_capacity, 100000u);
  EXPECT_EQ(f.mapped_len(StoreFile::kIdsOffsets), 800000u);
  // The earlier document reads as before all three failures.
  expect_docs(f, {kDocs[0]});
}

// Snapshots every file's bytes before the read-only handle runs and requires them identical
// afterwards.
TEST_F(DocFilesTest, ReadOnlyHandleSeesDataAndNeverWrites) {
  Tracked tracked;
  {
    DocFiles w = open_store();
    append_all(w, kDocs);
    ASSERT_TRUE(w.sync_data().ok());
    tracked = Tracked::of(w);
  }
  std::map<std::string, std::string> before;
  for (const auto& e : fs::directory_iterator(dir_))
    before[e.path().string()] = read_file(e.path());

  {
    DocFiles r = open_store(/*readonly=*/true);
    EXPECT_TRUE(r.readonly);
    tracked.apply(r);
    expect_docs(r, kDocs);

    // Rebuilding writes only into the private maps.
    ASSERT_TRUE(r.rebuild_offset_tables().ok());
    expect_docs(r, kDocs);

    // Appends only advance the lengths, as the writer's appends would.
    const Doc extra{"doc-9", "nine", R"({"k":"v"})", "replayed content"};
    const Tracked t0 = Tracked::of(r);
    // Succeeds, but the capacity stays 100000: a read-only handle does not grow its tables.
    ASSERT_TRUE(r.ensure_capacity(5000000).ok());
    // Id 4 follows the four applied documents, so the content step check passes.
    ASSERT_TRUE(
        r.append_document(4, extra.ext_id, extra.title, extra.metadata, extra.content).ok());
    EXPECT_EQ(r.ids_len, t0.ids_len + 4 + extra.ext_id.size());
    EXPECT_EQ(r.titles_len, t0.titles_len + 4 + extra.title.size());
    EXPECT_EQ(r.meta_len, t0.meta_len + 4 + extra.metadata.size());
    EXPECT_EQ(r.doc_offsets[r.doc_offsets.size() - 1], t0.next_doc_offset);
    EXPECT_EQ(r.next_doc_offset, t0.next_doc_offset + 4 + extra.content.size());
    EXPECT_EQ(r.offset_capacity, 100000u);
    expect_docs(r, {kDocs[0], kDocs[1], kDocs[2], kDocs[3], extra});

    // Reports success for a terabyte reserve without extending titles.bin.
    ASSERT_TRUE(r.ensure_titles_capacity(1ull << 40).ok());
    ASSERT_TRUE(r.sync_data().ok());
  }
  std::map<std::string, std::string> after;
  for (const auto& e : fs::directory_iterator(dir_)) after[e.path().string()] = read_file(e.path());
  // docs, three blobs and three offset tables.
  EXPECT_EQ(before.size(), 7u);
  EXPECT_TRUE(before == after) << "a read-only handle changed the files";
}

TEST_F(DocFilesTest, RebuildRestoresDamagedOffsetTables) {
  DocFiles f = open_store();
  // With no documents there is nothing to rebuild, and it still succeeds.
  ASSERT_TRUE(f.rebuild_offset_tables().ok());  // empty store: nothing to do
  append_all(f, kDocs);
  for (StoreFile t : {StoreFile::kIdsOffsets, StoreFile::kTitlesOffsets, StoreFile::kMetaOffsets}) {
    // Slots 0 to 3 of each table, all four documents, get bytes that point nowhere valid.
    write_at(file(t), 0, std::string(32, '\x07'));
  }
  // The damaged slot makes the getter fall back.
  EXPECT_EQ(f.get_title(0), "");
  ASSERT_TRUE(f.rebuild_offset_tables().ok());
  expect_docs(f, kDocs);
}

// Each case damages one tracked value after four documents, and the rebuild must fail with
// kInvalidData and a message naming the table and the bytes. The lambdas compute the expected text
// from the damaged lengths.
TEST_F(DocFilesTest, RebuildFailuresNameTheDamage) {
  struct Case {
    const char* what;
    std::function<void(DocFiles&)> damage;
    std::function<std::string(const DocFiles&)> message;
  };
  // Shortens the number-to-text conversion the message lambdas below use.
  const auto n = [](uint64_t v) { return std::to_string(v); };
  const Case cases[] = {
      {"blob length beyond the mapping",
       [](DocFiles& f) { f.titles_len = f.mapped_len(StoreFile::kTitles) + 1; },
       [&](const DocFiles& f) {
         return "titles_offsets rebuild: tracked blob length " + n(f.titles_len) +
                " exceeds mapping " + n(f.mapped_len(StoreFile::kTitles));
       }},
      {"empty blob with ids", [](DocFiles& f) { f.ids_len = 0; },
       [&](const DocFiles&) {
         return std::string(
             "ids_offsets rebuild: found 0 records (0 bytes), expected 4 records "
             "/ 0 bytes");
       }},
      {"more records than ids",
       [](DocFiles& f) {
         std::vector<uint64_t> v = f.doc_offsets.to_vector();
         v.pop_back();
         set_offsets(f, v);
       },
       [&](const DocFiles&) {
         return std::string("ids_offsets rebuild: more records than the 3 internal ids");
       }},
      {"fewer records than ids", [](DocFiles& f) { f.doc_offsets.push_back(0); },
       [&](const DocFiles& f) {
         return "ids_offsets rebuild: found 4 records (" + n(f.ids_len) +
                " bytes), expected 5 records / " + n(f.ids_len) + " bytes";
       }},
      {"length prefix cut", [](DocFiles& f) { f.titles_len -= std::string("Grüße 🌍").size() + 2; },
       [&](const DocFiles& f) {
         return "titles_offsets rebuild: truncated length prefix at byte " + n(f.titles_len - 2);
       }},
      {"last title cut", [](DocFiles& f) { f.titles_len -= 1; },
       [&](const DocFiles& f) {
         // The last record starts 4 + its length before the undamaged end, which is titles_len +
         // 1.
         const uint64_t last = f.titles_len + 1 - 4 - std::string("Grüße 🌍").size();
         return "titles_offsets rebuild: record at byte " + n(last) + " runs past blob length " +
                n(f.titles_len);
       }},
      {"last metadata cut", [](DocFiles& f) { f.meta_len -= 1; },
       [&](const DocFiles& f) {
         const uint64_t last = f.meta_len + 1 - 4 - std::string(R"({"n":1.5})").size();
         return "metadata_offsets rebuild: record at byte " + n(last) + " runs past blob length " +
                n(f.meta_len);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    DocFiles f = open_store();
    append_all(f, kDocs);
    // Every case starts with slot 0 of the titles table wrong; the block after the loop relies on
    // this to see which slots a failed rebuild has already rewritten.
    write_at(file(StoreFile::kTitlesOffsets), 0, le64(999));  // damaged slot 0
    c.damage(f);
    Status s = f.rebuild_offset_tables();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.kind(), ErrorKind::kInvalidData);
    EXPECT_EQ(s.message(), c.message(f));
  }
  // Slots written before the failure stay written: after the "last title
  // cut" case the first title is readable again.
  {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    DocFiles f = open_store();
    append_all(f, kDocs);
    write_at(file(StoreFile::kTitlesOffsets), 0, le64(999));
    EXPECT_EQ(f.get_title(0), "");
    f.titles_len -= 1;
    ASSERT_FALSE(f.rebuild_offset_tables().ok());
    // The titles rebuild rewrote slot 0 before it reached the cut last record, and the failure
    // left that slot as rewritten.
    EXPECT_EQ(f.get_title(0), "Greeting");
  }
}

// The check compares each live slot with where a model of the record
// layout (4-byte prefix + bytes, back to back) puts its record, whatever
// slot of whichever table is damaged; it never writes.
TEST_F(DocFilesTest, CheckFindsTheTableWhoseSlotDisagrees) {
  // A fresh seed each run, traced so a failing run can be repeated.
  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::vector<Doc> docs;
  for (int i = 0; i < 60; ++i) {
    // Random extra 'k's and title lengths make the record starts uneven, so a wrong slot cannot
    // match by chance.
    docs.push_back(Doc{"id" + std::to_string(i) + std::string(rng() % 7, 'k'),
                       std::string(rng() % 9, 't'), "{\"n\":" + std::to_string(rng() % 1000) + "}",
                       "body " + std::to_string(i)});
  }
  DocFiles f = open_store();
  append_all(f, docs);
  EXPECT_TRUE(f.check_offset_tables().empty());

  struct Table {
    StoreFile table;
    const char* blob;
    std::string Doc::*field;
  };
  const Table tables[] = {{StoreFile::kIdsOffsets, "ids.bin", &Doc::ext_id},
                          {StoreFile::kTitlesOffsets, "titles.bin", &Doc::title},
                          {StoreFile::kMetaOffsets, "metadata.bin", &Doc::metadata}};
  for (const Table& t : tables) {
    SCOPED_TRACE(store_file_name(t.table));
    // Expected starts: each record starts 4 + length of the previous field after the one before.
    std::vector<uint64_t> model;
    uint64_t at = 0;
    for (const Doc& d : docs) {
      model.push_back(at);
      at += 4 + (d.*t.field).size();
    }
    const size_t slot = rng() % docs.size();
    // 1 to 50 bytes past the true start, so the slot always disagrees with the model.
    const uint64_t bad = model[slot] + 1 + rng() % 50;
    write_at(file(t.table), slot * 8, le64(bad));
    const std::string before = read_file(file(t.table));
    const std::vector<OffsetTableDamage> found = f.check_offset_tables();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].file, store_file_name(t.table));
    EXPECT_EQ(found[0].detail, "slot " + std::to_string(slot) + " holds " + std::to_string(bad) +
                                   ", but record " + std::to_string(slot) + " of " + t.blob +
                                   " starts at byte " + std::to_string(model[slot]));
    // The check only reads: the damaged table is byte for byte as it was.
    EXPECT_EQ(read_file(file(t.table)), before);
    // Repairs the slot before the next table is damaged, so exactly one damage is present each
    // time.
    ASSERT_TRUE(f.rebuild_offset_tables().ok());
    EXPECT_TRUE(f.check_offset_tables().empty());
  }
  // A blob cut short (what the open clamps after a crash lost its tail) is
  // not the table's damage: the slots of the records it still holds agree.
  f.titles_len = 0;
  EXPECT_TRUE(f.check_offset_tables().empty());
  // The slots of the records before the cut are still compared.
  write_at(file(StoreFile::kIdsOffsets), 0, le64(1));
  // 5 + len0 + len1 is 3 bytes short of the end of record 1 at 8 + len0 + len1; record 0 is whole,
  // so its wrong slot is still reported.
  f.ids_len = 5 + docs[0].ext_id.size() + docs[1].ext_id.size();  // id 1's record cut
  const std::vector<OffsetTableDamage> found = f.check_offset_tables();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].file, "ids_offsets.bin");
}

TEST_F(DocFilesTest, RebuildStopsAtTheTableCapacity) {
  Tracked tracked;
  {
    DocFiles w = open_store();
    append_all(w, {kDocs[0], kDocs[1]});
    tracked = Tracked::of(w);
  }
  // 8 bytes is one slot; the read-only open below keeps that length.
  fs::resize_file(file(StoreFile::kIdsOffsets), 8);  // one slot left
  DocFiles r = open_store(/*readonly=*/true);
  tracked.apply(r);
  Status s = r.rebuild_offset_tables();
  ASSERT_FALSE(s.ok());
  // The failure leaves the file at its 8 bytes; nothing was extended.
  EXPECT_EQ(s.message(), "ids_offsets rebuild: record 1 exceeds offset capacity 1");
  EXPECT_EQ(fs::file_size(file(StoreFile::kIdsOffsets)), 8u);
}

// Descriptors of this process open on `p`.
int open_descriptors_on(const fs::path& p) {
  // Each /proc/self/fd entry is a symlink to the file behind the descriptor; an entry that cannot
  // be read gives an empty path and is not counted.
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == p) ++n;
  }
  return n;
}

// Releasing moves all seven descriptors onto a placeholder and unmaps the files, so the compacted
// files can be renamed over the originals; reopen_files then maps the new files with the given
// used lengths.
TEST_F(DocFilesTest, FilesCanBeReleasedReplacedAndReopened) {
  DocFiles f = open_store();
  append_all(f, kDocs);
  EXPECT_EQ(open_descriptors_on(file(StoreFile::kDocs)), 1);

  // Compacted files holding only kDocs[3], written as a vacuum would.
  const Doc& kept = kDocs[3];
  // A compacted record has the same layout as an appended one: length prefix, then bytes.
  const auto record = [](const std::string& s) {
    return le32(static_cast<uint32_t>(s.size())) + s;
  };
  std::map<StoreFile, std::string> compacted = {
      {StoreFile::kDocs, record(kept.content)}, {StoreFile::kIds, record(kept.ext_id)},
      {StoreFile::kIdsOffsets, le64(0)},        {StoreFile::kTitles, record(kept.title)},
      {StoreFile::kTitlesOffsets, le64(0)},     {StoreFile::kMeta, record(kept.metadata)},
      {StoreFile::kMetaOffsets, le64(0)},
  };
  for (const auto& [which, bytes] : compacted)
    write_file(dir_ / (std::string(store_file_name(which)) + ".vac"), bytes);

  const fs::path placeholder = dir_ / "vacuum_dummy.tmp";
  ASSERT_TRUE(f.release_files(placeholder.string()).ok());
  EXPECT_EQ(open_descriptors_on(file(StoreFile::kDocs)), 0);
  // All seven descriptors now refer to the placeholder.
  EXPECT_EQ(open_descriptors_on(placeholder), 7);
  EXPECT_EQ(f.mapped_len(StoreFile::kDocs), 0u);
  EXPECT_EQ(f.get_document(0), "");  // reads fall back meanwhile

  for (const auto& [which, bytes] : compacted) {
    fs::rename(dir_ / (std::string(store_file_name(which)) + ".vac"), file(which));
  }
  // The four used lengths of the compacted blobs, and 1 for the single document they keep.
  ASSERT_TRUE(f.reopen_files(compacted[StoreFile::kDocs].size(), compacted[StoreFile::kIds].size(),
                             compacted[StoreFile::kTitles].size(),
                             compacted[StoreFile::kMeta].size(), 1)
                  .ok());
  fs::remove(placeholder);
  EXPECT_EQ(open_descriptors_on(file(StoreFile::kDocs)), 1);
  // The reopen restores the 64 MiB and 16 MiB reserves on the short compacted files.
  EXPECT_EQ(size_of(StoreFile::kDocs), 67108864u);
  EXPECT_EQ(size_of(StoreFile::kMeta), 16777216u);
  EXPECT_EQ(size_of(StoreFile::kTitlesOffsets), 1001u * 8);
  Tracked{{0},
          compacted[StoreFile::kDocs].size(),
          compacted[StoreFile::kIds].size(),
          compacted[StoreFile::kTitles].size(),
          compacted[StoreFile::kMeta].size()}
      .apply(f);
  // Set by hand to the 1001 slots found on disk after the reopen.
  f.offset_capacity = 1001;
  expect_docs(f, {kept});
  // Appends continue on the new files.
  append_all(f, {kDocs[0]});
  expect_docs(f, {kept, kDocs[0]});

  // Reopening needs the files to exist: nothing is created.
  ASSERT_TRUE(f.release_files(placeholder.string()).ok());
  fs::remove(file(StoreFile::kTitles));
  // The titles file is gone, so the reopen fails with ENOENT instead of creating it.
  Status s = f.reopen_files(0, 0, 0, 0, 0);
  EXPECT_EQ(s.os_errno(), ENOENT);
  EXPECT_FALSE(fs::exists(file(StoreFile::kTitles)));
}

TEST_F(DocFilesTest, PrewarmLocksLargeFilesWithinTheBudget) {
  {
    // A probe: without the privilege to lock 16 MiB there is nothing to see
    // (sanitizer runtimes also turn mlock into a no-op).
    void* p = mmap(nullptr, 16 * kMiB, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    const uint64_t before = locked_kib();
    const bool can_lock = mlock(p, 16 * kMiB) == 0 && locked_kib() >= before + 16 * 1024;
    munmap(p, 16 * kMiB);
    if (!can_lock) GTEST_SKIP() << "mlock of 16 MiB not permitted here";
  }
  const uint64_t base = locked_kib();
  {
    // Warming looks at the lengths found, not at the fresh reserves.
    ScopedEnv env({{"TARNWICK_AUTO_PREWARM_THRESHOLD_BYTES", "1048576"},
                   {"TARNWICK_MLOCK_MAX_BYTES", "104857600"}});
    DocFiles first = open_store();
    // The first open finds empty files and extends them; the reserves alone are never locked.
    EXPECT_EQ(locked_kib(), base);
  }
  struct Case {
    std::optional<std::string> threshold, budget, disable_mlock, disable_prewarm;
    uint64_t want_locked;
  };
  // On the second open the found lengths are 64 MiB for docs and 16 MiB for each blob; the
  // 800000-byte tables stay below a 1 MiB threshold. With a 100 MiB budget, docs, ids and titles
  // take 96 MiB and metadata's 16 MiB no longer fits. A 20000000 threshold leaves only docs, a 10
  // MiB budget fits no file, and either disable variable locks nothing.
  const Case cases[] = {
      // docs (64) + ids (16) + titles (16); metadata does not fit the 4 MiB left.
      {"1048576", "104857600", std::nullopt, std::nullopt, 96 * kMiB},
      {"20000000", "104857600", std::nullopt, std::nullopt, 64 * kMiB},
      {"1048576", "67108864", std::nullopt, std::nullopt, 64 * kMiB},  // budget used up exactly
      {"1048576", "10485760", std::nullopt, std::nullopt, 0},
      {"1048576", "104857600", "true", std::nullopt, 0},
      {"1048576", "104857600", std::nullopt, "1", 0},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0},  // 256 MiB threshold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threshold.value_or("-") << " " << c.budget.value_or("-"));
    ScopedEnv env({{"TARNWICK_AUTO_PREWARM_THRESHOLD_BYTES", c.threshold},
                   {"TARNWICK_MLOCK_MAX_BYTES", c.budget},
                   {"TARNWICK_DISABLE_MLOCK", c.disable_mlock},
                   {"TARNWICK_DISABLE_AUTO_PREWARM", c.disable_prewarm}});
    {
      DocFiles f = open_store();
      // VmLck is in KiB, so multiplying by 1024 compares bytes.
      EXPECT_EQ((locked_kib() - base) * 1024, c.want_locked);
      DocFiles r = open_store(/*readonly=*/true);  // read-only handles never lock
      EXPECT_EQ((locked_kib() - base) * 1024, c.want_locked);
    }
    // Once both handles are gone the locked amount is back to the base, so each case starts with
    // nothing locked.
    EXPECT_EQ(locked_kib(), base);  // unmapping releases the locks
  }
}

}  // namespace
}  // namespace tarnwick
