// Reads while a write is in flight: a writer parked between its log append
// and its publication (TEST_set_write_park) delays no read of any handle,
// and no read sees part of its group; once the write is acknowledged, the
// next read of every handle sees it, with no write or refresh in between.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_dir.h"
#include "handle/handle.h"
#include "handle/write_queue.h"

namespace tarnwick {
namespace {

// The park: the writer announces itself and waits for the release.
struct Park {
  std::mutex mu;
  std::condition_variable cv;
  bool parked = false;
  bool released = false;
};
Park* g_park = nullptr;

void park_writer() {
  std::unique_lock<std::mutex> lock(g_park->mu);
  g_park->parked = true;
  g_park->cv.notify_all();
  g_park->cv.wait(lock, [] { return g_park->released; });
}

class ReadWhileWriteTest : public ::testing::Test {
 protected:
  void SetUp() override { g_park = &park_; }
  void TearDown() override {
    TEST_set_write_park(nullptr);
    g_park = nullptr;
  }

  std::unique_ptr<Tarnwick> open_handle(bool readonly = false) {
    OpenOptions o;
    o.storage_path = tmp_.path();
    o.wal_sync_interval_ms = 0;
    o.open_readonly_wal = readonly;
    auto h = Tarnwick::open(o);
    EXPECT_TRUE(h.ok()) << h.status().message();
    return h.ok() ? std::move(h).value() : nullptr;
  }

  void release() {
    std::lock_guard<std::mutex> lock(park_.mu);
    park_.released = true;
    park_.cv.notify_all();
  }

  test_support::TempDir tmp_;
  Park park_;
};

std::vector<NewDocument> docs(const std::string& prefix, int n, const std::string& word) {
  std::vector<NewDocument> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(NewDocument{prefix + std::to_string(i), word + " text " + std::to_string(i),
                              std::nullopt, R"({"part": ")" + prefix + R"("})"});
  }
  return out;
}

template <typename T>
T or_default(const Result<T>& r, T fallback) {
  return r.ok() ? *r : fallback;
}

// Everything one handle can read, as (count, hits for `word`, whether the
// last document of the parked batch exists, how many records part "b" has).
struct Seen {
  uint64_t count = 0;
  size_t hits = 0;
  bool last_present = false;
  size_t part_b = 0;
  bool operator==(const Seen&) const = default;
};

Seen read_all(Tarnwick& h, const std::string& word, const std::string& last_id) {
  Seen s;
  auto n = h.count();
  EXPECT_TRUE(n.ok()) << n.status().message();
  s.count = or_default(n, uint64_t{0});
  PlainSearchArgs args;
  args.query = word;
  args.limit = 1000;
  auto rows = h.search(std::move(args), std::nullopt);
  EXPECT_TRUE(rows.ok()) << rows.status().message();
  if (rows.ok()) s.hits = rows->size();
  auto content = h.get_content(last_id, std::nullopt);
  EXPECT_TRUE(content.ok());
  s.last_present = content.ok() && content->has_value();
  auto filter = parse_filter(R"({"part": "b"})");
  EXPECT_TRUE(filter.ok());
  auto exists = h.exists(*filter);
  EXPECT_TRUE(exists.ok());
  auto records = h.retrieve_items(*filter, std::nullopt);
  EXPECT_TRUE(records.ok());
  if (records.ok()) s.part_b = records->size();
  EXPECT_EQ(or_default(exists, false), s.part_b != 0);
  AggregateRequest agg;
  agg.group_by_field = "part";
  agg.sort_by_field = "part";
  EXPECT_TRUE(h.aggregate_unique(*filter, agg).ok());
  auto txn = h.begin_read();
  EXPECT_TRUE(txn.ok());
  if (txn.ok()) EXPECT_EQ(or_default((*txn)->count(), uint64_t{0}), s.count);
  return s;
}

TEST_F(ReadWhileWriteTest, ParkedWriterDelaysNoReadAndIsSeenOnceAcknowledged) {
  auto writer = open_handle();
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->add_batch(docs("a", 10, "alpha"), std::nullopt).ok());
  auto peer = open_handle();
  auto follower = open_handle(/*readonly=*/true);
  ASSERT_TRUE(peer && follower);
  auto txn = peer->begin_read();
  ASSERT_TRUE(txn.ok());

  const Seen before{10, 0, false, 0};
  const Seen after{60, 50, true, 50};
  TEST_set_write_park(&park_writer);
  std::thread write(
      [&] { EXPECT_TRUE(writer->add_batch(docs("b", 50, "beta"), std::nullopt).ok()); });
  {
    std::unique_lock<std::mutex> lock(park_.mu);
    park_.cv.wait(lock, [&] { return park_.parked; });
  }
  // The writer holds the write guard with its group in the log. Reads of the
  // writing handle, of another writable handle and of a read-only one run on
  // a thread of their own; the bound only keeps a failing run from hanging.
  auto reads = std::async(std::launch::async, [&] {
    std::vector<Seen> seen;
    for (Tarnwick* h : {writer.get(), peer.get(), follower.get()}) {
      seen.push_back(read_all(*h, "beta", "b49"));
    }
    return seen;
  });
  const bool finished = reads.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release();
  write.join();
  TEST_set_write_park(nullptr);
  ASSERT_TRUE(finished) << "a read waited for the parked write";
  for (const Seen& s : reads.get()) EXPECT_EQ(s, before);

  // Acknowledged: the next read of every handle sees the whole group.
  for (Tarnwick* h : {writer.get(), peer.get(), follower.get()}) {
    EXPECT_EQ(read_all(*h, "beta", "b49"), after);
  }
  // The transaction begun before the write does not move.
  EXPECT_EQ(or_default((*txn)->count(), uint64_t{0}), 10u);
}

}  // namespace
}  // namespace tarnwick
