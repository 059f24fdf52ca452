/*
 * Reads, writes and resolves the one record of the analyzer a store was created with.
 * resolve_store_analyzer reads the record through read_analyzer_record and decides which analyzer
 * an open uses and whether it must still be recorded. record_store_analyzer then writes it through
 * write_analyzer_record, for an empty store on a writable handle only. Each field of a record is
 * checked before its name is parsed.
 */
#include "durability/analyzer_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "sys/crc32.h"
#include "sys/fs_util.h"
#include "sys/mmap_file.h"
#include "sys/store_files.h"

namespace tarnwick {
namespace {

constexpr char kMagic[] = "TWANLZR1";
constexpr size_t kMagicLen = 8;
// The longest valid record: 8 magic bytes, 4 length bytes, a name of at most 64 bytes and a 4-byte
// CRC, 80 bytes in all.
constexpr size_t kMaxRecordLen = kMagicLen + 4 + kMaxAnalyzerNameLen + 4;

void put_le32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Up to kMaxRecordLen + 1 bytes of the record (one more than any valid one,
// so an overlong file shows as such); nullopt when there is none.
Result<std::optional<std::vector<uint8_t>>> read_record_bytes(const std::string& path) {
  auto fd = FileDescriptor::open(path, O_RDONLY);
  if (!fd.ok()) {
    // A missing file is not an error; the caller reads the empty optional as a store without a
    // record.
    if (fd.status().os_errno() == ENOENT) return std::optional<std::vector<uint8_t>>();
    if (fd.status().os_errno() == ELOOP) {
      return Status::InvalidData("analyzer.bin is a symbolic link, not the store's record");
    }
    return fd.status();
  }
  // FileDescriptor::open refused anything but a regular file.
  auto bytes = read_up_to(fd->get(), kMaxRecordLen + 1);
  if (!bytes.ok()) return Status::Os(bytes.status().os_errno(), path);
  return std::optional<std::vector<uint8_t>>(std::move(*bytes));
}

}  // namespace

Result<std::optional<AnalyzerSpec>> read_analyzer_record(const std::string& dir) {
  TW_ASSIGN_OR_RETURN(std::optional<std::vector<uint8_t>> bytes,
                      read_record_bytes(store_files::path_in(dir, store_files::kAnalyzer)));
  if (!bytes) return std::optional<AnalyzerSpec>();
  const std::vector<uint8_t>& b = *bytes;
  // The length is bounded before it is used, so a forged one reads nothing.
  if (b.size() < kMagicLen + 8 || std::memcmp(b.data(), kMagic, kMagicLen) != 0) {
    return Status::InvalidData("analyzer.bin is damaged (bad magic or truncated)");
  }
  const uint32_t len = get_le32(b.data() + kMagicLen);
  // The smallest file that gets this far is 16 bytes (magic, length, CRC, no name). The stored
  // length must then account for every remaining byte: a 10-byte name needs exactly 8 + 4 + 10 + 4
  // = 26 bytes, and a file read to kMaxRecordLen + 1 bytes always fails here.
  if (len == 0 || len > kMaxAnalyzerNameLen || b.size() != kMagicLen + 4 + len + 4) {
    return Status::InvalidData("analyzer.bin is damaged (bad length)");
  }
  const size_t body = kMagicLen + 4 + len;
  if (crc32_ieee(std::span<const uint8_t>(b.data(), body)) != get_le32(b.data() + body)) {
    return Status::InvalidData("analyzer.bin checksum is damaged");
  }
  const std::string_view name(reinterpret_cast<const char*>(b.data() + kMagicLen + 4), len);
  auto spec = parse_analyzer_name(name);
  // Requiring the parsed spec to print back to the same name rejects any name that parses but is
  // not written the way name() writes it.
  if (!spec.ok() || spec->name() != name) {
    return Status::InvalidData("analyzer.bin names an analyzer this build does not know");
  }
  return std::optional<AnalyzerSpec>(*spec);
}

Status write_analyzer_record(const std::string& dir, const AnalyzerSpec& spec) {
  const std::string name = spec.name();
  std::vector<uint8_t> bytes(kMagic, kMagic + kMagicLen);
  put_le32(&bytes, static_cast<uint32_t>(name.size()));
  bytes.insert(bytes.end(), name.begin(), name.end());
  // The CRC is computed before it is appended, so it covers exactly the magic, length and name, as
  // the reader checks.
  put_le32(&bytes, crc32_ieee(std::span<const uint8_t>(bytes.data(), bytes.size())));

  const std::string tmp = store_files::path_in(dir, store_files::kAnalyzerTmp);
  const std::string final_path = store_files::path_in(dir, store_files::kAnalyzer);
  {
    TW_ASSIGN_OR_RETURN(FileDescriptor fd, FileDescriptor::create_exclusive(tmp, O_WRONLY, 0666));
    TW_RETURN_IF_ERROR(write_all_fd(fd.get(), bytes));
    TW_RETURN_IF_ERROR(fd.sync());
  }
  // link(2) never replaces: a record that appeared meanwhile stays, and this
  // creation fails with EEXIST.
  if (::link(tmp.c_str(), final_path.c_str()) != 0) {
    // errno is saved before unlink, which may overwrite it.
    const int err = errno;
    (void)::unlink(tmp.c_str());
    return Status::Os(err, final_path);
  }
  (void)::unlink(tmp.c_str());
  // The directory sync makes the new name durable; the data sync alone does not keep the link
  // across a crash.
  return sync_dir(dir);
}

Result<StoreAnalyzer> resolve_store_analyzer(const std::string& dir,
                                             const std::optional<AnalyzerSpec>& requested) {
  auto recorded = read_analyzer_record(dir);
  if (!recorded.ok()) {
    // Only invalid-data errors become the refusal message; other errors, such as an OS failure
    // opening the file, pass through unchanged.
    if (recorded.status().kind() != ErrorKind::kInvalidData) return recorded.status();
    return Status::Io("Tarnwick " + recorded.status().message() +
                      ". Refusing to open: the store's terms were made by the analyzer it "
                      "names, and no other can read them. Restore analyzer.bin from a backup.");
  }
  StoreAnalyzer out;
  if (*recorded) {
    if (requested && !(*requested == **recorded)) {
      return Status::InvalidArgument("Tarnwick: this store was created with analyzer='" +
                                     (*recorded)->name() +
                                     "' and cannot be opened with analyzer='" + requested->name() +
                                     "'; omit the option to use the recorded one");
    }
    out.analyzer = &Analyzer::get(**recorded);
  } else if (requested && !requested->is_standard()) {
    out.analyzer = &Analyzer::get(*requested);
    out.must_record = true;
  }
  return out;
}

Status record_store_analyzer(const std::string& dir, const CoreIndex& index, bool readonly,
                             const Analyzer& analyzer) {
  // The document count is checked before readonly, so a non-empty store gets this refusal even on
  // a read-only handle.
  if (index.doc_count() != 0) {
    return Status::InvalidArgument(
        "Tarnwick: this store was created without an analyzer (analyzer='standard') and already "
        "holds documents; it cannot be opened with analyzer='" +
        analyzer.name() + "'; omit the option, or index into a new store");
  }
  if (readonly) {
    return Status::InvalidArgument(
        "Tarnwick: a read-only handle cannot create a store with analyzer='" + analyzer.name() +
        "'; open it writable first");
  }
  return write_analyzer_record(dir, analyzer.spec());
}

}  // namespace tarnwick
