#include "mvcc/snapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "index/core_index.h"
#include "mvcc/publish.h"
#include "mvcc/reclaim.h"

namespace tarnwick {
namespace {

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tw-mvcc-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto c = CoreIndex::open(dir_.string(), false);
    ASSERT_TRUE(c.ok()) << c.status().message();
    core_ = std::move(c).value();
    pub_ = std::make_unique<Publisher>(Snapshot::fold(*core_), 4.0, 256);
  }
  void TearDown() override {
    pub_.reset();
    core_.reset();
    std::filesystem::remove_all(dir_);
  }

  void add(const std::string& id, const std::string& content, const std::string& meta = "{}") {
    ASSERT_TRUE(core_->insert_in_mem_inner(id, content, std::nullopt, meta, nullptr, true).ok());
    republish(*pub_, *core_);
  }
  void del(const std::string& id) {
    core_->delete_in_mem(id);
    republish(*pub_, *core_);
  }

  std::filesystem::path dir_;
  std::unique_ptr<CoreIndex> core_;
  std::unique_ptr<Publisher> pub_;
};

TEST_F(Fixture, FoldSharesBitmapsAndWritesCopyThem) {
  add("a", "shared term");
  fold_reset(*pub_, *core_);
  auto snap = pub_->published.load();
  // The bitmap and tf list live inside the term's posting object.
  const Bitmap* before = &snap->base->body_postings.at("term").ids;
  // The fold copied the pointer, not the bitmap.
  EXPECT_EQ(before, &core_->body_postings.at("term").ids);

  add("b", "term term");
  // The writer copied before appending: the snapshot still sees one id.
  EXPECT_NE(&core_->body_postings.at("term").ids, before);
  EXPECT_EQ(snap->base->body_postings.at("term").ids.cardinality(), 1u);
  EXPECT_EQ(snap->base->body_postings.at("term").tfs.to_vector(), std::vector<uint16_t>({1}));
  EXPECT_EQ(core_->body_postings.at("term").tfs.to_vector(), std::vector<uint16_t>({1, 2}));
  EXPECT_EQ(snap->live_count(), 1u);
  EXPECT_EQ(pub_->published.load()->live_count(), 2u);
}

// Long tf lists freeze full chunks that copies share; a snapshot pinned at
// any point (mid-chunk, right at a chunk boundary) keeps exactly its entries
// while the writer keeps appending, one by one or in batches.
TEST_F(Fixture, LongTfListsStayIsolatedAcrossChunkBoundaries) {
  auto content_of = [](int i) {
    std::string c;
    for (int k = 0; k <= i % 4; ++k) c += "wolf ";
    return c;
  };
  std::vector<uint16_t> expected;
  std::vector<std::pair<std::shared_ptr<Snapshot>, size_t>> pinned;
  int next = 0;
  for (int size : {1, 7, 1016, 1, 1000, 24, 500, 1499}) {
    std::vector<std::string> ids, contents;
    std::vector<std::optional<std::string>> titles(size);
    for (int k = 0; k < size; ++k, ++next) {
      ids.push_back("d" + std::to_string(next));
      contents.push_back(content_of(next));
      expected.push_back(static_cast<uint16_t>(next % 4 + 1));
    }
    std::vector<CoreIndex::DocRef> refs;
    for (int k = 0; k < size; ++k) refs.push_back({ids[k], contents[k], &titles[k], "{}"});
    size_t committed = 0;
    ASSERT_TRUE(core_->insert_batch(refs, nullptr, true, &committed).ok());
    fold_reset(*pub_, *core_);
    pinned.emplace_back(pub_->published.load(), expected.size());
  }
  ASSERT_EQ(core_->body_postings.at("wolf").tfs.to_vector(), expected);
  for (const auto& [snap, n] : pinned) {
    const TermPostings& p = snap->base->body_postings.at("wolf");
    EXPECT_EQ(p.ids.cardinality(), n);
    EXPECT_EQ(p.tfs.to_vector(), std::vector<uint16_t>(expected.begin(), expected.begin() + n));
    ASSERT_EQ(p.tfs.size(), n);
    EXPECT_EQ(p.tfs[n - 1], expected[n - 1]);
  }
}

TEST_F(Fixture, IncrementalPublishIsIsolatedFromLaterWrites) {
  add("a", "red");
  auto pinned = pub_->published.load();
  ASSERT_EQ(pinned->delta->body_postings.at("red").ids.cardinality(), 1u);
  add("b", "red");
  add("c", "red", R"({"n": 1})");
  EXPECT_EQ(pinned->delta->body_postings.at("red").ids.cardinality(), 1u);
  EXPECT_EQ(pinned->delta->body_postings.at("red").tfs.size(), 1u);
  EXPECT_EQ(pinned->live_count(), 1u);
  EXPECT_EQ(pub_->published.load()->live_count(), 3u);
}

TEST_F(Fixture, PlainAddsFoldAtThe256th) {
  for (int i = 0; i < 255; ++i) add("d" + std::to_string(i), "word");
  EXPECT_EQ(pub_->last_fold_cost_us.load(), 0u) << "no fold before the 256th add";
  EXPECT_EQ(core_->delta.doc_offsets.size(), 255u);
  EXPECT_EQ(pub_->published.load()->delta->doc_offsets.size(), 255u);
  add("d255", "word");
  EXPECT_GE(pub_->last_fold_cost_us.load(), 1u);
  EXPECT_EQ(pub_->publish_cost_since_fold_us.load(), 0u);
  EXPECT_EQ(core_->delta.doc_offsets.size(), 0u);
  EXPECT_EQ(core_->delta.first_id, 256u);
  auto snap = pub_->published.load();
  EXPECT_TRUE(snap->delta->empty());
  EXPECT_EQ(snap->base->valid.cardinality(), 256u);
}

// Once the live delta holds a threshold's worth of documents its publication
// is bound to fold, so the delta stops keeping term postings; everything
// published before has them, and the fold publishes them all in the base.
TEST_F(Fixture, SaturatedDeltaDropsTermAndMetadataIndexesAndFolds) {
  pub_->last_fold_cost_us.store(1000000);  // keep the cost rule out of the way
  auto batch = [&](int from, int n, const std::string& meta = "{}") {
    std::vector<std::string> ids, contents;
    std::vector<std::optional<std::string>> titles;
    for (int i = from; i < from + n; ++i) {
      ids.push_back("d" + std::to_string(i));
      contents.push_back("word w" + std::to_string(i % 3));
      titles.push_back(std::string("head"));
    }
    std::vector<CoreIndex::DocRef> refs;
    for (int k = 0; k < n; ++k) refs.push_back({ids[k], contents[k], &titles[k], meta});
    size_t committed = 0;
    ASSERT_TRUE(core_->insert_batch(refs, nullptr, true, &committed).ok());
    republish(*pub_, *core_);
  };
  batch(0, 200);
  batch(200, 55);
  EXPECT_FALSE(core_->delta_saturated());
  auto before = pub_->published.load();
  EXPECT_EQ(before->delta->body_postings.at("word").ids.cardinality(), 255u);
  EXPECT_EQ(before->delta->title_postings.at("head").tfs.size(), 255u);
  EXPECT_EQ(pub_->published.load()->base->valid.cardinality(), 0u) << "no fold yet";

  batch(255, 10, R"({"n": 1, "k": "v"})");  // reaches 256: saturated, folds
  EXPECT_TRUE(core_->delta.body_postings.empty());
  EXPECT_TRUE(core_->delta.title_postings.empty());
  EXPECT_TRUE(core_->delta.numeric_fields.empty());
  EXPECT_TRUE(core_->delta.field_values.empty());
  EXPECT_TRUE(core_->delta.field_presence.empty());
  auto after = pub_->published.load();
  EXPECT_TRUE(after->delta->empty());
  EXPECT_EQ(after->base->body_postings.at("word").ids.cardinality(), 265u);
  EXPECT_EQ(after->base->title_postings.at("head").tfs.size(), 265u);
  EXPECT_EQ(after->base->numeric_fields.at("n")->exists.cardinality(), 10u);
  EXPECT_EQ(after->base->meta->field_presence.at("k").cardinality(), 10u);
  EXPECT_EQ(before->delta->body_postings.at("word").ids.cardinality(), 255u);

  // The fresh delta keeps postings again.
  batch(265, 1, R"({"n": 2})");
  EXPECT_FALSE(core_->delta_saturated());
  auto last = pub_->published.load();
  EXPECT_EQ(last->delta->body_postings.at("word").ids.cardinality(), 1u);
  EXPECT_EQ(last->delta->numeric_fields.at("n")->exists.cardinality(), 1u);
}

TEST_F(Fixture, NewMetadataFieldFoldsAtOnce) {
  add("a", "x");
  EXPECT_EQ(pub_->last_fold_cost_us.load(), 0u);
  add("b", "x", R"({"color": "red"})");
  EXPECT_GE(pub_->last_fold_cost_us.load(), 1u);
  EXPECT_TRUE(pub_->published.load()->delta->empty());
  // A known field does not fold again.
  pub_->last_fold_cost_us.store(1000000);
  add("c", "x", R"({"color": "blue"})");
  EXPECT_FALSE(pub_->published.load()->delta->empty());
}

TEST_F(Fixture, BaseDeletionsFoldAtThreshold) {
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(
        core_->insert_in_mem_inner("d" + std::to_string(i), "w", std::nullopt, "{}", nullptr, true)
            .ok());
  }
  fold_reset(*pub_, *core_);
  pub_->last_fold_cost_us.store(1000000);  // keep the cost rule out of the way
  for (int i = 0; i < 255; ++i) del("d" + std::to_string(i));
  auto snap = pub_->published.load();
  EXPECT_EQ(snap->delta->deleted_since_fold.cardinality(), 255u);
  EXPECT_EQ(snap->base->valid.cardinality(), 300u);
  EXPECT_EQ(snap->live_count(), 45u);
  del("d255");
  snap = pub_->published.load();
  EXPECT_TRUE(snap->delta->empty());
  EXPECT_EQ(snap->live_count(), 44u);
}

TEST_F(Fixture, AddedThenDeletedBeforeFoldIsNotCounted) {
  add("a", "xx");
  add("b", "xx yy");
  del("b");
  auto snap = pub_->published.load();
  EXPECT_FALSE(snap->delta->valid.contains(1));
  EXPECT_TRUE(snap->delta->deleted_since_fold.contains(1));
  EXPECT_EQ(snap->live_count(), 1u);
  EXPECT_EQ(snap->delta->total_len, 1u);
}

TEST(FoldThreshold, GrowsWithSquareRoot) {
  EXPECT_EQ(fold_threshold(0), 256u);
  EXPECT_EQ(fold_threshold(66048), 256u);
  EXPECT_EQ(fold_threshold(1000000), 1000u);
}

// Readers load while the writer keeps exchanging: no reader ever sees a
// freed snapshot (run under the sanitizer build to make this bite).
TEST(SnapshotCell, ConcurrentLoadsDuringExchanges) {
  auto make = [](uint32_t n) {
    auto s = std::make_shared<Snapshot>();
    auto base = std::make_shared<Base>();
    base->meta = std::make_unique<BaseMeta>();
    base->valid.add(n);
    s->base = std::move(base);
    s->delta = std::make_shared<const Delta>();
    return s;
  };
  SnapshotCell cell(make(0));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> loads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto s = cell.load();
        ASSERT_EQ(s->base->valid.cardinality(), 1u);
        loads.fetch_add(1);
      }
    });
  }
  for (uint32_t i = 1; i <= 20000; ++i) cell.exchange(make(i));
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_TRUE(cell.load()->base->valid.contains(20000));
}

TEST(Reclaim, DisabledByDefaultReleasesInline) {
  // The variable is unset in the test environment: nothing is queued and no
  // reclaimer thread is started.
  std::weak_ptr<Snapshot> watch;
  {
    auto s = std::make_shared<Snapshot>();
    watch = s;
    retire(RetiredGeneration{std::move(s), nullptr});
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(reclaimer_started());
  EXPECT_EQ(retire_queue_length(), 0u);
}

}  // namespace
}  // namespace tarnwick
