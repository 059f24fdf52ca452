#include "search/retrieve_items.h"

#include "index/result_weight.h"
#include "query/filter_eval.h"
#include "query/index_sources.h"

namespace tarnwick {

Result<std::vector<RetrievedRecord>> retrieve_items(const CoreIndex& core, const Filter& filter,
                                                    std::optional<uint64_t> max_result_bytes) {
  const Bitmap matches = evaluate_filter(CoreFilterSource(core), filter, nullptr);
  const DocFiles& files = core.files;
  std::vector<RetrievedRecord> records;
  records.reserve(matches.cardinality());
  // Invariant: used <= *max_result_bytes.
  uint64_t used = 0;
  for (DocId id : matches) {
    if (max_result_bytes) {
      const ResultFieldLengths lengths = result_field_lengths(files, id, /*with_content=*/true);
      const uint64_t metadata_weight = metadata_memory_weight(result_metadata_bytes(files, id));
      if (row_estimate(lengths, metadata_weight, /*with_content=*/true) >
          *max_result_bytes - used) {
        return Status::InvalidArgument(kRetrieveBudgetExceeded);
      }
    }
    RetrievedRecord& r = records.emplace_back();
    r.id = files.get_external_id(id);
    r.content = files.get_document(id);
    r.title = files.get_title(id);
    r.metadata = files.get_metadata(id);
    if (max_result_bytes) {
      const uint64_t text = sat_add(sat_add(r.content.size(), r.id.size()), r.title.size());
      const uint64_t charge = sat_add(
          sat_add(text_weight(text), metadata_memory_weight(r.metadata)), kRowOverheadWeight);
      used = sat_add(used, charge);
      if (used > *max_result_bytes) return Status::InvalidArgument(kRetrieveBudgetExceeded);
    }
  }
  return records;
}

}  // namespace tarnwick
