// Indexing of a document's metadata JSON object into the metadata maps of
// the writer's index and of its live delta.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "index/bitmap.h"
#include "index/postings.h"

namespace tarnwick {

class CoreIndex;

// nullopt when `json` is a JSON object; otherwise the parser's complaint.
std::optional<std::string> check_metadata_object(std::string_view json);

// Indexes every top-level member of `json` (ascending member names; the
// last of duplicate names wins) for document `id`, into the core's maps and
// identically into its live delta. A text that does not parse as an object
// indexes nothing. Never fails.
void index_document_metadata(CoreIndex& core, DocId id, std::string_view json,
                             const FieldNameSet* skip_index);

}  // namespace tarnwick
