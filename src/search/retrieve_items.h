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
// copies of their texts, so they outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/core_index.h"
#include "query/filter.h"
#include "search/result_order.h"
#include "sys/status.h"

namespace tarnwick {

inline constexpr const char* kRetrieveBudgetExceeded = "retrieve result exceeds max_result_bytes";

// The records, in one buffer: record i has four fields, f = 0 the external
// id, 1 the content, 2 the title ("" when none), 3 the stored metadata text
// ("{}" when none), each valid UTF-8. One buffer instead of four strings
// per record: a large result costs one growing allocation, not hundreds of
// thousands.
class RetrievedRecords {
 public:
  static constexpr int kFields = 4;

  size_t size() const { return (bounds_.size() - 1) / kFields; }
  std::string_view field(size_t record, int f) const {
    const size_t k = record * kFields + static_cast<size_t>(f);
    return std::string_view(text_).substr(bounds_[k], bounds_[k + 1] - bounds_[k]);
  }

  void reserve(size_t records, size_t bytes) {
    bounds_.reserve(records * kFields + 1);
    text_.reserve(bytes);
  }
  // Appends the next field of the current record.
  void append_field(std::string_view bytes) {
    text_.append(bytes);
    bounds_.push_back(text_.size());
  }
  // The bytes held so far.
  size_t bytes() const { return text_.size(); }

 private:
  std::string text_;
  // Field k spans text_[bounds_[k], bounds_[k + 1]).
  std::vector<size_t> bounds_ = {0};
};

// Records in ascending internal id (insertion) order, or in `order`'s.
Result<RetrievedRecords> retrieve_items(const CoreIndex& core, const Filter& filter,
                                        std::optional<uint64_t> max_result_bytes,
                                        const std::optional<NumericOrder>& order = std::nullopt);

}  // namespace tarnwick
