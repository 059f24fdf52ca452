// Two DocFiles on one store directory, as two writable handles have them: one
// writes documents, the other takes them in without writing (adopting mode);
// neither growth nor a failed document moves a record away from where the
// log's order puts it.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "index/doc_files.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

struct Doc {
  std::string ext_id, title, metadata, content;
};

DocFiles open_files(const std::string& dir) {
  Result<DocFiles> r = DocFiles::open(dir, /*readonly=*/false);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return std::move(r).value();
}

Status append(DocFiles& f, const Doc& d) {
  const DocId id = static_cast<DocId>(f.doc_offsets.size());
  TW_RETURN_IF_ERROR(f.ensure_capacity(uint64_t{id} + 1));
  return f.append_document(id, d.ext_id, d.title, d.metadata, d.content);
}

struct Lengths {
  uint64_t docs, ids, titles, meta, count;
  bool operator==(const Lengths&) const = default;
};
Lengths lengths(const DocFiles& f) {
  return {f.next_doc_offset, f.ids_len, f.titles_len, f.meta_len, f.doc_offsets.size()};
}

class DocFilesSharingTest : public testing::Test {
 protected:
  test_support::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

TEST_F(DocFilesSharingTest, AdoptingChecksThePeersRecordsInPlaceAndWritesNothing) {
  DocFiles writer = open_files(dir_);
  DocFiles adopter = open_files(dir_);
  // Large titles grow titles.bin past the adopter's 16 MiB mapping.
  const std::vector<Doc> docs = {
      {"a", std::string(9000000, 't'), R"({"k":1})", "alpha"},
      {"b", std::string(9000000, 'u'), "{}", "beta"},
      {"c", "", "{}", std::string(1000, 'c')},
  };
  for (const Doc& d : docs) ASSERT_TRUE(append(writer, d).ok());
  const std::string titles_before = std::string(writer.mapped_bytes(StoreFile::kTitles));

  ASSERT_TRUE(adopter.refresh_mappings().ok());
  EXPECT_EQ(adopter.mapped_len(StoreFile::kTitles), writer.mapped_len(StoreFile::kTitles));
  adopter.adopting = true;
  for (const Doc& d : docs) {
    Status st = append(adopter, d);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  EXPECT_EQ(lengths(adopter), lengths(writer));
  for (DocId id = 0; id < docs.size(); ++id) {
    EXPECT_EQ(adopter.get_title(id), docs[id].title);
    EXPECT_EQ(adopter.get_document(id), docs[id].content);
  }

  // A logged document that is not where the log's order places it (here:
  // one the peer never wrote) is refused and leaves the lengths as they were.
  const Lengths before = lengths(adopter);
  Status st = append(adopter, Doc{"d", "", "{}", "delta"});
  EXPECT_EQ(st.kind(), ErrorKind::kInvalidData) << st.message();
  EXPECT_EQ(lengths(adopter), before);
  ASSERT_TRUE(append(writer, Doc{"d", "", "{}", "other text"}).ok());
  st = append(adopter, Doc{"d", "", "{}", "delta"});  // same length, other bytes
  EXPECT_EQ(st.kind(), ErrorKind::kInvalidData);
  EXPECT_EQ(lengths(adopter), before);

  adopter.adopting = false;
  EXPECT_EQ(std::string(writer.mapped_bytes(StoreFile::kTitles)), titles_before);
}

TEST_F(DocFilesSharingTest, GrowthNeverShrinksAFileAPeerGrewFurther) {
  DocFiles big = open_files(dir_);
  DocFiles stale = open_files(dir_);
  // Four 9 MB titles grow big's titles.bin to 52.7 MB; stale maps 16 MiB.
  const std::string title(9000000, 'w');
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(append(big, Doc{"a" + std::to_string(i), title, "{}", "x"}).ok());
  }
  const uint64_t grown = fs::file_size(fs::path(dir_) / "titles.bin");
  ASSERT_GT(grown, 50331648u);
  // stale now needs a little more than its mapping: its step (to 48 MiB)
  // would have cut the file below big's last record.
  stale.titles_len = 16777216 - 10;
  ASSERT_TRUE(stale.ensure_titles_capacity(100).ok());
  EXPECT_EQ(fs::file_size(fs::path(dir_) / "titles.bin"), grown);
  EXPECT_EQ(stale.mapped_len(StoreFile::kTitles), grown);
  EXPECT_TRUE(big.get_title(3) == title);  // read past a cut end would fault
}

TEST_F(DocFilesSharingTest, AFailedDocumentLeavesNoLengthsBehind) {
  DocFiles f = open_files(dir_);
  ASSERT_TRUE(append(f, Doc{"a", "t", "{}", "alpha"}).ok());
  const Lengths before = lengths(f);
  {
    // The content record needs docs.bin to grow past the file-size limit;
    // the id, title and metadata records before it were already appended.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit lim = old;
    lim.rlim_cur = 100u << 20;
    setrlimit(RLIMIT_FSIZE, &lim);
    Status st = append(f, Doc{"b", "title", R"({"x":1})", std::string(67108864, 'x')});
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(st.os_errno(), EFBIG) << st.message();
  }
  EXPECT_EQ(lengths(f), before);
  // The next document goes exactly where a replay of the log puts it.
  ASSERT_TRUE(append(f, Doc{"c", "tt", "{}", "gamma"}).ok());
  DocFiles replayed = open_files(dir_);
  replayed.adopting = true;
  ASSERT_TRUE(append(replayed, Doc{"a", "t", "{}", "alpha"}).ok());
  Status st = append(replayed, Doc{"c", "tt", "{}", "gamma"});
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(f.get_external_id(1), "c");
}

}  // namespace
}  // namespace tarnwick
