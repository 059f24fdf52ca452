#include "search/plain_search.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "index/result_weight.h"
#include "search/bm25_search.h"
#include "search/hit_lists.h"
#include "search/index_access.h"
#include "search/phrases.h"
#include "sys/env_config.h"
#include "text/fuzzy.h"
#include "text/tokenizer.h"

namespace tarnwick {
namespace {

// Candidate sets up to this size are scored by membership tests; larger
// ones by walking each set over the sorted candidates.
constexpr uint64_t kMembershipScoringMax = 256;

void add_span(const PostingList& list, DocId lo, DocId hi, Bitmap* out) {
  const PostingSpan s = list.range(lo, hi);
  out->addMany(s.size, s.ids);
}

// One token's sets over the view: title and body, each the union of the
// base's and the delta's fuzzy term sets (their ids are disjoint).
struct TokenSets {
  Bitmap title;
  Bitmap body;
};

// Scores of the candidates (ascending id): per token, title_boost when in
// its title set, body_boost when in its body set, summed in token order.
std::vector<ScoredHit> match_count_scores(const Bitmap& cands, const std::vector<TokenSets>& sets,
                                          float title_boost, float body_boost) {
  std::vector<ScoredHit> hits;
  hits.reserve(static_cast<size_t>(cands.cardinality()));
  if (cands.cardinality() <= kMembershipScoringMax) {
    for (DocId d : cands) {
      float s = 0.0f;
      for (const TokenSets& t : sets) {
        if (t.title.contains(d)) s += title_boost;
        if (t.body.contains(d)) s += body_boost;
      }
      hits.push_back(ScoredHit{d, s});
    }
    return hits;
  }
  // Ids are read out in bulk (iterating a bitmap one id at a time costs
  // more than the scoring).
  std::vector<DocId> ids(static_cast<size_t>(cands.cardinality()));
  cands.toUint32Array(ids.data());
  for (DocId d : ids) hits.push_back(ScoredHit{d, 0.0f});
  // Both lists ascend, so one forward pointer finds each hit.
  auto add_over = [&](const Bitmap& set, float boost) {
    const Bitmap both = cands & set;
    ids.resize(static_cast<size_t>(both.cardinality()));
    both.toUint32Array(ids.data());
    size_t i = 0;
    for (DocId d : ids) {
      while (hits[i].id != d) ++i;
      hits[i].score += boost;
    }
  };
  for (const TokenSets& t : sets) {
    add_over(t.title, title_boost);
    add_over(t.body, body_boost);
  }
  return hits;
}

// The matched, filtered and scored hits over the pinned view, ascending id.
std::vector<ScoredHit> view_hits(LockedCore& core, const std::shared_ptr<const Snapshot>& view,
                                 const std::vector<std::string>& tokens,
                                 const PlainSearchArgs& args, size_t cap) {
  const ViewAccess a(view, &core);
  if (tokens.empty()) {
    if (!args.filter) return {};
    return newest_first_hits(a.evaluate_filter(*args.filter, nullptr), cap, 1.0f);
  }
  const Snapshot& snap = *view;
  const Base& base = *snap.base;
  const Delta& delta = *snap.delta;
  const DocId first = delta.first_id, bound = snap.id_bound();
  const bool with_delta = !delta.empty();
  const uint64_t d = args.fuzzy_dist;
  std::shared_ptr<const BaseFuzzyVocab> base_vocab;
  BaseFuzzyVocab delta_vocab;
  if (d > 0) {
    base_vocab = base.fuzzy_length_buckets();
    if (with_delta) {
      // The delta's own vocabulary for this call: its terms with ids in range.
      auto in_view = [first, bound](const PostingList& l) {
        return !l.range(first, bound).empty();
      };
      delta_vocab.title = build_field_fuzzy_vocab(delta.title_postings, in_view);
      delta_vocab.body = build_field_fuzzy_vocab(delta.body_postings, in_view);
    }
  }
  std::vector<TokenSets> sets(tokens.size());
  Bitmap cands;
  for (size_t i = 0; i < tokens.size(); ++i) {
    TokenSets& t = sets[i];
    t.title = fuzzy_term_set(tokens[i], d, base.title_postings,
                             base_vocab ? &base_vocab->title : nullptr, 0, first);
    t.body = fuzzy_term_set(tokens[i], d, base.body_postings,
                            base_vocab ? &base_vocab->body : nullptr, 0, first);
    if (with_delta) {
      t.title |= fuzzy_term_set(tokens[i], d, delta.title_postings,
                                d > 0 ? &delta_vocab.title : nullptr, first, bound);
      t.body |= fuzzy_term_set(tokens[i], d, delta.body_postings,
                               d > 0 ? &delta_vocab.body : nullptr, first, bound);
    }
    Bitmap docs = t.title | t.body;
    if (i == 0) {
      cands = std::move(docs);
    } else if (args.match_any) {
      cands |= docs;
    } else {
      cands &= docs;
    }
  }
  cands &= a.live_set();
  if (args.filter && !cands.isEmpty()) cands = a.evaluate_filter(*args.filter, &cands);
  if (cands.isEmpty()) return {};
  return match_count_scores(cands, sets, args.title_boost, args.body_boost);
}

// The phrase bonus of one document: title_boost x n when its title holds
// the query's tokens as a phrase, body_boost x n when its content does.
// The phrase may hold stop-word gaps (empty slots); n counts its terms.
float phrase_bonus(const Analyzer& analyzer, std::string_view title, std::string_view content,
                   const std::vector<std::string>& phrase, float title_boost, float body_boost) {
  const float n = static_cast<float>(
      std::count_if(phrase.begin(), phrase.end(), [](const std::string& t) { return !t.empty(); }));
  float bonus = 0.0f;
  if (analyzer.text_contains_phrase(title, phrase)) bonus += title_boost * n;
  if (analyzer.text_contains_phrase(content, phrase)) bonus += body_boost * n;
  return bonus;
}

// A budget check before reading a document's title and content for the
// rerank: 4 x their stored lengths must fit in the whole budget.
bool rerank_read_fits(const DocFiles& files, DocId id, std::optional<uint64_t> budget) {
  if (!budget) return true;
  const uint64_t stored =
      sat_add(files.title_length(id).value_or(0), files.content_length(id).value_or(0));
  return text_weight(stored) <= *budget;
}

// Deferred mode without a budget: every selected hit gets its row; the
// first `pool` of them get their phrase bonus from the texts the row reads.
std::vector<ResultRow> deferred_rows(const DocFiles& files, const std::vector<ScoredHit>& hits,
                                     const RowOptions& rows, const std::vector<std::string>& phrase,
                                     const PlainSearchArgs& args, size_t pool, uint64_t take) {
  RowOptions with_content = rows;
  with_content.return_content = true;
  std::vector<ResultRow> out = assemble_results(files, hits, with_content);
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    order[i] = i;
    if (i < pool) {
      out[i].score += phrase_bonus(*rows.analyzer, out[i].title, out[i].content.value_or(""),
                                   phrase, args.title_boost, args.body_boost);
    }
    if (!args.return_content) out[i].content.reset();
  }
  std::vector<ScoredHit> rescored(out.size());
  for (size_t i = 0; i < out.size(); ++i) rescored[i] = ScoredHit{hits[i].id, out[i].score};
  std::sort(order.begin(), order.end(),
            [&](size_t x, size_t y) { return hit_before(rescored[x], rescored[y]); });
  std::vector<ResultRow> kept;
  for (size_t i = 0; i < order.size() && i < take; ++i) kept.push_back(std::move(out[order[i]]));
  return kept;
}

}  // namespace

Bitmap fuzzy_term_set(std::string_view token, uint64_t d, const PostingMap& map,
                      const FieldFuzzyVocab* vocab, DocId lo, DocId hi) {
  Bitmap out;
  if (const PostingList* own = map.find(token)) add_span(*own, lo, hi, &out);
  if (d == 0 || vocab == nullptr) return out;
  for_each_fuzzy_match(token, d, vocab->buckets, [&](std::string_view, uint32_t id) {
    add_span(*vocab->lists[id], lo, hi, &out);
  });
  return out;
}

Result<std::vector<ResultRow>> do_search(LockedCore& core,
                                         const std::shared_ptr<const Snapshot>& view,
                                         const PlainSearchArgs& args) {
  // 1. The window.
  //    Totals, facets and a numeric order need every match.
  const SearchWindow window = search_window(args.limit, args.page, args.page_size);
  if (!args.all_hits && (window.empty || window.cap == 0)) return std::vector<ResultRow>();
  const bool every = args.all_hits != nullptr || args.sort.has_value();
  const size_t cap = every ? SIZE_MAX : static_cast<size_t>(std::min<uint64_t>(window.cap, SIZE_MAX));

  // 2. Tokens: all of them (highlight, the rerank phrase) and the distinct
  //    ones (matching).
  const Analyzer& analyzer = *core.analyzer;
  const std::vector<std::string> all_tokens = analyzer.terms(args.query);
  const std::vector<std::string> tokens = distinct_query_terms(args.query, analyzer);
  // The whole query as a phrase for the rerank, stop words kept as gaps.
  const std::vector<std::string> query_phrase = analyzer.phrase_terms(args.query);
  RowOptions rows;
  rows.return_content = args.return_content;
  rows.highlight = args.highlight;
  rows.highlight_window = args.highlight_window;
  rows.fuzzy_dist = static_cast<uint32_t>(std::min<uint64_t>(args.fuzzy_dist, UINT32_MAX));
  rows.analyzer = &analyzer;
  if (args.highlight) rows.highlight_terms = all_tokens;

  // 3. Matching and scoring on the pinned view.
  std::vector<ScoredHit> hits = view_hits(core, view, tokens, args, cap);

  // 4. Quoted phrases.
  const std::vector<std::vector<std::string>> phrases =
      extract_quoted_phrases(args.query, analyzer);
  if (!phrases.empty() && !hits.empty()) {
    ReaderMutexLock lock(core.mu);
    TW_ASSIGN_OR_RETURN(hits, filter_by_quoted_phrases(core.index->files, std::move(hits), phrases,
                                                       args.budget, analyzer));
  }

  if (args.all_hits) {
    *args.all_hits = std::move(hits);
    return std::vector<ResultRow>();
  }
  if (args.sort) {
    return numeric_ordered_rows(core, *view, std::move(hits), *args.sort, window, rows,
                                args.budget);
  }

  // 5. The phrase rerank decision.
  const bool rerank = !args.page_size && !config::disable_phrase_rerank() && args.fuzzy_dist == 0 &&
                      all_tokens.size() >= 2 && !hits.empty();
  const size_t pool = std::max(sat_mul(cap, config::phrase_rerank_mult()), cap);
  const bool deferred = rerank && (args.return_content || args.highlight);

  if (rerank && !deferred) {
    // 6. Eager: rescore the pool's best hits, then cut to cap.
    ReaderMutexLock lock(core.mu);
    const DocFiles& files = core.index->files;
    hits = top_k_hits(std::move(hits), pool);
    for (ScoredHit& h : hits) {
      if (!rerank_read_fits(files, h.id, args.budget)) {
        return Status::InvalidArgument(kBudgetExceeded);
      }
      h.score += phrase_bonus(analyzer, files.get_title(h.id), files.get_document(h.id),
                              query_phrase, args.title_boost, args.body_boost);
    }
    hits = page_of(top_k_into_sorted(std::move(hits), cap), window);
    if (args.budget) return assemble_bounded_results(files, hits, rows, *args.budget);
    return assemble_results(files, hits, rows);
  }

  // 7. The k best: the pool in deferred mode, else cap.
  hits = top_k_hits(std::move(hits), deferred ? pool : cap);
  ReaderMutexLock lock(core.mu);
  const DocFiles& files = core.index->files;
  if (!deferred) {
    // 8. The page.
    hits = page_of(std::move(hits), window);
    if (args.budget) return assemble_bounded_results(files, hits, rows, *args.budget);
    return assemble_results(files, hits, rows);
  }
  const size_t bonus_pool = config::deferred_phrase_pool(pool);
  if (!args.budget) {
    // 9. Deferred without a budget: the bonus rides on the rows' reads.
    return deferred_rows(files, hits, rows, query_phrase, args, bonus_pool, window.take);
  }
  // 10. Deferred with a budget: the bonus first (each read checked against
  //     the whole budget), then the cut and the bounded rows.
  for (size_t i = 0; i < hits.size() && i < bonus_pool; ++i) {
    const DocId id = hits[i].id;
    if (!rerank_read_fits(files, id, args.budget)) return Status::InvalidArgument(kBudgetExceeded);
    hits[i].score += phrase_bonus(analyzer, files.get_title(id), files.get_document(id),
                                  query_phrase, args.title_boost, args.body_boost);
  }
  hits = top_k_into_sorted(std::move(hits),
                           static_cast<size_t>(std::min<uint64_t>(window.take, SIZE_MAX)));
  return assemble_bounded_results(files, hits, rows, *args.budget);
}

}  // namespace tarnwick
