// fuzz-links: tarnwick_query
//
// Fuzz target for the boolean query language: arbitrary bytes through the
// lexer, the parser under both default operators, the tree helpers and the
// quoted-phrase extraction. Besides what ASan and UBSan catch (overreads,
// stack exhaustion, overflow), it traps when a tree breaks what the searches
// rely on:
//   - Term and Phrase nodes hold tokens of at least 2 bytes, Phrases at least
//     one; Bool nodes hold at least one clause; boosts and score-leaf
//     weights are finite and >= 0;
//   - a Should clause never holds Empty (only a prefixed element can);
//   - the tree is no deeper than the nesting limit allows;
//   - after apply_field with Title or Body no leaf is left unscoped;
//   - Term tokens of the lexer are substrings of the input.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "query/query_lexer.h"
#include "query/query_parser.h"
#include "query/query_phrases.h"

namespace {

using namespace tarnwick;

// Each group adds at most three Bool levels (alternatives, AND clauses,
// sequence), and a multi-token term one more.
constexpr int kMaxTreeDepth = 3 * (kMaxQueryDepth + 1) + 2;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_token(const std::string& t) { check(t.size() >= 2); }

void check_tree(const BoolQuery& q, int depth, bool scoped) {
  check(depth <= kMaxTreeDepth);
  check(std::isfinite(q.boost) && q.boost >= 0.0f);
  switch (q.kind) {
    case BoolQueryKind::Empty:
      break;
    case BoolQueryKind::Term:
      check_token(q.term);
      check(!scoped || q.field != FieldSel::Any);
      break;
    case BoolQueryKind::Phrase:
      check(!q.tokens.empty());
      for (const std::string& t : q.tokens) check_token(t);
      check(!scoped || q.field != FieldSel::Any);
      break;
    case BoolQueryKind::Bool:
      check(!q.clauses.empty());
      for (const BoolClause& c : q.clauses) {
        check(!(c.occur == Occur::Should && c.query.kind == BoolQueryKind::Empty));
        check_tree(c.query, depth + 1, scoped);
      }
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<QTok> tokens = lex_query(text);
  for (const QTok& t : tokens) {
    if (t.kind == QTokKind::Term) check(text.find(t.text) != std::string_view::npos);
    if (t.kind == QTokKind::Boost) check(std::isfinite(t.boost) && t.boost >= 0.0f);
  }
  for (Occur def : {Occur::Should, Occur::Must}) {
    QParser parser(tokens, def);
    BoolQuery q = parser.parse_or();
    check(parser.position() <= tokens.size());
    check_tree(q, 0, false);
    std::vector<ScoreLeaf> leaves;
    collect_score_leaves(q, false, &leaves, 1.0f);
    for (const ScoreLeaf& l : leaves) check(std::isfinite(l.weight) && l.weight >= 0.0f);
    (void)bool_query_has_phrase(q);
    check_tree(apply_field(std::move(q), FieldSel::Title), 0, true);
  }
  for (const auto& phrase : extract_quoted_phrases(text)) {
    check(phrase.size() >= 2);
    for (const std::string& t : phrase) check_token(t);
  }
  return 0;
}
