#include "search/retrieve_items.h"

#include <algorithm>

#include "index/result_weight.h"
#include "query/filter_eval.h"
#include "query/index_sources.h"

namespace tarnwick {

namespace {

// Stored bytes as valid UTF-8: in place when they are, else their lossy
// decoding placed in `*owned` (as the document readers decode).
std::string_view as_utf8(std::string_view bytes, std::string* owned) {
  if (utf8_valid(bytes)) return bytes;
  *owned = utf8_lossy(bytes);
  return *owned;
}

}  // namespace

Result<RetrievedRecords> retrieve_items(const CoreIndex& core, const Filter& filter,
                                        std::optional<uint64_t> max_result_bytes,
                                        const std::optional<NumericOrder>& order) {
  const Bitmap matched = evaluate_filter(CoreFilterSource(core), filter, nullptr);
  std::vector<DocId> matches;
  if (order) {
    matches = order_by_numeric(core, matched, *order);
  } else {
    matches.resize(matched.cardinality());
    matched.toUint32Array(matches.data());
  }
  const DocFiles& files = core.files;
  RetrievedRecords records;
  // The stored lengths size the buffer (lossy decoding may add a little).
  uint64_t stored = 0;
  for (DocId id : matches) {
    const ResultFieldLengths l = result_field_lengths(files, id, /*with_content=*/true);
    stored = sat_add(stored, l.ext_id + l.content + l.title + l.metadata);
  }
  // A budget bounds the text too: 4 weight units per byte.
  if (max_result_bytes) stored = std::min(stored, *max_result_bytes / kTextByteWeight + 4096);
  records.reserve(matches.size(), static_cast<size_t>(std::min<uint64_t>(stored, 1 << 30)));
  // Invariant: used <= *max_result_bytes.
  uint64_t used = 0;
  std::string owned;
  for (DocId id : matches) {
    const std::string_view metadata = result_metadata_bytes(files, id);
    if (max_result_bytes) {
      const ResultFieldLengths lengths = result_field_lengths(files, id, /*with_content=*/true);
      if (row_estimate(lengths, metadata_memory_weight(metadata), /*with_content=*/true) >
          *max_result_bytes - used) {
        return Status::InvalidArgument(kRetrieveBudgetExceeded);
      }
    }
    const size_t start = records.bytes();
    records.append_field(files.get_external_id(id));
    records.append_field(result_document_text(files, id, &owned));
    records.append_field(files.get_title(id));
    const std::string_view meta_text = as_utf8(metadata, &owned);
    records.append_field(meta_text);
    if (max_result_bytes) {
      // id, content and title are the first three fields, back to back.
      const uint64_t text = records.bytes() - start - meta_text.size();
      const uint64_t charge = sat_add(sat_add(text_weight(text), metadata_memory_weight(meta_text)),
                                      kRowOverheadWeight);
      used = sat_add(used, charge);
      if (used > *max_result_bytes) return Status::InvalidArgument(kRetrieveBudgetExceeded);
    }
  }
  return records;
}

}  // namespace tarnwick
