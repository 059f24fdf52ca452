// Indexing of a document's metadata JSON object into the metadata maps of
// the writer's index and of its live delta.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/bitmap.h"
#include "index/postings.h"

namespace tarnwick {

class CoreIndex;

// nullopt when `json` is a JSON object; otherwise the parser's complaint.
std::optional<std::string> check_metadata_object(std::string_view json);

// Numeric values gathered while a batch is indexed, per field, for the core's
// numeric indexes and the live delta's. Applying them once per field at the
// end of the batch touches each bit slice once instead of once per document.
struct PendingNumeric {
  struct Values {
    std::vector<DocId> ids;
    std::vector<double> xs;
  };
  absl::flat_hash_map<std::string, Values> core;
  absl::flat_hash_map<std::string, Values> delta;
};

// Indexes every top-level member of `json` (ascending member names; the
// last of duplicate names wins) for document `id`, into the core's maps and
// identically into its live delta; numeric values go to `pending` until
// apply_pending_numeric. A text that does not parse as an object indexes
// nothing. Never fails.
void index_document_metadata(CoreIndex& core, DocId id, std::string_view json,
                             const FieldNameSet* skip_index, PendingNumeric* pending);

// Inserts the gathered values into the core's numeric indexes (creating an
// index on a field's first value) and, when `to_delta`, into the delta's;
// leaves `pending` empty.
void apply_pending_numeric(CoreIndex& core, PendingNumeric& pending, bool to_delta);

}  // namespace tarnwick
