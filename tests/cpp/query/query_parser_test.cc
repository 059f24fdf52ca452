// The boolean query parser: a table of queries (including every malformed
// shape the language absorbs) with their trees, the nesting limit, random
// queries checked against an independent model of the grammar, inputs of a
// megabyte, and the helpers that read trees (scoring leaves, phrase check).
#include "query/query_parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "query/query_phrases.h"

namespace tarnwick {
namespace {

// Returns an empty string for a boost of exactly 1, so nodes with the default boost print without
// a suffix. Other values print with %g, so 3 gives "^3" and 0.5 gives "^0.5".
std::string fmt_boost(float b) {
  if (b == 1.0f) return "";
  char buf[32];
  std::snprintf(buf, sizeof buf, "^%g", static_cast<double>(b));
  return buf;
}

// Any FieldSel other than Title or Body prints no prefix, so unscoped leaves print as bare terms.
std::string field_prefix(FieldSel f) {
  return f == FieldSel::Title ? "title:" : f == FieldSel::Body ? "body:" : "";
}

// Compact tree notation: terms as [field:]term, phrases as [field:]"a b",
// Bool nodes as {clauses} with each clause prefixed + (Must), ? (Should) or
// - (MustNot), Empty as <>; a boost other than 1 follows as ^b.
std::string show(const BoolQuery& q) {
  // Bool nodes recurse through their clauses, so the braces in the output mirror the nesting of
  // the tree exactly.
  switch (q.kind) {
    case BoolQueryKind::Empty:
      return "<>";
    case BoolQueryKind::Term:
      return field_prefix(q.field) + q.term + fmt_boost(q.boost);
    case BoolQueryKind::Phrase: {
      std::string s = field_prefix(q.field) + "\"";
      for (size_t i = 0; i < q.tokens.size(); ++i) s += (i ? " " : "") + q.tokens[i];
      return s + "\"" + fmt_boost(q.boost);
    }
    case BoolQueryKind::Bool: {
      std::string s = "{";
      for (size_t i = 0; i < q.clauses.size(); ++i) {
        const BoolClause& c = q.clauses[i];
        s += i ? " " : "";
        // Any occur other than Must or Should prints as "-", which is how MustNot clauses are
        // shown.
        s += c.occur == Occur::Must ? "+" : c.occur == Occur::Should ? "?" : "-";
        s += show(c.query);
      }
      return s + "}" + fmt_boost(q.boost);
    }
  }
  // Reached only if kind holds none of the four enumerators handled above.
  return "?";
}

// occur is the default operator given to clauses that have no prefix: Should shows as "?" and Must
// as "+".
std::string parse_or_show(const std::string& text, Occur occur) {
  return show(parse_bool_query(text, occur));
}

// Every shape of the language, well-formed or not: the language has no syntax
// errors, so each malformed piece must be absorbed exactly as listed here.
TEST(QueryParserTest, Table) {
  struct Case {
    std::string query;
    std::string with_or;   // default operator OR
    std::string with_and;  // default operator AND
  };
  // The expected trees encode these rules. AND joins whole sequences and OR joins the AND chains.
  // A lone + clause is unwrapped while a lone - clause stays wrapped. Words that tokenize to
  // nothing vanish unless a prefix keeps them as <>. A group boost replaces the inner one. A field
  // scope fills in only leaves that have no field of their own, and "url:" is not a field.
  const Case cases[] = {
      // Plain shapes.
      {"", "<>", "<>"},
      {"hello", "hello", "hello"},
      {"Hello World", "{?hello ?world}", "{+hello +world}"},
      {"a1 b2 OR c3", "{?{?a1 ?b2} ?c3}", "{?{+a1 +b2} ?c3}"},
      {"aa AND bb cc", "{+aa +{?bb ?cc}}", "{+aa +{+bb +cc}}"},
      {"aa AND NOT bb", "{+aa -bb}", "{+aa -bb}"},
      {"aa NOT bb", "{+aa -bb}", "{+aa -bb}"},
      {"aa -bb", "{?aa -bb}", "{+aa -bb}"},
      {"+aa bb", "{+aa ?bb}", "{+aa +bb}"},
      {"+aa", "aa", "aa"},
      {"-aa", "{-aa}", "{-aa}"},
      {"+-aa", "{-aa}", "{-aa}"},
      {"-+aa", "{-aa}", "{-aa}"},
      {"NOT xx", "{-xx}", "{-xx}"},
      {"aa OR bb OR cc", "{?aa ?bb ?cc}", "{?aa ?bb ?cc}"},
      // Fields and scoping.
      {"title:(red OR blue) -body:green", "{?{?title:red ?title:blue} -body:green}",
       "{+{?title:red ?title:blue} -body:green}"},
      {"Title:xx", "title:xx", "title:xx"},
      {"title:(aa body:bb \"cc dd\")", "{?title:aa ?body:bb ?title:\"cc dd\"}",
       "{+title:aa +body:bb +title:\"cc dd\"}"},
      {"body:(aa (bb title:(cc dd)))", "{?body:aa ?{?body:bb ?{?title:cc ?title:dd}}}",
       "{+body:aa +{+body:bb +{+title:cc +title:dd}}}"},
      {"title:e-mail", "title:mail", "title:mail"},
      {"title:foo-bar", "{?title:foo ?title:bar}", "{+title:foo +title:bar}"},
      {"url:x", "url", "url"},
      {"url:xy", "{?url ?xy}", "{+url +xy}"},
      {"title:", "<>", "<>"},
      {"title: aa", "title:aa", "title:aa"},  // the field takes the next primary
      // Terms that tokenize to several tokens, one, or none.
      {"foo-bar", "{?foo ?bar}", "{+foo +bar}"},
      {"v1.2.3", "v123", "v123"},
      {"Caf\xc3\xa9", "cafe", "cafe"},
      {"a", "<>", "<>"},
      {"a bb", "bb", "bb"},
      {"!!", "<>", "<>"},
      {"-!!", "{-<>}", "{-<>}"},
      {"+!! aa", "{+<> ?aa}", "{+<> +aa}"},
      // Phrases.
      {"\"new york\"", "\"new york\"", "\"new york\""},
      {"\"york\"", "\"york\"", "\"york\""},
      {"\"\"", "<>", "<>"},
      {"\"a\"", "<>", "<>"},
      {"-\"new york\" xx", "{-\"new york\" ?xx}", "{-\"new york\" +xx}"},
      {"\"say \\\"hi\\\" now\"", "\"say hi now\"", "\"say hi now\""},
      {"\"unterminated phrase", "\"unterminated phrase\"", "\"unterminated phrase\""},
      // Boosts.
      {"aa^2 bb", "{?aa^2 ?bb}", "{+aa^2 +bb}"},
      {"aa^ bb", "{?aa ?bb}", "{+aa +bb}"},
      {"aa^x", "aa", "aa"},  // the word x tokenizes to nothing
      {"aa^xy", "{?aa ?xy}", "{+aa +xy}"},
      {"(aa bb)^3", "{?aa ?bb}^3", "{+aa +bb}^3"},
      {"(aa)^3", "aa^3", "aa^3"},
      {"(aa^2)^3", "aa^3", "aa^3"},
      {"foo-bar^2", "{?foo ?bar}^2", "{+foo +bar}^2"},
      {"\"aa bb\"^0.5", "\"aa bb\"^0.5", "\"aa bb\"^0.5"},
      {"^2 aa", "aa", "aa"},
      {"!!^2 aa", "aa", "aa"},
      {"aa^1.2.3", "aa", "aa"},
      // Unbalanced parentheses and stray operators.
      {"aa ) bb", "aa", "aa"},
      {"(aa", "aa", "aa"},
      {"((aa bb", "{?aa ?bb}", "{+aa +bb}"},
      {")", "<>", "<>"},
      {"()", "<>", "<>"},
      {"( ) aa", "aa", "aa"},
      {"AND", "<>", "<>"},
      {"OR OR aa OR", "aa", "aa"},
      {"aa AND", "aa", "aa"},
      {"aa AND AND bb", "{+aa +bb}", "{+aa +bb}"},
      {"aa NOT", "aa", "aa"},
      {"NOT", "<>", "<>"},
      {"aa OR NOT bb", "{?aa ?{-bb}}", "{?aa ?{-bb}}"},
      {"+AND aa", "{+{+<>} +aa}", "{+{+<>} +aa}"},
      {"-", "<>", "<>"},
      {"- aa", "aa", "aa"},
      {"aa +", "aa", "aa"},
      {"+(aa bb)", "{?aa ?bb}", "{+aa +bb}"},
      {"-(aa bb)", "{-{?aa ?bb}}", "{-{+aa +bb}}"},
      {"title:(", "<>", "<>"},
      {"-()", "{-<>}", "{-<>}"},
  };
  // Each query is parsed under both default operators, so one table covers both columns.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_or_show(c.query, Occur::Should), c.with_or) << "OR query: " << c.query;
    EXPECT_EQ(parse_or_show(c.query, Occur::Must), c.with_and) << "AND query: " << c.query;
  }
}

// Only a case-insensitive exact match of "and" selects Must. nullopt, the empty string, near
// misses, a leading space and a non-ASCII first letter all fall back to Should.
TEST(QueryParserTest, DefaultOperatorArgument) {
  EXPECT_EQ(default_occur_for(std::nullopt), Occur::Should);
  for (const char* s : {"and", "AND", "aNd"}) EXPECT_EQ(default_occur_for(s), Occur::Must) << s;
  for (const char* s : {"or", "OR", "", "an", "andd", " and", "\xc3\xa1nd"}) {
    EXPECT_EQ(default_occur_for(s), Occur::Should) << s;
  }
}

// Wraps inner in depth matching parentheses, which gives inner a group nesting depth of exactly
// depth.
std::string nested(int depth, const std::string& inner) {
  return std::string(depth, '(') + inner + std::string(depth, ')');
}

// kMaxQueryDepth is 128. At 128 levels the query parses normally, and at 129 the whole over-deep
// group turns into Empty.
TEST(QueryParserTest, NestingLimit) {
  EXPECT_EQ(kMaxQueryDepth, 128);
  EXPECT_EQ(parse_or_show(nested(128, "aa"), Occur::Should), "aa");
  EXPECT_EQ(parse_or_show(nested(129, "aa"), Occur::Should), "<>");
  EXPECT_EQ(parse_or_show(nested(128, "aa bb"), Occur::Must), "{+aa +bb}");
  EXPECT_EQ(parse_or_show(nested(129, "aa bb"), Occur::Must), "<>");
  // The skipped group ends at its matching ")": what follows still counts.
  EXPECT_EQ(parse_or_show(nested(129, "aa (bb) cc") + " dd", Occur::Should), "dd");
  // The outer "(" puts aa at depth 129, so only aa's inner group is dropped. bb sits at depth 1
  // and survives.
  EXPECT_EQ(parse_or_show("(" + nested(128, "aa") + " bb)", Occur::Should), "bb");
  // Sibling groups do not add up: depth is nesting, not count.
  std::string siblings;
  // 127 outer levels plus each sibling's own "(" reach exactly 128, the limit, so all 300 siblings
  // are kept as separate clauses.
  for (int i = 0; i < 300; ++i) siblings += "(aa) ";
  const BoolQuery q = parse_bool_query(nested(127, siblings), Occur::Should);
  ASSERT_EQ(q.kind, BoolQueryKind::Bool);
  EXPECT_EQ(q.clauses.size(), 300u);
  // Field scopes pass through the full depth.
  EXPECT_EQ(parse_or_show("title:" + nested(128, "aa"), Occur::Should), "title:aa");
}

// Inputs of a megabyte: no stack overflow, the expected tree. Their time is
// measured by bench/query_parser_bench.cc, not asserted here.
TEST(QueryParserTest, MegabyteInputs) {
  // Each input is 2^20 bytes made of a single repeated character or unit.
  const size_t mb = 1 << 20;
  // Too many "(" exceed the depth limit, so the result is Empty.
  EXPECT_EQ(parse_or_show(std::string(mb, '('), Occur::Should), "<>");
  // Every ")" is stray and is dropped.
  EXPECT_EQ(parse_or_show(std::string(mb, ')'), Occur::Should), "<>");
  // The quotes pair up into empty phrases, which vanish.
  EXPECT_EQ(parse_or_show(std::string(mb, '"'), Occur::Should), "<>");
  // All but the last "-" act as prefixes. The last becomes the term "-", which tokenizes to
  // nothing, so one MustNot clause over Empty remains.
  EXPECT_EQ(parse_or_show(std::string(mb, '-'), Occur::Should), "{-<>}");
  // A "^" with no number after it is dropped, so nothing remains.
  EXPECT_EQ(parse_or_show(std::string(mb, '^'), Occur::Should), "<>");
  std::string terms;
  while (terms.size() < mb) terms += "ab cd ";
  const BoolQuery flat = parse_bool_query(terms, Occur::Must);
  ASSERT_EQ(flat.kind, BoolQueryKind::Bool);
  EXPECT_EQ(flat.clauses.size(), terms.size() / 3);
  std::string ands;
  while (ands.size() < mb) ands += "ab AND NOT cd OR ";
  EXPECT_EQ(parse_bool_query(ands, Occur::Should).kind, BoolQueryKind::Bool);
  std::string groups;
  while (groups.size() < mb) groups += "title:(ab ";
  const BoolQuery deep = parse_bool_query(groups, Occur::Should);
  EXPECT_EQ(deep.kind, BoolQueryKind::Bool);
  // The escaped quote does not close the phrase, so the phrase runs unterminated to the end. A
  // lone quote tokenizes to nothing, so each 9-byte unit after the opening quote adds exactly two
  // tokens.
  std::string phrase = "\"";
  while (phrase.size() < mb) phrase += "ab cd \\\" ";
  const BoolQuery ph = parse_bool_query(phrase, Occur::Should);
  ASSERT_EQ(ph.kind, BoolQueryKind::Phrase);
  EXPECT_EQ(ph.tokens.size(), (phrase.size() - 1) / 9 * 2);
}

// ---------------------------------------------------------------------------
// Independent model of the grammar. Random queries are generated as syntax
// trees, rendered to text, and the expected parse tree is derived from the
// syntax tree by the language's rules (field scopes applied to finished
// groups, as the rules state them), without going through the lexer.

struct Or;

// A node of the independent syntax tree that the generator builds, the renderer prints and the
// Model evaluates. Only the member that matches kind is filled in.
struct Primary {
  enum Kind { kWord, kPhrase, kGroup } kind;
  std::string word;                // kWord: as written
  std::vector<std::string> words;  // kPhrase: the words, joined by spaces
  std::shared_ptr<Or> group;       // kGroup (always closed)
};

// One element of a sequence. field_spelling is exactly what gets rendered; its mixed case
// ("title:" and "BODY:") tests that field names are case-insensitive. boost is used only when
// has_boost is set.
struct Elem {
  std::string prefixes;  // '+' and '-'
  FieldSel field = FieldSel::Any;
  std::string field_spelling;
  Primary primary;
  bool has_boost = false;
  int boost = 1;  // rendered as an integer
};

struct Seq {
  std::vector<Elem> elems;
};

struct And {
  Seq first;
  // The op code indexes kOps in render(Or). The Model maps 0 to Must and both 1 and 2 to MustNot.
  std::vector<std::pair<int, Seq>> rest;  // op: 0 AND, 1 NOT, 2 AND NOT
};

struct Or {
  std::vector<And> alternatives;
};

// Words and how the tokenizer splits them.
struct Word {
  const char* text;
  std::vector<std::string> tokens;
};
// The generator picks words only from this list, so the lookup in Model::primary always finds an
// entry.
const std::vector<Word>& words() {
  static const std::vector<Word> w = {
      {"apple", {"apple"}},
      {"Bee", {"bee"}},
      {"cat", {"cat"}},
      {"dog", {"dog"}},
      {"x", {}},
      {"!?", {}},
      {"e-mail", {"mail"}},
      {"ab-cd", {"ab", "cd"}},
      {"v1.2", {"v12"}},
      {"na\xc3\xafve", {"naive"}},
      {"it's", {"it"}},
      {"a.bb.cc", {"bb", "cc"}},
  };
  return w;
}
const Word* find_word(const std::string& text) {
  for (const Word& w : words()) {
    if (text == w.text) return &w;
  }
  return nullptr;
}

// Builds random syntax trees. Beyond depth 2 each level has one alternative and no operator tail,
// and groups appear only below depth 4, so the recursion always ends.
class Gen {
 public:
  explicit Gen(unsigned seed) : rng_(seed) {}

  Or gen_or(int depth) {
    Or o;
    // pick returns a value in [0, n), so there are 1 to 3 alternatives at depth 2 or less and
    // exactly 1 deeper.
    const int n = 1 + pick(depth > 2 ? 1 : 3);
    for (int i = 0; i < n; ++i) o.alternatives.push_back(gen_and(depth));
    return o;
  }

 private:
  // Returns a value in [0, n) using the modulo of the generator output; n must be positive.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  And gen_and(int depth) {
    And a;
    a.first = gen_seq(depth);
    const int n = pick(depth > 2 ? 1 : 3);
    for (int i = 0; i < n; ++i) a.rest.push_back({pick(3), gen_seq(depth)});
    return a;
  }

  Seq gen_seq(int depth) {
    Seq s;
    const int n = pick(4);  // may be empty: "a AND OR b"
    for (int i = 0; i < n; ++i) s.elems.push_back(gen_elem(depth));
    return s;
  }

  Elem gen_elem(int depth) {
    Elem e;
    // The empty prefix appears 3 times in 8, so it is the most common. The mixed combinations test
    // that any "-" among the prefixes wins.
    static const char* const kPrefixes[] = {"", "", "", "+", "-", "+-", "-+", "--"};
    e.prefixes = kPrefixes[pick(8)];
    // One element in six is scoped to title and one to body; the rest are unscoped.
    switch (pick(6)) {
      case 0:
        e.field = FieldSel::Title;
        e.field_spelling = "title:";
        break;
      case 1:
        e.field = FieldSel::Body;
        e.field_spelling = "BODY:";
        break;
      default:
        break;
    }
    // Values 0 to 2 give a word and 3 gives a phrase. The value 4, a group, can only be drawn
    // while depth < 4.
    const int kind = pick(depth < 4 ? 5 : 4);
    if (kind < 3) {
      e.primary.kind = Primary::kWord;
      e.primary.word = words()[pick(static_cast<int>(words().size()))].text;
    } else if (kind == 3) {
      e.primary.kind = Primary::kPhrase;
      // A phrase has 0 to 3 words, so an empty "" phrase is generated as well.
      const int n = pick(4);
      for (int i = 0; i < n; ++i) {
        e.primary.words.push_back(words()[pick(static_cast<int>(words().size()))].text);
      }
    } else {
      e.primary.kind = Primary::kGroup;
      e.primary.group = std::make_shared<Or>(gen_or(depth + 1));
    }
    // One element in five gets a boost, whose value is 2, 3 or 4.
    if (pick(5) == 0) {
      e.has_boost = true;
      e.boost = 2 + pick(3);
    }
    return e;
  }

  std::mt19937 rng_;
};

// Declared ahead so that rendering an element can recurse into the Or inside its group.
std::string render(const Or& o);

// Writes the parts in the order prefixes, field, primary, boost, which is the order the query
// language reads them.
std::string render(const Elem& e) {
  std::string s = e.prefixes + e.field_spelling;
  switch (e.primary.kind) {
    case Primary::kWord:
      s += e.primary.word;
      break;
    case Primary::kPhrase: {
      s += "\"";
      for (size_t i = 0; i < e.primary.words.size(); ++i) {
        s += (i ? " " : "") + e.primary.words[i];
      }
      s += "\"";
      break;
    }
    case Primary::kGroup:
      s += "(" + render(*e.primary.group) + ")";
      break;
  }
  if (e.has_boost) s += "^" + std::to_string(e.boost);
  return s;
}

std::string render(const Seq& s) {
  std::string out;
  // Each element is followed by a space, which keeps it apart from the next element or operator
  // keyword. A trailing space is only whitespace to the lexer.
  for (const Elem& e : s.elems) out += render(e) + " ";
  return out;
}

std::string render(const Or& o) {
  // Indexed by the op code in And::rest; each keyword carries its own trailing space.
  static const char* const kOps[] = {"AND ", "NOT ", "AND NOT "};
  std::string out;
  for (size_t i = 0; i < o.alternatives.size(); ++i) {
    if (i) out += "OR ";
    const And& a = o.alternatives[i];
    out += render(a.first);
    for (const auto& [op, seq] : a.rest) out += kOps[op] + render(seq);
  }
  return out;
}

// The model: derives the tree the rules prescribe.
class Model {
 public:
  // def is the default operator, given to unprefixed elements and to the several tokens of one
  // word.
  explicit Model(Occur def) : def_(def) {}

  // Empty alternatives are dropped. With none left the result is Empty; a single one is returned
  // unwrapped, and two or more become Should clauses.
  BoolQuery eval(const Or& o) {
    std::vector<BoolClause> alts;
    for (const And& a : o.alternatives) {
      BoolQuery q = eval(a);
      if (q.kind != BoolQueryKind::Empty) alts.push_back({Occur::Should, std::move(q)});
    }
    if (alts.empty()) return {};
    if (alts.size() == 1) return std::move(alts[0].query);
    return bool_of(std::move(alts));
  }

 private:
  static BoolQuery bool_of(std::vector<BoolClause> clauses) {
    BoolQuery q;
    q.kind = BoolQueryKind::Bool;
    q.clauses = std::move(clauses);
    return q;
  }

  // The first sequence is Must. Each following sequence is Must after AND and MustNot after NOT or
  // AND NOT, which is how "aa NOT bb" gives {+aa -bb}. A single Must clause is unwrapped, while a
  // single MustNot stays wrapped, as in "NOT xx" giving {-xx}.
  BoolQuery eval(const And& a) {
    std::vector<BoolClause> clauses;
    BoolQuery first = eval(a.first);
    if (first.kind != BoolQueryKind::Empty) clauses.push_back({Occur::Must, std::move(first)});
    for (const auto& [op, seq] : a.rest) {
      BoolQuery q = eval(seq);
      // An operator with nothing after it has no effect, so "aa AND" is just aa.
      if (q.kind == BoolQueryKind::Empty) continue;
      clauses.push_back({op == 0 ? Occur::Must : Occur::MustNot, std::move(q)});
    }
    if (clauses.empty()) return {};
    if (clauses.size() == 1 && clauses[0].occur == Occur::Must) return std::move(clauses[0].query);
    return bool_of(std::move(clauses));
  }

  // Unprefixed elements take the default occur and vanish when Empty. Prefixed elements are kept
  // even when Empty, so "-!!" gives {-<>}. Any "-" makes the clause MustNot, so "+-aa" and "-+aa"
  // both give {-aa}.
  BoolQuery eval(const Seq& s) {
    std::vector<BoolClause> clauses;
    for (const Elem& e : s.elems) {
      BoolQuery node = primary(e);
      // The boost overwrites whatever boost the node already had. For example, (aa^2)^3 unwraps to
      // aa and then takes 3, giving aa^3.
      if (e.has_boost && node.kind != BoolQueryKind::Empty)
        node.boost = static_cast<float>(e.boost);
      if (e.prefixes.empty()) {
        if (node.kind != BoolQueryKind::Empty) clauses.push_back({def_, std::move(node)});
        continue;
      }
      const bool minus = e.prefixes.find('-') != std::string::npos;
      clauses.push_back({minus ? Occur::MustNot : Occur::Must, std::move(node)});
    }
    if (clauses.empty()) return {};
    // Only a single clause that is neither MustNot nor Empty is unwrapped: "+aa" gives aa, but
    // "-aa" gives {-aa}.
    if (clauses.size() == 1 && clauses[0].occur != Occur::MustNot &&
        clauses[0].query.kind != BoolQueryKind::Empty) {
      return std::move(clauses[0].query);
    }
    return bool_of(std::move(clauses));
  }

  // A word with one token becomes one leaf, and a word with several becomes a Bool under the
  // default occur, as "ab-cd" gives {?ab ?cd}. A phrase joins the tokens of all its words and
  // stays a Phrase even with one token; it is Empty only with none. A group is evaluated first and
  // then scoped.
  BoolQuery primary(const Elem& e) {
    BoolQuery q;
    switch (e.primary.kind) {
      case Primary::kWord: {
        const std::vector<std::string>& toks = find_word(e.primary.word)->tokens;
        if (toks.empty()) return {};
        auto leaf = [&](const std::string& t) {
          BoolQuery l;
          l.kind = BoolQueryKind::Term;
          l.field = e.field;
          l.term = t;
          return l;
        };
        if (toks.size() == 1) return leaf(toks[0]);
        std::vector<BoolClause> clauses;
        for (const std::string& t : toks) clauses.push_back({def_, leaf(t)});
        return bool_of(std::move(clauses));
      }
      case Primary::kPhrase: {
        for (const std::string& w : e.primary.words) {
          for (const std::string& t : find_word(w)->tokens) q.tokens.push_back(t);
        }
        if (q.tokens.empty()) return {};
        q.kind = BoolQueryKind::Phrase;
        q.field = e.field;
        return q;
      }
      case Primary::kGroup:
        return naive_apply_field(eval(*e.primary.group), e.field);
    }
    return q;
  }

  // Sets the field only on Term and Phrase leaves whose field is still Any, recursing through
  // every clause. A leaf that has its own field keeps it, as body:bb does inside title:(...).
  static BoolQuery naive_apply_field(BoolQuery q, FieldSel f) {
    if (f == FieldSel::Any) return q;
    if (q.kind == BoolQueryKind::Term || q.kind == BoolQueryKind::Phrase) {
      if (q.field == FieldSel::Any) q.field = f;
    }
    for (BoolClause& c : q.clauses) c.query = naive_apply_field(std::move(c.query), f);
    return q;
  }

  Occur def_;
};

// Each random tree is checked under both default operators. The seed is printed on failure so the
// run can be repeated.
TEST(QueryParserTest, RandomQueriesAgainstGrammarModel) {
  const unsigned seed = std::random_device{}();
  Gen gen(seed);
  for (int iter = 0; iter < 3000; ++iter) {
    const Or syntax = gen.gen_or(0);
    const std::string text = render(syntax);
    for (Occur def : {Occur::Should, Occur::Must}) {
      const std::string expected = show(Model(def).eval(syntax));
      ASSERT_EQ(parse_or_show(text, def), expected)
          << "seed " << seed << " iteration " << iter << " default "
          << (def == Occur::Must ? "AND" : "OR") << " query: " << text;
    }
  }
}

// apply_field on a parsed tree equals parsing the query inside a scoped group.
TEST(QueryParserTest, ApplyFieldMatchesScopedGroup) {
  const char* const queries[] = {
      "aa bb",  "aa body:bb \"cc dd\"", "-(aa title:bb) cc^2", "aa OR (bb AND NOT cc)", "!!",
      "foo-bar"};
  for (const char* q : queries) {
    for (FieldSel f : {FieldSel::Title, FieldSel::Body}) {
      const std::string scoped = field_prefix(f) + "(" + q + ")";
      EXPECT_EQ(show(apply_field(parse_bool_query(q, Occur::Should), f)),
                parse_or_show(scoped, Occur::Should))
          << q;
    }
    // FieldSel::Any must leave the parsed tree unchanged.
    EXPECT_EQ(show(apply_field(parse_bool_query(q, Occur::Must), FieldSel::Any)),
              parse_or_show(q, Occur::Must));
  }
}

// Collects the scoring leaves starting from weight 1 and prints each as an optional field prefix,
// the term and "*" followed by its weight formatted with %g.
std::string show_leaves(const std::string& query) {
  std::vector<ScoreLeaf> leaves;
  collect_score_leaves(parse_bool_query(query, Occur::Should), false, &leaves, 1.0f);
  std::string out;
  for (const ScoreLeaf& l : leaves) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "*%g", static_cast<double>(l.weight));
    out += (out.empty() ? "" : " ") + field_prefix(l.field) + l.term + buf;
  }
  return out;
}

// Weights multiply down the boosts. In ((aa^2 bb)^3 cc)^0.5, aa gets 2 × 3 × 0.5 = 3, bb gets 3 ×
// 0.5 = 1.5 and cc gets 0.5. MustNot leaves are left out, but a second MustNot brings them back.
// Phrases give one leaf per token.
TEST(QueryParserTest, ScoreLeaves) {
  struct Case {
    const char* query;
    const char* leaves;
  };
  const Case cases[] = {
      {"aa bb", "aa*1 bb*1"},
      {"+aa bb", "aa*1 bb*1"},
      {"aa aa", "aa*1 aa*1"},  // merged by the search, not here
      {"aa^2 bb", "aa*2 bb*1"},
      {"(aa bb)^3", "aa*3 bb*3"},
      {"((aa^2 bb)^3 cc)^0.5", "aa*3 bb*1.5 cc*0.5"},
      {"aa -bb", "aa*1"},
      {"-(aa -bb)", "bb*1"},  // under two MustNot: counts again
      {"aa AND NOT (bb NOT cc)", "aa*1 cc*1"},
      {"\"new york\"^2 title:cc", "new*2 york*2 title:cc*1"},
      {"-\"new york\"", ""},
      {"foo-bar^2", "foo*2 bar*2"},
      {"", ""},
      // Weights saturate instead of reaching inf (and NaN under a zero boost).
      {"((aa bb^0)^1000000000000000000000000000000 cc)^1000000000000000000000000000000",
       "aa*3.40282e+38 bb*0 cc*1e+30"},
  };
  for (const Case& c : cases) EXPECT_EQ(show_leaves(c.query), c.leaves) << c.query;
}

// True for a Phrase node anywhere in the tree, including under MustNot, inside nested groups or
// with a single token. A quoted word that tokenizes to nothing, or "foo-bar" split into terms,
// gives no phrase.
TEST(QueryParserTest, HasPhrase) {
  struct Case {
    const char* query;
    bool has_phrase;
  };
  const Case cases[] = {
      {"aa bb", false},
      {"\"aa bb\"", true},
      {"\"aa\"", true},
      {"-\"aa bb\"", true},
      {"\"a\"", false},
      {"\"\"", false},
      {"x (y OR -(z \"pp qq\"))", true},
      {"foo-bar", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bool_query_has_phrase(parse_bool_query(c.query, Occur::Should)), c.has_phrase)
        << c.query;
  }
}

// extract_quoted_phrases reads the raw query text. It keeps only quoted parts with at least two
// tokens, normalized the same way ("New-York" gives new york), and it sees through field prefixes
// and "-". An unterminated quote runs to the end of the query.
TEST(QuotedPhrasesTest, Table) {
  struct Case {
    const char* query;
    const char* phrases;  // phrases joined by '|', tokens by ' '
  };
  const Case cases[] = {
      {"new york", ""},
      {"\"new york\" city", "new york"},
      {"\"New-York\"", "new york"},
      {"\"york\" city", ""},  // one token: not a phrase constraint
      {"\"a b\"", ""},        // one-byte words vanish
      {"\"\"", ""},
      {"\"one two\" \"three four five\"", "one two|three four five"},
      {"\"unterminated phrase here", "unterminated phrase here"},
      {"\"say \\\"hi there\\\"\"", "say hi there"},
      {"title:\"aa bb\" -\"cc dd\"", "aa bb|cc dd"},
      {"it's \"ok then", "ok then"},
  };
  for (const Case& c : cases) {
    std::string got;
    // Phrases are joined with "|" and the tokens inside each phrase with single spaces, matching
    // the notation of the table.
    for (const auto& phrase : extract_quoted_phrases(c.query)) {
      if (!got.empty()) got += "|";
      for (size_t i = 0; i < phrase.size(); ++i) got += (i ? " " : "") + phrase[i];
    }
    EXPECT_EQ(got, c.phrases) << c.query;
  }
}

}  // namespace
}  // namespace tarnwick
