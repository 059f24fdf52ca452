#include "search/query_search.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "index/result_weight.h"
#include "query/query_phrases.h"
#include "search/bm25_kernel.h"
#include "search/hit_lists.h"
#include "search/index_access.h"
#include "search/read_counts.h"
#include "sys/env_config.h"
#include "text/fuzzy.h"
#include "text/tokenizer.h"

namespace tarnwick {
namespace {

// Test hook: "writer" forces the writer path, "reading" forces the writer
// path with frequencies counted by reading the documents. Results must not
// depend on it.
enum class TestQueryPath { kAuto, kWriter, kReading };
TestQueryPath TEST_forced_query_path() {
  const std::optional<std::string> v = env_raw("TARNWICK_TEST_QUERY_PATH");
  if (!v) return TestQueryPath::kAuto;
  if (*v == "writer") return TestQueryPath::kWriter;
  if (*v == "reading") return TestQueryPath::kReading;
  return TestQueryPath::kAuto;
}

// A set of ids in [lo, hi) as one bit per id: filled from posting spans in
// any order of spans at a fixed cost per id, read out in ascending order.
class IdBits {
 public:
  IdBits(DocId lo, DocId hi) : lo_(lo), words_((static_cast<size_t>(hi - lo) + 63) / 64, 0) {}
  // Every id of `s` lies in [lo, hi).
  void set_all(const PostingSpan& s) {
    // Ids ascend: bits of one word gather in a register, and the word is
    // written once, not once per id.
    if (s.size == 0) return;
    uint32_t w = (s.ids[0] - lo_) >> 6;
    uint64_t acc = 0;
    for (size_t i = 0; i < s.size; ++i) {
      const uint32_t off = s.ids[i] - lo_;
      if ((off >> 6) != w) {
        words_[w] |= acc;
        w = off >> 6;
        acc = 0;
      }
      acc |= uint64_t{1} << (off & 63);
    }
    words_[w] |= acc;
  }
  Bitmap to_bitmap() const {
    std::vector<DocId> ids;
    for (size_t w = 0; w < words_.size(); ++w) {
      for (uint64_t b = words_[w]; b; b &= b - 1) {
        ids.push_back(lo_ + static_cast<DocId>(w * 64 + __builtin_ctzll(b)));
      }
    }
    Bitmap out;
    out.addMany(ids.size(), ids.data());
    return out;
  }

 private:
  DocId lo_;
  std::vector<uint64_t> words_;
};

// The postings one evaluation reads: one half of a view (ids in [lo, hi)),
// or the writer's whole index, with the live set of those ids.
struct PostingSource {
  const PostingMap* title;
  const PostingMap* body;
  DocId lo;
  DocId hi;
  const Bitmap* live;

  PostingSpan span(TextField f, std::string_view term) const {
    const PostingList* list = (f == TextField::kTitle ? title : body)->find(term);
    return list ? list->range(lo, hi) : PostingSpan{};
  }
  void add_span(TextField f, std::string_view term, Bitmap* out) const {
    const PostingSpan s = span(f, term);
    out->addMany(s.size, s.ids);
  }
  uint64_t term_postings(FieldSel field, std::string_view term) const {
    uint64_t n = 0;
    if (field != FieldSel::Body) n += span(TextField::kTitle, term).size;
    if (field != FieldSel::Title) n += span(TextField::kBody, term).size;
    return n;
  }
  void set_term_bits(FieldSel field, std::string_view term, IdBits* bits) const {
    if (field != FieldSel::Body) bits->set_all(span(TextField::kTitle, term));
    if (field != FieldSel::Title) bits->set_all(span(TextField::kBody, term));
  }
  // The documents whose scoped field(s) hold `term` (deleted ids included).
  Bitmap term_set(FieldSel field, std::string_view term) const {
    Bitmap out;
    if (field != FieldSel::Body) add_span(TextField::kTitle, term, &out);
    if (field != FieldSel::Title) add_span(TextField::kBody, term, &out);
    return out;
  }
};

// Reads titles and contents for phrase verification from the writer's
// files (caller holds the core's read lock). With a budget, a read whose
// stored text weighs more than the whole budget is not done: it yields an
// empty text and marks the evaluation over budget.
class PhraseReader {
 public:
  PhraseReader(const DocFiles& files, std::optional<uint64_t> budget, const Analyzer& analyzer)
      : files_(files), budget_(budget), analyzer_(analyzer) {}
  const Analyzer& analyzer() const { return analyzer_; }
  std::string title(DocId d) { return fits(files_.title_length(d)) ? files_.get_title(d) : ""; }
  std::string content(DocId d) {
    return fits(files_.content_length(d)) ? files_.get_document(d) : "";
  }
  bool over_budget() const { return over_; }

 private:
  bool fits(std::optional<uint64_t> stored) {
    if (!budget_ || text_weight(stored.value_or(0)) <= *budget_) return true;
    over_ = true;
    return false;
  }
  const DocFiles& files_;
  std::optional<uint64_t> budget_;
  const Analyzer& analyzer_;
  bool over_ = false;
};

// Evaluates a tree to its match set over one source. `reader` verifies
// phrases; it is null only for trees without phrases. Recursion follows the
// tree, whose depth the parser bounds.
class BoolEvaluator {
 public:
  BoolEvaluator(const PostingSource& src, PhraseReader* reader) : src_(src), reader_(reader) {}

  Bitmap matches(const BoolQuery& q) {
    Bitmap out = eval(q);
    out &= *src_.live;
    return out;
  }

 private:
  Bitmap eval(const BoolQuery& q) {
    switch (q.kind) {
      case BoolQueryKind::Empty:
        return Bitmap();
      case BoolQueryKind::Term:
        return src_.term_set(q.field, q.term);
      case BoolQueryKind::Phrase:
        return phrase(q);
      case BoolQueryKind::Bool:
        return boolean(q);
    }
    return Bitmap();
  }

  Bitmap phrase(const BoolQuery& q) {
    Bitmap cands;
    bool first = true;
    for (const std::string& token : q.tokens) {
      if (token.empty()) continue;  // a stop word's place: any word fits
      Bitmap s = src_.term_set(q.field, token);
      if (first) {
        cands = std::move(s);
        first = false;
      } else {
        cands &= s;
      }
      if (cands.isEmpty()) return cands;
    }
    if (q.tokens.size() == 1) return cands;
    // Deleted documents are never read: they cannot match, and a budget
    // must not fail on them.
    cands &= *src_.live;
    Bitmap out;
    if (!reader_) return out;  // unreachable: trees with phrases get a reader
    for (DocId d : cands) {
      bool found = false;
      const Analyzer& analyzer = reader_->analyzer();
      if (q.field != FieldSel::Body)
        found = analyzer.text_contains_phrase(reader_->title(d), q.tokens);
      if (!found && q.field != FieldSel::Title) {
        found = analyzer.text_contains_phrase(reader_->content(d), q.tokens);
      }
      if (found) out.add(d);
    }
    return out;
  }

  Bitmap boolean(const BoolQuery& q) {
    bool has_must = false, has_should = false;
    for (const BoolClause& c : q.clauses) {
      has_must |= c.occur == Occur::Must;
      has_should |= c.occur == Occur::Should;
    }
    if (!has_must && has_should) return union_of_should(q);
    Bitmap r;
    if (has_must) {
      // Should clauses only score here.
      bool first = true;
      for (const BoolClause& c : q.clauses) {
        if (c.occur != Occur::Must) continue;
        Bitmap s = eval(c.query);
        if (first) {
          r = std::move(s);
          first = false;
        } else {
          r &= s;
        }
        if (r.isEmpty()) return r;
      }
    } else {
      r = *src_.live;
    }
    for (const BoolClause& c : q.clauses) {
      if (r.isEmpty()) break;
      if (c.occur == Occur::MustNot) r -= eval(c.query);
    }
    return r;
  }

  // The Should clauses united, then the MustNot clauses removed. Many or
  // long term lists are set in one bit array over the source's ids and
  // turned into a bitmap once: a bitmap per term and a union per term cost
  // far more when a long query unites hundreds of lists.
  Bitmap union_of_should(const BoolQuery& q) {
    uint64_t term_postings = 0;
    for (const BoolClause& c : q.clauses) {
      if (c.occur == Occur::Should && c.query.kind == BoolQueryKind::Term) {
        term_postings += src_.term_postings(c.query.field, c.query.term);
      }
    }
    const uint64_t span = src_.hi > src_.lo ? src_.hi - src_.lo : 0;
    const bool dense = term_postings >= kDenseUnionMin && term_postings * 32 >= span;
    Bitmap r;
    if (dense) {
      IdBits bits(src_.lo, src_.hi);
      for (const BoolClause& c : q.clauses) {
        if (c.occur == Occur::Should && c.query.kind == BoolQueryKind::Term) {
          src_.set_term_bits(c.query.field, c.query.term, &bits);
        }
      }
      r = bits.to_bitmap();
    }
    for (const BoolClause& c : q.clauses) {
      if (c.occur != Occur::Should || (dense && c.query.kind == BoolQueryKind::Term)) continue;
      r |= eval(c.query);
    }
    for (const BoolClause& c : q.clauses) {
      if (r.isEmpty()) break;
      if (c.occur == Occur::MustNot) r -= eval(c.query);
    }
    return r;
  }

  // Below this many postings a bitmap per term is cheaper than a bit array.
  static constexpr uint64_t kDenseUnionMin = 4096;

  const PostingSource& src_;
  PhraseReader* reader_;
};

// The kernel's inputs for the merged leaves: a leaf's field weight is its
// weight x the field boost x the field idf; a leaf scoped to one field has
// no postings in the other. `scratch` owns merged spans.
template <IndexAccess A>
struct PreparedLeaves {
  std::vector<Bm25Term> terms;
  std::vector<PostingScratch> scratch;
  std::vector<std::shared_ptr<const BlockBounds>> bounds;  // kept alive
  float avgdl = 1.0f;

  // `stats`, when given, replaces the index's own N, total length and
  // document frequencies.
  PreparedLeaves(const A& a, const std::vector<ScoreLeaf>& leaves, float title_boost,
                 float body_boost, bool with_blocks, const CollectionStats* stats)
      : terms(leaves.size()), scratch(2 * leaves.size()) {
    const CollectionFigures fig(stats, a.live_count(), a.total_len());
    for (size_t i = 0; i < leaves.size(); ++i) {
      const ScoreLeaf& leaf = leaves[i];
      Bm25Term& t = terms[i];
      if (leaf.field != FieldSel::Body) {
        t.title = a.postings(TextField::kTitle, leaf.term, &scratch[2 * i]);
        if (!t.title.empty()) {
          t.title_w = leaf.weight * title_boost * fig.idf(leaf.term, true, [&] {
            return bm25_live_df(t.title, a.dead_set(), a.has_deletions());
          });
        }
      }
      if (leaf.field != FieldSel::Title) {
        t.body = a.postings(TextField::kBody, leaf.term, &scratch[2 * i + 1]);
        if (!t.body.empty()) {
          t.body_w = leaf.weight * body_boost * fig.idf(leaf.term, false, [&] {
            return bm25_live_df(t.body, a.dead_set(), a.has_deletions());
          });
        }
      }
      if (!with_blocks) continue;
      if (!t.title.empty()) {
        if (std::shared_ptr<const BlockBounds> b = a.block_bounds(TextField::kTitle, leaf.term)) {
          t.title_blocks = b.get();
          bounds.push_back(std::move(b));
        }
      }
      if (!t.body.empty()) {
        if (std::shared_ptr<const BlockBounds> b = a.block_bounds(TextField::kBody, leaf.term)) {
          t.body_blocks = b.get();
          bounds.push_back(std::move(b));
        }
      }
    }
    avgdl = fig.avgdl();
  }
};

// Scores every document of `matches` (ascending id) by the merged leaves.
// Documents holding none of the leaf terms in a scored field score 0.
template <IndexAccess A>
std::vector<ScoredHit> score_leaves_daat(const A& a, const std::vector<ScoreLeaf>& leaves,
                                         float title_boost, float body_boost, const Bitmap& matches,
                                         const CollectionStats* stats) {
  PreparedLeaves<A> prepared(a, leaves, title_boost, body_boost, false, stats);
  Bm25Request req;
  req.terms = &prepared.terms;
  req.match_any = true;
  req.restrict = &matches;
  req.avgdl = prepared.avgdl;
  req.k = 0;
  std::vector<ScoredHit> scored = bm25_score(req, [&a](DocId d) { return a.doc_len(d); });
  if (scored.size() == matches.cardinality()) return scored;
  std::vector<DocId> ids(static_cast<size_t>(matches.cardinality()));
  matches.toUint32Array(ids.data());
  std::vector<ScoredHit> all;
  all.reserve(ids.size());
  size_t j = 0;
  for (DocId d : ids) {
    if (j < scored.size() && scored[j].id == d) {
      all.push_back(scored[j++]);
    } else {
      all.push_back(ScoredHit{d, 0.0f});
    }
  }
  return all;
}

// A tree whose match set is exactly its leaves' document sets combined: one
// term, or a group of terms that are all required (`*all_must`) or all
// optional. With positive weights every match then scores above 0, so the
// kernel's pruned top k over the leaves is the top k of the match set.
bool flat_positive_terms(const BoolQuery& tree, const std::vector<ScoreLeaf>& leaves,
                         float title_boost, float body_boost, bool* all_must) {
  if (!(title_boost > 0.0f && body_boost > 0.0f) || leaves.empty()) return false;
  for (const ScoreLeaf& leaf : leaves) {
    if (!(leaf.weight > 0.0f)) return false;
  }
  if (tree.kind == BoolQueryKind::Term) {
    *all_must = false;
    return true;
  }
  if (tree.kind != BoolQueryKind::Bool || tree.clauses.empty()) return false;
  const Occur occur = tree.clauses[0].occur;
  if (occur == Occur::MustNot) return false;
  for (const BoolClause& c : tree.clauses) {
    if (c.occur != occur || c.query.kind != BoolQueryKind::Term) return false;
  }
  *all_must = occur == Occur::Must;
  return true;
}

// The k best hits of a flat tree over the pinned view, best first.
std::vector<ScoredHit> top_k_flat(const ViewAccess& a, const std::vector<ScoreLeaf>& leaves,
                                  float title_boost, float body_boost, bool all_must, size_t k,
                                  const CollectionStats* stats) {
  PreparedLeaves<ViewAccess> prepared(a, leaves, title_boost, body_boost, true, stats);
  Bm25Request req;
  req.terms = &prepared.terms;
  req.match_any = !all_must;
  req.dead = a.has_deletions() ? &a.dead_set() : nullptr;
  req.avgdl = prepared.avgdl;
  req.k = k;
  return bm25_score(req, [&a](DocId d) { return a.doc_len(d); });
}

// A tree without phrases tested one document at a time over the pinned
// view, by the same rules as BoolEvaluator: a top k whose candidates come
// from the leaves' lists asks about few documents, where building the match
// set would read every posting of every term. Term nodes keep one cursor
// per field, so the ids asked must ascend. Deleted ids are not excluded
// here (the kernel's dead set does that).
class TreeMatcher final : public DocTest {
 public:
  TreeMatcher(const ViewAccess& a, const BoolQuery& tree) { root_ = add(a, tree); }
  bool contains(DocId d) override { return eval(root_, d); }

 private:
  struct Node {
    BoolQueryKind kind = BoolQueryKind::Empty;
    bm25_internal::SpanCursor title, body;
    uint64_t postings = 0;
    // Children in kids_[begin, end): Must first (fewest postings first, so
    // a miss comes soonest), then Should (most postings first, so a hit
    // comes soonest), then MustNot.
    uint32_t begin = 0, end = 0;
    uint32_t musts = 0, shoulds = 0;
  };

  uint32_t add(const ViewAccess& a, const BoolQuery& q) {
    Node n;
    n.kind = q.kind;
    if (q.kind == BoolQueryKind::Term) {
      auto cursor = [&](TextField f) {
        const PostingSpan s = a.postings(f, q.term, &scratch_.emplace_back());
        n.postings += s.size;
        return bm25_internal::SpanCursor{s.ids, s.tfs, s.size, 0};
      };
      if (q.field != FieldSel::Body) n.title = cursor(TextField::kTitle);
      if (q.field != FieldSel::Title) n.body = cursor(TextField::kBody);
    } else if (q.kind == BoolQueryKind::Bool) {
      std::vector<std::pair<Occur, uint32_t>> kids;
      for (const BoolClause& c : q.clauses) kids.emplace_back(c.occur, add(a, c.query));
      auto rank = [](Occur o) { return o == Occur::Must ? 0 : o == Occur::Should ? 1 : 2; };
      std::stable_sort(kids.begin(), kids.end(), [&](const auto& x, const auto& y) {
        if (rank(x.first) != rank(y.first)) return rank(x.first) < rank(y.first);
        const uint64_t px = nodes_[x.second].postings, py = nodes_[y.second].postings;
        return x.first == Occur::Should ? px > py : px < py;
      });
      n.begin = static_cast<uint32_t>(kids_.size());
      for (const auto& [occur, k] : kids) {
        n.musts += occur == Occur::Must;
        n.shoulds += occur == Occur::Should;
        kids_.push_back(k);
        n.postings += occur == Occur::MustNot ? 0 : nodes_[k].postings;
      }
      n.end = static_cast<uint32_t>(kids_.size());
    }
    nodes_.push_back(n);
    return static_cast<uint32_t>(nodes_.size() - 1);
  }

  bool eval(uint32_t i, DocId d) {
    Node& n = nodes_[i];
    switch (n.kind) {
      case BoolQueryKind::Term: {
        const bool in_title = n.title.seek(d);
        return n.body.seek(d) || in_title;
      }
      case BoolQueryKind::Bool: {
        uint32_t k = n.begin;
        bool r = true;  // only MustNot clauses: every live document
        if (n.musts) {
          for (; k < n.begin + n.musts; ++k) {
            if (!eval(kids_[k], d)) return false;
          }
        } else if (n.shoulds) {
          r = false;
          for (; k < n.begin + n.shoulds && !r; ++k) r = eval(kids_[k], d);
          if (!r) return false;
        }
        for (k = n.begin + n.musts + n.shoulds; k < n.end; ++k) {
          if (eval(kids_[k], d)) return false;
        }
        return true;
      }
      default:
        return false;  // Empty; phrases never come here
    }
  }

  std::deque<PostingScratch> scratch_;  // merged spans of the cursors
  std::vector<Node> nodes_;
  std::vector<uint32_t> kids_;
  uint32_t root_ = 0;
};

// The k best hits among the documents holding a leaf term that lie in
// `matches` (when given) and pass `admit` (when given), best first, by the
// pruned kernel. Empty when one of them scored 0 or less (a leaf weight
// rounded to 0): the caller then scores every match.
std::optional<std::vector<ScoredHit>> top_k_scored(const ViewAccess& a,
                                                   const std::vector<ScoreLeaf>& leaves,
                                                   float title_boost, float body_boost,
                                                   const Bitmap* matches, DocTest* admit, size_t k,
                                                   const CollectionStats* stats) {
  PreparedLeaves<ViewAccess> prepared(a, leaves, title_boost, body_boost, true, stats);
  Bm25Request req;
  req.terms = &prepared.terms;
  req.match_any = true;
  req.restrict = matches;
  req.dead = a.has_deletions() ? &a.dead_set() : nullptr;
  req.admit = admit;
  req.avgdl = prepared.avgdl;
  req.k = k;
  std::vector<ScoredHit> hits = bm25_score(req, [&a](DocId d) { return a.doc_len(d); });
  for (const ScoredHit& h : hits) {
    if (!(h.score > 0.0f)) return std::nullopt;
  }
  return hits;
}

// The k best hits of `matches` (k below its size), best first: the scored
// ones, then, when fewer than k matches hold a leaf term, the others with
// score 0, newest first (their place in a full sort).
std::optional<std::vector<ScoredHit>> top_k_of_matches(const ViewAccess& a,
                                                       const std::vector<ScoreLeaf>& leaves,
                                                       float title_boost, float body_boost,
                                                       const Bitmap& matches, size_t k,
                                                       const CollectionStats* stats) {
  std::optional<std::vector<ScoredHit>> hits =
      top_k_scored(a, leaves, title_boost, body_boost, &matches, nullptr, k, stats);
  if (!hits || hits->size() >= k) return hits;
  Bitmap zero = matches;
  for (const ScoredHit& h : *hits) zero.remove(h.id);
  for (const ScoredHit& h : newest_first_hits(zero, k - hits->size(), 0.0f)) hits->push_back(h);
  return hits;
}

// Leaf weights and boosts all above 0: every match holding a leaf term in a
// scored field then scores above 0.
bool positive_weights(const std::vector<ScoreLeaf>& leaves, float title_boost, float body_boost) {
  if (!(title_boost > 0.0f && body_boost > 0.0f)) return false;
  for (const ScoreLeaf& leaf : leaves) {
    if (!(leaf.weight > 0.0f)) return false;
  }
  return true;
}

// The writer's index without term frequencies or lengths: each matched
// document's leaf-term counts and length come from re-tokenizing its title
// and content. Caller holds the core's read lock.
Result<std::vector<ScoredHit>> score_leaves_by_reading(
    const CoreAccess& a, const std::vector<ScoreLeaf>& leaves, float title_boost, float body_boost,
    const Bitmap& matches, std::optional<uint64_t> budget, const CollectionStats* stats) {
  const uint64_t n = a.live_count();
  const CollectionFigures fig(stats, n, a.total_len());
  const size_t t = leaves.size();
  std::vector<float> title_w(t, 0.0f), body_w(t, 0.0f);
  // Leaf positions per distinct term.
  SlotsByTerm position;
  for (size_t i = 0; i < t; ++i) {
    const ScoreLeaf& leaf = leaves[i];
    PostingScratch unused;
    if (leaf.field != FieldSel::Body) {
      const PostingSpan s = a.postings(TextField::kTitle, leaf.term, &unused);
      if (!s.empty()) {
        title_w[i] = leaf.weight * title_boost * fig.idf(leaf.term, true, [&] {
          return bm25_live_df(s, a.dead_set(), a.has_deletions());
        });
      }
    }
    if (leaf.field != FieldSel::Title) {
      const PostingSpan s = a.postings(TextField::kBody, leaf.term, &unused);
      if (!s.empty()) {
        body_w[i] = leaf.weight * body_boost * fig.idf(leaf.term, false, [&] {
          return bm25_live_df(s, a.dead_set(), a.has_deletions());
        });
      }
    }
    position[leaf.term].push_back(i);
  }
  std::vector<DocId> docs;
  docs.reserve(static_cast<size_t>(matches.cardinality()));
  for (DocId d : matches) docs.push_back(d);
  TW_ASSIGN_OR_RETURN(ReadCounts read, read_term_counts(*a.core().analyzer, a.core().files, docs,
                                                        position, t, budget));
  const float avgdl = stats != nullptr           ? fig.avgdl()
                      : a.has_lengths() && n > 0 ? bm25_avgdl(a.total_len(), n)
                                                 : bm25_avgdl(read.length_sum, docs.size());
  std::vector<ScoredHit> hits;
  hits.reserve(docs.size());
  for (size_t c = 0; c < docs.size(); ++c) {
    const float norm = bm25_norm(read.lengths[c], avgdl);
    float s = 0.0f;
    for (size_t i = 0; i < t; ++i) {
      const uint16_t tf_t = read.title_tf(c, i), tf_b = read.body_tf(c, i);
      if (tf_t && leaves[i].field != FieldSel::Body) s += bm25_part(tf_t, norm, title_w[i]);
      if (tf_b && leaves[i].field != FieldSel::Title) s += bm25_part(tf_b, norm, body_w[i]);
    }
    hits.push_back(ScoredHit{docs[c], s});
  }
  return hits;
}

PostingSource core_source(const CoreIndex& core) {
  return PostingSource{&core.title_postings, &core.body_postings, 0, core.doc_count(), &core.valid};
}

// Both halves of `snap`, united, minus the ids deleted since the fold.
// `reader` may be null for trees without phrases.
Bitmap view_matches(const Snapshot& snap, const BoolQuery& tree, PhraseReader* reader) {
  const Base& base = *snap.base;
  const Delta& delta = *snap.delta;
  const PostingSource b{&base.title_postings, &base.body_postings, 0, delta.first_id, &base.valid};
  Bitmap matches = BoolEvaluator(b, reader).matches(tree);
  if (delta.empty()) return matches;
  const PostingSource d{&delta.title_postings, &delta.body_postings, delta.first_id,
                        snap.id_bound(), &delta.valid};
  matches |= BoolEvaluator(d, reader).matches(tree);
  matches -= delta.deleted_since_fold;
  return matches;
}

// Hits of the view path, every match with its score (ascending id), or the
// filter's matches newest first for an empty tree.
Result<std::vector<ScoredHit>> view_hits(LockedCore& core,
                                         const std::shared_ptr<const Snapshot>& view,
                                         const BoolQuery& tree, const QuerySearchArgs& args,
                                         const std::vector<ScoreLeaf>& leaves, size_t cap) {
  const ViewAccess a(view, &core);
  if (tree.kind == BoolQueryKind::Empty) {
    if (!args.filter) return std::vector<ScoredHit>();
    return newest_first_hits(a.evaluate_filter(*args.filter, nullptr), cap, 0.0f);
  }
  bool all_must = false;
  if (!args.filter &&
      flat_positive_terms(tree, leaves, args.title_boost, args.body_boost, &all_must)) {
    return top_k_flat(a, leaves, args.title_boost, args.body_boost, all_must, cap,
                      args.stats.get());
  }
  // A top k of a tree without phrases: matches tested one candidate at a
  // time. Fewer than k scored hits leave room for matches that score 0,
  // which only the match set can name.
  const bool ranked = cap < SIZE_MAX && !leaves.empty() &&
                      positive_weights(leaves, args.title_boost, args.body_boost);
  const bool has_phrase = bool_query_has_phrase(tree);
  if (ranked && !args.filter && !has_phrase) {
    TreeMatcher tree_test(a, tree);
    std::optional<std::vector<ScoredHit>> top = top_k_scored(
        a, leaves, args.title_boost, args.body_boost, nullptr, &tree_test, cap, args.stats.get());
    if (top && top->size() >= cap) return std::move(*top);
  }
  Bitmap matches;
  if (has_phrase) {
    ReaderMutexLock lock(core.mu);
    PhraseReader reader(core.index->files, args.budget, *core.analyzer);
    matches = view_matches(*view, tree, &reader);
    if (reader.over_budget()) return Status::InvalidArgument(kBudgetExceeded);
  } else {
    matches = view_matches(*view, tree, nullptr);
  }
  if (args.filter && !matches.isEmpty()) matches = a.evaluate_filter(*args.filter, &matches);
  if (matches.isEmpty()) return std::vector<ScoredHit>();
  if (leaves.empty()) return newest_first_hits(matches, cap, 0.0f);
  if (ranked && cap < matches.cardinality()) {
    std::optional<std::vector<ScoredHit>> top = top_k_of_matches(
        a, leaves, args.title_boost, args.body_boost, matches, cap, args.stats.get());
    if (top) return std::move(*top);
  }
  return score_leaves_daat(a, leaves, args.title_boost, args.body_boost, matches, args.stats.get());
}

// Hits of the writer path, restricted to what the pinned view holds (the
// writer may be ahead of it; restricting before the cut keeps `cap` hits).
Result<std::vector<ScoredHit>> writer_hits(LockedCore& core,
                                           const std::shared_ptr<const Snapshot>& view,
                                           const BoolQuery& tree, const QuerySearchArgs& args,
                                           const std::vector<ScoreLeaf>& leaves, size_t cap,
                                           bool force_reading) {
  const Bitmap visible = view->live_set();
  ReaderMutexLock lock(core.mu);
  const CoreAccess a(*core.index);
  if (tree.kind == BoolQueryKind::Empty) {
    if (!args.filter) return std::vector<ScoredHit>();
    return newest_first_hits(a.evaluate_filter(*args.filter, &visible), cap, 0.0f);
  }
  // Unbounded phrase checks read freely; bounded ones charge each read.
  PhraseReader reader(core.index->files, args.budget, *core.analyzer);
  const PostingSource src = core_source(*core.index);
  Bitmap matches =
      BoolEvaluator(src, bool_query_has_phrase(tree) ? &reader : nullptr).matches(tree);
  if (reader.over_budget()) return Status::InvalidArgument(kBudgetExceeded);
  matches &= visible;
  if (args.filter && !matches.isEmpty()) matches = a.evaluate_filter(*args.filter, &matches);
  if (matches.isEmpty()) return std::vector<ScoredHit>();
  if (leaves.empty()) return newest_first_hits(matches, cap, 0.0f);
  if (a.has_tf() && a.has_lengths() && !force_reading) {
    return score_leaves_daat(a, leaves, args.title_boost, args.body_boost, matches,
                             args.stats.get());
  }
  return score_leaves_by_reading(a, leaves, args.title_boost, args.body_boost, matches, args.budget,
                                 args.stats.get());
}

}  // namespace

std::vector<ScoreLeaf> merged_score_leaves(const BoolQuery& query) {
  std::vector<ScoreLeaf> raw;
  collect_score_leaves(query, false, &raw, 1.0f);
  std::vector<ScoreLeaf> merged;
  absl::flat_hash_map<std::pair<FieldSel, std::string>, size_t> at;
  for (ScoreLeaf& leaf : raw) {
    auto [it, fresh] = at.try_emplace(std::make_pair(leaf.field, leaf.term), merged.size());
    if (fresh) {
      merged.push_back(std::move(leaf));
    } else {
      merged[it->second].weight += leaf.weight;
    }
  }
  return merged;
}

Result<std::vector<ResultRow>> do_search_query(LockedCore& core,
                                               const std::shared_ptr<const Snapshot>& view,
                                               const QuerySearchArgs& args) {
  // 1. The window.
  //    Totals, facets and a numeric order need every match.
  const SearchWindow window = search_window(args.limit, args.page, args.page_size);
  if (!args.all_hits && (window.empty || window.cap == 0)) return std::vector<ResultRow>();
  const bool every = args.all_hits != nullptr || args.sort.has_value();
  const size_t cap =
      every ? SIZE_MAX : static_cast<size_t>(std::min<uint64_t>(window.cap, SIZE_MAX));

  // 2. The tree, its scoring leaves and the highlight terms.
  BoolQuery tree =
      args.tree
          ? *args.tree
          : parse_bool_query(args.query, default_occur_for(args.default_operator), *core.analyzer);
  //    Prefix and fuzzy terms expand over the pinned view's vocabulary (its
  //    base and delta, title and body): the terms the search can find.
  TW_RETURN_IF_ERROR(expand_vocabulary_terms(
      &tree,
      [&view](const auto& emit) {
        auto each = [&emit](std::string_view term, const PostingList&) { emit(term); };
        view->base->title_postings.for_each(each);
        view->base->body_postings.for_each(each);
        view->delta->title_postings.for_each(each);
        view->delta->body_postings.for_each(each);
      },
      args.fuzzy_dist));
  const std::vector<ScoreLeaf> leaves = merged_score_leaves(tree);
  RowOptions rows;
  rows.return_content = args.return_content;
  rows.highlight = args.highlight;
  rows.highlight_window = args.highlight_window;
  rows.analyzer = core.analyzer;
  if (args.highlight) {
    for (const ScoreLeaf& leaf : leaves) {
      if (std::find(rows.highlight_terms.begin(), rows.highlight_terms.end(), leaf.term) ==
          rows.highlight_terms.end()) {
        rows.highlight_terms.push_back(leaf.term);
      }
    }
  }

  // 3. Matching and scoring: the pinned view when it carries frequencies
  //    and lengths, else the writer's index.
  const TestQueryPath forced = TEST_forced_query_path();
  const Base& base = *view->base;
  std::vector<ScoredHit> hits;
  if (base.has_tf && base.has_lengths && forced == TestQueryPath::kAuto) {
    TW_ASSIGN_OR_RETURN(hits, view_hits(core, view, tree, args, leaves, cap));
  } else {
    TW_ASSIGN_OR_RETURN(
        hits, writer_hits(core, view, tree, args, leaves, cap, forced == TestQueryPath::kReading));
  }

  if (args.all_hits) {
    *args.all_hits = std::move(hits);
    return std::vector<ResultRow>();
  }
  if (args.sort) {
    return numeric_ordered_rows(core, *view, std::move(hits), *args.sort, window, rows,
                                args.budget);
  }

  // 4. Top-k, the page, the rows.
  hits = page_of(top_k_hits(std::move(hits), cap), window);
  ReaderMutexLock lock(core.mu);
  if (args.budget) return assemble_bounded_results(core.index->files, hits, rows, *args.budget);
  return assemble_results(core.index->files, hits, rows);
}

Result<std::vector<ResultRow>> do_search_bm25_or_fuzzy(LockedCore& core,
                                                       const std::shared_ptr<const Snapshot>& view,
                                                       Bm25SearchArgs& args) {
  if (args.fuzzy_dist == 0) return do_search_bm25(core, view, args);
  const Analyzer& analyzer = *core.analyzer;
  const Occur occur = args.match_any ? Occur::Should : Occur::Must;
  std::vector<BoolClause> clauses;
  for (std::string& term : distinct_query_terms(args.query, analyzer)) {
    BoolQuery leaf;
    leaf.kind = BoolQueryKind::Term;
    leaf.term = std::move(term);
    clauses.push_back({occur, std::move(leaf)});
  }
  for (std::vector<std::string>& tokens : extract_quoted_phrases(args.query, analyzer)) {
    BoolQuery phrase;
    phrase.kind = BoolQueryKind::Phrase;
    phrase.tokens = std::move(tokens);
    clauses.push_back({Occur::Must, std::move(phrase)});
  }
  QuerySearchArgs q;
  q.query = args.query;
  if (!clauses.empty()) {
    q.tree.emplace();
    q.tree->kind = BoolQueryKind::Bool;
    q.tree->clauses = std::move(clauses);
  } else {
    q.tree.emplace();  // Empty: no terms, nothing matches
  }
  q.filter = std::move(args.filter);
  q.limit = args.limit;
  q.page = args.page;
  q.page_size = args.page_size;
  q.return_content = args.return_content;
  q.highlight = args.highlight;
  q.highlight_window = args.highlight_window;
  q.budget = args.budget;
  q.fuzzy_dist = args.fuzzy_dist;
  q.all_hits = args.all_hits;
  q.sort = args.sort;
  return do_search_query(core, view, q);
}

}  // namespace tarnwick
