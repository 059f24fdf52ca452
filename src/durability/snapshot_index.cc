#include "durability/snapshot_index.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string_view>

#include "durability/storage_validation.h"
#include "index/core_index.h"
#include "sys/fs_util.h"
#include "sys/mmap_file.h"
#include "sys/store_files.h"

namespace tarnwick {
namespace {

template <typename Map>
auto sorted_entries(const Map& m) {
  using Entry = const typename Map::value_type*;
  std::vector<Entry> out;
  out.reserve(m.size());
  for (const auto& e : m) out.push_back(&e);
  std::sort(out.begin(), out.end(), [](Entry a, Entry b) { return a->first < b->first; });
  return out;
}

// The lists of `m` in ascending term order. Sorting compares the first
// eight bytes of each term from a key held next to the pointer, so most
// comparisons touch no list object.
std::vector<const PostingList*> sorted_lists(const PostingMap& m) {
  struct Entry {
    uint64_t prefix;  // the term's first 8 bytes, big-endian, zero-padded
    const PostingList* list;
  };
  std::vector<Entry> entries;
  entries.reserve(m.size());
  m.for_each([&](std::string_view term, const PostingList& l) {
    uint64_t p = 0;
    for (size_t i = 0; i < 8; ++i) {
      p = (p << 8) | (i < term.size() ? static_cast<unsigned char>(term[i]) : 0);
    }
    entries.push_back(Entry{p, &l});
  });
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return a.list->term < b.list->term;
  });
  std::vector<const PostingList*> out;
  out.reserve(entries.size());
  for (const Entry& e : entries) out.push_back(e.list);
  return out;
}

void put_postings(SnapshotWriter& w, const std::vector<const PostingList*>& lists) {
  w.count(lists.size());
  for (const PostingList* l : lists) {
    const PostingSpan s = l->all();
    Bitmap b;
    b.addMany(s.size, s.ids);
    w.str(l->term);
    w.bitmap(b);
  }
}

void put_tfs(SnapshotWriter& w, const std::vector<const PostingList*>& lists, bool keep) {
  if (!keep) {
    w.count(0);
    return;
  }
  w.count(lists.size());
  for (const PostingList* l : lists) {
    const PostingSpan s = l->all();
    w.str(l->term);
    w.count(s.size);
    for (size_t i = 0; i < s.size; ++i) w.u16(s.tfs[i]);
  }
}

void put_field_bitmaps(SnapshotWriter& w, const FieldBitmaps& m) {
  const auto entries = sorted_entries(m);
  w.count(entries.size());
  for (const auto* e : entries) {
    w.str(e->first);
    w.bitmap(e->second.to_bitmap());
  }
}

}  // namespace

void encode_field_values(const FieldValues& fv, SnapshotWriter& w) {
  w.count(fv.size());
  fv.for_each_field_sorted([&](std::string_view field, const ValueIndex& values) {
    w.str(field);
    w.count(values.size());
    values.for_each_sorted([&](std::string_view key, const ValueLookup& ids) {
      w.str(key);
      w.bitmap(ids.to_bitmap());
    });
  });
}

void decode_field_values(const NamedList<NamedList<Bitmap>>& in, FieldValues* out) {
  std::vector<DocId> ids;
  for (const auto& [field, keys] : in) {
    for (const auto& [key, bitmap] : keys) {
      ids.resize(bitmap.cardinality());
      bitmap.toUint32Array(ids.data());
      out->add_many(field, key, ids.data(), ids.size());
    }
  }
}

void encode_index_snapshot(const CoreIndex& core, SnapshotWriter& w) {
  const auto body = sorted_lists(core.body_postings);
  const auto title = sorted_lists(core.title_postings);
  put_postings(w, body);
  put_postings(w, title);
  encode_field_values(core.field_values, w);

  const auto numeric = sorted_entries(core.numeric_fields);
  w.count(numeric.size());
  for (const auto* e : numeric) {
    const NumericBsiIndex& n = *e->second;
    w.str(e->first);
    w.count(NumericBsiIndex::kSlices);
    for (int i = 0; i < NumericBsiIndex::kSlices; ++i) w.bitmap(n.slice_ids(i));
    w.bitmap(n.ids());
    w.u64(n.min_key);
    w.u64(n.max_key);
    w.u8(n.bit_depth);
  }

  w.bitmap(core.valid);
  w.bitmap(core.deleted);
  std::vector<std::pair<uint64_t, uint32_t>> ids;
  core.ext_to_int.for_each([&](uint64_t h, uint32_t id) { ids.emplace_back(h, id); });
  std::sort(ids.begin(), ids.end());
  w.count(ids.size());
  for (const auto& [h, id] : ids) {
    w.u64(h);
    w.u32(id);
  }

  const DocFiles& f = core.files;
  const size_t n_docs = f.doc_offsets.size();
  w.count(n_docs);
  for (size_t i = 0; i < n_docs; ++i) w.u64(f.doc_offsets[i]);
  w.u64(f.next_doc_offset);
  w.u64(f.ids_len);
  w.u64(f.titles_len);
  w.u64(f.meta_len);

  if (core.has_lengths && core.doc_lens.size() == n_docs) {
    w.count(n_docs);
    for (size_t i = 0; i < n_docs; ++i) w.u32(core.doc_lens[i]);
  } else {
    w.count(0);
  }
  put_tfs(w, body, core.has_tf);
  put_tfs(w, title, core.has_tf);
  put_field_bitmaps(w, core.field_unindexed);
  w.u32(core.meta_key_format);
}

std::vector<uint8_t> encode_index_snapshot(const CoreIndex& core) {
  std::vector<uint8_t> out;
  SnapshotWriter w(&out);
  encode_index_snapshot(core, w);
  (void)w.finish();  // memory writes cannot fail
  return out;
}

Status write_snapshot_file(const CoreIndex& core, const std::string& path) {
  TW_ASSIGN_OR_RETURN(FileDescriptor fd, FileDescriptor::create_exclusive(path, O_WRONLY));
  SnapshotWriter w(fd.get());
  encode_index_snapshot(core, w);
  TW_RETURN_IF_ERROR(w.finish());
  // Crash before this sync completes: `path` may be torn, but it is a
  // temporary that nothing loads; the snapshot in place is untouched.
  return fd.sync();
}

namespace {

Status outside_doc_offsets(const char* what) {
  return Status::InvalidData(std::string("snapshot ") + what +
                             " references internal ids outside doc_offsets");
}

// Every id of `b` is below `n`.
bool below(const Bitmap& b, uint64_t n) { return b.isEmpty() || b.maximum() < n; }

// The ids the snapshot refers to all have a document offset, and its
// numeric indexes fit the 64-bit key, so nothing built from it indexes past
// a per-document list or a slice array.
Status check_references(const SnapshotData& d) {
  const uint64_t n = d.doc_offsets.size();
  if (n > UINT32_MAX) return Status::InvalidData("snapshot doc_offsets exceed the id space");
  if (!below(d.valid, n) || !below(d.deleted, n)) return outside_doc_offsets("valid/deleted");
  for (const auto& [h, id] : d.ext_to_int) {
    if (id >= n) return outside_doc_offsets("ext_to_int");
  }
  for (const auto* postings : {&d.body_postings, &d.title_postings, &d.field_unindexed}) {
    for (const auto& [term, ids] : *postings) {
      if (!below(ids, n)) return outside_doc_offsets("postings");
    }
  }
  for (const auto& [field, keys] : d.field_values) {
    for (const auto& [key, ids] : keys) {
      if (!below(ids, n)) return outside_doc_offsets("field_values");
    }
  }
  for (const auto& [field, num] : d.numeric_fields) {
    if (num.slices.size() > NumericBsiIndex::kSlices || num.bit_depth >= NumericBsiIndex::kSlices) {
      return Status::InvalidData("snapshot numeric index of field \"" + field + "\" is malformed");
    }
    if (!below(num.exists, n)) return outside_doc_offsets("numeric_fields");
  }
  return Status::Ok();
}

// Per posting term (by position), its frequency list, when every term of
// `postings` has one of the right length; nullopt otherwise. The writer puts
// both maps in the same order, so the lists are usually matched by position
// without a lookup.
std::optional<std::vector<const std::vector<uint16_t>*>> usable_tfs(
    const NamedList<Bitmap>& postings, const NamedList<std::vector<uint16_t>>& tfs) {
  std::vector<const std::vector<uint16_t>*> out(postings.size(), nullptr);
  bool aligned = tfs.size() == postings.size();
  for (size_t i = 0; aligned && i < postings.size(); ++i) {
    aligned = tfs[i].first == postings[i].first;
    out[i] = &tfs[i].second;
  }
  if (!aligned) {
    absl::flat_hash_map<absl::string_view, const std::vector<uint16_t>*> by_term;
    by_term.reserve(tfs.size());
    for (const auto& [term, list] : tfs) by_term[key_view(term)] = &list;
    for (size_t i = 0; i < postings.size(); ++i) {
      auto it = by_term.find(key_view(postings[i].first));
      if (it == by_term.end()) return std::nullopt;
      out[i] = it->second;
    }
  }
  for (size_t i = 0; i < postings.size(); ++i) {
    if (out[i]->size() != postings[i].second.cardinality()) return std::nullopt;
  }
  return out;
}

void install_postings(const NamedList<Bitmap>& in,
                      const std::vector<const std::vector<uint16_t>*>* tfs, PostingMap* out) {
  out->reserve(in.size());
  std::vector<DocId> ids;
  for (size_t i = 0; i < in.size(); ++i) {
    const auto& [term, bitmap] = in[i];
    ids.resize(bitmap.cardinality());
    bitmap.toUint32Array(ids.data());
    auto make = [&](std::string_view t) { return std::make_unique<PostingList>(t, ids.size()); };
    bool created = false;
    PostingList*& slot = out->slot(term, make, &created);
    if (!created) slot = out->own(make(term));  // a term given twice keeps its last list
    const uint16_t* freqs = tfs ? (*tfs)[i]->data() : nullptr;
    if (!ids.empty()) slot->append(ids.data(), freqs, ids.size(), nullptr);
  }
}

}  // namespace

Status install_snapshot(SnapshotData&& d, CoreIndex& core) {
  TW_RETURN_IF_ERROR(check_references(d));

  // Term frequencies only when both fields have them complete.
  auto body_tfs = usable_tfs(d.body_postings, d.body_tfs);
  auto title_tfs = usable_tfs(d.title_postings, d.title_tfs);
  core.has_tf = body_tfs.has_value() && title_tfs.has_value();
  install_postings(d.body_postings, core.has_tf ? &*body_tfs : nullptr, &core.body_postings);
  install_postings(d.title_postings, core.has_tf ? &*title_tfs : nullptr, &core.title_postings);
  d.body_postings.clear();
  d.title_postings.clear();

  decode_field_values(d.field_values, &core.field_values);
  d.field_values.clear();
  for (const auto& [field, num] : d.numeric_fields) {
    core.numeric_fields[field] = std::make_shared<NumericBsiIndex>(NumericBsiIndex::from_slices(
        num.slices, num.exists, num.min_key, num.max_key, num.bit_depth));
  }
  for (const auto& [field, ids] : d.field_unindexed) {
    core.field_unindexed[field] = CowBitmap(ids);
  }
  core.valid = std::move(d.valid);
  core.deleted = std::move(d.deleted);

  DocFiles& f = core.files;
  for (uint64_t o : d.doc_offsets) f.doc_offsets.push_back(o);
  f.next_doc_offset = d.next_doc_offset;
  f.ids_len = d.ids_len;
  f.titles_len = d.titles_len;
  f.meta_len = d.meta_len;

  // Lengths only with one per id; the total counts the live ids.
  core.doc_lens.clear();
  core.total_len = 0;
  core.has_lengths = d.doc_lens.size() == d.doc_offsets.size();
  if (core.has_lengths) {
    for (uint32_t l : d.doc_lens) core.doc_lens.push_back(l);
    for (DocId id : core.valid) {
      const uint64_t l = d.doc_lens[id];
      core.total_len = core.total_len > UINT64_MAX - l ? UINT64_MAX : core.total_len + l;
    }
  }
  core.meta_key_format = d.meta_key_format;
  core.delta.meta_key_format = d.meta_key_format;

  uint64_t needed = 0;
  if (!core.valid.isEmpty()) needed = uint64_t{core.valid.maximum()} + 1;
  if (!core.deleted.isEmpty()) needed = std::max<uint64_t>(needed, core.deleted.maximum() + 1);
  TW_RETURN_IF_ERROR(f.ensure_capacity(needed));
  TW_RETURN_IF_ERROR(f.ensure_titles_capacity(0));
  TW_RETURN_IF_ERROR(f.ensure_meta_capacity(0));

  core.rebuild_known_field_names();
  core.rebuild_field_presence();
  core.rebuild_ext_to_int();
  return Status::Ok();
}

Status snapshot_unreadable_refusal(const Status& reason) {
  if (reason.kind() == ErrorKind::kInternal) return reason;
  return Status::Io("Tarnwick snapshot.bin exists but could not be read (" + reason.message() +
                    "). Refusing to open: the WAL holds only the changes made SINCE this "
                    "checkpoint, so rebuilding from it would silently drop every earlier "
                    "commit. Restore snapshot.bin from a backup, or set "
                    "TARNWICK_ALLOW_SNAPSHOT_SALVAGE=1 to open from the WAL alone and accept "
                    "that loss.");
}

namespace {

// A legacy layout carries no key format: its readers take the value keys as
// format 0. Keys written in format 1 are converted so the downgraded store
// answers as a genuine legacy one: bool keys become "true" / "false", an
// escaped string loses its extra 0x00, exact-integer keys (format 1 only)
// are dropped; number keys are the same in both.
void value_keys_to_legacy_format(NamedList<NamedList<Bitmap>>& field_values) {
  using std::string_view_literals::operator""sv;
  for (auto& [field, keys] : field_values) {
    std::map<std::string, Bitmap> converted;
    for (auto& [key, ids] : keys) {
      std::string k = key;
      if (k == "\0#bool:true"sv) {
        k = "true";
      } else if (k == "\0#bool:false"sv) {
        k = "false";
      } else if (k.starts_with("\0\0"sv)) {
        k.erase(0, 1);
      } else if (k.starts_with("\0#int:"sv)) {
        continue;
      }
      converted[k] |= ids;
    }
    keys.assign(converted.begin(), converted.end());
  }
}

}  // namespace

Status downgrade_snapshot_to_legacy_v3(const std::string& dir) {
  const std::string path = store_files::path_in(dir, store_files::kSnapshot);
  TW_ASSIGN_OR_RETURN(std::optional<LoadedSnapshot> loaded,
                      safe_deserialize_snapshot_with_crc(path, false));
  if (!loaded) return Status::Io("no snapshot");
  if (loaded->data.meta_key_format != 0) value_keys_to_legacy_format(loaded->data.field_values);
  const std::vector<uint8_t> bytes = encode_snapshot(loaded->data, SnapshotLayout::kV3);
  {
    TW_ASSIGN_OR_RETURN(FileDescriptor fd,
                        FileDescriptor::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    TW_RETURN_IF_ERROR(write_all_fd(fd.get(), bytes));
  }
  // The manifest, witness and identity describe the snapshot just replaced:
  // left behind they would make the next open refuse it.
  for (const char* name :
       {store_files::kIntegrity, store_files::kSnapshotWitness, store_files::kStoreId}) {
    const std::string p = store_files::path_in(dir, name);
    if (std::remove(p.c_str()) != 0 && errno != ENOENT && name != store_files::kIntegrity) {
      return Status::Os(errno, p);
    }
  }
  return Status::Ok();
}

}  // namespace tarnwick
