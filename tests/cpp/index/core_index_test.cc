/*
 * Checks CoreIndex's in-memory insertion, deletion and metadata indexing against brute-force
 * models and hand-worked expectations, plus the copy isolation of LayeredIdMap. Each test opens a
 * fresh core in its own TempDir through open_core and inserts through add, so no state passes
 * between tests. Most checks read the core's public members directly (valid, deleted, postings,
 * doc_lens, the delta, the field indexes) rather than querying. The batch helper builds two cores
 * from the same random input, one document at a time and as one batch, then compares every
 * structure the two leave behind.
 */
#include "index/core_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "../support/temp_dir.h"
#include "index/meta_keys.h"
#include "text/tokenizer.h"

namespace tarnwick {
namespace {

using test_support::TempDir;

// Opens a core in the given directory with the second argument false, recording a failure with the
// status message when opening fails.
std::unique_ptr<CoreIndex> open_core(const TempDir& dir) {
  auto core = CoreIndex::open(dir.path(), false);
  EXPECT_TRUE(core.ok()) << core.status().message();
  return std::move(core).value();
}

// No skip set (nullptr) and the last argument true; with true, a rejected document makes the
// insertion return the same message insert_precheck gives, as the collision test shows.
Status add(CoreIndex& core, const std::string& id, const std::string& content,
           std::optional<std::string> title = std::nullopt, const std::string& meta = "{}") {
  return core.insert_in_mem_inner(id, content, title, meta, nullptr, true);
}

// The index answers like a brute-force model of live documents, through
// inserts, deletes and re-adds.
TEST(CoreIndex, MatchesModelAfterRandomInsertsAndDeletes) {
  // Random steps are mirrored in a map of live documents; afterwards lengths, bitmaps, stored text
  // and every posting list are checked against that model.
  TempDir dir;
  auto core = open_core(dir);
  const std::vector<std::string> vocab = {"alpha", "beta", "gamma", "delta", "eps", "zeta", "eta"};
  std::mt19937 rng(7);
  struct Doc {
    std::string content, title;
    DocId id;
  };
  std::map<std::string, Doc> live;
  std::set<DocId> deleted_ids;
  for (int step = 0; step < 600; ++step) {
    // Only 120 external ids over 600 steps, so repeats, deletions of absent ids and re-adds after
    // deletion all happen often.
    const std::string ext = "doc" + std::to_string(rng() % 120);
    if (rng() % 3 == 0) {
      if (auto it = live.find(ext); it != live.end()) {
        deleted_ids.insert(it->second.id);
        live.erase(it);
      }
      // Issued even when the model has no such id, so deleting an unknown id must leave the core
      // consistent.
      core->delete_in_mem(ext);
      continue;
    }
    std::string content, title;
    // k may start at zero, so empty content and empty titles are exercised.
    for (int k = rng() % 6; k > 0; --k) content += vocab[rng() % vocab.size()] + " ";
    for (int k = rng() % 3; k > 0; --k) title += vocab[rng() % vocab.size()] + " ";
    // A new document receives doc_count() as its id: with 5 documents so far, the next new one
    // gets id 5.
    const uint32_t before = core->doc_count();
    ASSERT_TRUE(add(*core, ext, content, title.empty() ? std::nullopt : std::optional(title)).ok());
    // Inserting an already live id is insert-if-absent: no new id, and the model keeps the first
    // content.
    if (live.count(ext)) {
      EXPECT_EQ(core->doc_count(), before) << "insert-if-absent must not assign an id";
    } else {
      EXPECT_EQ(core->doc_count(), before + 1);
      live[ext] = Doc{content, title, before};
    }
  }
  Bitmap expected_valid;
  uint64_t expected_total = 0;
  for (const auto& [ext, doc] : live) {
    expected_valid.add(doc.id);
    ASSERT_EQ(core->lookup_live(ext), std::optional<DocId>(doc.id));
    EXPECT_EQ(core->files.get_document(doc.id), doc.content);
    EXPECT_EQ(core->files.get_title(doc.id), doc.title);
    // The stored length is the token count of content plus title: content "alpha beta " and title
    // "eta " give 3.
    const uint32_t len = tokenize(doc.content).size() + tokenize(doc.title).size();
    EXPECT_EQ(core->doc_lens[doc.id], len);
    expected_total += len;
  }
  EXPECT_EQ(core->valid, expected_valid);
  // Each id removed in the run must show up in the deleted bitmap.
  for (DocId d : deleted_ids) {
    if (!expected_valid.contains(d)) {
      EXPECT_TRUE(core->deleted.contains(d));
    }
  }
  // An id is never both valid and deleted.
  EXPECT_TRUE((core->valid & core->deleted).isEmpty());
  EXPECT_EQ(core->total_len, expected_total);
  // The id map holds only live external ids; deleted ones leave it.
  EXPECT_EQ(core->ext_to_int.size(), live.size());

  // Postings (restricted to live ids) and tf lists parallel to them.
  for (const auto* field : {&core->body_postings, &core->title_postings}) {
    const bool body = field == &core->body_postings;
    field->for_each([&](std::string_view term, const PostingList& p) {
      // Each list must be sorted without duplicates, and its tf array runs parallel to its ids.
      const PostingSpan s = p.all();
      ASSERT_EQ(p.term, term);
      ASSERT_TRUE(std::is_sorted(s.begin(), s.end()) &&
                  std::adjacent_find(s.begin(), s.end()) == s.end())
          << term;
      for (size_t i = 0; i < s.size; ++i) {
        const DocId d = s.ids[i];
        // Term frequencies are recounted from the stored text, including documents already
        // deleted, whose postings stay in the lists.
        const std::string text = body ? core->files.get_document(d) : core->files.get_title(d);
        const auto toks = tokenize(text);
        EXPECT_EQ(s.tfs[i], std::count(toks.begin(), toks.end(), term)) << term << " in " << d;
      }
    });
    // Conversely, every token of every live document must reach that document's posting list.
    for (const auto& [ext, doc] : live) {
      for (const auto& tok : tokenize(body ? doc.content : doc.title)) {
        EXPECT_TRUE(field->at(tok).all().contains(doc.id));
      }
    }
  }
}

TEST(CoreIndex, DeletedAndReaddedIdGetsNewInternalId) {
  TempDir dir;
  auto core = open_core(dir);
  ASSERT_TRUE(add(*core, "a", "red fox").ok());
  core->delete_in_mem("a");
  core->delete_in_mem("unknown");  // ignored
  ASSERT_TRUE(add(*core, "a", "blue fox").ok());
  // The re-added id gets the next internal id, 1, rather than its old 0.
  EXPECT_EQ(core->lookup_live("a"), std::optional<DocId>(1));
  EXPECT_TRUE(core->deleted.contains(0));
  // The deleted document's postings remain; only its id moves from valid to deleted.
  EXPECT_TRUE(core->body_postings.at("red").all().contains(0));  // kept until vacuum
  EXPECT_EQ(core->valid.cardinality(), 1u);
}

// Every external id hashes to 42, so any second distinct id collides with the first.
uint64_t constant_hash(std::string_view) { return 42; }

TEST(CoreIndex, HashCollisionIsRejectedAndStoresNothing) {
  TempDir dir;
  auto core = open_core(dir);
  core->hash_override = constant_hash;
  ASSERT_TRUE(add(*core, "first", "text").ok());
  // Recorded so the test can show a rejected insertion writes nothing to id storage.
  const uint64_t ids_len = core->files.ids_len;
  // The quote in the id checks that the message escapes it as \".
  auto msg = core->insert_precheck("sec\"ond", "x", std::nullopt, "{}");
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(*msg,
            "hash_id collision: external id \"sec\\\"ond\" hashes to the same 64-bit value as an "
            "already-indexed id");
  Status st = add(*core, "sec\"ond", "x");
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message(), *msg);
  EXPECT_EQ(core->doc_count(), 1u);
  EXPECT_EQ(core->files.ids_len, ids_len);
  // The same id again is not a collision, since it is the id already indexed.
  EXPECT_FALSE(core->insert_precheck("first", "x", std::nullopt, "{}").has_value());
}

TEST(CoreIndex, PrecheckMessages) {
  TempDir dir;
  auto core = open_core(dir);
  auto msg = core->insert_precheck("a", "x", std::nullopt, "[1, 2]");
  ASSERT_TRUE(msg);
  // rfind with position 0 tests that the message starts with this prefix.
  EXPECT_EQ(msg->rfind("document metadata is not a JSON object this index can read (", 0), 0u);
  EXPECT_NE(msg->find("); it would be stored but silently excluded from every metadata filter"),
            std::string::npos);
  // Malformed JSON is rejected too, while empty metadata and an empty title pass.
  EXPECT_TRUE(core->insert_precheck("a", "x", std::nullopt, "{\"a\": tru}"));
  EXPECT_FALSE(core->insert_precheck("a", "x", std::nullopt, ""));
  EXPECT_FALSE(core->insert_precheck("a", "x", std::string(""), "{\"k\": [1, {\"n\": null}]}"));
  // Replay applies a non-object without a precheck: stored, not indexed.
  ASSERT_TRUE(core->insert_in_mem_inner("a", "x", std::nullopt, "[1]", nullptr, false).ok());
  EXPECT_EQ(core->files.get_metadata(0), "[1]");
  EXPECT_TRUE(core->known_fields->empty());
}

TEST(CoreIndex, EmptyDocumentIsLiveWithLengthZero) {
  TempDir dir;
  auto core = open_core(dir);
  ASSERT_TRUE(add(*core, "e", "").ok());
  EXPECT_TRUE(core->valid.contains(0));
  EXPECT_EQ(core->doc_lens[0], 0u);
  EXPECT_TRUE(core->body_postings.empty());
}

TEST(CoreIndex, TermFrequencySaturates) {
  TempDir dir;
  auto core = open_core(dir);
  std::string content;
  // 70000 occurrences of one term overflow a 16-bit count.
  for (int i = 0; i < 70000; ++i) content += "ab ";
  ASSERT_TRUE(add(*core, "big", content).ok());
  // The tf saturates at 65535, the largest uint16 value, while the document length below keeps the
  // true count.
  EXPECT_EQ(core->body_postings.at("ab").all().tfs[0], 65535);
  EXPECT_EQ(core->doc_lens[0], 70000u);
}

// A single NUL byte, the prefix of typed value keys such as "#num:" and "#bool:".
const std::string kNul(1, '\0');

TEST(CoreIndex, MetadataIndexing) {
  TempDir dir;
  auto core = open_core(dir);
  ASSERT_TRUE(add(*core, "d0", "x", std::nullopt,
                  R"({"id": "ignored", "_id": 5, "tag": "t", "n": 3, "m": 3.0,)"
                  R"( "big": 9007199254740993, "tags": ["x", 2.5, true, null],)"
                  R"( "empty": [], "obj": {"a": 1}, "nul": null, "esc": "\u0000#bool:true"})")
                  .ok());
  const FieldValues& fv = core->field_values;
  // "id" is kept out of the value index, and "_id" is not even a known field.
  EXPECT_FALSE(fv.contains("id"));
  EXPECT_FALSE(core->known_fields->contains("_id"));
  EXPECT_TRUE(fv.at("tag").at("t").contains(0));
  // Scalars 3 and 3.0 give the same numeric value and no value key.
  EXPECT_FALSE(fv.contains("n"));
  EXPECT_FALSE(fv.contains("m"));
  EXPECT_EQ(core->numeric_fields.at("n")->get_value(0), std::optional<double>(3.0));
  EXPECT_EQ(core->numeric_fields.at("m")->get_value(0), std::optional<double>(3.0));
  // Beyond 2^53 the exact integer gets its own key.
  EXPECT_TRUE(fv.at("big").at(kNul + "#int:9007199254740993").contains(0));
  EXPECT_EQ(core->numeric_fields.at("big")->get_value(0),
            std::optional<double>(9007199254740992.0));
  // Arrays of mixed scalars.
  EXPECT_EQ(fv.at("tags").size(), 3u);
  EXPECT_TRUE(fv.at("tags").contains("x"));
  EXPECT_TRUE(fv.at("tags").contains(kNul + "#num:2.5"));
  EXPECT_TRUE(fv.at("tags").contains(kNul + "#bool:true"));
  // Unindexable values.
  EXPECT_TRUE(core->field_unindexed.at("empty").contains(0));
  EXPECT_TRUE(core->field_unindexed.at("obj").contains(0));
  // A null field is known but neither unindexed nor present, unlike an empty array or an object.
  EXPECT_TRUE(core->field_unindexed.at("nul").isEmpty());
  EXPECT_TRUE(core->known_fields->contains("nul"));
  EXPECT_FALSE(core->field_presence.contains("nul"));
  EXPECT_TRUE(core->field_presence.at("obj").contains(0));
  // A string starting with 0x00 is escaped and cannot match the bool key.
  EXPECT_TRUE(fv.at("esc").contains(kNul + kNul + "#bool:true"));
  EXPECT_FALSE(fv.at("esc").contains(kNul + "#bool:true"));
  // The delta carries the same metadata.
  EXPECT_TRUE(core->delta.field_values.at("tag").at("t").contains(0));
  EXPECT_EQ(core->delta.numeric_fields.at("n")->get_value(0), std::optional<double>(3.0));
  // Derived structures rebuild to the same content.
  const FieldBitmaps presence = core->field_presence;
  core->rebuild_field_presence();
  EXPECT_EQ(core->field_presence.at("obj"), presence.at("obj"));
  EXPECT_EQ(core->field_presence.at("tags"), presence.at("tags"));
  const uint64_t version = core->known_fields_version;
  const FieldNameSet names = *core->known_fields;
  core->rebuild_known_field_names();
  EXPECT_EQ(*core->known_fields, names);
  // The rebuild bumps the version by one even though the names stay the same.
  EXPECT_EQ(core->known_fields_version, version + 1);
}

TEST(CoreIndex, SkipIndexLeavesFieldsUnindexed) {
  TempDir dir;
  auto core = open_core(dir);
  // Fields in the skip set are stored but only recorded as unindexed, while other fields index
  // normally.
  FieldNameSet skip = {"body"};
  ASSERT_TRUE(core->insert_in_mem_inner("d", "x", std::nullopt, R"({"body": "long", "k": "v"})",
                                        &skip, true)
                  .ok());
  EXPECT_FALSE(core->field_values.contains("body"));
  EXPECT_TRUE(core->field_unindexed.at("body").contains(0));
  EXPECT_TRUE(core->field_values.at("k").contains("v"));
}

TEST(CoreIndex, DeletionRemovesNumericValuesUnlessDeferred) {
  TempDir dir;
  auto core = open_core(dir);
  ASSERT_TRUE(add(*core, "a", "x", std::nullopt, R"({"n": 1})").ok());
  // With default settings a deletion clears the numeric value at once, leaving no cleanup for
  // finish_numeric_cleanup.
  core->delete_in_mem("a");
  EXPECT_FALSE(core->numeric_fields.at("n")->get_value(0));
  EXPECT_FALSE(core->finish_numeric_cleanup());

  ASSERT_TRUE(add(*core, "b", "x", std::nullopt, R"({"n": 2})").ok());
  // Lowering this cap makes the next deletion defer the numeric cleanup: the value survives until
  // finish_numeric_cleanup, which returns true once and false when nothing is left.
  core->files.reverse_reuse_max_capacity = 10;  // below the slot capacity
  core->delete_in_mem("b");
  EXPECT_TRUE(core->numeric_cleanup_pending);
  EXPECT_TRUE(core->numeric_fields.at("n")->get_value(1));
  EXPECT_TRUE(core->finish_numeric_cleanup());
  EXPECT_FALSE(core->numeric_fields.at("n")->get_value(1));
  EXPECT_FALSE(core->finish_numeric_cleanup());
}

TEST(CoreIndex, RebuildExtToInt) {
  TempDir dir;
  auto core = open_core(dir);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(add(*core, "d" + std::to_string(i), "x").ok());
  // Deletes d0, d3, d6 and so on up to d18; after the rebuild only those seven must be missing.
  for (int i = 0; i < 20; i += 3) core->delete_in_mem("d" + std::to_string(i));
  core->rebuild_ext_to_int();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(core->lookup_live("d" + std::to_string(i)).has_value(), i % 3 != 0) << i;
  }
}

// Copies share the levels and the head of recent changes, which the
// original keeps appending to: every copy (also copies that are changed
// themselves, and copies taken just before the head becomes a level) must
// answer from its own state, across several freezes and merges.
TEST(LayeredIdMap, BehavesLikeAMapAcrossFreezesAndCopies) {
  using Model = std::map<uint64_t, uint32_t>;
  LayeredIdMap m;
  Model model;
  std::mt19937_64 rng(3);
  std::vector<std::pair<LayeredIdMap, Model>> copies;
  // Three head limits of steps move the head into a level more than once.
  const int steps = static_cast<int>(3 * LayeredIdMap::kHeadLimit);
  for (int i = 0; i < steps; ++i) {
    const uint64_t k = rng() % 60000;
    if (rng() % 4 == 0) {
      m.erase(k);
      model.erase(k);
    } else {
      m.insert_or_assign(k, i);
      model[k] = i;
    }
    // Copies are taken every 9000 steps and at, and one step before, each multiple of kHeadLimit,
    // around the moment the head is frozen.
    if (i % 9000 == 0 || i % static_cast<int>(LayeredIdMap::kHeadLimit) == 0 ||
        (i + 1) % static_cast<int>(LayeredIdMap::kHeadLimit) == 0) {
      copies.emplace_back(m, model);
    }
    // A sibling copy changes key k and k + 1 after the same point as the original, so two writers
    // diverge from shared state.
    if (i % 20000 == 7) {  // a copy that changes too, after the same point
      LayeredIdMap sibling = m;
      Model sibling_model = model;
      sibling.insert_or_assign(k, 1);
      sibling_model[k] = 1;
      sibling.erase(k + 1);
      sibling_model.erase(k + 1);
      copies.emplace_back(std::move(sibling), std::move(sibling_model));
    }
  }
  copies.emplace_back(m, model);
  for (size_t g = 0; g < copies.size(); ++g) {
    const auto& [copy, copy_model] = copies[g];
    // Every 17th key and the size are checked for each copy, then every key of the original.
    for (uint64_t k = 0; k < 60000; k += 17) {
      auto it = copy_model.find(k);
      ASSERT_EQ(copy.find(k), it == copy_model.end() ? std::nullopt : std::optional(it->second))
          << "copy " << g << " key " << k;
    }
    EXPECT_EQ(copy.size(), copy_model.size()) << "copy " << g;
  }
  for (uint64_t k = 0; k < 60000; ++k) {
    auto it = model.find(k);
    ASSERT_EQ(m.find(k), it == model.end() ? std::nullopt : std::optional(it->second));
  }
}

// Threads searching one copy at once build and share its head index while
// the writer keeps appending to the original's head (the array the copy
// reads): every answer must be the copy's own.
TEST(LayeredIdMap, CopiesAnswerFromManyThreadsWhileTheOriginalGrows) {
  LayeredIdMap m;
  // Keys are multiples of 7; every fifth i is then erased, so key 70 (i = 10) is absent and key 84
  // (i = 12) maps to 12.
  for (uint32_t i = 0; i < 5000; ++i) m.insert_or_assign(i * 7, i);
  for (uint32_t i = 0; i < 5000; i += 5) m.erase(i * 7);
  const LayeredIdMap copy = m;
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      for (uint32_t round = 0; round < 4; ++round) {
        // Each reader takes the i congruent to t mod 3; i from 5000 to 5999 were never inserted
        // and must stay absent.
        for (uint32_t i = t; i < 6000; i += 3) {
          const std::optional<uint32_t> want =
              i < 5000 && i % 5 != 0 ? std::optional<uint32_t>(i) : std::nullopt;
          if (copy.find(uint64_t{i} * 7) != want) wrong.fetch_add(1);
        }
      }
    });
  }
  // Overwrites, erasures and new keys the copy must not see; enough to move
  // the original's head into a level meanwhile.
  for (uint32_t i = 0; i < LayeredIdMap::kHeadLimit; ++i) {
    if (i % 3 == 0)
      m.erase(uint64_t{i % 6000} * 7);
    else
      m.insert_or_assign(uint64_t{i % 6000} * 7, 900000 + i);
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// A batch insertion leaves exactly the state of one insertion per document.
// A batch, counted inline or tokenized apart beforehand (then the hits of
// documents that were not inserted must be dropped), has exactly the effect
// of inserting its documents one by one. `prechecked`: as the write path
// does, the check first parses every document's metadata into the batch,
// including documents the batch then leaves out (the insertion must take
// each document's own members, never a neighbour's).
// With `wide`, the batch holds enough distinct terms in both text fields for
// the two fields to be applied on two threads at once.
void check_batch_equals_one_by_one(bool pre_tokenized, bool prechecked = false, bool wide = false) {
  // Traces name the variant that failed, since the helper runs five times.
  SCOPED_TRACE(pre_tokenized ? "tokenized apart" : "counted inline");
  SCOPED_TRACE(prechecked ? "metadata parsed by the check" : "metadata parsed at insertion");
  SCOPED_TRACE(wide ? "wide vocabulary" : "six words");
  TempDir dir_a, dir_b;
  auto one = open_core(dir_a);
  auto batch = open_core(dir_b);
  std::vector<std::string> ids, contents, metas;
  std::vector<std::optional<std::string>> titles;
  std::mt19937 rng(11);
  std::vector<std::string> vocab = {"red", "green", "blue", "cyan", "teal", "gold"};
  if (wide) {
    for (int i = 0; i < 1500; ++i) vocab.push_back("w" + std::to_string(i));
  }
  for (int i = 0; i < 300; ++i) {
    // 250 possible ids over 300 documents, so repeats exercise insert-if-absent inside a batch.
    ids.push_back("d" + std::to_string(rng() % 250));  // some repeats: insert-if-absent
    std::string c;
    for (int k = rng() % (wide ? 60 : 8); k > 0; --k) c += vocab[rng() % vocab.size()] + " ";
    contents.push_back(c);
    if (wide) {
      // Wide documents always carry a three-word title, so both text fields get many terms.
      titles.push_back(vocab[rng() % vocab.size()] + " " + vocab[rng() % vocab.size()] + " " +
                       vocab[rng() % vocab.size()]);
    } else {
      titles.push_back(rng() % 2 ? std::optional<std::string>(vocab[rng() % vocab.size()])
                                 : std::nullopt);
    }
    // Every document has the numeric field n; some also get a string key, an array, an empty
    // object and a null.
    std::string m = R"({"n": )" + std::to_string(rng() % 5);
    if (rng() % 2) m += R"(, "k": "v)" + std::to_string(rng() % 3) + "\"";
    if (rng() % 3 == 0) m += R"(, "tags": ["a", 2.5], "o": {}, "z": null)";
    metas.push_back(m + "}");
  }
  std::vector<CoreIndex::DocRef> refs;
  CoreIndex::TokenizedBatch tokenized;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (prechecked) {
      // The check parses this document's metadata into the shared tokenized batch before it is
      // decided whether the document joins.
      ASSERT_FALSE(batch->insert_precheck(ids[i], contents[i], titles[i], metas[i], &tokenized));
      // Documents with i % 7 == 3 (3, 10, 17, ...) are checked but left out of both cores, so the
      // batch must ignore their parsed metadata.
      if (i % 7 == 3) continue;  // left out of the batch after the check
    }
    ASSERT_TRUE(
        one->insert_in_mem_inner(ids[i], contents[i], titles[i], metas[i], nullptr, true).ok());
    // DocRef keeps a pointer to titles[i], which stays valid because titles is not resized
    // afterwards.
    refs.push_back(CoreIndex::DocRef{ids[i], contents[i], &titles[i], metas[i]});
  }
  if (prechecked) {
    ASSERT_FALSE(tokenized.metadata.docs.empty());
  }
  size_t committed = 0;
  // Tokenizing apart fills the same batch the check wrote metadata into.
  if (pre_tokenized) CoreIndex::tokenize_batch(Analyzer::standard(), refs, &tokenized);
  ASSERT_TRUE(
      batch->insert_batch(refs, nullptr, true, &committed, pre_tokenized ? &tokenized : nullptr)
          .ok());
  // Every reference is committed, including repeats that insert nothing.
  EXPECT_EQ(committed, refs.size());
  EXPECT_EQ(batch->valid, one->valid);
  EXPECT_EQ(batch->total_len, one->total_len);
  EXPECT_EQ(batch->doc_lens.to_vector(), one->doc_lens.to_vector());
  EXPECT_EQ(batch->delta.doc_lens, one->delta.doc_lens);
  // Postings of both fields and the delta's body postings must match id for id and tf for tf.
  for (auto [a, b] : {std::pair{&one->body_postings, &batch->body_postings},
                      std::pair{&one->title_postings, &batch->title_postings},
                      std::pair{&one->delta.body_postings, &batch->delta.body_postings}}) {
    ASSERT_EQ(a->size(), b->size());
    a->for_each([&](std::string_view term, const PostingList& p) {
      const PostingSpan x = p.all();
      const PostingSpan y = b->at(term).all();
      EXPECT_EQ(std::vector<DocId>(x.begin(), x.end()), std::vector<DocId>(y.begin(), y.end()))
          << term;
      EXPECT_EQ(std::vector<uint16_t>(x.tfs, x.tfs + x.size),
                std::vector<uint16_t>(y.tfs, y.tfs + y.size))
          << term;
    });
  }
  EXPECT_EQ(batch->numeric_fields.at("n")->ids(), one->numeric_fields.at("n")->ids());
  // Metadata indexes, the core's and the live delta's, whose share the batch
  // applies at its end.
  for (auto [a, b] : {std::pair{one.get(), batch.get()}}) {
    for (auto [fa, fb] : {std::pair{&a->field_values, &b->field_values},
                          std::pair{&a->delta.field_values, &b->delta.field_values}}) {
      ASSERT_EQ(fa->size(), fb->size());
      fa->for_each_field([&](std::string_view field, const ValueIndex& values) {
        ASSERT_TRUE(fb->contains(field)) << field;
        ASSERT_EQ(values.size(), fb->at(field).size()) << field;
        values.for_each([&](std::string_view key, const ValueLookup& ids) {
          EXPECT_EQ(ids, fb->at(field).at(key)) << field;
        });
      });
    }
    for (auto [ma, mb] : {std::pair{&a->field_presence, &b->field_presence},
                          std::pair{&a->delta.field_presence, &b->delta.field_presence},
                          std::pair{&a->field_unindexed, &b->field_unindexed},
                          std::pair{&a->delta.field_unindexed, &b->delta.field_unindexed}}) {
      ASSERT_EQ(ma->size(), mb->size());
      for (const auto& [field, ids] : *ma) EXPECT_EQ(ids, mb->at(field)) << field;
    }
    EXPECT_EQ(b->delta.numeric_fields.at("n")->ids(), a->delta.numeric_fields.at("n")->ids());
    // Since every document has n, the delta's numeric count equals its live document count.
    EXPECT_EQ(b->delta.numeric_fields.at("n")->count(), b->delta.valid.cardinality());
  }
}

TEST(CoreIndex, BatchInsertionEqualsOneByOne) {
  // Five variants: inline and pre-tokenized counting, prechecked metadata, and the wide vocabulary
  // with and without both.
  check_batch_equals_one_by_one(false);
  check_batch_equals_one_by_one(true);
  check_batch_equals_one_by_one(true, /*prechecked=*/true);
  check_batch_equals_one_by_one(false, false, /*wide=*/true);
  check_batch_equals_one_by_one(true, /*prechecked=*/true, /*wide=*/true);
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

TEST(CoreIndex, UntrackedDeltaStaysEmpty) {
  TempDir dir;
  auto core = open_core(dir);
  // With delta tracking off, inserts and deletes update only the core: every delta structure stays
  // empty while the postings hold both documents.
  core->track_delta = false;
  ASSERT_TRUE(add(*core, "a", "word here", std::string("title"), R"({"k": "v", "n": 2})").ok());
  ASSERT_TRUE(add(*core, "b", "word").ok());
  core->delete_in_mem("b");
  EXPECT_TRUE(core->delta.valid.isEmpty());
  EXPECT_TRUE(core->delta.deleted_since_fold.isEmpty());
  EXPECT_TRUE(core->delta.body_postings.empty());
  EXPECT_TRUE(core->delta.field_values.empty());
  EXPECT_TRUE(core->delta.doc_lens.empty());
  // Both documents stay in the posting list for "word" after deleting b; only the valid bitmap
  // drops it.
  EXPECT_EQ(core->body_postings.at("word").size(), 2u);
  EXPECT_EQ(core->valid.cardinality(), 1u);
}

}  // namespace
}  // namespace tarnwick
