// The document store files: four append-only blobs (content, external ids,
// titles, metadata texts) and the three offset tables that map an internal id
// to the start of its record in the id, title and metadata blobs. The content
// blob's offsets live in memory (`doc_offsets`).
//
// Record format of every blob: u32 little-endian length N, then N bytes of
// UTF-8 text. Records of consecutive ids follow each other directly. An offset
// table is an array of u64 little-endian record offsets, slot = internal id;
// its length is always `offset_capacity` * 8 for a writable handle.
//
// Ownership: a DocFiles owns its seven descriptors and seven mappings (one
// owner each) and releases them when dropped. It is move-only.
//
// Invariants (writable handle):
//  - the used lengths (`next_doc_offset`, `ids_len`, `titles_len`,
//    `meta_len`) are each below the length of their blob's mapping, so a blob
//    always keeps one spare byte;
//  - the three offset tables are `offset_capacity` * 8 bytes long and
//    `offset_capacity` exceeds every assigned internal id;
//  - mappings are replaced, never resized in place: a pointer or string_view
//    into a mapping is valid only until the next growth (any append or
//    ensure_* call) or until the object is dropped.
//
// A read-only handle maps the files copy-on-write, so nothing it does reaches
// a file; its appends only advance the used lengths and `doc_offsets` (so that
// offsets stay in step with what the writer wrote) and the texts of those
// documents are kept in `replayed`.
//
// Not thread-safe: mutations need the caller's exclusive lock, reads its
// shared lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "index/bitmap.h"
#include "index/chunked_vector.h"
#include "sys/mmap_file.h"
#include "sys/status.h"

namespace tarnwick {

// The seven data files, in the order they are opened.
enum class StoreFile : uint8_t {
  kDocs = 0,
  kIds = 1,
  kIdsOffsets = 2,
  kTitles = 3,
  kTitlesOffsets = 4,
  kMetaOffsets = 5,
  kMeta = 6,
};
inline constexpr size_t kStoreFileCount = 7;

// "docs.bin", "ids.bin", "ids_offsets.bin", "titles.bin",
// "titles_offsets.bin", "meta_offsets.bin", "metadata.bin".
const char* store_file_name(StoreFile f);

// Reserves and growth steps.
inline constexpr uint64_t kDocsReserveBytes = 67108864;  // 64 MiB
inline constexpr uint64_t kSideReserveBytes = 16777216;  // 16 MiB
inline constexpr uint64_t kMinOffsetSlots = 100000;
inline constexpr uint64_t kOffsetSlotFloor = 10000;
inline constexpr uint64_t kOffsetSlotLimit = uint64_t{1} << 61;

// Largest record length a read accepts; longer records read as the fallback.
inline constexpr uint64_t kContentReadCap = 100000000;
inline constexpr uint64_t kFieldReadCap = 10000000;

// Texts of a document applied to a read-only handle after its snapshot.
struct ReplayedDoc {
  std::string ext_id;
  std::string title;
  std::string metadata;
  std::string content;
};

// An offset table whose slots disagree with the records of its blob.
struct OffsetTableDamage {
  std::string file;    // "ids_offsets.bin", "titles_offsets.bin" or "meta_offsets.bin"
  std::string detail;  // the first slot that disagrees
};

// True when `bytes` is well-formed UTF-8.
bool utf8_valid(std::string_view bytes);
// `bytes` as UTF-8 with each maximal ill-formed subsequence replaced by
// U+FFFD; valid input is returned unchanged.
std::string utf8_lossy(std::string_view bytes);

class DocFiles {
 public:
  // Opens (writable: creates) the seven files in `dir`, normalizes the offset
  // tables, applies the initial reserves, maps everything and prewarms large
  // files. All used lengths are 0 and `doc_offsets` is empty; the caller
  // fills them from its snapshot. A failure returns the OS error and closes
  // what was opened.
  static Result<DocFiles> open(const std::string& dir, bool readonly);

  DocFiles(DocFiles&&) noexcept = default;
  DocFiles& operator=(DocFiles&&) noexcept = default;
  DocFiles(const DocFiles&) = delete;
  DocFiles& operator=(const DocFiles&) = delete;
  ~DocFiles() = default;

  // ---- Store-file state (persisted by the caller's snapshot). ----

  // Per internal id, the offset of its record in docs.bin. Its length is the
  // number of internal ids ever assigned.
  // Shared chunked storage: a published snapshot copies it in O(chunks).
  SharedChunkedVector<uint64_t> doc_offsets;
  uint64_t next_doc_offset = 0;  // used length of docs.bin
  uint64_t ids_len = 0;          // used length of ids.bin
  uint64_t titles_len = 0;       // used length of titles.bin
  uint64_t meta_len = 0;         // used length of metadata.bin
  uint64_t offset_capacity = 0;  // slots of every offset table
  double capacity_growth = 1.5;
  uint64_t reverse_reuse_max_capacity = 1000000;
  bool readonly = false;
  // Set while a writable handle takes in documents that another handle of
  // the store already wrote (their log records were appended by that peer):
  // the appends then write nothing and instead check that each record is
  // where the log's order places it, with its offset-table slot pointing at
  // it, and advance the used lengths past it. A record that is not there
  // fails with an invalid-data error.
  bool adopting = false;
  // Read-only handles only: documents applied after the snapshot.
  absl::flat_hash_map<DocId, ReplayedDoc> replayed;

  // ---- Growth. All are no-ops on a read-only handle. ----

  // Makes every offset table hold more than `needed_slots` slots (it grows
  // when needed_slots >= offset_capacity). Tables are grown in the order ids,
  // titles, meta; the first error stops the sequence and `offset_capacity`
  // stays unchanged (tables grown before the error keep their new length).
  // Fails with "offset slot count overflow" (InvalidData) at 2^61 slots.
  Status ensure_capacity(uint64_t needed_slots);
  // Room for `extra` more bytes after the used length (plus the spare byte).
  // On failure the old mapping stays and nothing is written.
  Status ensure_titles_capacity(uint64_t extra);
  Status ensure_meta_capacity(uint64_t extra);

  // ---- Appends, in the order insertion calls them. ----
  //
  // Each writes one record at its blob's used length, stores that offset in
  // slot `id` of the blob's offset table (content: pushes it onto
  // `doc_offsets`) and advances the used length by 4 + size. A growth failure
  // is returned before anything is written to that blob: the used length,
  // the slot and the old mapping are unchanged. Records appended by earlier
  // calls for the same document stay (as unreferenced bytes if the document
  // is abandoned). The offset tables must already hold slot `id`
  // (ensure_capacity(id + 1)); a record longer than 4 GiB - 1 bytes, a slot
  // beyond the tables or an `id` out of step with `doc_offsets` (content) is
  // refused before anything changes.
  //
  // Before a record or a slot is written through the mapping, the file's
  // blocks under it are reserved (posix_fallocate, ahead of need in chunks),
  // so a full file system fails the append with ENOSPC instead of faulting
  // the process when the copy reaches an unbacked page.
  //
  // On a read-only handle they only advance the used lengths (and
  // `doc_offsets`); the caller keeps the texts in `replayed`.
  Status append_external_id(DocId id, std::string_view ext_id);
  Status append_title(DocId id, std::string_view title);  // "" for no title
  Status append_metadata(DocId id, std::string_view metadata);
  Status append_content(DocId id, std::string_view content);
  // The four appends above in order; on a read-only handle also stores the
  // texts in `replayed`. Stops at the first error and then restores the used
  // lengths, so a failed document leaves no trace the next one builds on
  // (its bytes past the used lengths are overwritten later).
  Status append_document(DocId id, std::string_view ext_id, std::string_view title,
                         std::string_view metadata, std::string_view content);

  // ---- Reads. They never fail: an unknown id, a bad offset, an oversized or
  // truncated record reads as "" ("{}" for metadata, also for an empty
  // record). Invalid UTF-8 is replaced by U+FFFD. ----
  std::string get_document(DocId id) const;
  std::string get_title(DocId id) const;
  std::string get_metadata(DocId id) const;
  std::string get_external_id(DocId id) const;

  // Stored length of a usable record, read from its length prefix only;
  // nullopt when the record is unusable (same checks as the reads above).
  std::optional<uint64_t> content_length(DocId id) const;
  std::optional<uint64_t> external_id_length(DocId id) const;
  std::optional<uint64_t> title_length(DocId id) const;
  std::optional<uint64_t> metadata_length(DocId id) const;
  // The stored content bytes without copying or decoding (may be invalid
  // UTF-8); nullopt when unusable. The view is invalidated by any mutation.
  std::optional<std::string_view> content_bytes(DocId id) const;
  // The same for the stored metadata text.
  std::optional<std::string_view> metadata_bytes(DocId id) const;

  // ---- Offset-table rebuild from the blobs. ----

  // Rebuilds ids, titles, then metadata offsets; stops at the first error.
  Status rebuild_offset_tables();
  // Walks the records of `blob` up to `used_len`, writing each record's
  // offset into `table`, and requires exactly `id_count` records. Slots
  // written before a failure stay written. `name` is the message prefix
  // ("ids", "titles", "metadata").
  Status rebuild_one_offset_table(StoreFile blob, uint64_t used_len, StoreFile table,
                                  uint64_t id_count, std::string_view name);

  // Walks the ids, titles and metadata blobs as the rebuild does and
  // compares the slot of every record the walk reaches (ids below
  // `doc_offsets.size()`) with where that record starts; one entry per
  // table with a slot that disagrees. Where a blob stops tiling the ids the
  // walk stops too: that is the blob's state, not the table's. Empty when
  // all agree, and always on a read-only handle (its copy-on-write maps are
  // not what the files hold). Reads only; the cost is one pass over the
  // length prefixes of the three blobs.
  std::vector<OffsetTableDamage> check_offset_tables() const;

  // Maps again every file that another handle of the store grew beyond this
  // handle's mapping, and raises `offset_capacity` to the slots all three
  // tables now hold. Writable handles only (a no-op on a read-only one).
  Status refresh_mappings();

  // Unmaps the seven files (their descriptors stay open): reads fall back
  // as for an empty file, appends fail. For an index about to be replaced,
  // so that its mappings' address space is free before the new one maps
  // the files.
  void release_mappings();

  // Flushes all seven mappings synchronously and forces the files to stable
  // storage. A no-op on a read-only handle.
  Status sync_data() const;

  // ---- File replacement (vacuum, writable handles only). ----

  // Lets go of the seven files so that they can be renamed over: creates
  // `placeholder_path` afresh (FileDescriptor::create_exclusive), and puts
  // seven duplicates of its descriptor and seven empty anonymous maps in
  // place of the files' descriptors and maps (the old ones are closed and
  // unmapped). Reads fall back until reopen_files. Nothing changes on
  // failure.
  Status release_files(const std::string& placeholder_path);
  // Opens the seven files again (read-write, no create) in the order docs,
  // ids, ids offsets, titles, titles offsets, metadata, meta offsets, sets
  // their lengths and maps them: docs.bin to max(64 MiB, docs_used), the
  // other blobs to max(16 MiB, their used length), each offset table to
  // max(its length, (doc_count + 1000) * 8). Stops at the first error (the
  // files reopened so far stay installed). The caller installs the used
  // lengths, `doc_offsets` and `offset_capacity` that belong to the files.
  Status reopen_files(uint64_t docs_used, uint64_t ids_used, uint64_t titles_used,
                      uint64_t meta_used, uint64_t doc_count);

  // ---- Introspection. ----
  const std::string& dir() const { return dir_; }
  std::string path(StoreFile f) const;
  // Current mapping (whole file as of the last map); valid until the next
  // growth.
  std::string_view mapped_bytes(StoreFile f) const { return map(f).bytes(); }
  uint64_t mapped_len(StoreFile f) const { return map(f).size(); }

 private:
  DocFiles() = default;

  const Mapping& map(StoreFile f) const { return maps_[static_cast<size_t>(f)]; }
  Mapping& map(StoreFile f) { return maps_[static_cast<size_t>(f)]; }
  const FileDescriptor& fd(StoreFile f) const { return fds_[static_cast<size_t>(f)]; }

  // Blob growth: when used + extra >= mapping length, grows the file by
  // max(min_step, 2 * extra) and maps it again.
  Status ensure_blob_capacity(StoreFile f, uint64_t used, uint64_t extra, uint64_t min_step);
  // Flush, resize to `new_len`, map again, replace. Old mapping kept on error.
  Status remap_grown(StoreFile f, uint64_t new_len);
  // Makes sure the file's blocks under [offset, offset + len) exist (the
  // range lies inside the mapping). ENOSPC and the like come back as OS
  // errors naming the file.
  Status reserve_blocks(StoreFile f, uint64_t offset, uint64_t len);
  // Once the pages a writable handle filled in `blob` since it last did so
  // reach kReleaseStep bytes, drops them from this process's mapping
  // (MADV_DONTNEED on a shared file mapping: the bytes stay in the page
  // cache and the file, dirty ones are written back as usual, and a later
  // read faults them in again). Written once and rarely read back, they
  // would otherwise count in the writer's resident size for as long as it
  // runs. Pages below the first record this object appended (what the store
  // held at open, which readers use) and the page holding `used` (the next
  // record's start) are never dropped.
  void release_written_pages(StoreFile blob, uint64_t used);
  // The record walk shared by the rebuild and the check: visits (record
  // index, offset) for each record of `blob` up to `used_len` in order until
  // `visit` returns false; fails (messages prefixed by `prefix`) when the
  // records do not tile exactly `id_count` ids within `slots` slots.
  template <typename Visit>
  Status walk_records(StoreFile blob, uint64_t used_len, uint64_t slots, uint64_t id_count,
                      const std::string& prefix, Visit visit) const;
  // check_offset_tables for one table: the first disagreement, if any.
  std::optional<std::string> check_one_offset_table(StoreFile blob, uint64_t used_len,
                                                    StoreFile table, uint64_t id_count) const;
  // The `adopting` form of append_record: checks instead of writing.
  Status adopt_record(StoreFile blob, std::optional<StoreFile> table, uint64_t* used, DocId id,
                      std::string_view bytes);
  // One record at `*used`; `table` is the blob's offset table, if any.
  Status append_record(StoreFile blob, std::optional<StoreFile> table, uint64_t* used, DocId id,
                       std::string_view bytes, uint64_t min_step);
  // The stored bytes of a record, bounds-checked as the reads require.
  std::optional<std::string_view> record(StoreFile blob, DocId id) const;
  const ReplayedDoc* replayed_doc(DocId id) const;

  // Reservation steps: a blob reserves 1 MiB ahead, a table 64 KiB (8192
  // slots).
  static constexpr uint64_t kBlobReserveChunk = uint64_t{1} << 20;
  static constexpr uint64_t kTableReserveChunk = uint64_t{1} << 16;
  // Per file, the byte range last reserved by this object (empty at first).
  struct ReservedRange {
    uint64_t begin = 0;
    uint64_t end = 0;
  };

  std::string dir_;
  std::array<FileDescriptor, kStoreFileCount> fds_;
  std::array<Mapping, kStoreFileCount> maps_;
  std::array<ReservedRange, kStoreFileCount> reserved_{};
  // Per blob, where release_written_pages starts next (empty until this
  // object's first append since the files were mapped).
  static constexpr uint64_t kReleaseStep = uint64_t{4} << 20;
  std::array<std::optional<uint64_t>, kStoreFileCount> released_{};
};

}  // namespace tarnwick
