// Indexing of a document's metadata JSON object into the metadata maps of
// the writer's index and of its live delta.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/bitmap.h"
#include "index/postings.h"
#include "index/text_arena.h"

namespace tarnwick {

class CoreIndex;

// One top-level member of a metadata object, as parsed for indexing.
enum class MetaKind { kNull, kBool, kString, kNumber, kArray, kObject };

// Texts (member names, strings, number tokens) view either the metadata
// text itself, when they are the same bytes there (no escapes), or the
// arena of the list they were parsed into; they stay valid as long as both
// do.
struct MetaScalar {
  MetaKind kind = MetaKind::kNull;
  bool b = false;
  std::string_view text;  // unescaped string, or the exact number token
};

// An array's elements (nested containers as kArray/kObject) are
// elements[elem_begin, elem_begin + elem_count) of the list the member was
// parsed with.
struct MetaMember {
  MetaScalar scalar;
  uint32_t elem_begin = 0;
  uint32_t elem_count = 0;
};

// MetaMembers sorted by name, the last of duplicate names kept.
using MetaMembers = std::vector<std::pair<std::string_view, MetaMember>>;

// Metadata objects of a batch as the write's check parsed them, kept for the
// insertion of the same batch so that it does not parse them again. A
// document's members are members[begin, end) (sorted, duplicates resolved,
// array elements in `elements`). The insertion finds a document again by the
// address and length of its text: the batch's strings neither move nor
// change between the check and the insertion, and documents are taken in
// batch order (some may be skipped: duplicates, ids already present).
// Parsed texts view the batch's strings or `arena` (escaped ones), so the
// insertion uses them in place: they must stay until its metadata is
// applied.
struct ParsedMetadata {
  struct Doc {
    const char* text;
    size_t len;
    size_t begin, end;
  };
  std::vector<Doc> docs;
  MetaMembers members;
  std::vector<MetaScalar> elements;
  TextArena arena;
  size_t next = 0;  // the first document not taken yet

  void clear() {
    docs.clear();
    members.clear();
    elements.clear();
    arena.clear();
    next = 0;
  }
};

// nullopt when `json` is a JSON object; otherwise the parser's complaint.
// Walks the whole text and checks every token; a number only has to follow
// the JSON grammar, whatever its magnitude (the indexer keys exact integers
// beyond 64 bits and leaves values beyond the double range unindexed).
// With `keep`, an accepted object's members are appended to it (see
// ParsedMetadata).
std::optional<std::string> check_metadata_object(std::string_view json,
                                                 ParsedMetadata* keep = nullptr);

// What a batch's metadata still owes at the end of the batch. Numeric values
// are gathered per field for the core's numeric indexes and the live
// delta's: applying them once per field touches each bit slice once instead
// of once per document. The delta's share of every document is applied only
// then, and only if the delta keeps indexes after the batch (a batch that
// fills the delta to its fold threshold skips it; its publication folds).
struct PendingMetadata {
  struct Values {
    std::vector<DocId> ids;
    std::vector<double> xs;
  };
  // Document `id`'s members are members[begin, end).
  struct Doc {
    DocId id;
    const FieldNameSet* skip_index;
    size_t begin, end;
  };
  absl::flat_hash_map<std::string, Values> core;
  absl::flat_hash_map<std::string, Values> delta;
  std::vector<Doc> docs;
  // Texts view the documents' metadata texts (which must stay valid until
  // the batch is applied), a ParsedMetadata's arena, or `arena`.
  MetaMembers members;
  std::vector<MetaScalar> elements;
  TextArena arena;
};

// Indexes every top-level member of `json` (ascending member names; the
// last of duplicate names wins) for document `id`, into the core's maps and
// (through `pending`, see apply_pending_metadata) identically into its live
// delta. A text that does not parse as an object indexes nothing. Never
// fails. `skip_index` must stay valid until the pending work is applied.
// `parsed`, when given, may hold the object already parsed (it is then taken
// from there instead of being parsed again). `json` and `parsed` must stay
// valid and unchanged until apply_pending_metadata.
void index_document_metadata(CoreIndex& core, DocId id, std::string_view json,
                             const FieldNameSet* skip_index, PendingMetadata* pending,
                             ParsedMetadata* parsed = nullptr);

// Inserts the gathered numeric values into the core's numeric indexes
// (creating an index on a field's first value) and, when `to_delta`, indexes
// the batch's documents into the delta's maps; leaves `pending` empty.
void apply_pending_metadata(CoreIndex& core, PendingMetadata& pending, bool to_delta);

}  // namespace tarnwick
