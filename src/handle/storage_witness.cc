// The file-generation witnesses: the status of wal.bin and snapshot.bin, and
// the `.version` counter that the Python wrapper around the module bumps
// when it writes. The engine never writes `.version`; it only reads it here.
// Nothing here takes a lock or looks at the handle's health: a wrapper
// polls these between its own operations, also on a poisoned handle.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "handle/handle.h"
#include "index/doc_files.h"
#include "text/unicode.h"

namespace tarnwick {

namespace {

__int128 nanoseconds(const struct timespec& t) {
  return static_cast<__int128>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The status of `dir`/`name`; nullopt when it does not exist.
Result<std::optional<FileWitness>> witness_of(const std::string& dir, const char* name) {
  struct stat st;
  if (::stat((dir + "/" + name).c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<FileWitness>();
    return Status::Os(errno);
  }
  FileWitness w;
  // Where the system's device number is a signed 32-bit value this
  // sign-extends it; where it is an unsigned 64-bit value it is unchanged.
  w.device = static_cast<uint64_t>(static_cast<int64_t>(st.st_dev));
  w.inode = static_cast<uint64_t>(st.st_ino);
  w.length = static_cast<uint64_t>(st.st_size);
#ifdef __APPLE__
  w.modified_ns = nanoseconds(st.st_mtimespec);
  w.changed_ns = nanoseconds(st.st_ctimespec);
#else
  w.modified_ns = nanoseconds(st.st_mtim);
  w.changed_ns = nanoseconds(st.st_ctim);
#endif
  return std::optional<FileWitness>(w);
}

Result<StorageSignature> read_storage_signature(const std::string& dir) {
  StorageSignature sig;
  TW_ASSIGN_OR_RETURN(sig.wal, witness_of(dir, "wal.bin"));
  TW_ASSIGN_OR_RETURN(sig.snapshot, witness_of(dir, "snapshot.bin"));
  return sig;
}

// The whole file; nullopt when it does not exist.
Result<std::optional<std::string>> read_whole_file(const std::string& path) {
  // Not through a link (the file is in an untrusted directory), and not
  // waiting on a FIFO put in its place.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Status::Os(errno);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Status::Os(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

// `text` without leading and trailing Unicode white space. Precondition:
// valid UTF-8.
std::string_view trim_white_space(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  while (begin < end) {
    char32_t cp;
    const size_t n = decode_utf8(begin, end, &cp);
    if (!is_white_space(cp)) break;
    begin += n;
  }
  // Walk back to the start of the last character: continuation bytes are
  // 10xxxxxx.
  while (end > begin) {
    const auto* start = end - 1;
    while (start > begin && (*start & 0xC0) == 0x80) --start;
    char32_t cp;
    decode_utf8(start, end, &cp);
    if (!is_white_space(cp)) break;
    end = start;
  }
  return std::string_view(reinterpret_cast<const char*>(begin), end - begin);
}

// An optional sign and one or more ASCII digits, within the signed 128-bit
// range; anything else (empty text, other characters, overflow) is 0.
StoreVersion parse_store_version(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  using U128 = unsigned __int128;
  const U128 limit = (U128{1} << 127) - (negative ? 0 : 1);  // magnitude bound
  U128 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (v > (limit - digit) / 10) return 0;
    v = v * 10 + digit;
  }
  if (!negative) return static_cast<StoreVersion>(v);
  // -(2^127) has no positive counterpart: negate in the unsigned domain.
  return static_cast<StoreVersion>(~v + 1);
}

}  // namespace

Result<StorageSignature> Tarnwick::storage_signature() const {
  return read_storage_signature(path_);
}

Result<std::pair<StoreVersion, StorageSignature>> Tarnwick::storage_generation() const {
  TW_ASSIGN_OR_RETURN(std::optional<std::string> text, read_whole_file(path_ + "/.version"));
  StoreVersion version = 0;
  if (text) {
    if (!utf8_valid(*text)) return Status::InvalidData("stream did not contain valid UTF-8");
    version = parse_store_version(trim_white_space(*text));
  }
  TW_ASSIGN_OR_RETURN(StorageSignature sig, read_storage_signature(path_));
  return std::make_pair(version, sig);
}

}  // namespace tarnwick
