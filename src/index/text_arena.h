// Append-only storage for short strings whose views must stay valid while
// more are added: bytes go to chunks that never move (a chunk is never
// reallocated; a new one is started when the current one is full).
//
// Ownership: views returned by store() point into the arena and stay valid
// until clear() or the arena's destruction. Moving the arena keeps them valid
// (the chunks move by pointer); copying is not offered.
//
// Threads: none of its own; the owner serializes use.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace tarnwick {

class TextArena {
 public:
  static constexpr size_t kChunkBytes = 16 * 1024;

  TextArena() = default;
  TextArena(TextArena&& o) noexcept
      : chunks_(std::move(o.chunks_)),
        used_(o.used_),
        room_(o.room_),
        first_ordinary_(o.first_ordinary_) {
    o.chunks_.clear();
    o.used_ = o.room_ = 0;
  }
  TextArena& operator=(TextArena&& o) noexcept {
    if (this != &o) {
      chunks_ = std::move(o.chunks_);
      used_ = o.used_;
      room_ = o.room_;
      first_ordinary_ = o.first_ordinary_;
      o.chunks_.clear();
      o.used_ = o.room_ = 0;
    }
    return *this;
  }
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;

  // A copy of `s` that lives as long as the arena's contents.
  std::string_view store(std::string_view s) {
    if (s.empty()) return std::string_view();
    if (s.size() > room_ - used_) {
      const size_t size = s.size() > kChunkBytes ? s.size() : kChunkBytes;
      if (chunks_.empty()) first_ordinary_ = size == kChunkBytes;
      chunks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      used_ = 0;
      room_ = size;
    }
    char* at = chunks_.back().get() + used_;
    std::memcpy(at, s.data(), s.size());
    used_ += s.size();
    return std::string_view(at, s.size());
  }

  // Drops every stored string; keeps the first chunk for reuse when it is
  // an ordinary one.
  void clear() {
    if (chunks_.empty()) return;
    if (!first_ordinary_) {
      chunks_.clear();
      used_ = room_ = 0;
      return;
    }
    chunks_.resize(1);
    used_ = 0;
    room_ = kChunkBytes;
  }

 private:
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t used_ = 0;              // bytes used in the last chunk
  size_t room_ = 0;              // size of the last chunk
  bool first_ordinary_ = false;  // chunks_[0] holds kChunkBytes
};

}  // namespace tarnwick
