#include "index/text_arena.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick {
namespace {

// Every view handed out stays equal to what was stored while more strings
// (short ones filling chunks, some longer than a chunk) are added, after the
// arena is moved, and again after a clear and reuse.
TEST(TextArena, ViewsStayValidAcrossChunksMovesAndReuse) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  TextArena arena;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> want;
    std::vector<std::string_view> got;
    for (int i = 0; i < 5000; ++i) {
      const size_t len = rng() % 50 == 0 ? TextArena::kChunkBytes + rng() % 100 : rng() % 40;
      std::string s(len, '\0');
      for (char& c : s) c = static_cast<char>(rng());
      got.push_back(arena.store(s));
      want.push_back(std::move(s));
      if (i == 2500) {
        TextArena moved(std::move(arena));
        arena = std::move(moved);
      }
    }
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got[i], std::string_view(want[i])) << "round " << round << " string " << i;
    }
    arena.clear();
  }
}

}  // namespace
}  // namespace tarnwick
