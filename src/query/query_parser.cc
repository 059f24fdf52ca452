#include "query/query_parser.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "text/fuzzy.h"
#include "text/tokenizer.h"

namespace tarnwick {
namespace {

BoolQuery make_bool(std::vector<BoolClause> clauses) {
  BoolQuery q;
  q.kind = BoolQueryKind::Bool;
  q.clauses = std::move(clauses);
  return q;
}

bool is_empty(const BoolQuery& q) { return q.kind == BoolQueryKind::Empty; }

// The field a leaf or group gets: its own selector, else the nearest enclosing
// group's. Equals applying each group's selector to the group once parsed.
FieldSel scoped(FieldSel selector, FieldSel scope) {
  return selector != FieldSel::Any ? selector : scope;
}

}  // namespace

Occur default_occur_for(std::optional<std::string_view> default_operator) {
  if (!default_operator || default_operator->size() != 3) return Occur::Should;
  const std::string_view s = *default_operator;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  return (lower(s[0]) == 'a' && lower(s[1]) == 'n' && lower(s[2]) == 'd') ? Occur::Must
                                                                          : Occur::Should;
}

BoolQuery QParser::parse_or() { return parse_or_in(FieldSel::Any); }

BoolQuery QParser::parse_or_in(FieldSel scope) {
  std::vector<BoolClause> alternatives;
  BoolQuery first = parse_and(scope);
  if (!is_empty(first)) alternatives.push_back({Occur::Should, std::move(first)});
  while (at(QTokKind::Or)) {
    ++pos_;
    BoolQuery next = parse_and(scope);
    if (!is_empty(next)) alternatives.push_back({Occur::Should, std::move(next)});
  }
  if (alternatives.empty()) return BoolQuery{};
  if (alternatives.size() == 1) return std::move(alternatives[0].query);
  return make_bool(std::move(alternatives));
}

BoolQuery QParser::parse_and(FieldSel scope) {
  std::vector<BoolClause> clauses;
  BoolQuery first = parse_seq(scope);
  if (!is_empty(first)) clauses.push_back({Occur::Must, std::move(first)});
  for (;;) {
    Occur occur;
    if (at(QTokKind::And)) {
      ++pos_;
      occur = Occur::Must;
      if (at(QTokKind::Not)) {
        ++pos_;
        occur = Occur::MustNot;
      }
    } else if (at(QTokKind::Not)) {
      ++pos_;
      occur = Occur::MustNot;
    } else {
      break;
    }
    BoolQuery next = parse_seq(scope);
    if (!is_empty(next)) clauses.push_back({occur, std::move(next)});
  }
  if (clauses.empty()) return BoolQuery{};
  if (clauses.size() == 1 && clauses[0].occur == Occur::Must) {
    return std::move(clauses[0].query);
  }
  return make_bool(std::move(clauses));
}

BoolQuery QParser::parse_seq(FieldSel scope) {
  std::vector<BoolClause> clauses;
  while (const QTok* tok = peek()) {
    if (tok->kind == QTokKind::RParen || tok->kind == QTokKind::And || tok->kind == QTokKind::Or ||
        tok->kind == QTokKind::Not) {
      break;
    }
    const size_t start = pos_;
    bool prefixed = false;
    Occur occur = Occur::Must;
    while (at(QTokKind::Plus) || at(QTokKind::Minus)) {
      // Minus makes the element MustNot; Plus makes it Must unless a Minus
      // came first, which Must as the starting value already gives.
      if (tokens_[pos_].kind == QTokKind::Minus) occur = Occur::MustNot;
      prefixed = true;
      ++pos_;
    }
    FieldSel selector = FieldSel::Any;
    if (at(QTokKind::Field)) selector = tokens_[pos_++].field;
    BoolQuery node = parse_primary(selector, scope);
    if (at(QTokKind::Boost)) {
      if (!is_empty(node)) node.boost = tokens_[pos_].boost;
      ++pos_;
    }
    // Every element starts with a token that one of the steps above consumes
    // (a lone Boost is taken as the boost of an Empty primary); the check
    // keeps a future grammar change from turning into an endless loop.
    if (pos_ == start) break;
    if (!prefixed && is_empty(node)) continue;
    clauses.push_back({prefixed ? occur : default_occur_, std::move(node)});
  }
  if (clauses.empty()) return BoolQuery{};
  if (clauses.size() == 1 && clauses[0].occur != Occur::MustNot && !is_empty(clauses[0].query)) {
    return std::move(clauses[0].query);
  }
  return make_bool(std::move(clauses));
}

BoolQuery QParser::parse_primary(FieldSel selector, FieldSel scope) {
  const QTok* tok = peek();
  if (tok == nullptr) return BoolQuery{};
  const FieldSel field = scoped(selector, scope);
  switch (tok->kind) {
    case QTokKind::Term:
      ++pos_;
      return term_node(tok->text, field);
    case QTokKind::Phrase: {
      ++pos_;
      BoolQuery q;
      // A dropped stop word stays inside the phrase as an empty slot.
      q.tokens = analyzer_.phrase_terms(tok->text);
      if (q.tokens.empty()) return BoolQuery{};
      q.kind = BoolQueryKind::Phrase;
      q.field = field;
      return q;
    }
    case QTokKind::LParen: {
      ++pos_;
      if (++depth_ > kMaxQueryDepth) {
        skip_group();
        --depth_;
        return BoolQuery{};
      }
      BoolQuery group = parse_or_in(field);
      if (at(QTokKind::RParen)) ++pos_;
      --depth_;
      return group;
    }
    default:
      return BoolQuery{};
  }
}

BoolQuery QParser::term_node(std::string_view text, FieldSel field) const {
  // word* is a prefix when the word before the stars is one token.
  const size_t stem_end = text.find_last_not_of('*');
  if (stem_end != std::string_view::npos && stem_end + 1 < text.size()) {
    std::vector<std::string> stem = analyzer_.terms(text.substr(0, stem_end + 1));
    // A stem the analyzer drops (a stop word, one wide letter) stays as
    // written: the expansion refuses it as too short or finds what it finds.
    // A single byte is no term at all (terms have two bytes or more).
    if (stem.empty() && stem_end >= 1) stem.emplace_back(text.substr(0, stem_end + 1));
    if (stem.size() == 1) {
      BoolQuery q;
      q.kind = BoolQueryKind::Term;
      q.field = field;
      q.term = std::move(stem[0]);
      q.prefix = true;
      return q;
    }
  }
  std::vector<std::string> toks = analyzer_.terms(text);
  if (toks.empty()) return BoolQuery{};
  auto leaf = [field](std::string term) {
    BoolQuery q;
    q.kind = BoolQueryKind::Term;
    q.field = field;
    q.term = std::move(term);
    return q;
  };
  if (toks.size() == 1) return leaf(std::move(toks[0]));
  std::vector<BoolClause> clauses;
  clauses.reserve(toks.size());
  for (std::string& t : toks) clauses.push_back({default_occur_, leaf(std::move(t))});
  return make_bool(std::move(clauses));
}

// Skips the rest of a group whose "(" was just consumed: up to and including
// the matching ")", or to the end. Iterative, so a flood of "(" costs no stack.
void QParser::skip_group() {
  size_t open = 1;
  while (pos_ < tokens_.size() && open > 0) {
    const QTokKind kind = tokens_[pos_++].kind;
    if (kind == QTokKind::LParen) ++open;
    if (kind == QTokKind::RParen) --open;
  }
}

BoolQuery parse_bool_query(std::string_view text, Occur default_occur, const Analyzer& analyzer) {
  const std::vector<QTok> tokens = lex_query(text);
  if (tokens.empty()) return BoolQuery{};
  return QParser(tokens, default_occur, analyzer).parse_or();
}

BoolQuery apply_field(BoolQuery query, FieldSel selector) {
  if (selector == FieldSel::Any) return query;
  switch (query.kind) {
    case BoolQueryKind::Term:
    case BoolQueryKind::Phrase:
      if (query.field == FieldSel::Any) query.field = selector;
      break;
    case BoolQueryKind::Bool:
      for (BoolClause& c : query.clauses) c.query = apply_field(std::move(c.query), selector);
      break;
    case BoolQueryKind::Empty:
      break;
  }
  return query;
}

namespace {

// weight x boost, saturated at the largest finite float: nested boosts such as
// "((a^0)^1e30)^1e30" must not reach inf, whose product with a zero boost
// would turn scores into NaN.
float scaled(float weight, float boost) {
  const float w = weight * boost;
  return std::isfinite(w) ? w : std::numeric_limits<float>::max();
}

}  // namespace

void collect_score_leaves(const BoolQuery& query, bool negated, std::vector<ScoreLeaf>* out,
                          float weight) {
  switch (query.kind) {
    case BoolQueryKind::Term:
      if (!negated) out->push_back({query.field, query.term, scaled(weight, query.boost)});
      break;
    case BoolQueryKind::Phrase:
      if (!negated) {
        const float w = scaled(weight, query.boost);
        for (const std::string& t : query.tokens) {
          if (!t.empty()) out->push_back({query.field, t, w});  // not a stop-word gap
        }
      }
      break;
    case BoolQueryKind::Bool: {
      const float w = scaled(weight, query.boost);
      for (const BoolClause& c : query.clauses) {
        collect_score_leaves(c.query, negated != (c.occur == Occur::MustNot), out, w);
      }
      break;
    }
    case BoolQueryKind::Empty:
      break;
  }
}

bool bool_query_has_phrase(const BoolQuery& query) {
  if (query.kind == BoolQueryKind::Phrase) return true;
  if (query.kind != BoolQueryKind::Bool) return false;
  for (const BoolClause& c : query.clauses) {
    if (bool_query_has_phrase(c.query)) return true;
  }
  return false;
}

}  // namespace tarnwick

namespace tarnwick {
namespace {

size_t code_points(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The vocabulary terms a Term node stands for: those starting with a prefix,
// or those within `fuzzy_dist` of the term.
Result<std::vector<std::string>> node_terms(const BoolQuery& q,
                                            const std::vector<std::string>& vocab,
                                            uint64_t fuzzy_dist) {
  const std::string& p = q.term;
  std::vector<std::string> out;
  if (q.prefix) {
    if (code_points(p) < kMinPrefixChars) {
      return Status::InvalidArgument("prefix '" + p + "*' is too short: a prefix needs at least " +
                                     std::to_string(kMinPrefixChars) + " characters");
    }
    for (auto it = std::lower_bound(vocab.begin(), vocab.end(), p);
         it != vocab.end() && std::string_view(*it).starts_with(p); ++it) {
      out.push_back(*it);
    }
  } else {
    const uint32_t d = static_cast<uint32_t>(std::min<uint64_t>(fuzzy_dist, UINT32_MAX));
    const size_t n = code_points(p);
    for (const std::string& t : vocab) {
      const size_t m = code_points(t);
      if ((m > n ? m - n : n - m) <= d && within_levenshtein(p, t, d)) out.push_back(t);
    }
  }
  if (out.size() > kMaxPrefixExpansions) {
    const std::string bound = " matches more than " + std::to_string(kMaxPrefixExpansions);
    if (q.prefix) {
      return Status::InvalidArgument("prefix '" + p + "*'" + bound + " terms; use a longer prefix");
    }
    return Status::InvalidArgument("term '" + p + "' within edit distance " +
                                   std::to_string(fuzzy_dist) + bound +
                                   " terms; use a smaller fuzzy_dist");
  }
  return out;
}

Status expand_node(BoolQuery* q, const std::vector<std::string>& vocab, uint64_t fuzzy_dist) {
  if (q->kind == BoolQueryKind::Bool) {
    for (BoolClause& c : q->clauses) TW_RETURN_IF_ERROR(expand_node(&c.query, vocab, fuzzy_dist));
    return Status::Ok();
  }
  if (q->kind != BoolQueryKind::Term || (!q->prefix && fuzzy_dist == 0)) return Status::Ok();
  TW_ASSIGN_OR_RETURN(std::vector<std::string> terms, node_terms(*q, vocab, fuzzy_dist));
  q->prefix = false;
  if (terms.empty()) return Status::Ok();  // no such term: matches nothing
  std::vector<BoolClause> clauses;
  clauses.reserve(terms.size());
  for (std::string& t : terms) {
    BoolQuery leaf;
    leaf.kind = BoolQueryKind::Term;
    leaf.field = q->field;
    leaf.term = std::move(t);
    clauses.push_back({Occur::Should, std::move(leaf)});
  }
  BoolQuery group;
  group.kind = BoolQueryKind::Bool;
  group.boost = q->boost;
  group.clauses = std::move(clauses);
  *q = std::move(group);
  return Status::Ok();
}

bool needs_vocabulary(const BoolQuery& q, uint64_t fuzzy_dist) {
  if (q.kind == BoolQueryKind::Term) return q.prefix || fuzzy_dist > 0;
  if (q.kind != BoolQueryKind::Bool) return false;
  return std::any_of(q.clauses.begin(), q.clauses.end(),
                     [&](const BoolClause& c) { return needs_vocabulary(c.query, fuzzy_dist); });
}

}  // namespace

Status expand_vocabulary_terms(BoolQuery* tree, const VocabularyScan& vocabulary,
                               uint64_t fuzzy_dist) {
  if (!needs_vocabulary(*tree, fuzzy_dist)) return Status::Ok();
  std::vector<std::string> vocab;
  vocabulary([&](std::string_view t) { vocab.emplace_back(t); });
  std::sort(vocab.begin(), vocab.end());
  vocab.erase(std::unique(vocab.begin(), vocab.end()), vocab.end());
  return expand_node(tree, vocab, fuzzy_dist);
}

}  // namespace tarnwick
