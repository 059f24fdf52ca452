// Sanitizing the data files of a store and validating a snapshot against
// them: the limits, the offset-table equalization and each inconsistency a
// snapshot can have, on small files built here.
#include "durability/storage_validation.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../support/temp_dir.h"

namespace tarnwick {
namespace {

using test_support::TempDir;
namespace fs = std::filesystem;

// Opening in append mode creates a missing file without touching an existing one's bytes, then
// resize_file cuts or zero-extends it to exactly len bytes.
void write_len(const std::string& path, uint64_t len) {
  { std::ofstream(path, std::ios::binary | std::ios::app); }
  fs::resize_file(path, len);
}

TEST(SanitizeStorage, EmptyDirectoryGetsAllFilesAndEqualTables) {
  TempDir dir;
  // With no snapshot and no files, sanitizing creates every store file, including the offset
  // tables that entries 2, 4 and 6 of storage_lengths report below.
  ASSERT_TRUE(sanitize_storage_files(dir.path(), nullptr).ok());
  auto len = storage_lengths(dir.path());
  ASSERT_TRUE(len.ok());
  for (const char* name : {"docs.bin", "ids.bin", "titles.bin", "metadata.bin", "wal.bin"}) {
    EXPECT_TRUE(fs::exists(dir.path() + "/" + name)) << name;
  }
  // 800000 bytes is 100000 slots of 8 bytes, the same capacity the limit test reports as required.
  EXPECT_EQ((*len)[2], 800000u);
  EXPECT_EQ((*len)[4], 800000u);
  EXPECT_EQ((*len)[6], 800000u);
  // A shorter ids table is grown to the others' length.
  write_len(dir.path() + "/titles_offsets.bin", 8 * 150000 + 3);
  write_len(dir.path() + "/ids_offsets.bin", 8);
  ASSERT_TRUE(sanitize_storage_files(dir.path(), nullptr).ok());
  len = storage_lengths(dir.path());
  // The 3 stray bytes are dropped. The one-slot ids table and the untouched 100000-slot table are
  // both raised to the longest whole-slot length, 8 * 150000 = 1200000 bytes.
  EXPECT_EQ((*len)[2], 8u * 150000);
  EXPECT_EQ((*len)[4], 8u * 150000);
  EXPECT_EQ((*len)[6], 8u * 150000);
}

TEST(RegularStoreFiles, AnythingButAPlainFileIsRefusedByName) {
  TempDir dir;
  ASSERT_TRUE(sanitize_storage_files(dir.path(), nullptr).ok());
  EXPECT_TRUE(check_store_files_are_regular(dir.path()).ok());
  // A plain copy of ids.bin is kept so the first symlink case can point at a real regular file.
  fs::copy_file(dir.path() + "/ids.bin", dir.path() + "/ids.bin.kept");
  struct Case {
    const char* name;
    const char* kind;
    void (*make)(const std::string&);
  } cases[] = {
      // A link is judged as itself, whether it leads to a plain file or
      // nowhere.
      {"ids.bin", "a symbolic link",
       [](const std::string& p) {
         fs::copy_file(p + ".kept", p + ".real");
         fs::create_symlink(p + ".real", p);
       }},
      {"snapshot.bin", "a symbolic link",
       [](const std::string& p) { fs::create_symlink(p + ".nowhere", p); }},
      {"wal.bin", "a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"checkpoint.pending", "a directory", [](const std::string& p) { fs::create_directory(p); }},
      {".proc_lock", "a FIFO",
       [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"docs.bin", "a socket",
       [](const std::string& p) {
         // Binding an AF_UNIX socket to the path leaves a socket node in the directory, and that
         // node survives the close.
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // sun_path must also hold a terminating NUL, and the zeroed addr supplies it after the
         // copy.
         ASSERT_LT(p.size(), sizeof(addr.sun_path));
         std::copy(p.begin(), p.end(), addr.sun_path);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
         ::close(fd);
       }},
  };
  for (const Case& c : cases) {
    const std::string path = dir.path() + "/" + c.name;
    // The existing entry is removed first, because create_symlink, mkfifo and bind all fail on a
    // path that exists.
    fs::remove(path);
    c.make(path);
    Status st = check_store_files_are_regular(dir.path());
    EXPECT_EQ(st.kind(), ErrorKind::kInvalidData) << c.name;
    // rfind at position 0 checks only that the message starts with this text, so anything after
    // the parenthesis is allowed.
    EXPECT_EQ(st.message().rfind(std::string(c.name) + " in " + dir.path() +
                                     " is not a regular file (" + c.kind + ")",
                                 0),
              0u)
        << st.message();
    // Each case cleans up, so every check sees exactly one entry of the wrong kind.
    fs::remove(path);
  }
  // ids.bin, wal.bin and docs.bin are now absent, yet the check passes, so only an entry of the
  // wrong kind is refused and a missing one is not.
  EXPECT_TRUE(check_store_files_are_regular(dir.path()).ok());
}

TEST(SanitizeStorage, LimitsAreRefusedWithTheirMessages) {
  struct Case {
    const char* var;
    const char* value;
    const char* file;
    uint64_t len;
    const char* message;
  } cases[] = {
      {"TARNWICK_MAX_DOCS_FILE_BYTES", "100", "docs.bin", 101,
       "docs.bin exceeds sane limit: 101 bytes > 100 bytes"},
      {"TARNWICK_MAX_SIDE_FILE_BYTES", "100", "wal.bin", 101,
       "wal.bin exceeds sane limit: 101 bytes > 100 bytes"},
      {"TARNWICK_MAX_OFFSET_SLOTS", "50000", "ids.bin", 0,
       "required offset capacity 100000 exceeds sane limit 50000"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The directory holds only this one file, at a length one byte past its limit or, for the slot
    // case, empty.
    write_len(dir.path() + "/" + c.file, c.len);
    setenv(c.var, c.value, 1);
    Status st = sanitize_storage_files(dir.path(), nullptr);
    // The variable is cleared right after the call, so later cases and tests see the default
    // limits.
    unsetenv(c.var);
    EXPECT_EQ(st.kind(), ErrorKind::kInvalidData) << c.var;
    EXPECT_EQ(st.message(), c.message);
  }
  // Without a snapshot, tables already past the limit are refused as such.
  TempDir dir;
  // Each table is 8 * 200 bytes, which is 200 slots, against a limit of 100 set next.
  for (const char* t : {"ids_offsets.bin", "titles_offsets.bin", "meta_offsets.bin"}) {
    write_len(dir.path() + "/" + t, 8 * 200);
  }
  setenv("TARNWICK_MAX_OFFSET_SLOTS", "100", 1);
  Status st = sanitize_storage_files(dir.path(), nullptr);
  unsetenv("TARNWICK_MAX_OFFSET_SLOTS");
  EXPECT_EQ(st.message(),
            "offset files imply 200 slots without a usable snapshot, exceeding sane limit 100");
}

// A consistent snapshot of three documents in a 100-byte docs.bin.
SnapshotData three_docs() {
  // Internal ids 0 and 2 are live and 1 is deleted. External ids 11 and 22 map to 0 and 2, the
  // three offsets cover internal ids 0 to 2, and next offset 90 fits in 100 bytes.
  SnapshotData s;
  s.valid.add(0);
  s.valid.add(2);
  s.deleted.add(1);
  s.ext_to_int = {{11, 0}, {22, 2}};
  s.doc_offsets = {0, 30, 60};
  s.next_doc_offset = 90;
  s.ids_len = 10;
  s.titles_len = 20;
  s.meta_len = 30;
  return s;
}

TEST(ValidateSnapshot, EachInconsistencyIsNamed) {
  struct Case {
    const char* label;
    void (*damage)(SnapshotData&);
    const char* message;
  } cases[] = {
      {"ok", [](SnapshotData&) {}, ""},
      {"slots", [](SnapshotData& s) { s.valid.add(100000); },
       "snapshot requires 100001 offset slots but storage only has 100000"},
      {"next", [](SnapshotData& s) { s.next_doc_offset = 101; },
       "snapshot next_doc_offset 101 exceeds docs.bin length 100"},
      {"bitmap", [](SnapshotData& s) { s.deleted.add(3); },
       "snapshot references internal ids outside doc_offsets"},
      {"ext",
       [](SnapshotData& s) {
         s.ext_to_int.push_back({33, 5});
       },
       "snapshot ext_to_int references internal ids outside doc_offsets"},
      {"offset past next", [](SnapshotData& s) { s.doc_offsets[1] = 91; },
       "snapshot doc_offsets contain values outside docs.bin"},
      {"within 4 bytes of the end",
       [](SnapshotData& s) {
         // 97 lies below next_doc_offset 100, but fewer than 4 bytes of the 100-byte file remain
         // after it.
         s.next_doc_offset = 100;
         s.doc_offsets[2] = 97;
       },
       "snapshot doc_offsets contain values outside docs.bin"},
  };
  TempDir dir;
  ASSERT_TRUE(sanitize_storage_files(dir.path(), nullptr).ok());
  // docs.bin is set to 100 bytes after sanitizing, so the checks compare against that length.
  write_len(dir.path() + "/docs.bin", 100);
  for (const Case& c : cases) {
    SnapshotData s = three_docs();
    c.damage(s);
    Status st = validate_snapshot_against_storage(s, dir.path());
    EXPECT_EQ(st.message(), c.message) << c.label;
  }
}

TEST(ClampSnapshot, TrackedLengthsBeyondTheFilesAreLowered) {
  TempDir dir;
  ASSERT_TRUE(sanitize_storage_files(dir.path(), nullptr).ok());
  // ids.bin matches the snapshot's 10 bytes, while titles.bin (15 < 20) and metadata.bin (5 < 30)
  // are shorter than tracked.
  write_len(dir.path() + "/ids.bin", 10);
  write_len(dir.path() + "/titles.bin", 15);
  write_len(dir.path() + "/metadata.bin", 5);
  SnapshotData s = three_docs();
  auto notes = clamp_snapshot_file_lengths(s, dir.path());
  ASSERT_TRUE(notes.ok());
  ASSERT_TRUE(notes->has_value());
  // Only the lowered lengths are noted, with old and new values, in file order and joined by
  // commas. ids.bin is equal, so it is left out.
  EXPECT_EQ(**notes, "titles.bin 20->15, metadata.bin 30->5");
  EXPECT_EQ(s.ids_len, 10u);
  EXPECT_EQ(s.titles_len, 15u);
  EXPECT_EQ(s.meta_len, 5u);
  // Once clamped, a second call has nothing to lower and returns an empty optional.
  notes = clamp_snapshot_file_lengths(s, dir.path());
  EXPECT_FALSE(notes->has_value());
}

}  // namespace
}  // namespace tarnwick
