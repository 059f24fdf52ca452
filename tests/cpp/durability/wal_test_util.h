// Helpers shared by the log tests: a scratch directory, whole-file reads and
// a hand-written encoder that follows the on-disk layout independently of
// the engine's encoder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_dir.h"
#include "durability/wal_flusher.h"
#include "durability/wal_writer.h"

namespace tarnwick::testing {

using Bytes = std::vector<uint8_t>;

using test_support::TempDir;

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// ---- The layout, spelled out by hand -------------------------------------

inline void put_u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
}
inline void put_u64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
}
inline void put_str(Bytes& b, const std::string& s) {
  put_u64(b, s.size());
  b.insert(b.end(), s.begin(), s.end());
}

inline Bytes hand_add(const std::string& id, const std::string& content,
                      const std::optional<std::string>& title, const std::string& metadata,
                      const std::optional<std::vector<std::string>>& skip_index) {
  Bytes b;
  put_u32(b, 0);
  put_str(b, id);
  put_str(b, content);
  b.push_back(title ? 1 : 0);
  if (title) put_str(b, *title);
  put_str(b, metadata);
  b.push_back(skip_index ? 1 : 0);
  if (skip_index) {
    put_u64(b, skip_index->size());
    for (const auto& s : *skip_index) put_str(b, s);
  }
  return b;
}

inline Bytes hand_delete(const std::string& id) {
  Bytes b;
  put_u32(b, 1);
  put_str(b, id);
  return b;
}

// "TWR2", length, zlib CRC-32 of the payload, payload.
inline Bytes hand_record(const Bytes& payload) {
  Bytes b = {'T', 'W', 'R', '2'};
  put_u32(b, static_cast<uint32_t>(payload.size()));
  put_u32(b, static_cast<uint32_t>(::crc32(0L, payload.data(), static_cast<uInt>(payload.size()))));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Polls `done` until it holds or a generous deadline passes; the result says
// which. Used for state transitions of the background thread, never for
// measuring time.
inline bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// A handle's log state in miniature -- writer behind its lock, last sync,
// poison, optional flush target -- wired as the handle wires them.
struct LogFixture {
  explicit LogFixture(const std::string& path, size_t capacity = 4096, bool writable = true,
                      uint64_t interval_ms = 0, bool with_target = false)
      : path(path), capacity(capacity), interval_ms(interval_ms) {
    auto w = WalWriter::open(path, capacity, writable);
    if (w.ok()) locked->writer = std::move(w).value();
    open_status = w.status();
    last_wal_sync->at = std::chrono::steady_clock::now();
    if (with_target) {
      target = std::make_shared<WalFlushTarget>(std::chrono::milliseconds(interval_ms), locked,
                                                last_wal_sync, poison);
    }
  }
  WalSyncState state() {
    return WalSyncState{interval_ms, capacity, *last_wal_sync, *poison, target.get()};
  }
  WalWriter& writer() { return locked->writer; }
  uint64_t end() { return writer().logical_end().value(); }
  // Appends one record; a failure is a test failure.
  void append(const WalEntry& e) {
    auto n = write_wal_record(writer(), e);
    EXPECT_TRUE(n.ok()) << n.status().message();
  }
  size_t buffered_len() {
    MutexLock g(locked->mu);
    return writer().buffered_len();
  }

  std::string path;
  size_t capacity;
  uint64_t interval_ms;
  Status open_status;
  SharedWalWriter locked = std::make_shared<LockedWalWriter>();
  std::shared_ptr<LastWalSync> last_wal_sync = std::make_shared<LastWalSync>();
  std::shared_ptr<PoisonSlot> poison = std::make_shared<PoisonSlot>();
  std::shared_ptr<WalFlushTarget> target;
};

}  // namespace tarnwick::testing
