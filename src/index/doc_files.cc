#include "index/doc_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <utility>

#include "sys/env_config.h"
#include "sys/store_files.h"

namespace tarnwick {
namespace {

// load_u32 and load_u64 copy native bytes straight out of the mapping, so on any other byte order
// every stored length and offset would read as a different number.
static_assert(std::endian::native == std::endian::little,
              "the store files are little-endian and read in place");

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Indexed by static_cast<size_t>(StoreFile), like fds_ and maps_, so the order here must match the
// enum's values.
constexpr const char* kFileNames[kStoreFileCount] = {
    store_files::kDocs,   store_files::kIds,           store_files::kIdsOffsets,
    store_files::kTitles, store_files::kTitlesOffsets, store_files::kMetaOffsets,
    store_files::kMeta,
};

// The three tables always share one slot count: they are truncated, grown and checked together.
constexpr StoreFile kOffsetTables[] = {StoreFile::kIdsOffsets, StoreFile::kTitlesOffsets,
                                       StoreFile::kMetaOffsets};

// Clamps instead of wrapping, e.g. sat_add(kU64Max - 1, 5) gives kU64Max, so a length sum can
// never wrap to a small number that passes a bounds check.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

// Record lengths and offsets start at arbitrary byte positions; memcpy reads them without any
// alignment requirement.
uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void store_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
void store_u64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }

// ceil(capacity * growth) in u64, saturating; 0 for a non-number.
uint64_t scaled_capacity(uint64_t capacity, double growth) {
  // Example: capacity 1000 with growth 1.5 gives 1500; capacity 1 with growth 1.0001 gives
  // ceil(1.0001) = 2.
  const double v = std::ceil(static_cast<double>(capacity) * growth);
  if (std::isnan(v) || v <= 0) return 0;
  // The literal is 2^64; converting a double at or above it to uint64_t is undefined, so such
  // values clamp to kU64Max.
  if (v >= 18446744073709551616.0) return kU64Max;
  return static_cast<uint64_t>(v);
}

// Length of the UTF-8 sequence starting at s[i] when it is well-formed, else
// the length of its maximal ill-formed prefix (at least 1) with *ok = false.
size_t utf8_step(std::string_view s, size_t i, bool* ok) {
  // Reads bytes as unsigned so that the range comparisons below work whatever the signedness of
  // char.
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = byte(i);
  *ok = true;
  if (c < 0x80) return 1;
  size_t len;
  // lo and hi bound only the second byte; any third and fourth bytes are checked against the plain
  // continuation range 0x80..0xBF.
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // Lead bytes 0xC0 and 0xC1, 0xF5..0xFF and bare continuation bytes 0x80..0xBF all fall to the
  // else branch and count as a one-byte ill-formed run.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // no overlong forms
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *ok = false;
    return 1;
  }
  for (size_t k = 1; k < len; ++k) {
    // A sequence cut off by the end of the input reports the bytes seen so far, e.g. a lone 0xE2
    // 0x82 at the end returns 2, so both bytes become one ill-formed run.
    if (i + k >= s.size()) {
      *ok = false;
      return k;
    }
    const uint8_t b = byte(i + k);
    // Example: 0xE0 followed by 0x9F fails the [0xA0, 0xBF] test at k = 1 and returns 1, so only
    // the lead byte is ill-formed and 0x9F is examined on its own next.
    const bool in_range = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!in_range) {
      *ok = false;
      return k;
    }
  }
  return len;
}

// Index of the first ill-formed byte, or s.size().
size_t utf8_valid_prefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // ASCII runs dominate stored text; skip them eight bytes at a time.
    while (i + 8 <= s.size() && (load_u64(reinterpret_cast<const uint8_t*>(s.data()) + i) &
                                 0x8080808080808080ULL) == 0) {
      i += 8;
    }
    // The ASCII run reached the end of the input.
    if (i >= s.size()) break;
    bool ok;
    const size_t n = utf8_step(s, i, &ok);
    if (!ok) return i;
    i += n;
  }
  return s.size();
}

}  // namespace

// f must be below kStoreFileCount; no range check is made here.
const char* store_file_name(StoreFile f) { return kFileNames[static_cast<size_t>(f)]; }

bool utf8_valid(std::string_view bytes) { return utf8_valid_prefix(bytes) == bytes.size(); }

// Returns an unchanged copy when the whole input is well-formed; otherwise the valid prefix is
// copied and each maximal ill-formed run from utf8_step becomes one fixed three-byte replacement
// sequence. Example: "a", 0xC3, "(" gives "a", one replacement, "(", because '(' is not a
// continuation byte and the run is only 0xC3.
std::string utf8_lossy(std::string_view bytes) {
  size_t i = utf8_valid_prefix(bytes);
  if (i == bytes.size()) return std::string(bytes);
  std::string out;
  // The extra 16 bytes leave room for a few one-byte runs that each grow to three bytes.
  out.reserve(bytes.size() + 16);
  out.append(bytes.substr(0, i));
  while (i < bytes.size()) {
    bool ok;
    const size_t n = utf8_step(bytes, i, &ok);
    if (ok) {
      out.append(bytes.substr(i, n));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += n;
  }
  return out;
}

std::string DocFiles::path(StoreFile f) const {
  return (std::filesystem::path(dir_) / store_file_name(f)).string();
}

Result<DocFiles> DocFiles::open(const std::string& dir, bool readonly) {
  DocFiles files;  // closes whatever was opened if we return early
  files.dir_ = dir;
  files.readonly = readonly;

  std::array<uint64_t, kStoreFileCount> lens{};
  for (size_t i = 0; i < kStoreFileCount; ++i) {
    // Without O_CREAT a missing file makes the POSIX open fail, so a read-only handle needs all
    // seven files to exist, while a writable one creates any that are absent.
    const int flags = readonly ? O_RDONLY : (O_RDWR | O_CREAT);
    TW_ASSIGN_OR_RETURN(files.fds_[i],
                        FileDescriptor::open(files.path(static_cast<StoreFile>(i)), flags, 0666));
    TW_ASSIGN_OR_RETURN(lens[i], files.fds_[i].size());
  }
  const auto len_of = [&](StoreFile f) -> uint64_t& { return lens[static_cast<size_t>(f)]; };
  // Kept before any truncation below, so that prewarming judges the size the files really had and
  // not the reserved size.
  const std::array<uint64_t, kStoreFileCount> initial_lens = lens;

  if (!readonly) {
    // Unequal or unaligned tables (a crash mid-growth, a damaged file) all
    // become the largest length rounded down to whole slots.
    const uint64_t a = len_of(StoreFile::kIdsOffsets);
    const uint64_t b = len_of(StoreFile::kTitlesOffsets);
    const uint64_t c = len_of(StoreFile::kMetaOffsets);
    // Example: lengths 800, 816 and 803 all become 816; lengths 800, 805 and 800 all become 800.
    // truncate can extend a file, and the added bytes read as zero slots.
    if (!(a == b && b == c) || a % 8 != 0 || b % 8 != 0 || c % 8 != 0) {
      const uint64_t target = std::max({a, b, c}) / 8 * 8;
      for (StoreFile t : kOffsetTables) {
        TW_RETURN_IF_ERROR(files.fd(t).truncate(target));
        len_of(t) = target;
      }
    }
  }

  // Sets the slot count from the ids table, never below kMinOffsetSlots; on a writable handle the
  // repair above has made the three tables equal.
  files.offset_capacity = std::max(kMinOffsetSlots, len_of(StoreFile::kIdsOffsets) / 8);

  if (!readonly) {
    // Only grows a file; a file already at or above min_len keeps its length and contents.
    const auto reserve = [&](StoreFile f, uint64_t min_len) -> Status {
      if (len_of(f) >= min_len) return Status::Ok();
      TW_RETURN_IF_ERROR(files.fd(f).truncate(min_len));
      len_of(f) = min_len;
      return Status::Ok();
    };
    TW_RETURN_IF_ERROR(reserve(StoreFile::kDocs, kDocsReserveBytes));
    TW_RETURN_IF_ERROR(reserve(StoreFile::kIds, kSideReserveBytes));
    TW_RETURN_IF_ERROR(reserve(StoreFile::kTitles, kSideReserveBytes));
    TW_RETURN_IF_ERROR(reserve(StoreFile::kMeta, kSideReserveBytes));
    // Checked before the multiplication by 8 below, which would otherwise wrap.
    if (files.offset_capacity > kU64Max / 8) {
      return Status::InvalidData("offset slot count overflow");
    }
    for (StoreFile t : kOffsetTables) {
      TW_RETURN_IF_ERROR(reserve(t, files.offset_capacity * 8));
    }
  }

  for (size_t i = 0; i < kStoreFileCount; ++i) {
    const int fd = files.fds_[i].get();
    // A writable handle maps each file shared at its post-reserve length. A read-only handle maps
    // privately, and an empty file gets a zero-length anonymous mapping, since POSIX mmap rejects
    // a zero length.
    if (!readonly) {
      TW_ASSIGN_OR_RETURN(files.maps_[i], Mapping::map_shared(fd, lens[i]));
    } else if (lens[i] == 0) {
      TW_ASSIGN_OR_RETURN(files.maps_[i], Mapping::anonymous(0));
    } else {
      TW_ASSIGN_OR_RETURN(files.maps_[i], Mapping::map_private(fd, lens[i]));
    }
    // Reads jump from id to id, so kernel readahead is turned off.
    files.maps_[i].advise(MADV_RANDOM);
  }

  if (!readonly && !config::disable_auto_prewarm()) {
    // Only files that were already large before the reserve are warmed.
    const uint64_t threshold = config::auto_prewarm_threshold_bytes();
    const bool may_lock = !config::disable_mlock();
    uint64_t budget = config::mlock_max_bytes();
    // Only the four blobs are considered; the offset tables are never prewarmed or locked.
    for (StoreFile f : {StoreFile::kDocs, StoreFile::kIds, StoreFile::kTitles, StoreFile::kMeta}) {
      const uint64_t len = initial_lens[static_cast<size_t>(f)];
      if (len < threshold) continue;
      files.map(f).advise(MADV_WILLNEED);
      // A file is locked only when its whole pre-reserve length fits in the remaining budget, and
      // the budget shrinks only when the lock succeeds. Example: a 1 GiB budget and an 800 MiB
      // docs file leave 224 MiB, so a 300 MiB ids file is only advised.
      if (may_lock && budget >= len && files.map(f).lock()) budget -= len;
    }
  }

  // Both settings are read once per open; later configuration changes do not reach an open handle.
  files.capacity_growth = config::capacity_growth();
  files.reverse_reuse_max_capacity = config::reverse_reuse_max_capacity();
  return files;
}

Status DocFiles::remap_grown(StoreFile f, uint64_t new_len) {
  const size_t i = static_cast<size_t>(f);
  TW_RETURN_IF_ERROR(maps_[i].sync());
  // Never shrink: another handle of the store (in this process or another)
  // may have grown the file further and maps all of it; cutting it would
  // fault that handle's reads past the new end.
  TW_ASSIGN_OR_RETURN(const uint64_t current, fds_[i].size());
  if (current < new_len) TW_RETURN_IF_ERROR(fds_[i].truncate(new_len));
  // Map what the file really holds now.
  TW_ASSIGN_OR_RETURN(const uint64_t actual, fds_[i].size());
  TW_ASSIGN_OR_RETURN(Mapping grown, Mapping::map_shared(fds_[i].get(), actual));
  grown.advise(MADV_RANDOM);
  maps_[i] = std::move(grown);
  return Status::Ok();
}

Status DocFiles::ensure_capacity(uint64_t needed_slots) {
  if (readonly) return Status::Ok();
  // Slots 0..offset_capacity-1 exist, so any needed_slots below offset_capacity is already
  // covered.
  if (needed_slots < offset_capacity) return Status::Ok();
  // The new count is the largest of the growth-scaled count, the current count plus
  // kOffsetSlotFloor, and needed_slots plus kOffsetSlotFloor; e.g. capacity 1000 with growth 1.5
  // gives at least 1500.
  uint64_t next = std::max(scaled_capacity(offset_capacity, capacity_growth),
                           sat_add(offset_capacity, kOffsetSlotFloor));
  next = std::max(next, sat_add(needed_slots, kOffsetSlotFloor));
  if (next >= kOffsetSlotLimit) return Status::InvalidData("offset slot count overflow");
  // offset_capacity is raised only after all three tables are grown; open and refresh_mappings
  // both cope with tables of unequal length.
  for (StoreFile t : kOffsetTables) TW_RETURN_IF_ERROR(remap_grown(t, next * 8));
  offset_capacity = next;
  return Status::Ok();
}

Status DocFiles::ensure_blob_capacity(StoreFile f, uint64_t used, uint64_t extra,
                                      uint64_t min_step) {
  if (readonly) return Status::Ok();
  const uint64_t len = map(f).size();
  // Growth happens once used + extra reaches the mapping length. Example: len 4096, used 4000,
  // extra 100 gives 4100 >= 4096, so the file grows by max(min_step, 200).
  if (sat_add(used, extra) < len) return Status::Ok();
  const uint64_t step = std::max(min_step, extra > kU64Max / 2 ? kU64Max : extra * 2);
  // EFBIG when len + step would pass the largest 64-bit length.
  if (step > kU64Max - len) return Status::Os(EFBIG);
  return remap_grown(f, len + step);
}

Status DocFiles::ensure_titles_capacity(uint64_t extra) {
  return ensure_blob_capacity(StoreFile::kTitles, titles_len, extra, kSideReserveBytes);
}

Status DocFiles::ensure_meta_capacity(uint64_t extra) {
  return ensure_blob_capacity(StoreFile::kMeta, meta_len, extra, kSideReserveBytes);
}

Status DocFiles::reserve_blocks(StoreFile f, uint64_t offset, uint64_t len) {
  ReservedRange& r = reserved_[static_cast<size_t>(f)];
  // Appends inside the range reserved last time need no system call.
  if (offset >= r.begin && offset + len <= r.end) return Status::Ok();
  const uint64_t map_len = map(f).size();
  if (offset > map_len || map_len - offset < len) {
    return Status::Internal(std::string(store_file_name(f)) + ": reserving beyond the mapping");
  }
  // Ahead of need, so that appends cost one reservation per chunk; the
  // chunk is cut back to what is needed when the disk cannot hold it all.
  const bool table =
      f == StoreFile::kIdsOffsets || f == StoreFile::kTitlesOffsets || f == StoreFile::kMetaOffsets;
  const uint64_t chunk = table ? kTableReserveChunk : kBlobReserveChunk;
  // The first attempt reaches a chunk past offset and never beyond the mapping. Example: offset
  // 1000, len 50 and a 1 MiB chunk in a 10 MiB mapping reserve up to 1000 + 1 MiB; near the end of
  // the mapping it is clamped to map_len.
  const uint64_t ahead = std::min(map_len, std::max(offset + len, sat_add(offset, chunk)));
  // Two attempts are made: first the ahead range, then only the exact range offset + len.
  for (uint64_t end : {ahead, offset + len}) {
    int rc;
    // posix_fallocate returns its error number rather than setting errno, and an interrupted call
    // is retried.
    do {
      rc = ::posix_fallocate(fd(f).get(), static_cast<off_t>(offset),
                             static_cast<off_t>(end - offset));
    } while (rc == EINTR);
    if (rc == 0 || rc == EOPNOTSUPP || rc == ENOSYS) {
      // A file system without reservations gets none (as before); asking
      // again for every record would only cost a system call each.
      r = ReservedRange{offset, end};
      return Status::Ok();
    }
    // Errors other than lack of space fail at once; a space error fails only on the exact attempt,
    // while on the ahead attempt it falls through to the exact one.
    if (rc != ENOSPC && rc != EDQUOT && rc != EFBIG) return Status::Os(rc, store_file_name(f));
    if (end == offset + len) return Status::Os(rc, store_file_name(f));
  }
  return Status::Ok();  // not reached: the last attempt returns
}

// Only grows mappings to the current file lengths; a file that is not longer than its mapping
// keeps the old one.
Status DocFiles::refresh_mappings() {
  if (readonly) return Status::Ok();
  for (size_t i = 0; i < kStoreFileCount; ++i) {
    TW_ASSIGN_OR_RETURN(const uint64_t len, fds_[i].size());
    if (len <= maps_[i].size()) continue;
    TW_ASSIGN_OR_RETURN(Mapping grown, Mapping::map_shared(fds_[i].get(), len));
    grown.advise(MADV_RANDOM);
    maps_[i] = std::move(grown);
  }
  // A peer's table growth may have stopped part way (the three are grown
  // one after the other): only the slots of the shortest table exist.
  uint64_t slots = UINT64_MAX;
  for (StoreFile t : kOffsetTables) slots = std::min(slots, map(t).size() / 8);
  // offset_capacity never decreases here, even if the tables now hold fewer slots than it says.
  offset_capacity = std::max(offset_capacity, slots);
  return Status::Ok();
}

Status DocFiles::append_record(StoreFile blob, std::optional<StoreFile> table, uint64_t* used,
                               DocId id, std::string_view bytes, uint64_t min_step) {
  // The length prefix is 32 bits, so longer records cannot be encoded.
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) {
    return Status::InvalidData(std::string(store_file_name(blob)) + ": record of " +
                               std::to_string(bytes.size()) + " bytes exceeds the record limit");
  }
  const uint64_t n = bytes.size();
  // Nothing is written, but the used length advances by the record's size, so later records of
  // this handle get the positions the writer gave them.
  if (readonly) {
    *used = sat_add(*used, n + 4);
    return Status::Ok();
  }
  // The slot of id occupies bytes [id*8, id*8+8), e.g. id 5 uses bytes 40..48. The table must
  // already cover it; ensure_capacity has to run before this.
  const uint64_t slot_end = (uint64_t{id} + 1) * 8;
  if (table && map(*table).size() < slot_end) {
    return Status::Internal(std::string(store_file_name(*table)) + ": slot " + std::to_string(id) +
                            " beyond offset capacity " + std::to_string(map(*table).size() / 8));
  }
  // When adopting, nothing is written: the record must already be in the blob at the used length,
  // and it is verified there.
  if (adopting) return adopt_record(blob, table, used, id, bytes);
  TW_RETURN_IF_ERROR(ensure_blob_capacity(blob, *used, n + 4, min_step));
  Mapping& m = map(blob);
  // Growth keeps used + 4 + n below the mapping unless the used length was
  // set beyond the file by a damaged snapshot; never write past the mapping.
  if (*used > m.size() || m.size() - *used < n + 4) {
    return Status::InvalidData(std::string(store_file_name(blob)) + " used length " +
                               std::to_string(*used) + " exceeds mapping " +
                               std::to_string(m.size()));
  }
  // The blocks under the record and its slot exist before the mapping
  // touches them: a full disk is an error here, not a SIGBUS in the copy.
  TW_RETURN_IF_ERROR(reserve_blocks(blob, *used, n + 4));
  if (table) TW_RETURN_IF_ERROR(reserve_blocks(*table, slot_end - 8, 8));
  // Layout example: "abc" appended at used 100 writes length 3 at bytes 100..103 and "abc" at
  // 104..106, puts 100 in the id's slot and leaves used at 107.
  uint8_t* at = m.data() + *used;
  store_u32(at, static_cast<uint32_t>(n));
  if (n != 0) std::memcpy(at + 4, bytes.data(), n);
  if (table) store_u64(map(*table).data() + slot_end - 8, *used);
  *used += n + 4;
  release_written_pages(blob, *used);
  return Status::Ok();
}

void DocFiles::release_written_pages(StoreFile blob, uint64_t used) {
  // Example: with 4096-byte pages, used 10000 gives upto 8192, so only whole pages below the used
  // length are ever released.
  const uint64_t page = Mapping::page_bytes();
  std::optional<uint64_t>& from = released_[static_cast<size_t>(blob)];
  const uint64_t upto = used / page * page;
  // First append since mapping, or the used length went back (a failed
  // document, a vacuum): start from here.
  if (!from || *from > upto) {
    from = upto;
    return;
  }
  // Pages are released in batches of at least kReleaseStep bytes, one advise call per batch rather
  // than one per record.
  if (upto - *from < kReleaseStep) return;
  // A locked mapping refuses this; it then stays resident as its owner asked.
  map(blob).advise_range(*from, upto - *from, MADV_DONTNEED);
  from = upto;
}

Status DocFiles::adopt_record(StoreFile blob, std::optional<StoreFile> table, uint64_t* used,
                              DocId id, std::string_view bytes) {
  const uint64_t n = bytes.size();
  const Mapping& m = map(blob);
  const uint64_t slot_at = uint64_t{id} * 8;
  // Accepts the record only when the stored length prefix, the stored bytes and, for a side blob,
  // the id's slot all match; then the used length advances just as a written record would.
  const bool in_place = *used <= m.size() && m.size() - *used >= n + 4 &&
                        load_u32(m.data() + *used) == n &&
                        (n == 0 || std::memcmp(m.data() + *used + 4, bytes.data(), n) == 0) &&
                        (!table || load_u64(map(*table).data() + slot_at) == *used);
  if (!in_place) {
    return Status::InvalidData(std::string(store_file_name(blob)) + ": the record of id " +
                               std::to_string(id) + " is not at byte " + std::to_string(*used) +
                               " where the log places it");
  }
  *used += n + 4;
  return Status::Ok();
}

// Each side blob pairs with its own slot table and its own used length.
Status DocFiles::append_external_id(DocId id, std::string_view ext_id) {
  return append_record(StoreFile::kIds, StoreFile::kIdsOffsets, &ids_len, id, ext_id,
                       kSideReserveBytes);
}

Status DocFiles::append_title(DocId id, std::string_view title) {
  return append_record(StoreFile::kTitles, StoreFile::kTitlesOffsets, &titles_len, id, title,
                       kSideReserveBytes);
}

Status DocFiles::append_metadata(DocId id, std::string_view metadata) {
  return append_record(StoreFile::kMeta, StoreFile::kMetaOffsets, &meta_len, id, metadata,
                       kSideReserveBytes);
}

Status DocFiles::append_content(DocId id, std::string_view content) {
  // Content records have no slot table: the record of id is at doc_offsets[id], so ids must arrive
  // in order with no gaps.
  if (id != doc_offsets.size()) {
    return Status::Internal("content record for id " + std::to_string(id) + " out of step with " +
                            std::to_string(doc_offsets.size()) + " assigned ids");
  }
  // Taken first because append_record advances next_doc_offset past the record.
  const uint64_t offset = next_doc_offset;
  TW_RETURN_IF_ERROR(append_record(StoreFile::kDocs, std::nullopt, &next_doc_offset, id, content,
                                   kDocsReserveBytes));
  doc_offsets.push_back(offset);
  return Status::Ok();
}

Status DocFiles::append_document(DocId id, std::string_view ext_id, std::string_view title,
                                 std::string_view metadata, std::string_view content) {
  // A document is appended whole or not at all: on failure the used lengths
  // go back, so the next document's records land where a replay of the log
  // puts them (every handle of the store, and the next open, derive the
  // same positions from the log).
  const uint64_t ids_before = ids_len, titles_before = titles_len, meta_before = meta_len;
  // next_doc_offset needs no restore: append_content runs last, and append_record moves a used
  // length only on success.
  Status st = append_external_id(id, ext_id);
  if (st.ok()) st = append_title(id, title);
  if (st.ok()) st = append_metadata(id, metadata);
  if (st.ok()) st = append_content(id, content);  // last: pushes doc_offsets only on success
  if (!st.ok()) {
    ids_len = ids_before;
    titles_len = titles_before;
    meta_len = meta_before;
    return st;
  }
  // A read-only handle has written nothing to the files, so the document is kept in memory for the
  // getters; a repeated id replaces the earlier copy.
  if (readonly) {
    replayed[id] = ReplayedDoc{std::string(ext_id), std::string(title), std::string(metadata),
                               std::string(content)};
  }
  return Status::Ok();
}

const ReplayedDoc* DocFiles::replayed_doc(DocId id) const {
  if (!readonly) return nullptr;
  auto it = replayed.find(id);
  return it == replayed.end() ? nullptr : &it->second;
}

// Returns the raw bytes of id's record, or nullopt when the id has no slot or offset, the offset
// lies at or past this handle's used length, the prefix or body runs past the mapping, or the
// length exceeds the read cap.
std::optional<std::string_view> DocFiles::record(StoreFile blob, DocId id) const {
  uint64_t offset;
  uint64_t cap = kFieldReadCap;
  if (blob == StoreFile::kDocs) {
    if (id >= doc_offsets.size()) return std::nullopt;
    offset = doc_offsets[id];
    cap = kContentReadCap;
  } else {
    StoreFile table;
    uint64_t used;
    switch (blob) {
      case StoreFile::kIds:
        table = StoreFile::kIdsOffsets;
        used = ids_len;
        break;
      case StoreFile::kTitles:
        table = StoreFile::kTitlesOffsets;
        used = titles_len;
        break;
      case StoreFile::kMeta:
        table = StoreFile::kMetaOffsets;
        used = meta_len;
        break;
      default:
        return std::nullopt;
    }
    const Mapping& t = map(table);
    if (t.size() < (uint64_t{id} + 1) * 8) return std::nullopt;
    offset = load_u64(t.data() + uint64_t{id} * 8);
    if (offset >= used) return std::nullopt;
  }
  const Mapping& m = map(blob);
  // Bounds are compared by subtraction from the mapping size, which cannot wrap the way offset + 4
  // + n could.
  if (offset > m.size() || m.size() - offset < 4) return std::nullopt;
  const uint64_t n = load_u32(m.data() + offset);
  if (n > cap || m.size() - offset - 4 < n) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(m.data() + offset + 4), n);
}

std::string DocFiles::get_document(DocId id) const {
  // The getters return an empty string for an absent record and repair ill-formed UTF-8, so the
  // text may differ from the stored bytes.
  if (const ReplayedDoc* r = replayed_doc(id)) return r->content;
  auto rec = record(StoreFile::kDocs, id);
  return rec ? utf8_lossy(*rec) : std::string();
}

std::string DocFiles::get_title(DocId id) const {
  if (const ReplayedDoc* r = replayed_doc(id)) return r->title;
  auto rec = record(StoreFile::kTitles, id);
  return rec ? utf8_lossy(*rec) : std::string();
}

std::string DocFiles::get_metadata(DocId id) const {
  if (const ReplayedDoc* r = replayed_doc(id)) return r->metadata;
  auto rec = record(StoreFile::kMeta, id);
  // Absent and empty metadata both read as an empty JSON object.
  if (!rec || rec->empty()) return "{}";
  return utf8_lossy(*rec);
}

std::string DocFiles::get_external_id(DocId id) const {
  if (const ReplayedDoc* r = replayed_doc(id)) return r->ext_id;
  auto rec = record(StoreFile::kIds, id);
  return rec ? utf8_lossy(*rec) : std::string();
}

// The length getters report the stored byte count before any UTF-8 repair, so it can differ from
// the size of the matching getter's string.
std::optional<uint64_t> DocFiles::content_length(DocId id) const {
  if (const ReplayedDoc* r = replayed_doc(id)) return r->content.size();
  auto rec = record(StoreFile::kDocs, id);
  return rec ? std::optional<uint64_t>(rec->size()) : std::nullopt;
}

std::optional<uint64_t> DocFiles::external_id_length(DocId id) const {
  if (const ReplayedDoc* r = replayed_doc(id)) return r->ext_id.size();
  auto rec = record(StoreFile::kIds, id);
  return rec ? std::optional<uint64_t>(rec->size()) : std::nullopt;
}

std::optional<uint64_t> DocFiles::title_length(DocId id) const {
  if (const ReplayedDoc* r = replayed_doc(id)) return r->title.size();
  auto rec = record(StoreFile::kTitles, id);
  return rec ? std::optional<uint64_t>(rec->size()) : std::nullopt;
}

std::optional<uint64_t> DocFiles::metadata_length(DocId id) const {
  if (const ReplayedDoc* r = replayed_doc(id)) return r->metadata.size();
  auto rec = record(StoreFile::kMeta, id);
  return rec ? std::optional<uint64_t>(rec->size()) : std::nullopt;
}

// Unlike the string getters, these return the stored bytes with no UTF-8 repair.
std::optional<std::string_view> DocFiles::content_bytes(DocId id) const {
  if (const ReplayedDoc* r = replayed_doc(id)) return std::string_view(r->content);
  return record(StoreFile::kDocs, id);
}

std::optional<std::string_view> DocFiles::metadata_bytes(DocId id) const {
  if (const ReplayedDoc* r = replayed_doc(id)) return std::string_view(r->metadata);
  return record(StoreFile::kMeta, id);
}

Status DocFiles::rebuild_offset_tables() {
  // The number of content records fixes how many records each side blob must hold.
  const uint64_t count = doc_offsets.size();
  TW_RETURN_IF_ERROR(
      rebuild_one_offset_table(StoreFile::kIds, ids_len, StoreFile::kIdsOffsets, count, "ids"));
  TW_RETURN_IF_ERROR(rebuild_one_offset_table(StoreFile::kTitles, titles_len,
                                              StoreFile::kTitlesOffsets, count, "titles"));
  return rebuild_one_offset_table(StoreFile::kMeta, meta_len, StoreFile::kMetaOffsets, count,
                                  "metadata");
}

template <typename Visit>
Status DocFiles::walk_records(StoreFile blob, uint64_t used_len, uint64_t slots, uint64_t id_count,
                              const std::string& prefix, Visit visit) const {
  // Walks the blob's records from byte 0 and calls visit(i, p) with each record's index and start.
  // Example: used_len 14 holding "ab" (6 bytes) and "cdef" (8 bytes) visits (0, 0) and (1, 6) and
  // ends with i = 2 at p = 14.
  const Mapping& b = map(blob);
  const auto mismatch = [&](uint64_t records, uint64_t bytes) {
    return Status::InvalidData(prefix + "found " + std::to_string(records) + " records (" +
                               std::to_string(bytes) + " bytes), expected " +
                               std::to_string(id_count) + " records / " + std::to_string(used_len) +
                               " bytes");
  };
  if (used_len > b.size()) {
    return Status::InvalidData(prefix + "tracked blob length " + std::to_string(used_len) +
                               " exceeds mapping " + std::to_string(b.size()));
  }
  // An empty blob matches only zero ids.
  if (used_len == 0) return id_count == 0 ? Status::Ok() : mismatch(0, 0);
  uint64_t p = 0;
  uint64_t i = 0;
  while (p < used_len) {
    if (i == id_count) {
      return Status::InvalidData(prefix + "more records than the " + std::to_string(id_count) +
                                 " internal ids");
    }
    if (i == slots) {
      return Status::InvalidData(prefix + "record " + std::to_string(i) +
                                 " exceeds offset capacity " + std::to_string(slots));
    }
    if (used_len - p < 4) {
      return Status::InvalidData(prefix + "truncated length prefix at byte " + std::to_string(p));
    }
    const uint64_t n = load_u32(b.data() + p);
    // Rejects a prefix whose length would make p + 4 + n wrap.
    if (p + 4 > kU64Max - n) return Status::InvalidData(prefix + "record length overflow");
    const uint64_t end = p + 4 + n;
    if (end > used_len) {
      return Status::InvalidData(prefix + "record at byte " + std::to_string(p) +
                                 " runs past blob length " + std::to_string(used_len));
    }
    // A visitor returning false stops the walk early, and the final count check is skipped.
    if (!visit(i, p)) return Status::Ok();
    ++i;
    p = end;
  }
  if (i != id_count) return mismatch(i, p);
  return Status::Ok();
}

Status DocFiles::rebuild_one_offset_table(StoreFile blob, uint64_t used_len, StoreFile table,
                                          uint64_t id_count, std::string_view name) {
  // Writes every record's start into its slot, then flushes the table; any walk error leaves the
  // slots written so far in place and skips the flush.
  Mapping& t = map(table);
  TW_RETURN_IF_ERROR(
      walk_records(blob, used_len, t.size() / 8, id_count,
                   std::string(name) + "_offsets rebuild: ", [&](uint64_t i, uint64_t p) {
                     store_u64(t.data() + i * 8, p);
                     return true;
                   }));
  return t.sync();
}

std::optional<std::string> DocFiles::check_one_offset_table(StoreFile blob, uint64_t used_len,
                                                            StoreFile table,
                                                            uint64_t id_count) const {
  const Mapping& t = map(table);
  // Holds the first mismatching slot only; the walk stops there.
  std::optional<std::string> found;
  Status walked =
      walk_records(blob, used_len, t.size() / 8, id_count,
                   std::string(store_file_name(blob)) + ": ", [&](uint64_t i, uint64_t p) {
                     const uint64_t slot = load_u64(t.data() + i * 8);
                     if (slot == p) return true;
                     found = "slot " + std::to_string(i) + " holds " + std::to_string(slot) +
                             ", but record " + std::to_string(i) + " of " + store_file_name(blob) +
                             " starts at byte " + std::to_string(p);
                     return false;
                   });
  // A blob that does not tile the ids (a tail cut by a crash and clamped at
  // open, or damage the manifest's checksum of the blob judges) says nothing
  // about the table: only the slots of the records it does hold are compared.
  (void)walked;
  return found;
}

std::vector<OffsetTableDamage> DocFiles::check_offset_tables() const {
  struct Pair {
    StoreFile blob;
    uint64_t used;
    StoreFile table;
  };
  const Pair pairs[] = {{StoreFile::kIds, ids_len, StoreFile::kIdsOffsets},
                        {StoreFile::kTitles, titles_len, StoreFile::kTitlesOffsets},
                        {StoreFile::kMeta, meta_len, StoreFile::kMetaOffsets}};
  std::vector<OffsetTableDamage> out;
  // A read-only handle reports nothing.
  if (readonly) return out;
  for (const Pair& pair : pairs) {
    if (auto detail =
            check_one_offset_table(pair.blob, pair.used, pair.table, doc_offsets.size())) {
      out.push_back(OffsetTableDamage{store_file_name(pair.table), std::move(*detail)});
    }
  }
  return out;
}

Status DocFiles::sync_data() const {
  if (readonly) return Status::Ok();
  // Each file has its mapping flushed and then its descriptor synced, in file order; the first
  // error stops the rest.
  for (size_t i = 0; i < kStoreFileCount; ++i) {
    TW_RETURN_IF_ERROR(maps_[i].sync());
    TW_RETURN_IF_ERROR(fds_[i].sync());
  }
  return Status::Ok();
}

// The descriptors stay open; the reservation and release bookkeeping describe the dropped
// mappings, so they are reset too.
void DocFiles::release_mappings() {
  for (Mapping& m : maps_) m = Mapping();
  reserved_ = {};
  released_ = {};
}

Status DocFiles::release_files(const std::string& placeholder_path) {
  if (readonly) return Status::Internal("a read-only handle cannot release its data files");
  // The placeholder must not exist yet; every descriptor slot then gets its own duplicate of it,
  // so the handle holds no descriptor of the store files.
  TW_ASSIGN_OR_RETURN(FileDescriptor placeholder,
                      FileDescriptor::create_exclusive(placeholder_path, O_RDWR));
  std::array<FileDescriptor, kStoreFileCount> fds;
  for (FileDescriptor& d : fds) {
    // F_DUPFD_CLOEXEC returns the lowest free descriptor with close-on-exec set.
    const int dup = ::fcntl(placeholder.get(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return Status::Os(errno);
    d = FileDescriptor(dup);
  }
  // Everything is acquired: the swap below cannot fail.
  fds_ = std::move(fds);
  for (Mapping& m : maps_) m = Mapping();
  reserved_ = {};  // reservations belonged to the released files
  released_ = {};
  return Status::Ok();
}

Status DocFiles::reopen_files(uint64_t docs_used, uint64_t ids_used, uint64_t titles_used,
                              uint64_t meta_used, uint64_t doc_count) {
  if (readonly) return Status::Internal("a read-only handle cannot reopen its data files");
  // Guards the later (doc_count + 1000) * 8 against wrapping.
  if (doc_count > kU64Max / 8 - 1000) return Status::InvalidData("offset slot count overflow");
  // Tables get room for 1000 ids beyond doc_count, e.g. doc_count 5000 gives 48000 bytes.
  const uint64_t table_len = (doc_count + 1000) * 8;
  struct Step {
    StoreFile file;
    uint64_t min_len;
    bool is_table;
  };
  const Step steps[] = {
      {StoreFile::kDocs, std::max(kDocsReserveBytes, docs_used), false},
      {StoreFile::kIds, std::max(kSideReserveBytes, ids_used), false},
      {StoreFile::kIdsOffsets, table_len, true},
      {StoreFile::kTitles, std::max(kSideReserveBytes, titles_used), false},
      {StoreFile::kTitlesOffsets, table_len, true},
      {StoreFile::kMeta, std::max(kSideReserveBytes, meta_used), false},
      {StoreFile::kMetaOffsets, table_len, true},
  };
  for (const Step& step : steps) {
    TW_ASSIGN_OR_RETURN(FileDescriptor fd, FileDescriptor::open(path(step.file), O_RDWR, 0666));
    TW_ASSIGN_OR_RETURN(const uint64_t current, fd.size());
    // Blobs are set to exactly max(reserve, used), which cuts any bytes past the used length;
    // tables are only ever grown.
    const uint64_t len = step.is_table ? std::max(current, step.min_len) : step.min_len;
    if (len != current) TW_RETURN_IF_ERROR(fd.truncate(len));
    TW_ASSIGN_OR_RETURN(Mapping m, Mapping::map_shared(fd.get(), len));
    m.advise(MADV_RANDOM);
    // Descriptor and mapping are replaced together with fresh reservation and release state, file
    // by file; an error returns with the earlier files already switched.
    const size_t i = static_cast<size_t>(step.file);
    fds_[i] = std::move(fd);
    maps_[i] = std::move(m);
    reserved_[i] = ReservedRange{};
    released_[i].reset();
  }
  return Status::Ok();
}

}  // namespace tarnwick
