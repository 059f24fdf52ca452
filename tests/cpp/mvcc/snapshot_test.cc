#include "mvcc/snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "../support/temp_dir.h"
#include "index/core_index.h"
#include "index/ext_id_hash.h"
#include "mvcc/publish.h"
#include "mvcc/reclaim.h"

namespace tarnwick {
namespace {

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = CoreIndex::open(dir_.path(), false);
    ASSERT_TRUE(c.ok()) << c.status().message();
    core_ = std::move(c).value();
    pub_ = std::make_unique<Publisher>(Snapshot::fold(*core_), 4.0, 256);
  }
  void TearDown() override {
    pub_.reset();
    core_.reset();
  }

  void add(const std::string& id, const std::string& content, const std::string& meta = "{}") {
    ASSERT_TRUE(core_->insert_in_mem_inner(id, content, std::nullopt, meta, nullptr, true).ok());
    republish(*pub_, *core_);
  }
  void del(const std::string& id) {
    core_->delete_in_mem(id);
    republish(*pub_, *core_);
  }

  // Runs `write` while two reader threads keep loading the published view
  // and checking it with `view_ok`; returns the number of failed checks.
  template <typename Check, typename Write>
  int failed_checks_while_writing(Check view_ok, Write write) {
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    auto reader = [&] {
      while (!done.load()) {
        const std::shared_ptr<Snapshot> snap = pub_->published.load();
        if (!view_ok(*snap)) bad.fetch_add(1);
      }
    };
    std::thread r1(reader), r2(reader);
    write();
    done = true;
    r1.join();
    r2.join();
    return bad.load();
  }

  test_support::TempDir dir_;  // declared first: removed after the index closes
  std::unique_ptr<CoreIndex> core_;
  std::unique_ptr<Publisher> pub_;
};

std::vector<DocId> ids_of(const PostingSpan& s) { return {s.begin(), s.end()}; }
std::vector<uint16_t> tfs_of(const PostingSpan& s) { return {s.tfs, s.tfs + s.size}; }

TEST_F(Fixture, FoldSharesListsAndLaterAppendsStayInvisible) {
  add("a", "shared term");
  fold_reset(*pub_, *core_);
  auto snap = pub_->published.load();
  // The fold copied the pointer, not the list.
  const PostingList* shared = &snap->base->body_postings.at("term");
  EXPECT_EQ(shared, &core_->body_postings.at("term"));
  const size_t capacity = shared->capacity();

  // Appends beyond the snapshot's bound, in place or into grown blocks, never
  // show in the snapshot, and the list object stays the one both share.
  int n = 1;
  for (; n < 40; ++n) add("b" + std::to_string(n), "term term");
  EXPECT_GT(shared->capacity(), capacity);
  EXPECT_EQ(&core_->body_postings.at("term"), shared);
  EXPECT_EQ(ids_of(snap->base_postings(TextField::kBody, "term")), std::vector<DocId>({0}));
  EXPECT_EQ(tfs_of(snap->base_postings(TextField::kBody, "term")), std::vector<uint16_t>({1}));
  EXPECT_TRUE(snap->delta_postings(TextField::kBody, "term").empty());
  EXPECT_EQ(core_->body_postings.at("term").size(), static_cast<size_t>(n));
  EXPECT_EQ(snap->live_count(), 1u);
  EXPECT_EQ(pub_->published.load()->live_count(), static_cast<uint64_t>(n));
}

// A snapshot pinned at any point (right after a fold, mid-way through a
// list's capacity, right before and after it grows) keeps exactly its
// entries while the writer keeps appending, one by one or in batches.
TEST_F(Fixture, PinnedViewsKeepTheirEntriesWhileListsGrow) {
  auto content_of = [](int i) {
    std::string c;
    for (int k = 0; k <= i % 4; ++k) c += "wolf ";
    return c;
  };
  std::vector<uint16_t> expected;
  std::vector<std::pair<std::shared_ptr<Snapshot>, size_t>> pinned;
  int next = 0;
  for (int size : {1, 7, 1016, 1, 1000, 24, 500, 1499, 3, 1}) {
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
    if (size < 10) {
      republish(*pub_, *core_);  // small batches publish incrementally
    } else {
      fold_reset(*pub_, *core_);
    }
    pinned.emplace_back(pub_->published.load(), expected.size());
  }
  ASSERT_EQ(tfs_of(core_->body_postings.at("wolf").all()), expected);
  for (const auto& [snap, n] : pinned) {
    const PostingSpan base = snap->base_postings(TextField::kBody, "wolf");
    const PostingSpan delta = snap->delta_postings(TextField::kBody, "wolf");
    ASSERT_EQ(base.size + delta.size, n);
    std::vector<uint16_t> seen = tfs_of(base);
    for (size_t i = 0; i < delta.size; ++i) seen.push_back(delta.tfs[i]);
    EXPECT_EQ(seen, std::vector<uint16_t>(expected.begin(), expected.begin() + n));
    for (size_t i = 0; i < base.size; ++i) ASSERT_EQ(base.ids[i], i);
    for (size_t i = 0; i < delta.size; ++i) ASSERT_EQ(delta.ids[i], base.size + i);
  }
}

TEST_F(Fixture, IncrementalPublishIsIsolatedFromLaterWrites) {
  add("a", "red");
  auto pinned = pub_->published.load();
  ASSERT_EQ(pinned->delta_postings(TextField::kBody, "red").size, 1u);
  add("b", "red");
  add("c", "red blue", R"({"n": 1})");
  EXPECT_EQ(ids_of(pinned->delta_postings(TextField::kBody, "red")), std::vector<DocId>({0}));
  EXPECT_TRUE(pinned->delta_postings(TextField::kBody, "blue").empty());
  EXPECT_EQ(pinned->live_count(), 1u);
  auto now = pub_->published.load();  // folded: "n" is a new field
  EXPECT_EQ(now->live_count(), 3u);
  EXPECT_EQ(ids_of(now->base_postings(TextField::kBody, "red")), std::vector<DocId>({0, 1, 2}));
}

// Readers on other threads keep reading pinned views while the writer
// appends and publishes (lists grow and are replaced underneath them); every
// view must read exactly the documents below its bound.
TEST_F(Fixture, ConcurrentReadersSeeStableViews) {
  auto view_ok = [](const Snapshot& snap) {
    const DocId first = snap.delta->first_id;
    const DocId bound = snap.id_bound();
    bool ok = true;
    for (int pass = 0; pass < 2; ++pass) {
      const PostingSpan b = snap.base_postings(TextField::kBody, "every");
      const PostingSpan d = snap.delta_postings(TextField::kBody, "every");
      if (b.size != first || d.size != bound - first) ok = false;
      for (size_t i = 0; i < b.size; ++i) {
        if (b.ids[i] != i || b.tfs[i] != 1 + i % 3) ok = false;
      }
      for (size_t i = 0; i < d.size; ++i) {
        if (d.ids[i] != first + i || d.tfs[i] != 1 + (first + i) % 3) ok = false;
      }
    }
    return ok;
  };
  const int bad = failed_checks_while_writing(view_ok, [&] {
    for (int i = 0; i < 3000; ++i) {
      std::string content;
      for (int k = 0; k <= i % 3; ++k) content += "every ";
      add("d" + std::to_string(i), content + "w" + std::to_string(i % 50));
    }
  });
  EXPECT_EQ(bad, 0);
}

// Metadata bitmaps and numeric indexes are shared with published views while
// the writer appends new ids to their tails in place (and moves full tails
// into chunks and slices): every view must keep reading exactly the ids it
// was published with. Enough documents that both kinds of tail fill up.
TEST_F(Fixture, ConcurrentReadersSeeStableMetadata) {
  auto view_ok = [](const Snapshot& snap) {
    const DocId first = snap.delta->first_id;
    const DocId bound = snap.id_bound();
    if (first == 0) return true;
    Bitmap all;
    all.addRange(0, bound);
    const Base& base = *snap.base;
    const NumericBsiIndex& n = *base.numeric_fields.at("n");
    bool ok = true;
    if (n.count() != first || n.gte(0.0, all).cardinality() != first) ok = false;
    if (n.get_value(first - 1) != std::optional<double>(first - 1)) ok = false;
    if (n.equal_to(first / 2, all) != Bitmap::bitmapOf(1, first / 2)) ok = false;
    const ValueLookup even = base.field_values.at("parity").at("even");
    if (even.cardinality() != (first + 1) / 2 || (even & all).cardinality() != (first + 1) / 2) {
      ok = false;
    }
    if (base.meta->field_presence.at("n").cardinality() != first) ok = false;
    auto d = snap.delta->numeric_fields.find("n");
    const uint64_t in_delta = d == snap.delta->numeric_fields.end() ? 0 : d->second->count();
    if (in_delta != bound - first) ok = false;
    return ok;
  };
  const int count = static_cast<int>(NumericBsiIndex::kTailLimit) + 600;
  const int bad = failed_checks_while_writing(view_ok, [&] {
    for (int i = 0; i < count; ++i) {
      add("d" + std::to_string(i), "text",
          "{\"n\": " + std::to_string(i) + ", \"parity\": \"" + (i % 2 ? "odd" : "even") + "\"}");
    }
  });
  EXPECT_EQ(bad, 0);
  const NumericBsiIndex& n = *core_->numeric_fields.at("n");
  EXPECT_LT(n.tail_size(), NumericBsiIndex::kTailLimit);  // the tail was sliced on the way
  EXPECT_EQ(n.count(), static_cast<uint64_t>(count));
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
  EXPECT_EQ(before->delta_postings(TextField::kBody, "word").size, 255u);
  EXPECT_EQ(before->delta_postings(TextField::kTitle, "head").size, 255u);
  EXPECT_EQ(pub_->published.load()->base->valid.cardinality(), 0u) << "no fold yet";

  batch(255, 10, R"({"n": 1, "k": "v"})");  // reaches 256: saturated, folds
  EXPECT_TRUE(core_->delta.body_postings.empty());
  EXPECT_TRUE(core_->delta.title_postings.empty());
  EXPECT_TRUE(core_->delta.numeric_fields.empty());
  EXPECT_TRUE(core_->delta.field_values.empty());
  EXPECT_TRUE(core_->delta.field_presence.empty());
  auto after = pub_->published.load();
  EXPECT_TRUE(after->delta->empty());
  EXPECT_EQ(after->base_postings(TextField::kBody, "word").size, 265u);
  EXPECT_EQ(after->base_postings(TextField::kTitle, "head").size, 265u);
  EXPECT_EQ(after->base->numeric_fields.at("n")->count(), 10u);
  EXPECT_EQ(after->base->meta->field_presence.at("k").cardinality(), 10u);
  EXPECT_EQ(before->delta_postings(TextField::kBody, "word").size, 255u);

  // The fresh delta keeps postings again.
  batch(265, 1, R"({"n": 2})");
  EXPECT_FALSE(core_->delta_saturated());
  auto last = pub_->published.load();
  EXPECT_EQ(last->delta_postings(TextField::kBody, "word").size, 1u);
  EXPECT_EQ(last->delta->numeric_fields.at("n")->count(), 1u);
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

// A long random run of batches, single adds, deletions of old and new
// documents, re-adds, new metadata fields and folds, pinning views along the
// way: at the end every pinned view must still answer exactly like a model of
// the documents live when it was published. Enough documents that every
// append-only tail (metadata bitmaps, numeric values, id map head) fills up
// and moves into its shared structure while older views still read it.
TEST_F(Fixture, PinnedViewsMatchTheirModelThroughRandomWrites) {
  struct ModelDoc {
    std::string ext;
    std::map<std::string, uint16_t> body, title;
    std::string tag;
    int n;
    size_t deleted_at = SIZE_MAX;  // step of the deletion, if any
  };
  std::vector<ModelDoc> docs;  // by internal id
  std::map<std::string, DocId> live;
  std::vector<std::string> vocab;
  for (const char* c : {"b", "d", "k", "m", "s", "t", "v", "z"}) {
    for (const char* v : {"a", "e", "o", "u"}) vocab.push_back(std::string(c) + v);
  }
  std::mt19937 rng(11);
  auto pick_term = [&] {
    // Skewed: a few terms get long lists, most stay short.
    const size_t r = rng() % 1000;
    return vocab[r < 500 ? r % 3 : r % vocab.size()];
  };
  struct Pinned {
    std::shared_ptr<Snapshot> snap;
    size_t step;
  };
  std::vector<Pinned> pinned;
  size_t step = 0;
  int next_ext = 0, new_fields = 0;

  auto make_doc = [&](std::string ext, std::string* content, std::optional<std::string>* title,
                      std::string* meta) {
    ModelDoc d;
    d.ext = std::move(ext);
    for (int k = 1 + rng() % 6; k > 0; --k) {
      const std::string t = pick_term();
      *content += t + " ";
      ++d.body[t];
    }
    if (rng() % 2) {
      const std::string t = pick_term();
      *title = t;
      ++d.title[t];
    }
    d.tag = "g" + std::to_string(rng() % 5);
    d.n = static_cast<int>(rng() % 40);
    *meta = "{\"tag\": \"" + d.tag + "\", \"n\": " + std::to_string(d.n);
    if (rng() % 4000 == 0) *meta += ", \"f" + std::to_string(new_fields++) + "\": 1";
    *meta += "}";
    return d;
  };

  while (docs.size() < 40000) {
    ++step;
    const uint32_t op = rng() % 100;
    if (op < 60) {  // a batch of new and re-added ids
      const int size = 1 + static_cast<int>(rng() % (rng() % 8 == 0 ? 1500 : 40));
      std::vector<std::string> contents(size), metas(size), exts(size);
      std::vector<std::optional<std::string>> titles(size);
      std::vector<ModelDoc> added;
      std::set<std::string> in_batch;
      for (int k = 0; k < size; ++k) {
        std::string ext = "d" + std::to_string(next_ext++);
        if (rng() % 10 == 0) {  // re-add an id deleted earlier, if any is free
          const std::string old = "d" + std::to_string(rng() % next_ext);
          if (!live.count(old) && !in_batch.count(old)) ext = old;
        }
        in_batch.insert(ext);
        exts[k] = ext;
        added.push_back(make_doc(ext, &contents[k], &titles[k], &metas[k]));
      }
      std::vector<CoreIndex::DocRef> refs;
      for (int k = 0; k < size; ++k) refs.push_back({exts[k], contents[k], &titles[k], metas[k]});
      size_t committed = 0;
      ASSERT_TRUE(core_->insert_batch(refs, nullptr, true, &committed).ok());
      for (ModelDoc& d : added) {
        live[d.ext] = static_cast<DocId>(docs.size());
        docs.push_back(std::move(d));
      }
    } else if (op < 85 && !live.empty()) {  // delete a few, old or recent
      for (int k = 1 + rng() % 5; k > 0 && !live.empty(); --k) {
        const DocId victim =
            static_cast<DocId>(rng() % 2 ? docs.size() - 1 - rng() % 64 : rng() % docs.size());
        const ModelDoc& d = docs[victim];
        if (d.deleted_at != SIZE_MAX) continue;
        core_->delete_in_mem(d.ext);
        docs[victim].deleted_at = step;
        live.erase(d.ext);
      }
    } else if (op < 87) {
      fold_reset(*pub_, *core_);
      continue;
    }
    republish(*pub_, *core_);
    if (rng() % 25 == 0) pinned.push_back({pub_->published.load(), step});
  }
  pinned.push_back({pub_->published.load(), step});
  ASSERT_GT(pinned.size(), 20u);

  auto postings_of = [](const Snapshot& s, TextField f, const std::string& t, const Bitmap& live) {
    // Base ids lie below delta ids: the result is in id order.
    std::vector<std::pair<DocId, uint16_t>> out;
    for (const PostingSpan& span : {s.base_postings(f, t), s.delta_postings(f, t)}) {
      for (size_t i = 0; i < span.size; ++i) {
        if (span.ids[i] >= s.id_bound()) {
          ADD_FAILURE() << "posting of id " << span.ids[i] << " beyond the view's bound";
        }
        if (live.contains(span.ids[i])) out.emplace_back(span.ids[i], span.tfs[i]);
      }
    }
    return out;
  };
  Bitmap any_id;
  any_id.addRange(0, 1u << 20);
  for (const Pinned& p : pinned) {
    const Snapshot& s = *p.snap;
    const DocId bound = s.id_bound();
    Bitmap expected_live;
    for (DocId id = 0; id < bound; ++id) {
      if (docs[id].deleted_at > p.step) expected_live.add(id);
    }
    const Bitmap view_live = s.live_set();
    ASSERT_EQ(view_live, expected_live) << "view pinned at step " << p.step;
    ASSERT_EQ(s.live_count(), expected_live.cardinality());

    std::map<std::string, std::vector<std::pair<DocId, uint16_t>>> want_body, want_title;
    for (DocId id : expected_live) {
      for (const auto& [t, tf] : docs[id].body) want_body[t].emplace_back(id, tf);
      for (const auto& [t, tf] : docs[id].title) want_title[t].emplace_back(id, tf);
    }
    for (const std::string& t : vocab) {
      ASSERT_EQ(postings_of(s, TextField::kBody, t, view_live), want_body[t]) << t;
      ASSERT_EQ(postings_of(s, TextField::kTitle, t, view_live), want_title[t]) << t;
    }

    auto values_of = [&](const FieldValues& fv, const std::string& v) {
      Bitmap out;
      if (const ValueLookup ids = fv.find("tag", v)) out |= *ids;
      return out;
    };
    for (int g = 0; g < 5; ++g) {
      const std::string v = "g" + std::to_string(g);
      Bitmap want;
      for (DocId id : expected_live) {
        if (docs[id].tag == v) want.add(id);
      }
      Bitmap got = values_of(s.base->field_values, v);
      got |= values_of(s.delta->field_values, v);
      // Documents deleted since the fold may remain; later ones never show.
      ASSERT_TRUE(got.isEmpty() || got.maximum() < bound) << "tag " << v << " at step " << p.step;
      ASSERT_EQ(got & view_live, want) << "tag " << v << " at step " << p.step;
    }
    for (int n : {0, 7, 39}) {
      Bitmap want_eq, want_gte;
      for (DocId id : expected_live) {
        if (docs[id].n == n) want_eq.add(id);
        if (docs[id].n >= n) want_gte.add(id);
      }
      Bitmap got_eq, got_gte;
      for (const NumericFields* nf : {&s.base->numeric_fields, &s.delta->numeric_fields}) {
        if (auto it = nf->find("n"); it != nf->end()) {
          got_eq |= it->second->equal_to(n, any_id);
          got_gte |= it->second->gte(n, any_id);
        }
      }
      ASSERT_TRUE(got_gte.isEmpty() || got_gte.maximum() < bound) << "n at step " << p.step;
      ASSERT_EQ(got_eq & view_live, want_eq) << "n == " << n << " at step " << p.step;
      ASSERT_EQ(got_gte & view_live, want_gte) << "n >= " << n << " at step " << p.step;
    }

    // Every live external id resolves to its document: ids added since the
    // fold through the delta's map, older ones through the base's.
    for (DocId id : expected_live) {
      const uint64_t h = ext_id_hash(docs[id].ext);
      std::optional<uint32_t> got;
      if (auto it = s.delta->ext_to_int.find(h); it != s.delta->ext_to_int.end()) {
        got = it->second;
      } else {
        got = s.base->ext_to_int.find(h);
      }
      ASSERT_EQ(got, std::optional<uint32_t>(id)) << docs[id].ext << " at step " << p.step;
    }
  }
}

// Published views over metadata with a distinct value per document (and
// words shared by a few hundred documents each, past the array form of a
// value): through single adds, batches, deletions and folds, every pinned
// view keeps answering each value with exactly the ids it was published
// with, while the writer keeps adding to the same values.
TEST_F(Fixture, PinnedViewsKeepManyDistinctValues) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<std::string> word_of;  // by internal id
  std::vector<size_t> deleted_at;    // by internal id
  struct Pinned {
    std::shared_ptr<Snapshot> snap;
    size_t step;
  };
  std::vector<Pinned> pinned;
  size_t step = 0;
  auto meta_for = [&](DocId id) {
    word_of.push_back("w" + std::to_string(rng() % 40));
    deleted_at.push_back(SIZE_MAX);
    return R"({"u": "v)" + std::to_string(id) + R"(", "m": [")" + word_of.back() + "\"]}";
  };
  while (word_of.size() < 12000) {
    ++step;
    const uint32_t op = rng() % 10;
    if (op < 3) {
      const DocId id = static_cast<DocId>(word_of.size());
      ASSERT_TRUE(core_
                      ->insert_in_mem_inner("d" + std::to_string(id), "x", std::nullopt,
                                            meta_for(id), nullptr, true)
                      .ok());
    } else if (op < 8) {
      const int size = 1 + static_cast<int>(rng() % (rng() % 6 == 0 ? 700 : 30));
      std::vector<std::string> exts(size), metas(size);
      std::vector<std::optional<std::string>> titles(size);
      std::vector<CoreIndex::DocRef> refs;
      for (int k = 0; k < size; ++k) {
        const DocId id = static_cast<DocId>(word_of.size());
        exts[k] = "d" + std::to_string(id);
        metas[k] = meta_for(id);
      }
      for (int k = 0; k < size; ++k) refs.push_back({exts[k], "x", &titles[k], metas[k]});
      size_t committed = 0;
      ASSERT_TRUE(core_->insert_batch(refs, nullptr, true, &committed).ok());
    } else if (op < 9) {
      for (int k = 1 + static_cast<int>(rng() % 5); k > 0 && !word_of.empty(); --k) {
        const DocId victim = static_cast<DocId>(rng() % word_of.size());
        if (deleted_at[victim] != SIZE_MAX) continue;
        core_->delete_in_mem("d" + std::to_string(victim));
        deleted_at[victim] = step;
      }
    } else {
      fold_reset(*pub_, *core_);
      continue;
    }
    republish(*pub_, *core_);
    if (rng() % 6 == 0) pinned.push_back({pub_->published.load(), step});
  }
  ASSERT_GT(pinned.size(), 20u);
  auto ids_of = [](const Snapshot& s, const std::string& field, const std::string& key) {
    Bitmap out;
    if (auto ids = s.base->field_values.find(field, key)) out |= *ids;
    if (auto ids = s.delta->field_values.find(field, key)) out |= *ids;
    return out;
  };
  for (const Pinned& p : pinned) {
    const Snapshot& s = *p.snap;
    const DocId bound = s.id_bound();
    const Bitmap live = s.live_set();
    Bitmap want_live;
    for (DocId id = 0; id < bound; ++id) {
      if (deleted_at[id] > p.step) want_live.add(id);
    }
    ASSERT_EQ(live, want_live) << "step " << p.step;
    // Every distinct value of the view, and a few beyond its bound.
    for (DocId id = 0; id < bound + 50 && id < word_of.size(); ++id) {
      const Bitmap got = ids_of(s, "u", "v" + std::to_string(id));
      ASSERT_EQ(got & live,
                id < bound && want_live.contains(id) ? Bitmap::bitmapOf(1, id) : Bitmap())
          << "value v" << id << " in the view of step " << p.step;
      ASSERT_TRUE(got.isEmpty() || got.maximum() < bound) << "v" << id;
    }
    for (int w = 0; w < 40; ++w) {
      const std::string word = "w" + std::to_string(w);
      Bitmap want;
      for (DocId id : want_live) {
        if (word_of[id] == word) want.add(id);
      }
      const Bitmap got = ids_of(s, "m", word);
      ASSERT_TRUE(got.isEmpty() || got.maximum() < bound) << word << " at step " << p.step;
      ASSERT_EQ(got & live, want) << word << " at step " << p.step;
    }
  }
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
