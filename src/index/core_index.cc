#include "index/core_index.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "index/ext_id_hash.h"
#include "index/meta_index.h"
#include "sys/env_config.h"
#include "sys/test_hooks.h"
#include "text/tokenizer.h"

namespace tarnwick {

uint64_t delta_fold_threshold(uint64_t n) {
  const double root = std::sqrt(static_cast<double>(n));
  if (!(root < 18446744073709551615.0)) return UINT64_MAX;
  const uint64_t t = static_cast<uint64_t>(root);
  return t <= 256 ? 256 : t;
}

DocSizeLimits DocSizeLimits::from_env() {
  return DocSizeLimits{config::max_content_bytes(), config::max_field_bytes()};
}

std::optional<std::string> validate_doc_field_sizes(size_t id_len, size_t content_len,
                                                    std::optional<size_t> title_len,
                                                    size_t metadata_len) {
  return validate_doc_field_sizes(DocSizeLimits::from_env(), id_len, content_len, title_len,
                                  metadata_len);
}

std::optional<std::string> validate_doc_field_sizes(const DocSizeLimits& limits, size_t id_len,
                                                    size_t content_len,
                                                    std::optional<size_t> title_len,
                                                    size_t metadata_len) {
  const size_t content_limit = limits.content;
  const size_t field_limit = limits.field;
  auto over = [](const char* what, size_t len, size_t limit) {
    return std::string("document ") + what + " is " + std::to_string(len) + " bytes, exceeds the " +
           std::to_string(limit) + "-byte limit";
  };
  if (content_len > content_limit) return over("content", content_len, content_limit);
  if (id_len > field_limit) return over("id", id_len, field_limit);
  if (title_len && *title_len > field_limit) return over("title", *title_len, field_limit);
  if (metadata_len > field_limit) return over("metadata", metadata_len, field_limit);
  return std::nullopt;
}

std::string quoted_literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string CoreIndex::collision_message(std::string_view ext_id) {
  return "hash_id collision: external id " + quoted_literal(ext_id) +
         " hashes to the same 64-bit value as an already-indexed id";
}

namespace {

bool is_empty_metadata(std::string_view m) { return m.empty() || m == "{}"; }

}  // namespace

Result<std::unique_ptr<CoreIndex>> CoreIndex::open(const std::string& dir, bool readonly) {
  TW_ASSIGN_OR_RETURN(DocFiles files, DocFiles::open(dir, readonly));
  return std::make_unique<CoreIndex>(std::move(files));
}

CoreIndex::CoreIndex(DocFiles f) : files(std::move(f)) {
  delta.known_fields = known_fields;
  delta.meta_key_format = meta_key_format;
}

std::shared_ptr<GarbageBag> CoreIndex::open_garbage_epoch() const {
  auto fresh = std::make_shared<GarbageBag>();
  garbage_->set_next(fresh);
  garbage_ = fresh;
  return fresh;
}

uint64_t CoreIndex::hash_of(std::string_view ext_id) const {
  return hash_override ? hash_override(ext_id) : ext_id_hash(ext_id);
}

std::optional<DocId> CoreIndex::lookup_live(std::string_view ext_id) const {
  auto id = ext_to_int.find(hash_of(ext_id));
  if (!id || !valid.contains(*id)) return std::nullopt;
  if (files.get_external_id(*id) != ext_id) return std::nullopt;
  return id;
}

bool CoreIndex::ext_id_present(std::string_view ext_id) const {
  auto id = ext_to_int.find(hash_of(ext_id));
  return id && files.get_external_id(*id) == ext_id;
}

std::optional<std::string> CoreIndex::insert_precheck(std::string_view ext_id,
                                                      std::string_view content,
                                                      const std::optional<std::string>& title,
                                                      std::string_view metadata,
                                                      TokenizedBatch* batch) const {
  DocSizeLimits limits;
  if (batch) {
    if (!batch->limits) batch->limits = DocSizeLimits::from_env();
    limits = *batch->limits;
  } else {
    limits = DocSizeLimits::from_env();
  }
  if (auto msg = validate_doc_field_sizes(
          limits, ext_id.size(), content.size(),
          title ? std::optional<size_t>(title->size()) : std::nullopt, metadata.size())) {
    return msg;
  }
  if (!is_empty_metadata(metadata)) {
    if (auto err = check_metadata_object(metadata, batch ? &batch->metadata : nullptr)) {
      return "document metadata is not a JSON object this index can read (" + *err +
             "); it would be stored but silently excluded from every metadata filter";
    }
  }
  auto id = ext_to_int.find(hash_of(ext_id));
  if (id && files.get_external_id(*id) != ext_id) return collision_message(ext_id);
  return std::nullopt;
}

Status CoreIndex::insert_in_mem_inner(std::string_view ext_id, std::string_view content,
                                      const std::optional<std::string>& title,
                                      std::string_view metadata, const FieldNameSet* skip_index,
                                      bool validate) {
  bool inserted = false;
  const DocSizeLimits limits = DocSizeLimits::from_env();
  Status st = insert_one(ext_id, content, title, metadata, skip_index, validate ? &limits : nullptr,
                         &pending_, std::nullopt, &inserted);
  apply_pending(pending_.body, pending_.title, pending_, nullptr);
  return st;
}

void CoreIndex::tokenize_batch(const Analyzer& analyzer, const std::vector<DocRef>& docs,
                               TokenizedBatch* out) {
  out->lengths.resize(docs.size());
  // Sized from the text up front rather than grown (and rehashed) term by
  // term: a token takes at least two bytes with its separator, and a
  // batch's distinct terms are a fraction of its tokens.
  size_t body_bytes = 0, title_bytes = 0;
  for (const DocRef& d : docs) {
    body_bytes += d.content.size();
    if (d.title->has_value()) title_bytes += (*d.title)->size();
  }
  auto reserve = [](PendingField& f, size_t bytes) {
    const size_t terms = std::min<size_t>(bytes / 16, size_t{1} << 16);
    f.index.reserve(terms);
    f.terms.reserve(terms);
    f.last_hit.reserve(terms);
    f.hits.reserve(std::min<size_t>(bytes / 6, size_t{1} << 20));
  };
  reserve(out->body, body_bytes);
  reserve(out->title, title_bytes);
  for (size_t i = 0; i < docs.size(); ++i) {
    out->lengths[i] = count_terms(analyzer, static_cast<DocId>(i), docs[i].content, *docs[i].title,
                                  &out->body, &out->title);
  }
}

Status CoreIndex::insert_batch(const std::vector<DocRef>& docs, const FieldNameSet* skip_index,
                               bool validate, size_t* committed, TokenizedBatch* tokenized) {
  Status st;
  size_t done = 0;
  // Position in the batch -> internal id, for the hits of `tokenized`.
  std::vector<DocId> remap;
  if (tokenized) remap.assign(docs.size(), kNoId);
  const DocSizeLimits limits =
      tokenized && tokenized->limits ? *tokenized->limits : DocSizeLimits::from_env();
  // The external-id lookup of each insertion misses the cache in every level
  // of the id map; start those loads a few documents ahead.
  constexpr size_t kAhead = 4;
  for (size_t i = 0; i < std::min(kAhead, docs.size()); ++i) {
    ext_to_int.prefetch(hash_of(docs[i].ext_id));
  }
  for (size_t i = 0; i < docs.size(); ++i) {
    const DocRef& d = docs[i];
    if (i + kAhead < docs.size()) ext_to_int.prefetch(hash_of(docs[i + kAhead].ext_id));
    const DocId id = doc_count();
    bool inserted = false;
    st = insert_one(d.ext_id, d.content, *d.title, d.metadata, skip_index,
                    validate ? &limits : nullptr, &pending_,
                    tokenized ? std::optional<uint32_t>(tokenized->lengths[i]) : std::nullopt,
                    &inserted, tokenized ? &tokenized->metadata : nullptr);
    if (!st.ok()) break;
    if (tokenized && inserted) remap[i] = id;
    ++done;
  }
  if (tokenized) {
    // The pending metadata views the parsed texts: cleared only after.
    apply_pending(tokenized->body, tokenized->title, pending_, &remap);
    tokenized->metadata.clear();
  } else {
    apply_pending(pending_.body, pending_.title, pending_, nullptr);
  }
  *committed = done;
  return st;
}

Status CoreIndex::insert_one(std::string_view ext_id, std::string_view content,
                             const std::optional<std::string>& title, std::string_view metadata,
                             const FieldNameSet* skip_index, const DocSizeLimits* limits,
                             PendingTerms* pending, std::optional<uint32_t> length, bool* inserted,
                             ParsedMetadata* parsed) {
  *inserted = false;
  if (limits) {
    if (auto msg = validate_doc_field_sizes(
            *limits, ext_id.size(), content.size(),
            title ? std::optional<size_t>(title->size()) : std::nullopt, metadata.size())) {
      return Status::InvalidData(*msg);
    }
  }
  const uint64_t h = hash_of(ext_id);
  if (auto existing = ext_to_int.find(h)) {
    if (files.get_external_id(*existing) == ext_id) return Status::Ok();
    return Status::InvalidData(collision_message(ext_id));
  }

  const DocId id = doc_count();
  // The terms are counted before anything of the index changes: counting
  // allocates in proportion to the text (a huge document can exhaust
  // memory here), and a failure before the first change is a clean
  // refusal. The document's hits are the last ones gathered, so a refusal
  // cuts them off again.
  const size_t body_mark = pending->body.hits.size();
  const size_t title_mark = pending->title.hits.size();
  const auto drop_counted = [&] {
    pending->body.hits.resize(body_mark);
    pending->title.hits.resize(title_mark);
  };
  uint32_t counted = 0;
  if (length) {
    counted = *length;
  } else {
    try {
      counted = count_terms(*analyzer, id, content, title, &pending->body, &pending->title);
    } catch (const std::bad_alloc&) {
      drop_counted();
      return Status::NoMemory("out of memory while counting the document's terms");
    }
  }
  const std::string_view title_text = title ? std::string_view(*title) : std::string_view();
  const uint64_t content_offset = files.next_doc_offset;
  // Whole or not at all: a failure leaves the used lengths as they were.
  Status appended = files.ensure_capacity(uint64_t{id} + 1);
  if (appended.ok()) appended = files.append_document(id, ext_id, title_text, metadata, content);
  if (!appended.ok()) {
    drop_counted();
    return appended;
  }
  insert_count += 1;

  ext_to_int.insert_or_assign(h, id);
  valid.add(id);
  deleted.remove(id);

  if (track_delta) {
    delta.ext_to_int[h] = id;
    delta.valid.add(id);
    delta.deleted_since_fold.remove(id);
    delta.doc_offsets.push_back(content_offset);
  }

  record_length(id, counted);
  index_metadata(id, metadata, skip_index, pending, parsed);
  *inserted = true;
  return Status::Ok();
}

uint32_t CoreIndex::count_terms(const Analyzer& analyzer, DocId id, std::string_view content,
                                const std::optional<std::string>& title, PendingField* body,
                                PendingField* title_field) {
  TEST_maybe_fail_alloc(TEST_AllocSite::kCountTerms);
  uint32_t counter = 0;
  // Each token goes straight to the batch's term numbering: a document's
  // first occurrence of a term adds a hit, later ones raise its frequency.
  auto gather = [&](std::string_view text, PendingField& into) {
    analyzer.for_each_term(text, false, [&](std::string_view token) {
      if (counter != UINT32_MAX) ++counter;
      bool added = false;
      auto it = into.index.lazy_emplace(term_key(token), [&](const auto& ctor) {
        added = true;
        ctor(std::string(token), static_cast<uint32_t>(into.terms.size()));
      });
      const uint32_t t = it->second;
      if (added) {
        into.terms.emplace_back(token);
        into.last_hit.push_back(UINT32_MAX);
      }
      uint32_t& last = into.last_hit[t];
      if (last != UINT32_MAX && into.hits[last].id == id) {
        uint16_t& tf = into.hits[last].tf;
        if (tf != UINT16_MAX) ++tf;
      } else {
        last = static_cast<uint32_t>(into.hits.size());
        into.hits.push_back(PendingHit{t, id, 1});
      }
    });
  };
  gather(content, *body);
  if (title && !title->empty()) gather(*title, *title_field);
  return counter;
}

void CoreIndex::record_length(DocId id, uint32_t counter) {
  doc_lens.resize_up(id, 0);
  if (doc_lens.size() == id) {
    doc_lens.push_back(counter);
  } else {
    doc_lens.set(id, counter);
  }
  total_len = (total_len > UINT64_MAX - counter) ? UINT64_MAX : total_len + counter;
  if (track_delta) {
    delta.doc_lens.push_back(counter);
    delta.total_len =
        (delta.total_len > UINT64_MAX - counter) ? UINT64_MAX : delta.total_len + counter;
  }
}

void CoreIndex::apply_field(PendingField& field, PostingMap& postings, PostingMap* delta_postings,
                            const std::vector<DocId>* remap) {
  const size_t n_terms = field.terms.size();
  if (n_terms > 0) TEST_maybe_fail_alloc(TEST_AllocSite::kPostings);
  if (remap) {
    // Hits of documents that were not inserted are dropped; the others get
    // their internal ids, ascending like the positions they replace.
    size_t kept = 0;
    for (const PendingHit& h : field.hits) {
      const DocId id = (*remap)[h.id];
      if (id != kNoId) field.hits[kept++] = PendingHit{h.term, id, h.tf};
    }
    field.hits.resize(kept);
  }
  if (n_terms > 0) {
    // Counting sort of the hits by term number; stable, so each term's ids
    // stay ascending (hits were gathered in insertion order).
    field.starts.assign(n_terms + 1, 0);
    for (const PendingHit& h : field.hits) ++field.starts[h.term + 1];
    for (size_t t = 0; t < n_terms; ++t) field.starts[t + 1] += field.starts[t];
    field.ids.resize(field.hits.size());
    field.tfs.resize(field.hits.size());
    for (const PendingHit& h : field.hits) {
      const uint32_t at = field.starts[h.term]++;
      field.ids[at] = h.id;
      field.tfs[at] = h.tf;
    }
    // starts[t] now holds the end of run t; run t begins at the end of t - 1.
    //
    // Each term's append costs a chain of dependent cache misses (shard
    // pointer, shard tags, slot, list header, list tail). They are overlapped across terms:
    // before term t is appended, each later term is one step further along
    // its chain, every step reading only what an earlier step prefetched.
    constexpr size_t kPointer = 40, kShard = 30, kSlot = 20, kList = 12, kTail = 6;
    field.hashes.resize(n_terms);
    field.slots.assign(n_terms, nullptr);
    for (size_t t = 0; t < n_terms; ++t) field.hashes[t] = PostingMap::hash_of(field.terms[t]);
    // Replaced blocks can be freed at once while no view can reach them: the
    // current bag is held by no view and linked from no older bag.
    GarbageBag* garbage = garbage_.use_count() == 1 ? nullptr : garbage_.get();
    uint32_t begin = 0;
    for (size_t t = 0; t < n_terms; ++t) {
      if (t + kPointer < n_terms) postings.prefetch_shard_pointer(field.hashes[t + kPointer]);
      if (t + kShard < n_terms) postings.prefetch_shard(field.hashes[t + kShard]);
      if (t + kSlot < n_terms) {
        field.slots[t + kSlot] = postings.peek_slot(field.hashes[t + kSlot]);
        if (field.slots[t + kSlot]) __builtin_prefetch(field.slots[t + kSlot]);
      }
      if (t + kList < n_terms && field.slots[t + kList]) {
        __builtin_prefetch(*field.slots[t + kList]);
      }
      if (t + kTail < n_terms && field.slots[t + kTail]) {
        (*field.slots[t + kTail])->prefetch_tail();
      }
      const uint32_t end = field.starts[t];
      if (end == begin) continue;  // only in documents that were not inserted
      const DocId* ids = field.ids.data() + begin;
      const uint16_t* tfs = has_tf ? field.tfs.data() + begin : nullptr;
      if (append_postings(postings, field.terms[t], ids, end - begin, tfs, garbage, delta_postings,
                          delta.first_id, field.hashes[t])) {
        // The map changed: slots peeked ahead may point into a freed shard.
        for (size_t k = t + 1; k < std::min(n_terms, t + kSlot + 1); ++k) field.slots[k] = nullptr;
      }
      begin = end;
    }
  }
  // Keep the buffers; the index map is reserved back to this batch's size.
  const size_t seen = field.index.size();
  field.index.clear();
  if (seen > 0) field.index.reserve(seen);
  field.terms.clear();
  field.last_hit.clear();
  field.hits.clear();
}

bool CoreIndex::delta_indexes_wanted() {
  if (!track_delta) return false;
  if (!delta_saturated()) return true;
  delta.body_postings.clear();
  delta.title_postings.clear();
  delta.field_values.clear();
  delta.numeric_fields.clear();
  delta.field_unindexed.clear();
  delta.field_presence.clear();
  return false;
}

void CoreIndex::apply_pending(PendingField& body, PendingField& title, PendingTerms& pending,
                              const std::vector<DocId>* remap) {
  // Checked after the whole batch was counted into the delta: a batch that
  // reaches the threshold is folded by its own publication.
  const bool to_delta = delta_indexes_wanted();
  PostingMap* body_delta = to_delta ? &delta.body_postings : nullptr;
  PostingMap* title_delta = to_delta ? &delta.title_postings : nullptr;
  // The body terms touch nothing the title terms and the metadata touch but
  // the garbage bag (which locks), so a batch with enough terms in both
  // fields to pay for a thread has its title terms and metadata applied on a
  // helper thread while this one applies the body terms. When the
  // publication that follows is certain to fold, the helper also freezes the
  // value index (the fold would do it first thing). The helper is joined
  // before anything leaves this function, an exception included; an
  // allocation failure on the helper is rethrown here.
  constexpr size_t kParallelTerms = 256;
  auto rest = [&, fold_follows = track_delta && delta_saturated()] {
    apply_field(title, title_postings, title_delta, remap);
    apply_pending_metadata(*this, pending.metadata, to_delta);
    if (fold_follows) field_values.freeze();
  };
  std::optional<std::thread> helper;
  std::exception_ptr helper_error;
  if (title.terms.size() >= kParallelTerms && body.terms.size() >= kParallelTerms) {
    try {
      helper.emplace([&] {
        try {
          rest();
        } catch (...) {
          helper_error = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      helper.reset();  // no thread to spare: all of it here
    }
  }
  struct Join {
    std::optional<std::thread>& thread;
    ~Join() {
      if (thread) thread->join();
    }
  } join{helper};
  apply_field(body, body_postings, body_delta, remap);
  if (!helper) {
    rest();
    return;
  }
  helper->join();
  helper.reset();
  if (helper_error) std::rethrow_exception(helper_error);
}

void CoreIndex::index_metadata(DocId id, std::string_view metadata, const FieldNameSet* skip_index,
                               PendingTerms* pending, ParsedMetadata* parsed) {
  if (is_empty_metadata(metadata)) return;
  index_document_metadata(*this, id, metadata, skip_index, &pending->metadata, parsed);
}

void CoreIndex::release_transient_buffers() { pending_ = PendingTerms(); }

void CoreIndex::delete_in_mem(std::string_view ext_id) {
  const uint64_t h = hash_of(ext_id);
  auto found = ext_to_int.find(h);
  if (!found || files.get_external_id(*found) != ext_id) return;
  const DocId r = *found;
  deleted.add(r);
  valid.remove(r);
  ext_to_int.erase(h);
  if (r < doc_lens.size()) {
    const uint32_t len = doc_lens[r];
    total_len = total_len >= len ? total_len - len : 0;
  }
  if (files.reverse_reuse_max_capacity < files.offset_capacity) {
    numeric_cleanup_pending = true;
  } else {
    for (auto& [field, bsi] : numeric_fields) {
      if (bsi->has_value(r)) make_unique_cow(bsi).remove(r);
    }
  }
  if (!track_delta) return;
  delta.deleted_since_fold.add(r);
  if (r >= delta.first_id) {
    delta.valid.remove(r);
    const size_t i = r - delta.first_id;
    if (i < delta.doc_lens.size()) {
      const uint32_t len = delta.doc_lens[i];
      delta.total_len = delta.total_len >= len ? delta.total_len - len : 0;
    }
  }
}

bool CoreIndex::finish_numeric_cleanup() {
  if (!numeric_cleanup_pending) return false;
  for (auto& [field, bsi] : numeric_fields) {
    Bitmap stale = bsi->ids() - valid;
    if (stale.isEmpty()) continue;
    NumericBsiIndex& owned = make_unique_cow(bsi);
    for (DocId d : stale) owned.remove(d);
  }
  numeric_cleanup_pending = false;
  return true;
}

void CoreIndex::rebuild_ext_to_int() {
  LayeredIdMap fresh;
  for (DocId id : valid) fresh.insert_or_assign(hash_of(files.get_external_id(id)), id);
  ext_to_int = std::move(fresh);
}

void CoreIndex::rebuild_field_presence() {
  absl::flat_hash_map<std::string, Bitmap> union_of;
  field_values.for_each_field([&](std::string_view field, const ValueIndex& values) {
    Bitmap& b = union_of[std::string(field)];
    values.for_each([&](std::string_view, const ValueLookup& ids) { b |= ids; });
  });
  for (const auto& [field, bsi] : numeric_fields) union_of[field] |= bsi->ids();
  for (const auto& [field, ids] : field_unindexed) union_of[field] |= ids;
  FieldBitmaps presence;
  for (const auto& [field, ids] : union_of) presence.emplace(field, CowBitmap(ids));
  field_presence = std::move(presence);
}

void CoreIndex::rebuild_known_field_names() {
  auto names = std::make_shared<FieldNameSet>();
  field_values.for_each_field(
      [&](std::string_view field, const ValueIndex&) { names->emplace(field); });
  for (const auto& [field, _] : numeric_fields) names->insert(field);
  for (const auto& [field, _] : field_unindexed) names->insert(field);
  known_fields = std::move(names);
  known_fields_version += 1;
}

}  // namespace tarnwick
