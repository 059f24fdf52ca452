// retrieve_items: every live document matching a filter, as whole records
// in ascending internal-id order.
//
// With a budget (`max_result_bytes`) each row is first estimated from its
// stored record lengths and metadata weight, before any of its text is
// copied: 4 * (id + title + content bytes) + metadata weight + 256 must fit
// in what the earlier rows left. After the row is read, its charge (the same
// formula over the texts as read) is added to the running total, which must
// stay within the budget. Either failure is "retrieve result exceeds
// max_result_bytes", and nothing is returned.
//
// The caller holds the core's read lock for the whole call; the records own
// their texts, so they outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "index/core_index.h"
#include "query/filter.h"
#include "sys/status.h"

namespace tarnwick {

inline constexpr const char* kRetrieveBudgetExceeded = "retrieve result exceeds max_result_bytes";

// One record: the external id, the content, the title ("" when none) and
// the stored metadata text ("{}" when none), each valid UTF-8.
struct RetrievedRecord {
  std::string id;
  std::string content;
  std::string title;
  std::string metadata;
};

Result<std::vector<RetrievedRecord>> retrieve_items(const CoreIndex& core, const Filter& filter,
                                                    std::optional<uint64_t> max_result_bytes);

}  // namespace tarnwick
