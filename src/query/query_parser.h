// Parse trees of the boolean query language and the recursive-descent parser
// that builds them from lex_query's tokens. The language has no syntax errors:
// anything the grammar cannot use (stray operators, dangling prefixes,
// unbalanced parentheses, empty phrases, nesting deeper than kMaxQueryDepth)
// is absorbed into Empty nodes or ignored, so every string yields a tree.
//
// Grammar, loosest binding first:
//   parse_or  := parse_and (OR parse_and)*          alternatives are Should
//   parse_and := parse_seq ((AND [NOT] | NOT) parse_seq)*
//                the first and each AND operand are Must, NOT operands MustNot
//   parse_seq := element*   up to ")", AND, OR, NOT or the end
//   element   := (+|-)* [field:] primary [^boost]
//   primary   := Term | Phrase | "(" parse_or [")"]
// Bare adjacent elements combine with the parser's default occur.
//
// The parser is a security boundary (queries come from end users):
//   - recursion only through groups, and a group deeper than kMaxQueryDepth is
//     skipped without recursing, so stack use is bounded whatever the input;
//   - every token is visited a bounded number of times (field scopes are
//     inherited while parsing instead of re-applied to finished subtrees), so
//     time and memory are linear in the input;
//   - the trees it returns are at most a small constant times kMaxQueryDepth
//     deep, so the recursive helpers below and the destructor are bounded too.
//
// Trees are plain values: no sharing, no pointers into the query string.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "query/query_lexer.h"
#include "sys/status.h"
#include "text/analyzer.h"

namespace tarnwick {

// Deepest group nesting the parser descends into; a group nested deeper
// becomes Empty.
inline constexpr int kMaxQueryDepth = 128;

enum class Occur : uint8_t { Must, Should, MustNot };

enum class BoolQueryKind : uint8_t {
  Empty,   // matches nothing; dropped wherever the grammar allows
  Term,    // field, boost, term
  Phrase,  // field, boost, tokens (at least one)
  Bool,    // clauses, boost
};

struct BoolClause;

struct BoolQuery {
  BoolQueryKind kind = BoolQueryKind::Empty;
  FieldSel field = FieldSel::Any;  // Term and Phrase
  float boost = 1.0f;              // Term, Phrase and Bool
  std::string term;                // Term: one normalized token
  // Term written as word*: `term` is a prefix the search expands over the
  // vocabulary (expand_prefix_terms) before anything else reads the tree.
  bool prefix = false;
  std::vector<std::string> tokens;  // Phrase: normalized tokens
  std::vector<BoolClause> clauses;  // Bool: in source order
};

struct BoolClause {
  Occur occur;
  BoolQuery query;
};

// A weighted term that scoring uses.
struct ScoreLeaf {
  FieldSel field;
  std::string term;
  float weight;
};

// Occur of bare adjacent terms for the `default_operator` argument: "and" in
// any ASCII case selects Must; any other text, or none, selects Should.
Occur default_occur_for(std::optional<std::string_view> default_operator);

// Recursive-descent parser over a token list; see the grammar above. Holds a
// view of the tokens, which must outlive it. Single use, single thread.
class QParser {
 public:
  QParser(std::span<const QTok> tokens, Occur default_occur,
          const Analyzer& analyzer = Analyzer::standard())
      : tokens_(tokens), default_occur_(default_occur), analyzer_(analyzer) {}

  // Parses one disjunction from the current position. Tokens left after it
  // returns (after an unmatched ")") are not consumed; the search ignores them.
  BoolQuery parse_or();

  // Number of tokens consumed so far.
  size_t position() const { return pos_; }

 private:
  BoolQuery parse_or_in(FieldSel scope);
  BoolQuery parse_and(FieldSel scope);
  BoolQuery parse_seq(FieldSel scope);
  BoolQuery parse_primary(FieldSel selector, FieldSel scope);
  BoolQuery term_node(std::string_view text, FieldSel field) const;
  void skip_group();
  const QTok* peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
  bool at(QTokKind kind) const { return pos_ < tokens_.size() && tokens_[pos_].kind == kind; }

  std::span<const QTok> tokens_;
  size_t pos_ = 0;
  int depth_ = 0;
  Occur default_occur_;
  // Turns words and phrases into the store's terms.
  const Analyzer& analyzer_;
};

// Prefix terms: at least kMinPrefixChars code points, at most
// kMaxPrefixExpansions vocabulary terms each; a fuzzy term at most as many.
inline constexpr size_t kMinPrefixChars = 2;
inline constexpr size_t kMaxPrefixExpansions = 1024;

// Reports every term of a vocabulary (any order, repeats allowed).
using VocabularyScan = std::function<void(const std::function<void(std::string_view)>&)>;

// Replaces every prefix Term of `tree` by the Should group of the distinct
// vocabulary terms that start with it, and, when `fuzzy_dist` > 0, every
// other Term by the Should group of the terms within that edit distance of
// it (itself included when present); same field and boost. A Term with no
// such vocabulary term stays and matches nothing. A prefix shorter than
// kMinPrefixChars, or a Term with more than kMaxPrefixExpansions terms, is
// an InvalidArgument naming it.
Status expand_vocabulary_terms(BoolQuery* tree, const VocabularyScan& vocabulary,
                               uint64_t fuzzy_dist = 0);

// Lexes and parses `text` as the search does: an empty token list gives Empty
// without running the parser; tokens after an unmatched ")" are ignored.
BoolQuery parse_bool_query(std::string_view text, Occur default_occur,
                           const Analyzer& analyzer = Analyzer::standard());

// Scopes `query` to `selector`: Term and Phrase nodes whose field is Any take
// it (an explicit inner field wins); Bool nodes pass it to every clause; with
// selector Any the tree is unchanged. The parser produces the same scoping
// while it parses; this is for trees built or combined elsewhere.
BoolQuery apply_field(BoolQuery query, FieldSel selector);

// Appends the score leaves of `query`: a Term or each token of a Phrase gives
// (field, term, weight x node boost) unless `negated`; a Bool recurses into
// each clause with negated toggled by MustNot and weight multiplied by its
// boost. Leaves under an even number of MustNot clauses count. Weights
// saturate at the largest finite float instead of overflowing to inf.
void collect_score_leaves(const BoolQuery& query, bool negated, std::vector<ScoreLeaf>* out,
                          float weight);

// True when a Phrase node occurs anywhere in the tree, also under MustNot.
bool bool_query_has_phrase(const BoolQuery& query);

}  // namespace tarnwick
