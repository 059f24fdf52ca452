/*
 * Builds, reads and checks integrity.bin, a manifest of CRC-32 digests for snapshot.bin and the
 * store's blob and offset-table files. write_integrity_manifest hashes each file's live prefix,
 * reusing a cached digest of an unchanged prefix, encodes the result with encode_manifest and
 * renames it into place. read_manifest_state and decode_manifest classify an existing file as
 * valid or damaged. compute_integrity_report_scoped hashes every named file again and compares.
 * The file is a 16-byte header followed by a little-endian payload.
 */
#include "durability/integrity_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sys/crc32.h"
#include "sys/fs_util.h"
#include "sys/mmap_file.h"
#include "sys/store_files.h"

namespace tarnwick {
namespace {

constexpr char kMagic[8] = {'T', 'W', 'I', 'N', 'T', 'E', 'G', '1'};
// 8 magic bytes, then the 4-byte payload length and the 4-byte payload CRC.
constexpr size_t kHeader = 16;
// Files are hashed in blocks of at most 1 MiB, smaller when the region is shorter.
constexpr uint64_t kBlock = 1 << 20;

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Bounds-checked little-endian reader over the payload.
struct Reader {
  const uint8_t* p;
  size_t left;
  // A read fails without moving when too few bytes remain, so a truncated payload returns false
  // instead of reading past its end.
  bool u32(uint32_t* v) {
    if (left < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) *v |= static_cast<uint32_t>(p[i]) << (8 * i);
    p += 4;
    left -= 4;
    return true;
  }
  bool u64(uint64_t* v) {
    if (left < 8) return false;
    *v = 0;
    for (int i = 0; i < 8; ++i) *v |= static_cast<uint64_t>(p[i]) << (8 * i);
    p += 8;
    left -= 8;
    return true;
  }
};

bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xC3 has top bits 110, so two bytes. A lead byte
    // matching no pattern, or a sequence running past the end, fails. Continuation bytes are
    // checked only for the 10xxxxxx form.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += n;
  }
  return true;
}

Result<std::vector<uint8_t>> read_whole(const std::string& path) {
  TW_ASSIGN_OR_RETURN(FileDescriptor fd, FileDescriptor::open(path, O_RDONLY));
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Os(errno, path);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

}  // namespace

bool is_derived_offset_table(const std::string& name) {
  return name == store_files::kIdsOffsets || name == store_files::kTitlesOffsets ||
         name == store_files::kMetaOffsets;
}

void add_offset_table_finding(IntegrityReport& report, const std::string& file,
                              const std::string& detail) {
  report.ok = false;
  report.errors.push_back(file + ": " + detail);
  // The finding also adds a file entry with zero lengths and CRCs and ok false, next to the error
  // text.
  report.files.push_back(FileVerification{file, 0, 0, 0, 0, false});
}

std::vector<uint8_t> encode_manifest(const ManifestPayload& m) {
  std::vector<uint8_t> payload;
  put_u32(payload, m.format_version);
  put_u64(payload, m.snapshot_len);
  put_u32(payload, m.snapshot_crc);
  put_u64(payload, m.files.size());
  for (const FileDigest& f : m.files) {
    put_u64(payload, f.name.size());
    payload.insert(payload.end(), f.name.begin(), f.name.end());
    put_u64(payload, f.len);
    put_u32(payload, f.crc);
  }
  std::vector<uint8_t> out(kMagic, kMagic + 8);
  // The header's CRC covers only the payload, not the magic or the length.
  put_u32(out, static_cast<uint32_t>(payload.size()));
  put_u32(out, crc32_ieee(payload));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<ManifestPayload> decode_manifest(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < kHeader || std::memcmp(bytes.data(), kMagic, 8) != 0) return std::nullopt;
  Reader head{bytes.data() + 8, 8};
  uint32_t plen = 0, pcrc = 0;
  head.u32(&plen);
  head.u32(&pcrc);
  // 24 is the fixed part of the payload: 4 + 8 + 4 + 8 bytes for version, snapshot length,
  // snapshot CRC and entry count. A payload length beyond the file is refused before any payload
  // byte is read.
  if (kHeader + static_cast<uint64_t>(plen) > bytes.size() || plen < 24) return std::nullopt;
  const std::span<const uint8_t> payload(bytes.data() + kHeader, plen);
  if (crc32_ieee(payload) != pcrc) return std::nullopt;
  Reader r{payload.data(), payload.size()};
  ManifestPayload m;
  uint64_t count = 0;
  if (!r.u32(&m.format_version) || !r.u64(&m.snapshot_len) || !r.u32(&m.snapshot_crc) ||
      !r.u64(&count)) {
    return std::nullopt;
  }
  // The count has no bound of its own; a forged large count ends as soon as a read runs out of
  // payload bytes.
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t nlen = 0;
    // A name length beyond the remaining bytes is refused before the name is copied.
    if (!r.u64(&nlen) || nlen > r.left) return std::nullopt;
    FileDigest f;
    f.name.assign(reinterpret_cast<const char*>(r.p), nlen);
    r.p += nlen;
    r.left -= nlen;
    if (!valid_utf8(f.name) || !r.u64(&f.len) || !r.u32(&f.crc)) return std::nullopt;
    m.files.push_back(std::move(f));
  }
  return m;  // bytes after the last entry are ignored
}

void remove_manifest(const std::string& dir) {
  (void)::unlink(store_files::path_in(dir, store_files::kIntegrity).c_str());
}

Result<RegionDigest> crc32_file_region(const std::string& path, uint64_t n, uint64_t from,
                                       uint32_t seed_crc) {
  // With from at or past n nothing is read: the seed comes back unchanged, with hashed equal to
  // from.
  RegionDigest d{seed_crc, from};
  if (n <= from) return d;
  TW_ASSIGN_OR_RETURN(FileDescriptor fd, FileDescriptor::open(path, O_RDONLY));
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(kBlock, n - from)));
  while (d.hashed < n) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), n - d.hashed));
    const ssize_t got = ::pread(fd.get(), buf.data(), want, static_cast<off_t>(d.hashed));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Status::Os(errno, path);
    }
    // Stopping at end of file leaves hashed below n, which callers read as a file shorter than
    // required.
    if (got == 0) break;  // the file is shorter than n
    d.crc = crc32_extend(d.crc, std::span<const uint8_t>(buf.data(), static_cast<size_t>(got)));
    d.hashed += static_cast<uint64_t>(got);
  }
  return d;
}

Result<ManifestState> read_manifest_state(const std::string& dir) {
  ManifestState state;
  auto bytes = read_whole(store_files::path_in(dir, store_files::kIntegrity));
  if (!bytes.ok()) {
    // A missing file returns the state as constructed, with no payload and no damage text.
    if (bytes.status().os_errno() == ENOENT) return state;
    return bytes.status();
  }
  if (auto payload = decode_manifest(*bytes)) {
    state.kind = ManifestState::Kind::kValid;
    state.payload = std::move(*payload);
    return state;
  }
  // A file that exists but does not decode is reported as damaged rather than returned as an
  // error, so the report can show it.
  state.kind = ManifestState::Kind::kDamaged;
  state.damage = "integrity.bin is present (" + std::to_string(bytes->size()) +
                 " bytes) but is not a self-consistent manifest (bad magic, bad self-CRC, or "
                 "truncated)";
  return state;
}

Status write_integrity_manifest(const std::string& dir, const LiveLengths& live, DigestCache& cache,
                                bool dir_sync) {
  namespace sf = store_files;
  struct Item {
    const char* name;
    uint64_t len;
    bool blob;
  };
  // The three offset tables share one expected length, offset_table_bytes.
  const Item items[] = {
      {sf::kDocs, live.docs, true},
      {sf::kIds, live.ids, true},
      {sf::kIdsOffsets, live.offset_table_bytes, false},
      {sf::kTitles, live.titles, true},
      {sf::kTitlesOffsets, live.offset_table_bytes, false},
      {sf::kMeta, live.meta, true},
      {sf::kMetaOffsets, live.offset_table_bytes, false},
  };
  ManifestPayload m;
  {
    // The cache lock is held for the whole loop, so every entry read and updated here comes from
    // one writer at a time.
    MutexLock lock(cache.mu);
    for (const Item& it : items) {
      const std::string path = sf::path_in(dir, it.name);
      RegionDigest d;
      if (it.blob) {
        struct stat st;
        const uint64_t ino = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
        auto cached = cache.entries.find(it.name);
        // A cached digest is reused only for the same inode and a cached prefix no longer than the
        // live length. Example: cached len 1000 and live 1500 hash only bytes 1000 to 1499,
        // extending the cached CRC. A replaced file or a shrunk live length is hashed again from
        // zero.
        if (cached != cache.entries.end() && ino != 0 && cached->second.ino == ino &&
            cached->second.len <= it.len) {
          TW_ASSIGN_OR_RETURN(
              d, crc32_file_region(path, it.len, cached->second.len, cached->second.crc));
        } else {
          TW_ASSIGN_OR_RETURN(d, crc32_file_region(path, it.len));
        }
        // The cache is updated only after a complete hash, so a short read never stores a partial
        // digest.
        if (d.hashed == it.len) cache.entries[it.name] = DigestCache::Entry{ino, it.len, d.crc};
      } else {
        // Offset tables are always hashed whole, never through the cache.
        TW_ASSIGN_OR_RETURN(d, crc32_file_region(path, it.len));
      }
      if (d.hashed < it.len) {
        // A short file drops its cache entry, so the next manifest hashes it from the start.
        cache.entries.erase(it.name);
        return Status::Io(std::string("integrity: ") + it.name + " shorter than live region (" +
                          std::to_string(d.hashed) + "/" + std::to_string(it.len) + ")");
      }
      m.files.push_back(FileDigest{it.name, it.len, d.crc});
    }
  }
  const std::string snap = sf::path_in(dir, sf::kSnapshot);
  TW_ASSIGN_OR_RETURN(FileDescriptor sfd, FileDescriptor::open(snap, O_RDONLY));
  // The snapshot's digest covers its whole current length, taken from the open descriptor, which
  // is closed before hashing.
  TW_ASSIGN_OR_RETURN(uint64_t snap_len, sfd.size());
  sfd.reset();
  TW_ASSIGN_OR_RETURN(RegionDigest sd, crc32_file_region(snap, snap_len));
  m.snapshot_len = sd.hashed;
  m.snapshot_crc = sd.crc;

  const std::vector<uint8_t> bytes = encode_manifest(m);
  const std::string tmp = sf::path_in(dir, sf::kIntegrityTmp);
  const std::string final_path = sf::path_in(dir, sf::kIntegrity);
  // A crash before the rename leaves integrity.bin.tmp (ignored; the next
  // manifest overwrites it) and no integrity.bin: the store opens
  // unverified until its next checkpoint.
  TW_ASSIGN_OR_RETURN(FileDescriptor fd, FileDescriptor::create_exclusive(tmp, O_WRONLY));
  TW_RETURN_IF_ERROR(write_all_fd(fd.get(), bytes));
  TW_RETURN_IF_ERROR(fd.sync());
  fd.reset();
  // The rename replaces any previous integrity.bin in one step, so a reader finds either the old
  // manifest or the new one.
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) return Status::Os(errno, final_path);
  if (dir_sync) TW_RETURN_IF_ERROR(sync_dir(dir));
  return Status::Ok();
}

Result<IntegrityReport> compute_integrity_report_scoped(const std::string& dir, bool skip_derived) {
  TW_ASSIGN_OR_RETURN(ManifestState state, read_manifest_state(dir));
  IntegrityReport report;
  // With no manifest the report is returned as constructed, without the verified flag.
  if (state.kind == ManifestState::Kind::kAbsent) return report;
  report.verified = true;
  if (state.kind == ManifestState::Kind::kDamaged) {
    report.ok = false;
    report.damaged = true;
    report.errors.push_back(state.damage);
    return report;
  }
  report.format_version = state.payload.format_version;
  std::vector<FileDigest> checks;
  // snapshot.bin is checked first. skip_derived leaves out only the three offset tables.
  checks.push_back(
      FileDigest{store_files::kSnapshot, state.payload.snapshot_len, state.payload.snapshot_crc});
  for (const FileDigest& f : state.payload.files) {
    if (skip_derived && is_derived_offset_table(f.name)) continue;
    checks.push_back(f);
  }
  for (const FileDigest& f : checks) {
    FileVerification v{f.name, f.len, f.crc, 0, 0, false};
    // A name from the file is only ever joined to the store directory when
    // it is a plain file name.
    Result<RegionDigest> d =
        f.name.find('/') == std::string::npos && f.name != ".." && f.name != "." && !f.name.empty()
            ? crc32_file_region(store_files::path_in(dir, f.name), f.len)
            : Result<RegionDigest>(Status::InvalidData("not a file name"));
    char hex[16];
    // An unreadable or refused name records an error, and still adds a file entry with zero actual
    // length and CRC.
    if (!d.ok()) {
      std::snprintf(hex, sizeof hex, "%08x", f.crc);
      report.errors.push_back(f.name + ": named by integrity.bin (len=" + std::to_string(f.len) +
                              " crc=" + hex + ") but could not be read (" + d.status().message() +
                              ")");
      report.ok = false;
    } else {
      v.actual_len = d->hashed;
      v.actual_crc = d->crc;
      // A file is ok only when both its hashed length and its CRC match. Only the first len bytes
      // are hashed, so a file longer than that can still match.
      v.ok = d->hashed == f.len && d->crc == f.crc;
      if (!v.ok) {
        char got[16];
        std::snprintf(hex, sizeof hex, "%08x", f.crc);
        std::snprintf(got, sizeof got, "%08x", d->crc);
        report.errors.push_back(f.name + ": expected len=" + std::to_string(f.len) + " crc=" + hex +
                                ", got len=" + std::to_string(d->hashed) + " crc=" + got);
        report.ok = false;
      }
    }
    report.files.push_back(std::move(v));
  }
  return report;
}

}  // namespace tarnwick
