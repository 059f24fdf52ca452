// The filter read interface over the writer's index. The caller holds the
// core's read (or write) lock for as long as the source is used.
#pragma once

#include <optional>
#include <string_view>

#include "index/core_index.h"
#include "query/filter_eval.h"

namespace tarnwick {

class CoreFilterSource {
 public:
  explicit CoreFilterSource(const CoreIndex& core) : core_(core) {}

  const Bitmap& live_set() const { return core_.valid; }
  uint32_t meta_key_format() const { return core_.meta_key_format; }
  bool field_known(std::string_view field) const {
    return core_.known_fields->contains(key_view(field));
  }
  ValueLookup value_bitmap(std::string_view field, std::string_view key) const {
    return core_.field_values.find(field, key);
  }
  const CowBitmap* presence_bitmap(std::string_view field) const {
    auto it = core_.field_presence.find(key_view(field));
    return it == core_.field_presence.end() ? nullptr : &it->second;
  }
  const NumericBsiIndex* numeric_index(std::string_view field) const {
    auto it = core_.numeric_fields.find(key_view(field));
    return it == core_.numeric_fields.end() ? nullptr : it->second.get();
  }
  std::optional<DocId> lookup_external_id(std::string_view ext_id) const {
    return core_.lookup_live(ext_id);
  }

 private:
  const CoreIndex& core_;
};

static_assert(FilterSource<CoreFilterSource>);

}  // namespace tarnwick
