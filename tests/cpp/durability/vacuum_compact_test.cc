// The id remapping of the vacuum, against a brute-force model on random
// bitmaps, frequency lists and mappings.
#include "durability/vacuum_compact.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <vector>

namespace tarnwick {
namespace {

TEST(VacuumRemap, MatchesBruteForceOnRandomInputs) {
  const uint32_t seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  for (int round = 0; round < 200; ++round) {
    const uint32_t n = rng() % 3000;
    // An order-preserving mapping that keeps each id with probability p;
    // a bitmap may also hold ids beyond the mapping's end.
    const double keep = (rng() % 101) / 100.0;
    std::vector<uint32_t> mapping(n, kVacuumDropped);
    uint32_t next = 0;
    for (uint32_t i = 0; i < n; ++i) {
      if (std::uniform_real_distribution<double>(0, 1)(rng) < keep) mapping[i] = next++;
    }
    Bitmap ids;
    std::vector<uint32_t> id_list;
    for (uint32_t i = 0; i < n + 50; ++i) {
      if (rng() % 4 == 0) {
        ids.add(i);
        id_list.push_back(i);
      }
    }
    // Sometimes shorter than the bitmap: missing frequencies read as 0.
    std::vector<uint16_t> tfs(id_list.size() - (rng() % 3 == 0 ? id_list.size() / 2 : 0));
    for (uint16_t& t : tfs) t = static_cast<uint16_t>(1 + rng() % 500);

    std::vector<uint32_t> want_ids;
    std::vector<uint16_t> want_tfs;
    for (size_t p = 0; p < id_list.size(); ++p) {
      const uint32_t id = id_list[p];
      if (id >= n || mapping[id] == kVacuumDropped) continue;
      want_ids.push_back(mapping[id]);
      want_tfs.push_back(p < tfs.size() ? tfs[p] : 0);
    }
    auto [got, got_tfs] = remap_bitmap_with_tf(ids, tfs, mapping);
    std::vector<uint32_t> got_ids(got.begin(), got.end());
    ASSERT_EQ(got_ids, want_ids) << "seed " << seed << " round " << round;
    ASSERT_EQ(got_tfs, want_tfs) << "seed " << seed << " round " << round;
    Bitmap plain = remap_bitmap(ids, mapping);
    ASSERT_EQ(std::vector<uint32_t>(plain.begin(), plain.end()), want_ids);
  }
}

}  // namespace
}  // namespace tarnwick
