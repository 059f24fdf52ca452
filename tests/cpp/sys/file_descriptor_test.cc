#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../support/temp_dir.h"
#include "sys/fs_util.h"
#include "sys/mmap_file.h"

namespace tarnwick {
namespace {

using test_support::slurp;
using test_support::spit;
using test_support::TempDir;

// Every way a store file is opened, with a link in its place: refused,
// naming the path, and the file behind the link keeps its bytes.
TEST(FileDescriptor, NeverOpensThroughALink) {
  TempDir store, outside;
  const std::string victim = outside.file("victim");
  const std::string link = store.file("docs.bin");
  spit(victim, "USER DATA");
  std::filesystem::create_symlink(victim, link);
  const int modes[] = {O_RDONLY, O_RDWR, O_RDWR | O_CREAT, O_WRONLY | O_CREAT | O_TRUNC,
                       O_WRONLY | O_APPEND | O_CREAT};
  for (int flags : modes) {
    auto fd = FileDescriptor::open(link, flags, 0666);
    ASSERT_FALSE(fd.ok()) << flags;
    EXPECT_EQ(fd.status().os_errno(), ELOOP) << flags;
    EXPECT_NE(fd.status().message().find(link), std::string::npos) << fd.status().message();
    EXPECT_NE(fd.status().message().find("symbolic link"), std::string::npos);
  }
  // A dangling link is not created through either.
  const std::string dangling = store.file("wal.bin");
  std::filesystem::create_symlink(outside.file("new"), dangling);
  EXPECT_FALSE(FileDescriptor::open(dangling, O_RDWR | O_CREAT, 0666).ok());
  EXPECT_FALSE(std::filesystem::exists(outside.file("new")));
  EXPECT_EQ(slurp(victim), "USER DATA");
}

TEST(FileDescriptor, RefusesWhatIsNotARegularFile) {
  TempDir store;
  const std::string sub = store.file("ids.bin");
  std::filesystem::create_directory(sub);
  auto fd = FileDescriptor::open(sub, O_RDONLY);
  ASSERT_FALSE(fd.ok());
  EXPECT_NE(fd.status().message().find("not a regular file"), std::string::npos);
}

// A directory may be a link: a store directory reached through one is
// fine, and syncing it works.
TEST(FileDescriptor, DirectoriesMayBeLinks) {
  TempDir real, links;
  const std::string link = links.file("store");
  std::filesystem::create_directory_symlink(real.path(), link);
  EXPECT_TRUE(FileDescriptor::open(link, O_RDONLY | O_DIRECTORY).ok());
  EXPECT_TRUE(sync_dir(link).ok());
  auto fd = FileDescriptor::open(link + "/docs.bin", O_RDWR | O_CREAT, 0666);
  ASSERT_TRUE(fd.ok()) << fd.status().message();
  EXPECT_TRUE(std::filesystem::exists(real.file("docs.bin")));
}

// A temporary takes the place of whatever had its name (a leftover, a link
// to a file elsewhere, a dangling link) without writing through it.
TEST(FileDescriptor, CreateExclusiveReplacesWhatHadTheName) {
  TempDir store, outside;
  const std::string victim = outside.file("victim");
  spit(victim, "USER DATA");
  struct Case {
    const char* name;
    void (*plant)(const std::string& path, const std::string& victim);
  };
  const Case cases[] = {
      {"absent", [](const std::string&, const std::string&) {}},
      {"leftover", [](const std::string& path, const std::string&) { spit(path, "old bytes"); }},
      {"link", [](const std::string& path,
                  const std::string& v) { std::filesystem::create_symlink(v, path); }},
      {"dangling link",
       [](const std::string& path, const std::string& v) {
         std::filesystem::create_symlink(v + "-missing", path);
       }},
  };
  for (const Case& c : cases) {
    const std::string path = store.file("integrity.bin.tmp." + std::to_string(&c - cases));
    c.plant(path, victim);
    auto fd = FileDescriptor::create_exclusive(path, O_WRONLY);
    ASSERT_TRUE(fd.ok()) << c.name << ": " << fd.status().message();
    ASSERT_TRUE(write_all_fd(fd->get(),
                             std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("new"), 3))
                    .ok());
    fd->reset();
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(slurp(path), "new") << c.name;
  }
  EXPECT_EQ(slurp(victim), "USER DATA");
  EXPECT_FALSE(std::filesystem::exists(victim + "-missing"));
}

}  // namespace
}  // namespace tarnwick
