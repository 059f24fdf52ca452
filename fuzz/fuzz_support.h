// Shared helpers of the fuzz targets: scratch store directories and the
// multi-file input container.
//
// A target that needs several files takes one input holding them all,
// separated by kFileSeparator (a byte string no real store file is likely to
// hold; the dictionaries list it so mutations can add and drop files). A file
// whose section is missing (fewer separators than files) is absent from the
// directory; an empty section is an empty file. make_seeds.py writes seeds in
// this form.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::fuzz {

inline constexpr std::string_view kFileSeparator = "\n--TWFUZZ-FILE--\n";

inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Removes every entry of `dir` (flat: store directories have no
// subdirectories) and the directory itself.
inline void remove_tree(const std::string& dir) {
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") (void)::unlink((dir + "/" + name).c_str());
    }
    ::closedir(d);
  }
  (void)::rmdir(dir.c_str());
}

// Directories removed at exit (never destroyed: exit handlers use them).
inline std::vector<std::string>& kept_dirs() {
  static auto* const dirs = new std::vector<std::string>;
  return *dirs;
}
inline void remove_kept_dirs() {
  for (const std::string& d : kept_dirs()) remove_tree(d);
}

// A fresh directory under /dev/shm when there is one (the targets sync
// files and directories; on tmpfs a sync costs nothing, so the run spends its
// time in the parsers), else under /tmp. Aborts when none can be made (an
// environment fault, not a finding). With `remove_at_exit` (a directory kept
// for the whole run) it is removed when the fuzzer exits normally.
inline std::string make_temp_dir(bool remove_at_exit = false) {
  struct stat st;
  const bool shm = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode);
  std::string tmpl = shm ? "/dev/shm/tarnwick-fuzz-XXXXXX" : "/tmp/tarnwick-fuzz-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  if (remove_at_exit) {
    static const bool registered = (std::atexit(remove_kept_dirs), true);
    (void)registered;
    kept_dirs().push_back(tmpl);
  }
  return tmpl;
}

// Writes `bytes` as dir/name, replacing any earlier file.
inline void write_file(const std::string& dir, const char* name, std::string_view bytes) {
  const std::string path = dir + "/" + name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

inline void remove_file(const std::string& dir, const char* name) {
  (void)::unlink((dir + "/" + name).c_str());
}

// The sections of a multi-file input, at most `max_files` of them (the last
// one takes the rest of the input, separators included).
inline std::vector<std::string_view> split_files(const uint8_t* data, size_t size,
                                                 size_t max_files) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> out;
  while (out.size() + 1 < max_files) {
    const size_t at = rest.find(kFileSeparator);
    if (at == std::string_view::npos) break;
    out.push_back(rest.substr(0, at));
    rest.remove_prefix(at + kFileSeparator.size());
  }
  out.push_back(rest);
  return out;
}

}  // namespace tarnwick::fuzz
