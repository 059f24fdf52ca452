/*
 * Implements the per-handle writer queue and the test-only write fault hooks. Each caller queues
 * its QueuedWrite in wait_turn and sleeps until it is done or reaches the front. The front caller
 * leads: take_group picks a bounded prefix of the queue, and finish marks that prefix done and
 * wakes the new front so it leads next.
 */
#include "handle/write_queue.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace tarnwick {

bool WriteQueue::wait_turn(QueuedWrite& w) {
  MutexLock lock(mu_);
  queue_.push_back(&w);
  while (!w.done && queue_.front() != &w) w.cv.wait(lock.native());
  return !w.done;
}

std::vector<QueuedWrite*> WriteQueue::take_group(QueuedWrite& leader) {
  MutexLock lock(mu_);
  std::vector<QueuedWrite*> group;
  group.push_back(&leader);
  uint64_t bytes = leader.bytes;
  // Example: a 10 KiB leader, within the 128 KiB slack, caps the group at 138 KiB. A 200 KiB
  // leader caps it at 1 MiB. The leader always joins, whatever its size.
  const uint64_t limit =
      leader.bytes <= kSmallWriteGroupSlack ? leader.bytes + kSmallWriteGroupSlack : kMaxGroupBytes;
  for (size_t i = 1; i < queue_.size() && group.size() < kMaxGroupWrites; ++i) {
    QueuedWrite* next = queue_[i];
    // Stopping here rather than skipping keeps the group a prefix of the queue.
    if (next->leads_only || bytes + next->bytes > limit) break;
    bytes += next->bytes;
    group.push_back(next);
  }
  return group;
}

void WriteQueue::finish(size_t finished) {
  MutexLock lock(mu_);
  for (size_t i = 0; i < finished && !queue_.empty(); ++i) {
    QueuedWrite* w = queue_.front();
    queue_.pop_front();
    // Notified under the mutex: the caller cannot wake (and destroy `w`)
    // before the notification is done.
    w->done = true;
    w->cv.notify_one();
  }
  // The new front belongs to no finished group, so it wakes to lead the next one.
  if (!queue_.empty()) queue_.front()->cv.notify_one();
}

size_t WriteQueue::TEST_queued() {
  MutexLock lock(mu_);
  return queue_.size();
}

namespace {

std::string_view fault_text() {
  const char* v = std::getenv("TARNWICK_TEST_WRITE_FAIL");
  return v == nullptr ? std::string_view() : std::string_view(v);
}

}  // namespace

namespace {
// Atomic, so a test can set the hook while writer threads call it.
std::atomic<TEST_WriteParkFn> write_park{nullptr};
}  // namespace

void TEST_set_write_park(TEST_WriteParkFn park) { write_park.store(park); }

void TEST_write_park() {
  if (TEST_WriteParkFn park = write_park.load(std::memory_order_relaxed)) park();
}

TEST_WriteFault TEST_write_fault() {
  const std::string_view t = fault_text();
  if (t.empty()) return TEST_WriteFault::kNone;
  if (t == "sync" || t.starts_with("sync:")) return TEST_WriteFault::kSync;
  if (t == "apply") return TEST_WriteFault::kApply;
  if (t == "apply-rollback") return TEST_WriteFault::kApplyRollback;
  if (t == "apply-crash") return TEST_WriteFault::kApplyCrash;
  return TEST_WriteFault::kNone;
}

bool TEST_take_sync_fault(size_t group_size) {
  const std::string_view t = fault_text();
  size_t min_size = 1;
  if (t.starts_with("sync:"))
    min_size = std::strtoull(std::string(t.substr(5)).c_str(), nullptr, 10);
  if (group_size < min_size) return false;
  // "sync:N@MS": the failing sync first takes MS milliseconds, as a slow disk would.
  if (const size_t at = t.find('@'); at != std::string_view::npos) {
    const uint64_t ms = std::strtoull(std::string(t.substr(at + 1)).c_str(), nullptr, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  return true;
}

}  // namespace tarnwick
