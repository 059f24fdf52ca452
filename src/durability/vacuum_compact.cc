#include "durability/vacuum_compact.h"

#include <fcntl.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>

#include "durability/snapshot_index.h"
#include "index/core_index.h"
#include "index/meta_keys.h"
#include "sys/fs_util.h"
#include "sys/mmap_file.h"
#include "sys/store_files.h"

namespace tarnwick {

namespace sf = store_files;

namespace {

// Documents tokenized per batch when postings or lengths are rebuilt.
constexpr size_t kTokenizeBatch = 4096;

// One ".vac" file: its descriptor and a 1 MiB buffered writer over it.
struct VacFile {
  FileDescriptor fd;
  std::optional<SnapshotWriter> w;
};

Result<VacFile> create_vac(const std::string& dir, const char* name) {
  VacFile f;
  TW_ASSIGN_OR_RETURN(
      f.fd, FileDescriptor::create_exclusive(sf::path_in(dir, name) + sf::kVacSuffix, O_RDWR));
  f.w.emplace(f.fd.get());
  return f;
}

// Appends one record (u32 length + bytes) and returns where it starts.
uint64_t put_record(SnapshotWriter& w, std::string_view bytes) {
  const uint64_t at = w.written();
  w.u32(static_cast<uint32_t>(bytes.size()));
  w.bytes(bytes.data(), bytes.size());
  return at;
}

// Postings rebuilt from text: per term, ascending new ids and their
// frequencies.
struct BuiltPostings {
  std::map<std::string, std::pair<std::vector<uint32_t>, std::vector<uint16_t>>> terms;

  void take(const CoreIndex::PendingField& field, uint32_t base) {
    for (const CoreIndex::PendingHit& hit : field.hits) {
      auto& [ids, tfs] = terms[field.terms[hit.term]];
      ids.push_back(base + hit.id);
      tfs.push_back(hit.tf);
    }
  }
  void move_into(NamedList<Bitmap>* postings, NamedList<std::vector<uint16_t>>* tfs) {
    postings->clear();
    tfs->clear();
    for (auto& [term, entry] : terms) {
      Bitmap b;
      b.addMany(entry.first.size(), entry.first.data());
      b.runOptimize();
      postings->emplace_back(term, std::move(b));
      tfs->emplace_back(term, std::move(entry.second));
    }
    terms.clear();
  }
};

// Tokenizes the kept documents (new ids 0 .. n-1, old ids `kept`) as
// insertion does: their token counts, and postings with frequencies when
// `postings` is given.
void retokenize(const CoreIndex& core, const std::vector<DocId>& kept,
                std::vector<uint32_t>* lengths, BuiltPostings* body, BuiltPostings* title) {
  lengths->assign(kept.size(), 0);
  for (size_t start = 0; start < kept.size(); start += kTokenizeBatch) {
    const size_t end = std::min(kept.size(), start + kTokenizeBatch);
    std::vector<std::string> contents;
    std::vector<std::optional<std::string>> titles;
    contents.reserve(end - start);
    titles.reserve(end - start);
    for (size_t i = start; i < end; ++i) {
      contents.push_back(core.files.get_document(kept[i]));
      titles.emplace_back(core.files.get_title(kept[i]));
    }
    std::vector<CoreIndex::DocRef> refs;
    refs.reserve(end - start);
    for (size_t i = 0; i < end - start; ++i) {
      refs.push_back(CoreIndex::DocRef{std::string_view(), contents[i], &titles[i], "{}"});
    }
    CoreIndex::TokenizedBatch batch;
    CoreIndex::tokenize_batch(*core.analyzer, refs, &batch);
    for (size_t i = 0; i < end - start; ++i) (*lengths)[start + i] = batch.lengths[i];
    if (body) body->take(batch.body, static_cast<uint32_t>(start));
    if (title) title->take(batch.title, static_cast<uint32_t>(start));
  }
}

bool is_kept(DocId o, const std::vector<uint32_t>& mapping) {
  return o < mapping.size() && mapping[o] != kVacuumDropped;
}

// Builds a bitmap from ascending ids (the scratch list is left empty).
Bitmap take_bitmap(std::vector<uint32_t>& ids) {
  Bitmap b;
  b.addMany(ids.size(), ids.data());
  b.runOptimize();
  ids.clear();
  return b;
}

// A posting map's lists rewritten through the mapping, read straight from
// the lists (ascending ids, each with its frequency): terms in ascending
// byte order, each with its kept ids and their frequencies; terms left with
// no id are dropped.
void compact_postings(const PostingMap& m, const std::vector<uint32_t>& mapping,
                      NamedList<Bitmap>* postings, NamedList<std::vector<uint16_t>>* tfs) {
  std::vector<const PostingList*> lists;
  lists.reserve(m.size());
  m.for_each([&](std::string_view, const PostingList& l) { lists.push_back(&l); });
  std::sort(lists.begin(), lists.end(),
            [](const PostingList* a, const PostingList* b) { return a->term < b->term; });
  postings->clear();
  tfs->clear();
  postings->reserve(lists.size());
  tfs->reserve(lists.size());
  std::vector<uint32_t> ids;
  for (const PostingList* l : lists) {
    const PostingSpan s = l->all();
    std::vector<uint16_t> t;
    for (size_t i = 0; i < s.size; ++i) {
      if (!is_kept(s.ids[i], mapping)) continue;
      ids.push_back(mapping[s.ids[i]]);
      t.push_back(s.tfs[i]);
    }
    if (ids.empty()) continue;
    postings->emplace_back(l->term, take_bitmap(ids));
    tfs->emplace_back(l->term, std::move(t));
  }
}

template <typename Map>
auto sorted_by_name(const Map& m) {
  std::vector<const typename Map::value_type*> out;
  out.reserve(m.size());
  for (const auto& e : m) out.push_back(&e);
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return out;
}

// The metadata maps rewritten through the mapping: every field keeps its
// entry in `field_values` (possibly with no keys), in `field_unindexed`
// (possibly empty) and in `numeric_fields`; value keys left with no id are
// dropped. A bit-sliced index remaps slice by slice, each kept id taking its
// bits along; its key bounds stay valid bounds of the fewer values left.
void compact_metadata(const CoreIndex& core, const std::vector<uint32_t>& mapping,
                      SnapshotData* d) {
  std::vector<uint32_t> ids;
  core.field_values.for_each_field_sorted([&](std::string_view field, const ValueIndex& values) {
    NamedList<Bitmap> keys;
    values.for_each_sorted([&](std::string_view key, const ValueLookup& lookup) {
      lookup.for_each([&](DocId o) {
        if (is_kept(o, mapping)) ids.push_back(mapping[o]);
      });
      if (!ids.empty()) keys.emplace_back(std::string(key), take_bitmap(ids));
    });
    d->field_values.emplace_back(std::string(field), std::move(keys));
  });
  for (const auto* e : sorted_by_name(core.field_unindexed)) {
    d->field_unindexed.emplace_back(e->first, remap_bitmap(e->second.to_bitmap(), mapping));
  }
  for (const auto* e : sorted_by_name(core.numeric_fields)) {
    const NumericBsiIndex& old = *e->second;
    SnapshotNumeric num;
    num.slices.reserve(NumericBsiIndex::kSlices);
    for (int i = 0; i < NumericBsiIndex::kSlices; ++i) {
      num.slices.push_back(remap_bitmap(old.slice_ids(i), mapping));
    }
    num.exists = remap_bitmap(old.ids(), mapping);
    num.min_key = old.min_key;
    num.max_key = old.max_key;
    num.bit_depth = old.bit_depth;
    d->numeric_fields.emplace_back(e->first, std::move(num));
  }
}

// Per field of a legacy index, the old ids whose value of the field went
// into the value indexes: the union of the field's value bitmaps and the
// existence bitmap of its numeric index. A member outside it was kept out
// at insertion (`skip_index`, or a value with nothing to index) and stays out.
std::map<std::string, Bitmap, std::less<>> value_indexed_sets(const CoreIndex& core) {
  std::map<std::string, Bitmap, std::less<>> sets;
  core.field_values.for_each_field([&](std::string_view field, const ValueIndex& values) {
    Bitmap& s = sets[std::string(field)];
    values.for_each([&](std::string_view, const ValueLookup& ids) { s |= ids; });
  });
  for (const auto& [field, num] : core.numeric_fields) sets[field] |= num->ids();
  for (auto& [field, s] : sets) s.runOptimize();
  return sets;
}

// Names of the non-null top-level members of `json` (the last of duplicate
// names decides) that are not `id` / `_id` and whose old id `o` lies outside
// the field's value-indexed set, into `out`. False when `json` is not a
// readable JSON object.
bool members_kept_out(std::string_view json, DocId o,
                      const std::map<std::string, Bitmap, std::less<>>& sets, FieldNameSet* out) {
  thread_local simdjson::ondemand::parser parser;
  thread_local std::vector<char> padded;
  if (padded.size() < json.size() + simdjson::SIMDJSON_PADDING) {
    padded.resize(json.size() + simdjson::SIMDJSON_PADDING);
  }
  std::memcpy(padded.data(), json.data(), json.size());
  simdjson::ondemand::document doc;
  if (parser.iterate(padded.data(), json.size(), padded.size()).get(doc)) return false;
  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj)) return false;
  out->clear();
  for (auto field : obj) {
    std::string_view name;
    if (field.unescaped_key().get(name)) return false;
    simdjson::ondemand::value v;
    if (field.value().get(v)) return false;
    simdjson::ondemand::json_type type;
    if (v.type().get(type)) return false;
    if (name == "id" || name == "_id") continue;
    auto it = sets.find(name);
    const bool kept_out = type != simdjson::ondemand::json_type::null &&
                          (it == sets.end() || !it->second.contains(o));
    if (kept_out) {
      out->emplace(name);
    } else {
      out->erase(std::string(name));
    }
  }
  return true;
}

// The metadata maps of a legacy (key format 0) index rebuilt in format 1 by
// indexing each kept document's stored metadata text again, under its new
// id, with the insertion's own indexer: `value_indexed_sets` decides per
// member whether it goes to the value indexes or to `field_unindexed`, so
// the same members stay indexed. The indexer works on a CoreIndex; a
// scratch one, over read-only maps of the data files it never reads, holds
// the new maps, which come out in the file's form. Numeric values come from
// the text alone (the old index's value is the same number, or a 32-bit
// float rounding of it in the oldest layout, which must not be mixed into
// the same slot); every old numeric field keeps its (possibly empty) index.
Status reindex_legacy_metadata(const CoreIndex& core, const std::string& dir,
                               const std::vector<DocId>& kept, SnapshotData* d) {
  const std::map<std::string, Bitmap, std::less<>> sets = value_indexed_sets(core);
  TW_ASSIGN_OR_RETURN(DocFiles files, DocFiles::open(dir, /*readonly=*/true));
  CoreIndex scratch(std::move(files));
  scratch.track_delta = false;
  scratch.meta_key_format = kMetaKeyFormatCurrent;
  PendingMetadata pending;
  FieldNameSet kept_out;
  for (size_t k = 0; k < kept.size(); ++k) {
    const std::optional<std::string_view> text = core.files.metadata_bytes(kept[k]);
    if (!text || text->size() < 3) continue;
    if (!members_kept_out(*text, kept[k], sets, &kept_out)) continue;
    index_document_metadata(scratch, static_cast<DocId>(k), *text, &kept_out, &pending);
  }
  apply_pending_metadata(scratch, pending, /*to_delta=*/false);

  TW_ASSIGN_OR_RETURN(SnapshotData rebuilt,
                      decode_snapshot(encode_index_snapshot(scratch), SnapshotLayout::kCurrent));
  std::map<std::string, SnapshotNumeric> numeric;
  for (auto& [field, num] : rebuilt.numeric_fields) numeric[field] = std::move(num);
  for (const auto& entry : core.numeric_fields) {
    if (numeric.contains(entry.first)) continue;
    SnapshotNumeric empty;  // a new index: no values, bounds not yet widened
    empty.slices.resize(NumericBsiIndex::kSlices);
    numeric.emplace(entry.first, std::move(empty));
  }
  d->numeric_fields.assign(std::make_move_iterator(numeric.begin()),
                           std::make_move_iterator(numeric.end()));
  d->field_values = std::move(rebuilt.field_values);
  d->field_unindexed = std::move(rebuilt.field_unindexed);
  d->meta_key_format = kMetaKeyFormatCurrent;
  return Status::Ok();
}

Status finish_vac(VacFile& f) {
  TW_RETURN_IF_ERROR(f.w->finish());
  // A crash before this sync may leave the file torn; it is a temporary
  // that only a commit past this point ever renames into place.
  return f.fd.sync();
}

}  // namespace

Bitmap remap_bitmap(const Bitmap& ids, const std::vector<uint32_t>& mapping) {
  std::vector<uint32_t> out;
  out.reserve(ids.cardinality());
  for (uint32_t id : ids) {
    if (id >= mapping.size() || mapping[id] == kVacuumDropped) continue;
    out.push_back(mapping[id]);
  }
  Bitmap b;
  b.addMany(out.size(), out.data());
  b.runOptimize();
  return b;
}

std::pair<Bitmap, std::vector<uint16_t>> remap_bitmap_with_tf(
    const Bitmap& ids, const std::vector<uint16_t>& tfs, const std::vector<uint32_t>& mapping) {
  std::vector<uint32_t> out;
  std::vector<uint16_t> out_tfs;
  out.reserve(ids.cardinality());
  out_tfs.reserve(ids.cardinality());
  size_t p = 0;
  for (uint32_t id : ids) {
    const size_t pos = p++;
    if (id >= mapping.size() || mapping[id] == kVacuumDropped) continue;
    out.push_back(mapping[id]);
    out_tfs.push_back(pos < tfs.size() ? tfs[pos] : 0);
  }
  Bitmap b;
  b.addMany(out.size(), out.data());
  b.runOptimize();
  return {std::move(b), std::move(out_tfs)};
}

Result<VacuumPrepared> vacuum_prepare(const CoreIndex& core, const std::string& dir) {
  // The compacted index in the file's plain form, read from the old index
  // through the id mapping: nothing of the in-memory representation is
  // shared with it.
  SnapshotData d;

  // 1-2. New ids: the k-th live id (ascending) becomes k.
  std::vector<uint32_t> mapping(core.doc_count(), kVacuumDropped);
  std::vector<DocId> kept;
  kept.reserve(core.valid.cardinality());
  for (DocId o : core.valid) {
    if (o >= mapping.size()) continue;
    mapping[o] = static_cast<uint32_t>(kept.size());
    kept.push_back(o);
  }
  const uint64_t n = kept.size();

  // 3. The seven compacted data files, each record copied byte for byte.
  std::array<VacFile, 7> vac;
  const char* names[7] = {sf::kDocs,          sf::kIds,  sf::kIdsOffsets, sf::kTitles,
                          sf::kTitlesOffsets, sf::kMeta, sf::kMetaOffsets};
  for (size_t i = 0; i < 7; ++i) {
    TW_ASSIGN_OR_RETURN(vac[i], create_vac(dir, names[i]));
  }
  SnapshotWriter& docs = *vac[0].w;
  SnapshotWriter& ids = *vac[1].w;
  SnapshotWriter& ids_off = *vac[2].w;
  SnapshotWriter& titles = *vac[3].w;
  SnapshotWriter& titles_off = *vac[4].w;
  SnapshotWriter& meta = *vac[5].w;
  SnapshotWriter& meta_off = *vac[6].w;
  d.doc_offsets.clear();
  d.doc_offsets.reserve(n);
  for (DocId o : kept) {
    const std::optional<std::string_view> content = core.files.content_bytes(o);
    d.doc_offsets.push_back(put_record(docs, content.value_or(std::string_view())));
    ids_off.u64(put_record(ids, core.files.get_external_id(o)));
    titles_off.u64(put_record(titles, core.files.get_title(o)));
    const std::optional<std::string_view> m = core.files.metadata_bytes(o);
    meta_off.u64(put_record(meta, m.value_or(std::string_view())));
  }
  d.next_doc_offset = docs.written();
  d.ids_len = ids.written();
  d.titles_len = titles.written();
  d.meta_len = meta.written();
  // 6. Forced to stable storage before anything can point at them.
  for (VacFile& f : vac) TW_RETURN_IF_ERROR(finish_vac(f));

  // Postings and lengths: remapped when the index keeps them, else
  // recounted from the text exactly as insertion counts it.
  const bool lens_kept = core.has_lengths && core.doc_lens.size() == mapping.size();
  if (core.has_tf) {
    compact_postings(core.body_postings, mapping, &d.body_postings, &d.body_tfs);
    compact_postings(core.title_postings, mapping, &d.title_postings, &d.title_tfs);
    if (lens_kept) {
      d.doc_lens.reserve(n);
      for (DocId o : kept) d.doc_lens.push_back(core.doc_lens[o]);
    } else {
      retokenize(core, kept, &d.doc_lens, nullptr, nullptr);
    }
  } else {
    BuiltPostings body, title;
    retokenize(core, kept, &d.doc_lens, &body, &title);
    body.move_into(&d.body_postings, &d.body_tfs);
    title.move_into(&d.title_postings, &d.title_tfs);
  }

  // Metadata: a legacy index is indexed again in the current key format;
  // otherwise every value key is remapped (every field keeps its entry,
  // empty keys go). The compacted index always uses the current format.
  if (core.meta_key_format == kMetaKeyFormatLegacy) {
    TW_RETURN_IF_ERROR(reindex_legacy_metadata(core, dir, kept, &d));
  } else {
    compact_metadata(core, mapping, &d);
  }
  d.meta_key_format = kMetaKeyFormatCurrent;

  // 4. Identity: ids 0 .. n-1 live, nothing deleted.
  d.ext_to_int.reserve(n);
  core.ext_to_int.for_each([&](uint64_t hash, uint32_t o) {
    if (is_kept(o, mapping)) d.ext_to_int.emplace_back(hash, mapping[o]);
  });
  std::sort(d.ext_to_int.begin(), d.ext_to_int.end());
  d.valid = Bitmap();
  if (n != 0) d.valid.addRange(0, n);
  d.valid.runOptimize();
  d.deleted = Bitmap();

  // 7. snapshot.bin.vac: the compacted index, durable with its directory
  //    entry before the commit may roll it forward.
  {
    TW_ASSIGN_OR_RETURN(FileDescriptor fd, FileDescriptor::create_exclusive(
                                               sf::path_in(dir, sf::kSnapshotVac), O_WRONLY));
    SnapshotWriter w(fd.get());
    encode_snapshot(d, SnapshotLayout::kCurrent, w);
    if (Status st = w.finish(); !st.ok()) return Status::Io(st.message());
    TW_RETURN_IF_ERROR(fd.sync());
  }
  TW_RETURN_IF_ERROR(sync_dir(dir));

  VacuumPrepared out;
  out.data = std::move(d);
  out.doc_count = n;
  return out;
}

}  // namespace tarnwick
