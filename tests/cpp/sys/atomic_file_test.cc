#include "sys/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../support/temp_dir.h"

namespace tarnwick {
namespace {

using test_support::slurp;
using test_support::TempDir;

std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(AtomicFile, TemporaryNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"s/vacuum.journal", "s/vacuum.tmp"},
      {"s/vacuum.intent.v2", "s/vacuum.intent.tmp"},
      {"s/snapshot.witness", "s/snapshot.tmp"},
      {"s/store.id", "s/store.tmp"},
      {"s/wal", "s/wal.tmp"},
      {"s/.proc_lock", "s/.proc_lock.tmp"},  // a leading dot starts no extension
      {"s/..", "s/...tmp"},                  // ".." has none
      {"s/..x", "s/..tmp"},                  // the last dot is not the first character
      {"s/x.", "s/x.tmp"},                   // an empty extension is replaced too
      {"a.b/c", "a.b/c.tmp"},                // dots of the directory do not count
      {"name.bin", "name.tmp"},
  };
  for (const auto& [path, tmp] : cases) EXPECT_EQ(atomic_temp_path(path), tmp) << path;
}

TEST(AtomicFile, ReplacesWholeFileAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = dir.file("vacuum.journal");
  ASSERT_TRUE(atomic_write_bytes(path, as_bytes("old contents")).ok());
  ASSERT_TRUE(atomic_write_bytes(path, as_bytes("new")).ok());
  EXPECT_EQ(slurp(path), "new");
  EXPECT_FALSE(std::filesystem::exists(dir.file("vacuum.tmp")));
}

// A failure before the rename (here: the temporary cannot be created, its
// name is taken by a directory) leaves the old file as it was.
TEST(AtomicFile, FailureBeforeRenameLeavesOldFile) {
  TempDir dir;
  const std::string path = dir.file("vacuum.intent.v2");
  ASSERT_TRUE(atomic_write_bytes(path, as_bytes("committed")).ok());
  std::filesystem::create_directory(dir.file("vacuum.intent.tmp"));
  const Status st = atomic_write_bytes(path, as_bytes("never seen"));
  EXPECT_EQ(st.kind(), ErrorKind::kOs);
  EXPECT_EQ(st.os_errno(), EISDIR);
  EXPECT_EQ(slurp(path), "committed");
}

TEST(AtomicFile, FileLenAt) {
  TempDir dir;
  auto missing = file_len_at(dir.file("wal.bin"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, 0u);
  std::ofstream(dir.file("wal.bin")) << "12345";
  auto present = file_len_at(dir.file("wal.bin"));
  ASSERT_TRUE(present.ok());
  EXPECT_EQ(*present, 5u);
  // A path through a regular file cannot be looked up: an error, not 0.
  auto through_file = file_len_at(dir.file("wal.bin") + "/x");
  ASSERT_FALSE(through_file.ok());
  EXPECT_EQ(through_file.status().os_errno(), ENOTDIR);
  // Links are followed; a link loop is an error.
  std::filesystem::create_symlink(dir.file("loop"), dir.file("loop"));
  EXPECT_EQ(file_len_at(dir.file("loop")).status().os_errno(), ELOOP);
}

}  // namespace
}  // namespace tarnwick
