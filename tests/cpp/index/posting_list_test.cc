#include "index/posting_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tarnwick {
namespace {

// A view pinned while the writer publishes many times holds a long chain of
// bags; releasing it must free every bag and block without recursing once
// per bag (a million nested releases would overflow the stack).
TEST(GarbageBag, LongChainsAreReleasedIteratively) {
  auto first = std::make_shared<GarbageBag>();
  std::shared_ptr<GarbageBag> last = first;
  for (int i = 0; i < 1000000; ++i) {
    auto next = std::make_shared<GarbageBag>();
    if (i % 1000 == 0) next->retire(PostingBlock::create(16));  // freed with its bag
    last->set_next(next);
    last = std::move(next);
  }
  last.reset();
  first.reset();  // must return (and free everything: checked under ASan)
}

// Blocks replaced while a bag is open stay readable until the bag goes.
TEST(PostingList, GrownBlocksStayReadableWhileTheirBagLives) {
  auto bag = std::make_shared<GarbageBag>();
  PostingList list("t", 1);
  std::vector<DocId> ids;
  std::vector<uint16_t> tfs;
  for (DocId id = 0; id < 100; ++id) {
    const uint16_t tf = static_cast<uint16_t>(id % 7 + 1);
    const PostingSpan before = list.all();  // read as a view would, then grow
    list.append(&id, &tf, 1, bag.get());
    ids.push_back(id);
    tfs.push_back(tf);
    for (size_t i = 0; i < before.size; ++i) {
      ASSERT_EQ(before.ids[i], ids[i]);
      ASSERT_EQ(before.tfs[i], tfs[i]);
    }
  }
  const PostingSpan all = list.all();
  EXPECT_EQ(std::vector<DocId>(all.begin(), all.end()), ids);
  EXPECT_EQ(std::vector<uint16_t>(all.tfs, all.tfs + all.size), tfs);
  EXPECT_GE(list.capacity(), 100u);
  const PostingSpan mid = list.range(10, 20);
  EXPECT_EQ(std::vector<DocId>(mid.begin(), mid.end()),
            std::vector<DocId>(ids.begin() + 10, ids.begin() + 20));
}

}  // namespace
}  // namespace tarnwick
