#include "handle/write_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace tarnwick {
namespace {

TEST(WriteQueueTest, GroupsArePrefixesWithinTheirBounds) {
  struct Case {
    const char* name;
    std::vector<uint64_t> bytes;  // leader first
    std::vector<bool> leads_only;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"all small", {100, 100, 100, 100}, {false, false, false, false}, 4},
      {"a write that must lead ends the group",
       {100, 100, 100, 100},
       {false, false, true, false},
       2},
      {"a small leader grows by at most the slack",
       {100, kSmallWriteGroupSlack - 50, 100, 100},
       {false, false, false, false},
       2},
      {"a large leader grows to the byte bound",
       {kMaxGroupBytes - 300, 200, 200, 50},
       {false, false, false, false},
       2},
      {"the leader alone when the next does not fit",
       {kMaxGroupBytes, 1, 1},
       {false, false, false},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteQueue q;
    std::vector<QueuedWrite> ws(c.bytes.size());
    for (size_t i = 0; i < ws.size(); ++i) {
      ws[i].bytes = c.bytes[i];
      ws[i].leads_only = c.leads_only[i];
    }
    ASSERT_TRUE(q.wait_turn(ws[0]));
    std::vector<std::atomic<int>> led(ws.size());
    for (auto& l : led) l = -1;
    std::vector<std::thread> threads;
    for (size_t i = 1; i < ws.size(); ++i) {
      threads.emplace_back([&, i] { led[i] = q.wait_turn(ws[i]) ? 1 : 0; });
      // Each follower is in the queue before the next one starts, so the
      // arrival order is the index order.
      while (q.TEST_queued() < i + 1) std::this_thread::yield();
    }
    std::vector<QueuedWrite*> group = q.take_group(ws[0]);
    ASSERT_EQ(group.size(), c.want);
    for (size_t i = 0; i < group.size(); ++i) EXPECT_EQ(group[i], &ws[i]);
    // The leader finishes only its group; the first write left over leads
    // next and finishes the rest.
    q.finish(group.size());
    if (group.size() < ws.size()) {
      while (led[group.size()] == -1) std::this_thread::yield();
      q.finish(ws.size() - group.size());
    }
    for (auto& t : threads) t.join();
    for (size_t i = 1; i < ws.size(); ++i) {
      EXPECT_EQ(led[i], i == group.size() ? 1 : 0) << i;
      EXPECT_TRUE(ws[i].done);
    }
  }
}

TEST(WriteQueueTest, CountBoundsAGroup) {
  WriteQueue q;
  std::vector<QueuedWrite> ws(kMaxGroupWrites + 3);
  ASSERT_TRUE(q.wait_turn(ws[0]));
  std::vector<std::thread> threads;
  for (size_t i = 1; i < ws.size(); ++i) threads.emplace_back([&, i] { q.wait_turn(ws[i]); });
  while (q.TEST_queued() < ws.size()) std::this_thread::yield();
  EXPECT_EQ(q.take_group(ws[0]).size(), kMaxGroupWrites);
  q.finish(ws.size());
  for (auto& t : threads) t.join();
}

// Many threads, each submitting writes one after another as the handle
// does: every write is finished exactly once, by a group that holds it,
// groups never overlap in time, and a leader may leave a tail of its group
// for the next leader.
TEST(WriteQueueTest, EveryWriteIsFinishedOnceAndInItsThreadsOrder) {
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  WriteQueue q;
  constexpr int kThreads = 8, kWrites = 300;
  std::mutex log_mu;
  std::vector<std::pair<int, int>> finished_order;  // (thread, n) as leaders finish them
  std::atomic<int> leaders{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(seed + t);
      for (int n = 0; n < kWrites; ++n) {
        struct Tagged : QueuedWrite {
          int thread, n;
        } w;
        w.thread = t;
        w.n = n;
        w.bytes = rng() % 4096;
        w.leads_only = rng() % 20 == 0;
        if (q.wait_turn(w)) {
          ASSERT_EQ(leaders.fetch_add(1), 0) << "two leaders at once";
          std::vector<QueuedWrite*> group = q.take_group(w);
          ASSERT_EQ(group[0], &w);
          for (size_t i = 1; i < group.size(); ++i) ASSERT_FALSE(group[i]->leads_only);
          // Sometimes only a prefix is finished, as after a failed member.
          const size_t done = 1 + rng() % group.size();
          {
            std::lock_guard<std::mutex> g(log_mu);
            for (size_t i = 0; i < done; ++i) {
              auto* m = static_cast<Tagged*>(group[i]);
              finished_order.emplace_back(m->thread, m->n);
            }
          }
          leaders.fetch_sub(1);
          q.finish(done);
        }
        ASSERT_TRUE(w.done);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(finished_order.size(), size_t{kThreads} * kWrites);
  std::vector<int> next(kThreads, 0);
  for (auto [t, n] : finished_order) {
    ASSERT_EQ(n, next[t]) << "thread " << t << " out of order; seed " << seed;
    ++next[t];
  }
}

}  // namespace
}  // namespace tarnwick
