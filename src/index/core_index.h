// The writer's index: the document files plus the in-memory inverted index,
// metadata indexes, live/deleted sets, lengths and the external-id map, and
// the live delta of changes since the last fold.
//
// Ownership and locking: the handle holds one CoreIndex behind a read-write
// lock; every mutation runs under the exclusive lock, readers under the shared
// one. Posting lists, metadata bitmaps, numeric indexes and the field-name set
// are shared with published snapshots and are only changed through the
// helpers of index/postings.h and their own methods (copy-on-write, or
// appends beyond what every snapshot reads: posting lists, and the tails of
// metadata bitmaps and numeric indexes; the value index's runs never change
// and its head is frozen when copied, index/value_index.h), so a snapshot
// never sees a change.
//
// Invariants: `valid` and `deleted` are disjoint and below doc_count();
// `ext_to_int` maps exactly the hashes of the external ids of `valid`; when
// `has_tf`, every posting list holds the frequency of each of its ids.
// Postings and metadata indexes keep deleted ids; readers intersect with
// `valid`.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/bitmap.h"
#include "index/chunked_vector.h"
#include "index/delta.h"
#include "index/doc_files.h"
#include "index/id_map.h"
#include "index/meta_index.h"
#include "index/postings.h"
#include "sys/status.h"
#include "text/analyzer.h"
#include "text/tokenizer.h"

namespace tarnwick {

// The document size limits in force: the built-in ceilings, lowered by the
// environment variables. Read once per write (a batch checks every document
// against the same limits).
struct DocSizeLimits {
  size_t content;
  size_t field;
  static DocSizeLimits from_env();
};

// Checks the document size limits. Returns the message of the first
// violation. The overload without limits reads them from the environment.
std::optional<std::string> validate_doc_field_sizes(const DocSizeLimits& limits, size_t id_len,
                                                    size_t content_len,
                                                    std::optional<size_t> title_len,
                                                    size_t metadata_len);
std::optional<std::string> validate_doc_field_sizes(size_t id_len, size_t content_len,
                                                    std::optional<size_t> title_len,
                                                    size_t metadata_len);

// `s` as a double-quoted, escaped literal (for messages naming an id).
std::string quoted_literal(std::string_view s);

// Size threshold of the live delta for a store of `assigned_ids` ids:
// max(256, floor(sqrt(n))). A publication folds once the delta holds that many
// documents (or deletions).
uint64_t delta_fold_threshold(uint64_t assigned_ids);

class CoreIndex {
 public:
  // Opens or creates the store files of `dir`; in-memory structures empty.
  static Result<std::unique_ptr<CoreIndex>> open(const std::string& dir, bool readonly);

  explicit CoreIndex(DocFiles files);
  CoreIndex(const CoreIndex&) = delete;
  CoreIndex& operator=(const CoreIndex&) = delete;

  struct TokenizedBatch;
  // Pure check run before a write is logged: size limits, metadata must be a
  // JSON object, external-id hash collision. Returns the refusal message.
  // With `batch` (the batch that insert_batch will then be given), the size
  // limits are read once per batch and the metadata object parsed here is
  // kept in batch->metadata for the insertion, which then does not parse it
  // again.
  std::optional<std::string> insert_precheck(std::string_view ext_id, std::string_view content,
                                             const std::optional<std::string>& title,
                                             std::string_view metadata,
                                             TokenizedBatch* batch = nullptr) const;

  // The live document with exactly this external id exists.
  bool ext_id_present(std::string_view ext_id) const;

  // The key of `ext_id` in the external-id map. Two different ids with one
  // key cannot both be live: the second is refused with collision_message.
  uint64_t hash_of(std::string_view ext_id) const;
  static std::string collision_message(std::string_view ext_id);

  // Inserts a document unless its id is present (insert-if-absent). `validate`
  // re-applies the size limits (live writes); replay passes false.
  Status insert_in_mem_inner(std::string_view ext_id, std::string_view content,
                             const std::optional<std::string>& title, std::string_view metadata,
                             const FieldNameSet* skip_index, bool validate);

  // One document of a batch insertion (views into caller-owned strings).
  struct DocRef {
    std::string_view ext_id;
    std::string_view content;
    const std::optional<std::string>* title;
    std::string_view metadata;
  };

  // Postings gathered for a batch, per field: each distinct term gets a
  // number in first-seen order, and every (term, id, tf) goes to one flat
  // list in insertion order (so ids are ascending per term). Tokens are
  // counted straight into this numbering (one hash lookup per token, no
  // per-document map): last_hit[t] is the index of term t's latest hit, whose
  // frequency a repeat in the same document raises. Applying sorts the list
  // by term number (stable) and appends each term's run once. The buffers
  // are reused from batch to batch.
  struct PendingHit {
    uint32_t term;
    DocId id;
    uint16_t tf;
  };
  struct PendingField {
    absl::flat_hash_map<std::string, uint32_t> index;
    std::vector<std::string> terms;
    std::vector<uint32_t> last_hit;
    std::vector<PendingHit> hits;
    // Scratch of apply_pending.
    std::vector<uint32_t> starts;
    std::vector<DocId> ids;
    std::vector<uint16_t> tfs;
    std::vector<uint64_t> hashes;
    std::vector<PostingList* const*> slots;
  };
  // The term counting of a batch, done apart from the index (it reads and
  // changes nothing of it, so it needs no lock): hits carry the position of
  // their document in the batch, lengths[i] is document i's token count.
  // `metadata` and `limits` are filled by insert_precheck when it is given
  // the batch.
  struct TokenizedBatch {
    PendingField body;
    PendingField title;
    std::vector<uint32_t> lengths;
    ParsedMetadata metadata;
    std::optional<DocSizeLimits> limits;
  };
  static void tokenize_batch(const Analyzer& analyzer, const std::vector<DocRef>& docs,
                             TokenizedBatch* out);

  // Inserts `docs` in order, with exactly the effect of one
  // insert_in_mem_inner per document, but adds each distinct term's postings
  // once per batch instead of once per document. Stops at the first failure;
  // `*committed` receives the number of documents processed before it (their
  // changes are applied, including their postings).
  // `tokenized`, when given, is tokenize_batch(docs) (its buffers are
  // consumed).
  Status insert_batch(const std::vector<DocRef>& docs, const FieldNameSet* skip_index,
                      bool validate, size_t* committed, TokenizedBatch* tokenized = nullptr);

  // Frees the buffers kept between insertions (the gathered terms and hits).
  // For an index about to be replaced after an allocation failure left it
  // holding part of a write; nothing may insert into it afterwards.
  void release_transient_buffers();

  // Deletes the live document with this external id; unknown ids are ignored.
  void delete_in_mem(std::string_view ext_id);

  void rebuild_ext_to_int();
  void rebuild_field_presence();
  void rebuild_known_field_names();

  // Completes numeric-index maintenance skipped by deletions. Returns whether
  // anything was pending.
  bool finish_numeric_cleanup();

  // The live delta holds at least delta_fold_threshold(doc_count()) inserted
  // documents, so the next publication folds whatever else happens: ids only
  // grow, and the threshold grows by less than one per id, so once true this
  // stays true until the fold replaces the delta. While it holds, the delta's
  // term postings and metadata indexes are not maintained (and are empty): no
  // publication can copy them, and the fold discards the delta. Its ids,
  // lists, external ids and lengths are still maintained.
  bool delta_saturated() const {
    return delta.doc_offsets.size() >= delta_fold_threshold(doc_count());
  }

  // Whether a mutation now records its term postings and metadata indexes in
  // the live delta: tracking is on and the delta is not saturated. When it is
  // saturated, empties those maps of the delta (they are never read again).
  bool delta_indexes_wanted();

  // Number of internal ids ever assigned.
  uint32_t doc_count() const { return static_cast<uint32_t>(files.doc_offsets.size()); }

  // Live internal id of an external id, if any.
  std::optional<DocId> lookup_live(std::string_view ext_id) const;

  DocFiles files;
  // The store's analyzer: every term inserted here comes from it. Set once
  // when the index is built, before anything is inserted (it is fixed for
  // the store's life); analyzers live as long as the process.
  const Analyzer* analyzer = &Analyzer::standard();

  PostingMap body_postings;
  PostingMap title_postings;
  FieldValues field_values;
  NumericFields numeric_fields;
  Bitmap valid;
  Bitmap deleted;
  LayeredIdMap ext_to_int;
  SharedChunkedVector<uint32_t> doc_lens;
  FieldBitmaps field_unindexed;
  uint32_t meta_key_format = 1;

  Delta delta;
  FieldBitmaps field_presence;
  SharedFieldNames known_fields = std::make_shared<FieldNameSet>();
  uint64_t known_fields_version = 0;
  uint64_t total_len = 0;
  uint64_t insert_count = 0;
  bool has_lengths = true;
  bool has_tf = true;
  bool numeric_cleanup_pending = false;
  // False only while nothing has been published from this index yet (log
  // replay at open): the first publication folds everything, so keeping a
  // delta would only double the memory of the replayed postings.
  bool track_delta = true;

  // Starts a new publication epoch for posting-list blocks: blocks replaced
  // from now on go to the returned bag, which the view being published must
  // hold (see GarbageBag). Caller holds the core exclusively.
  std::shared_ptr<GarbageBag> open_garbage_epoch() const;

  // Test hook: overrides the external-id hash (collisions are otherwise
  // impractical to produce). Null in production.
  uint64_t (*hash_override)(std::string_view) = nullptr;

 private:
  struct PendingTerms {
    PendingField body;
    PendingField title;
    PendingMetadata metadata;
  };

  // Everything of one insertion except the postings, which go to `pending`
  // (or were counted already when `length` is given). Sets *inserted.
  // `limits` null: no size check (replay). `parsed`: metadata objects the
  // precheck parsed already (see ParsedMetadata), or null.
  Status insert_one(std::string_view ext_id, std::string_view content,
                    const std::optional<std::string>& title, std::string_view metadata,
                    const FieldNameSet* skip_index, const DocSizeLimits* limits,
                    PendingTerms* pending, std::optional<uint32_t> length, bool* inserted,
                    ParsedMetadata* parsed = nullptr);
  // Counts the terms of one document into `body` / `title` under the hit id
  // `id`; returns its token count.
  static uint32_t count_terms(const Analyzer& analyzer, DocId id, std::string_view content,
                              const std::optional<std::string>& title, PendingField* body,
                              PendingField* title_field);
  // Records the token count of a newly inserted document.
  void record_length(DocId id, uint32_t length);
  // Applies the gathered postings of `body` / `title` and the pending
  // metadata of `pending`.
  void apply_pending(PendingField& body, PendingField& title, PendingTerms& pending,
                     const std::vector<DocId>* remap);
  // Appends the gathered postings to `postings` and, when not null, points
  // the live delta's `delta_postings` at every list appended to. With
  // `remap`, a hit's id is a position in the batch, remapped to the internal
  // id it got (kNoId: not inserted, the hit is dropped).
  void apply_field(PendingField& field, PostingMap& postings, PostingMap* delta_postings,
                   const std::vector<DocId>* remap);
  static constexpr DocId kNoId = UINT32_MAX;

  PendingTerms pending_;
  // Where replaced posting-list blocks go until the next publication.
  mutable std::shared_ptr<GarbageBag> garbage_ = std::make_shared<GarbageBag>();
  void index_metadata(DocId id, std::string_view metadata, const FieldNameSet* skip_index,
                      PendingTerms* pending, ParsedMetadata* parsed);
};

}  // namespace tarnwick
