/*
 * Tests how a read transaction pins shared state: each transaction and each lease it hands out
 * adds one to a shared pin counter, and each is expected to remove exactly one when closed or
 * destroyed. Counters supplies the shared pin counter and generation that every ReadTxn here is
 * built over, with no other dependencies. The tests check that close may repeat or race without
 * double release, and that leases are refused once closed or once the generation moves.
 */
#include "mvcc/read_txn.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tarnwick {
namespace {

struct Counters {
  std::shared_ptr<std::atomic<uint64_t>> pins = std::make_shared<std::atomic<uint64_t>>(0);
  // Starts at 7; a transaction records the value current at begin, so any later bump makes its
  // leases stale.
  std::shared_ptr<std::atomic<uint64_t>> generation = std::make_shared<std::atomic<uint64_t>>(7);

  // As begin_read does: the increment first, then the transaction owns it.
  std::unique_ptr<ReadTxn> begin() {
    pins->fetch_add(1);
    return std::make_unique<ReadTxn>(nullptr, nullptr, pins, generation, generation->load());
  }
};

TEST(ReadTxn, LeasesCountWhileAQueryRuns) {
  Counters c;
  auto txn = c.begin();
  EXPECT_EQ(c.pins->load(), 1u);
  {
    auto lease = txn->lease();
    ASSERT_TRUE(lease.ok());
    EXPECT_EQ(c.pins->load(), 2u);
    // The move carries the pin along, so the count stays 2 and falls to 1 only once at scope end.
    PinLease moved = std::move(lease).value();
    EXPECT_EQ(c.pins->load(), 2u);  // a moved lease still counts once
  }
  EXPECT_EQ(c.pins->load(), 1u);
}

TEST(ReadTxn, CloseIsIdempotentAndRefusesLaterQueries) {
  Counters c;
  auto txn = c.begin();
  txn->close();
  txn->close();
  EXPECT_EQ(c.pins->load(), 0u);
  auto lease = txn->lease();
  ASSERT_FALSE(lease.ok());
  EXPECT_EQ(lease.status().kind(), ErrorKind::kInvalidArgument);
  EXPECT_EQ(lease.status().message(), kReadTxnClosed);
  txn.reset();  // release after close changes nothing more
  EXPECT_EQ(c.pins->load(), 0u);
}

TEST(ReadTxn, ReleaseWithoutCloseUndoesThePin) {
  Counters c;
  // Destroying without close must still drop the transaction's own pin.
  c.begin().reset();
  EXPECT_EQ(c.pins->load(), 0u);
}

TEST(ReadTxn, StaleAfterTheGenerationMovesAndStaysStale) {
  Counters c;
  auto txn = c.begin();
  c.generation->fetch_add(1);
  for (int i = 0; i < 2; ++i) {
    auto lease = txn->lease();
    ASSERT_FALSE(lease.ok());
    EXPECT_EQ(lease.status().message(), kReadTxnStale);
  }
  EXPECT_EQ(c.pins->load(), 1u);  // the transaction's own pin only
  txn->close();
  EXPECT_EQ(c.pins->load(), 0u);
}

TEST(ReadTxn, ConcurrentClosesDecrementOnce) {
  for (int round = 0; round < 50; ++round) {
    Counters c;
    auto txn = c.begin();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 100; ++j) {
          auto lease = txn->lease();
          // Four threads close at their 50th iteration while others still lease. Fifty rounds vary
          // the interleaving, and the final count of zero shows the pin was released once.
          if (j == 50) txn->close();
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(c.pins->load(), 0u);
  }
}

}  // namespace
}  // namespace tarnwick
