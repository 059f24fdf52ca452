"""search_query against an independent model.

Queries are generated as trees in the test, rendered to query text (every
operand in parentheses, so the text's precedence is the tree's), and
evaluated by the model straight from the tree: a set model of matching
(Must clauses intersect, else Should clauses unite, else all live
documents; MustNot clauses are removed) and a float32 BM25 over the tree's
positive leaves (leaves under an even number of exclusions, weight = the
product of the boosts above them, equal (field, term) leaves summed). The
corpora are ASCII words of two or more letters, so tokenizing is splitting
and lowercasing.
"""
import json
import math
import os
import random

import numpy as np
import pytest

import search_models
import tarnwick
from search_models import LiveCorpus, lowercase_words

F = np.float32
VOCAB = ["red", "blue", "green", "apple", "pear", "fig", "kiwi", "plum"]
GROUPS = ["x", "y"]
BOOSTS = [None, None, None, 2, 0.5, 1.5, 3]


def has_seq(tokens, seq):
    k = len(seq)
    return any(tokens[i:i + k] == seq for i in range(len(tokens) - k + 1))


# Trees: ("term", field, word, boost) | ("phrase", field, [w1, w2], boost)
#        ("seq", [(prefix, node)], boost) with prefix "+", "-" or ""
#        ("and", a, b) | ("andnot", a, b) | ("or", a, b)
# field is None, "title" or "body".

def gen_tree(rng, depth):
    r = rng.random()
    if depth <= 0 or r < 0.35:
        field = rng.choice([None, None, "title", "body"])
        boost = rng.choice(BOOSTS)
        if rng.random() < 0.2:
            return ("phrase", field, [rng.choice(VOCAB), rng.choice(VOCAB)], boost)
        return ("term", field, rng.choice(VOCAB), boost)
    if r < 0.6:
        items = [(rng.choice(["", "", "+", "-"]), gen_tree(rng, depth - 1))
                 for _ in range(rng.randint(1, 3))]
        return ("seq", items, rng.choice(BOOSTS))
    op = rng.choice(["and", "andnot", "or", "or"])
    return (op, gen_tree(rng, depth - 1), gen_tree(rng, depth - 1))


def boost_text(b):
    return "" if b is None else f"^{b}"


def render(t):
    kind = t[0]
    if kind == "term":
        return (f"{t[1]}:" if t[1] else "") + t[2] + boost_text(t[3])
    if kind == "phrase":
        return (f"{t[1]}:" if t[1] else "") + '"' + " ".join(t[2]) + '"' + boost_text(t[3])
    if kind == "seq":
        items = [p + (f"({render(n)})" if n[0] in ("and", "andnot", "or") else render(n))
                 for p, n in t[1]]
        return "(" + " ".join(items) + ")" + boost_text(t[2])
    op = {"and": "AND", "andnot": "AND NOT", "or": "OR"}[kind]
    return f"({render(t[1])}) {op} ({render(t[2])})"


def field_tokens(doc, field):
    _, title, body, _ = doc
    if field == "title":
        return [title]
    if field == "body":
        return [body]
    return [title, body]


def matches(t, doc, default_must):
    kind = t[0]
    if kind == "term":
        return any(t[2] in f for f in field_tokens(doc, t[1]))
    if kind == "phrase":
        return any(has_seq(f, t[2]) for f in field_tokens(doc, t[1]))
    if kind == "and":
        return matches(t[1], doc, default_must) and matches(t[2], doc, default_must)
    if kind == "andnot":
        return matches(t[1], doc, default_must) and not matches(t[2], doc, default_must)
    if kind == "or":
        return matches(t[1], doc, default_must) or matches(t[2], doc, default_must)
    occurs = [("must" if p == "+" else "not" if p == "-" else
               ("must" if default_must else "should"), n) for p, n in t[1]]
    must = [n for o, n in occurs if o == "must"]
    should = [n for o, n in occurs if o == "should"]
    if must:
        ok = all(matches(n, doc, default_must) for n in must)
    elif should:
        ok = any(matches(n, doc, default_must) for n in should)
    else:
        ok = True
    return ok and not any(matches(n, doc, default_must) for o, n in occurs if o == "not")


def leaves(t, negated, weight, out):
    """Positive leaves (field, term, float32 weight) in source order."""
    kind = t[0]
    if kind in ("term", "phrase"):
        if not negated:
            w = weight * F(t[3] if t[3] is not None else 1)
            for word in ([t[2]] if kind == "term" else t[2]):
                out.append((t[1], word, w))
        return
    if kind == "seq" and len(t[1]) == 1 and t[1][0][0] != "-":
        # A group of one required or optional element is that element, and
        # a boost after the group replaces the element's own.
        inner = t[1][0][1]
        if t[2] is not None:
            if inner[0] in ("term", "phrase"):
                inner = inner[:3] + (t[2],)
            elif inner[0] == "seq":
                inner = ("seq", inner[1], t[2])
            else:  # a binary operator's node, boost 1 until replaced
                inner = ("boosted", inner, t[2])
        leaves(inner, negated, weight, out)
        return
    if kind == "boosted":
        leaves(t[1], negated, weight * F(t[2]), out)
        return
    if kind == "seq":
        w = weight * F(t[2] if t[2] is not None else 1)
        for p, n in t[1]:
            leaves(n, negated != (p == "-"), w, out)
        return
    leaves(t[1], negated, weight, out)
    leaves(t[2], negated != (kind == "andnot"), weight, out)


def merged_leaves(t):
    raw = []
    leaves(t, False, F(1), raw)
    merged = {}
    for field, term, w in raw:
        key = (field, term)
        merged[key] = merged[key] + w if key in merged else w
    return [(f, term, w) for (f, term), w in merged.items()]


def f32_idf(n, df):
    if n == 0 or df == 0:
        return F(0)
    return F(math.log(float(F(1) + (F(n - df) + F(0.5)) / (F(df) + F(0.5)))))


def model_search(corpus, t, limit, default_must=False, group=None, title_boost=1.0,
                 body_boost=1.0):
    live = list(corpus.docs.items())
    n = len(live)
    hit = [(ext, d) for ext, d in live if matches(t, d, default_must)
           and (group is None or d[3] == group)]
    lv = merged_leaves(t)
    if not lv:
        ranked = sorted(((F(0), d[0], ext) for ext, d in hit), key=lambda h: -h[1])
        return [(ext, 0.0) for _, _, ext in ranked[:limit]]
    total = sum(len(d[1]) + len(d[2]) for _, d in live)
    avgdl = max(F(total) / F(max(n, 1)), F(1))
    tb, bb = F(title_boost), F(body_boost)
    weights = []
    for field, term, w in lv:
        wt = wb = F(0)
        df_t = sum(1 for _, d in live if term in d[1])
        df_b = sum(1 for _, d in live if term in d[2])
        if field != "body":
            wt = w * tb * f32_idf(n, df_t)
        if field != "title":
            wb = w * bb * f32_idf(n, df_b)
        weights.append((term, field, wt, wb))
    ranked = []
    for ext, (iid, title, body, _) in hit:
        dl = len(title) + len(body) or 1
        norm = (F(dl) / avgdl * F(0.75) + F(0.25)) * F(1.2)
        s = F(0)
        for term, field, wt, wb in weights:
            for tf, w, scoped in ((title.count(term), wt, field != "body"),
                                  (body.count(term), wb, field != "title")):
                if tf and scoped:
                    tf = F(tf)
                    s = s + tf * F(2.2) * w / (norm + tf)
        ranked.append((s, iid, ext))
    ranked.sort(key=lambda h: (-h[0], -h[1]))
    return [(ext, float(s)) for s, _, ext in ranked[:limit]]


def engine(target, query, limit, group=None, **kw):
    flt = json.dumps({"g": group}) if group is not None else None
    rows = target.search_query(query, filter=flt, limit=limit, **kw)
    for r in rows:
        assert len(r) == 6
    return [(r[0], r[1]) for r in rows]


def apply_random_ops(rng, db, corpus, count, fold):
    search_models.apply_random_ops(rng, db, corpus, count, fold, vocab=VOCAB, groups=GROUPS,
                                   ids=100, body_words=10, batch_words=8, batch_size=6,
                                   delete_below=0.96)


def check_random_queries(rng, target, corpus, seed, rounds):
    for _ in range(rounds):
        tree = gen_tree(rng, rng.randint(0, 3))
        text = render(tree)
        default_must = rng.random() < 0.4
        op = rng.choice(["and", "AND", "And"]) if default_must else rng.choice([None, "or", "xor"])
        group = rng.choice([None, None, "x"])
        tb, bb = rng.choice([(1.0, 1.0), (1.0, 1.0), (2.0, 0.5), (0.0, 1.0), (-1.0, 1.0)])
        want = model_search(corpus, tree, 1000, default_must, group, tb, bb)
        got = engine(target, text, 1000, group, default_operator=op, title_boost=tb,
                     body_boost=bb)
        ctx = (seed, text, op, group, tb, bb)
        # Matching: exactly the model's set.
        assert {e for e, _ in got} == {e for e, _ in want}, ctx
        # Scores agree per document; the order follows them.
        assert dict(got) == pytest.approx(dict(want), rel=1e-5, abs=1e-6), ctx
        scores = [s for _, s in got]
        assert scores == sorted(scores, reverse=True), ctx


@pytest.mark.parametrize("path", [None, "writer", "reading"])
def test_random_queries_match_the_model_with_deletes_and_folds(store_path, monkeypatch, path):
    """The pinned view (base and delta), the writer's index, and the writer's
    index counting frequencies by reading documents: every path gives the
    model's set and scores, on the handle and in a read transaction."""
    if path:
        monkeypatch.setenv("TARNWICK_TEST_QUERY_PATH", path)
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    db = tarnwick.Tarnwick(store_path)
    corpus = LiveCorpus()
    fold = [0]
    for _ in range(12):
        apply_random_ops(rng, db, corpus, rng.randint(1, 40), fold)
        check_random_queries(rng, db, corpus, seed, rounds=15)
        txn = db.begin_read()
        check_random_queries(rng, txn, corpus, seed, rounds=3)
        txn.close()


def test_ties_and_top_k_follow_the_model(store_path):
    """Every limit is the prefix of the full ranking, and equal scores come
    back newest first."""
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    db = tarnwick.Tarnwick(store_path)
    corpus = LiveCorpus()
    apply_random_ops(rng, db, corpus, 150, [0])
    for _ in range(20):
        text = render(gen_tree(rng, 2))
        full = engine(db, text, 10000)
        for (e1, s1), (e2, s2) in zip(full, full[1:]):
            if s1 == s2:
                assert corpus.docs[e1][0] > corpus.docs[e2][0], (seed, text)
        for limit in (1, 3, 7):
            assert engine(db, text, limit) == full[:limit], (seed, text, limit)


def f32_bm25_part(tf, dl, avgdl, w):
    norm = (F(dl) / F(avgdl) * F(0.75) + F(0.25)) * F(1.2)
    return F(tf) * F(2.2) * F(w) / (norm + F(tf))


@pytest.fixture
def small(store_path):
    """Four documents of lengths 4, 4, 2 and 4 (title and body tokens)."""
    db = tarnwick.Tarnwick(store_path)
    db.add("a", "red apple pear", title="fruit")  # id 0, length 4
    db.add("b", "red red plum", title="red")      # id 1, length 4
    db.add("c", "green fig")                      # id 2, length 2
    db.add("d", "york new", title="new york")     # id 3, length 4
    return db


def idf(n, df):
    return F(math.log(float(F(1) + (F(n - df) + F(0.5)) / (F(df) + F(0.5)))))


def test_hand_checked_scores(small):
    db = small
    n, avgdl = 4, F(14) / F(4)
    # "apple": body of a only (df 1), a has length 4.
    apple = f32_bm25_part(1, 4, avgdl, idf(n, 1))
    assert engine(db, "apple", 10) == [("a", pytest.approx(float(apple), rel=1e-6))]
    # Repeating a term doubles its weight; a boost of 2 does the same.
    for q in ("apple apple", "apple^2", "(apple)^2"):
        double = f32_bm25_part(1, 4, avgdl, F(2) * idf(n, 1))
        assert engine(db, q, 10) == [("a", pytest.approx(float(double), rel=1e-6))], q
    # "red": title of b (title df 1) and bodies of a and b (body df 2).
    red_b = (f32_bm25_part(1, 4, avgdl, idf(n, 1)) + f32_bm25_part(2, 4, avgdl, idf(n, 2)))
    red_a = f32_bm25_part(1, 4, avgdl, idf(n, 2))
    assert engine(db, "red", 10) == [("b", pytest.approx(float(red_b), rel=1e-6)),
                                     ("a", pytest.approx(float(red_a), rel=1e-6))]
    # title:red scores (and matches) only the title part.
    assert engine(db, "title:red", 10) == [
        ("b", pytest.approx(float(f32_bm25_part(1, 4, avgdl, idf(n, 1))), rel=1e-6))]
    # body_boost 0: body occurrences no longer score but still match.
    got = engine(db, "red", 10, body_boost=0.0)
    assert [e for e, _ in got] == ["b", "a"] and got[1][1] == 0.0
    assert got[0][1] == pytest.approx(float(f32_bm25_part(1, 4, avgdl, idf(n, 1))), rel=1e-6)
    # title_boost scales the title part.
    got = engine(db, "title:red", 10, title_boost=3.0)
    assert got[0][1] == pytest.approx(3 * float(f32_bm25_part(1, 4, avgdl, idf(n, 1))), rel=1e-5)


def test_query_semantics(small):
    db = small
    ids = lambda q, **kw: [e for e, _ in engine(db, q, 10, **kw)]
    # Exclusions alone: every live document without the term, newest first, score 0.
    assert engine(db, "-red", 10) == [("d", 0.0), ("c", 0.0)]
    assert engine(db, "NOT red", 10) == [("d", 0.0), ("c", 0.0)]
    # "+a b": only documents with a; b only raises the score.
    assert ids("+red plum") == ["b", "a"]
    assert set(ids("+red apple")) == {"a", "b"}
    assert ids("red AND NOT plum") == ids("red -plum") == ["a"]
    # Phrases: order and adjacency matter; a quoted single word is the word.
    assert ids('"new york"') == ["d"]  # in the title only
    assert ids('body:"new york"') == []
    assert ids('body:"york new"') == ["d"]
    assert ids('"red plum"') == ["b"]
    assert ids('"red apple pear"') == ["a"]
    assert ids('"apple red"') == []
    assert engine(db, '"apple"', 10) == engine(db, "apple", 10)
    # Default operator.
    assert set(ids("red fig")) == {"a", "b", "c"}
    assert ids("red fig", default_operator="and") == []
    assert ids("red apple", default_operator="AND") == ["a"]
    assert set(ids("red apple", default_operator="xor")) == {"a", "b"}
    assert set(ids("+(apple fig)")) == {"a", "c"}
    assert ids("+(apple fig)", default_operator="and") == []
    # Scoping a group, case-insensitive prefix; operators are case-sensitive.
    assert ids("title:(red OR fruit) -body:plum") == ["a"]
    assert ids("Title:fruit") == ["a"]
    assert set(ids("red and fig")) == {"a", "b", "c"}  # "and" is a term
    # Unbalanced input never fails.
    assert ids("apple ) plum") == ids("apple")
    assert ids("(apple") == ids("apple")
    for q in ["", "   ", "(", ")", "AND", "OR OR", "-", "+", "^2", '"', "title:", "((((", "NOT"]:
        assert engine(db, q, 10) == [], q
    # Nesting: 128 groups still parse, 129 are dropped.
    assert ids("(" * 128 + "apple" + ")" * 128) == ["a"]
    assert ids("(" * 129 + "apple" + ")" * 129) == []


def test_filter_window_and_rows(store_path):
    db = tarnwick.Tarnwick(store_path)
    for i in range(12):
        db.add(f"k{i}", "alpha " * (i % 3 + 1) + "beta", title=f"t{i}",
               metadata=json.dumps({"g": "even" if i % 2 == 0 else "odd"}))
    full = engine(db, "alpha", 100)
    assert len(full) == 12
    # The window: page 2 of size 3 is ranks 7 to 9; page without page_size is ignored.
    assert [r[0] for r in db.search_query("alpha", page=2, page_size=3)] == \
        [e for e, _ in full[6:9]]
    assert engine(db, "alpha", 4, page=2) == full[:4]
    assert db.search_query("alpha", limit=0) == []
    assert db.search_query("alpha", page_size=0, limit=5) == []
    # The filter restricts the matches; an empty tree with a filter lists
    # its matches newest first with score 0.
    odd = engine(db, "alpha", 100, group="odd")
    assert [e for e, _ in odd] == [e for e, _ in full if int(e[1:]) % 2 == 1]
    assert engine(db, "", 100, group="odd") == [(f"k{i}", 0.0) for i in (11, 9, 7, 5, 3, 1)]
    assert engine(db, "", 2, group="odd") == [("k11", 0.0), ("k9", 0.0)]
    # Rows: content and highlight only when asked.
    row = db.search_query("beta", limit=1)[0]
    assert row[4] is None and row[5] is None and row[2].startswith("t")
    row = db.search_query("beta", limit=1, highlight=True)[0]
    assert row[4] is None and "beta" in row[5]
    row = db.search_query("beta", limit=1, return_content=True)[0]
    assert row[4].endswith("beta") and row[5] is None
    with pytest.raises(ValueError, match="Invalid"):
        db.search_query("alpha", filter="{not json")


def test_argument_rules(store_path):
    db = tarnwick.Tarnwick(store_path)
    db.add("a", "alpha")
    for bad in (float("inf"), float("nan"), 1e39, -1e300):
        for name in ("title_boost", "body_boost"):
            with pytest.raises(ValueError, match="^search boost must be finite$"):
                db.search_query("alpha", **{name: bad})
    assert len(db.search_query("alpha", title_boost=-1.0, body_boost=0)) == 1

    class Floaty:
        def __float__(self):
            return 2.0
    assert len(db.search_query("alpha", body_boost=Floaty())) == 1
    for kw in ({"title_boost": None}, {"title_boost": "x"}, {"limit": None}, {"limit": -1},
               {"query": 3}, {"default_operator": 1}, {"return_content": 1}, {"page": -1},
               {"max_result_bytes": "x"}):
        args = {"query": "alpha", **kw}
        with pytest.raises((TypeError, OverflowError, ValueError)):
            db.search_query(**args)
    sig = tarnwick.Tarnwick.search_query.__text_signature__
    assert sig == ("($self, query, filter=None, limit=10, title_boost=1.0, body_boost=1.0, "
                   "default_operator=None, return_content=False, highlight=False, "
                   "highlight_window=30, page=None, page_size=None, max_result_bytes=None, "
                   "sort_by=None, descending=False, fuzzy_dist=0, collection_stats=None)")
    assert tarnwick.TarnwickReadTxn.search_query.__text_signature__ == sig


def test_budget(store_path):
    db = tarnwick.Tarnwick(store_path)
    db.add("a", "new york " + "x" * 400)
    db.add("b", "york and new")
    assert db.search_query("york", max_result_bytes=0 + 10**6)
    with pytest.raises(ValueError, match="^search result exceeds max_result_bytes$"):
        db.search_query("york", max_result_bytes=0)
    assert db.search_query("nothing", max_result_bytes=0) == []
    # Phrase verification reads a's content (about 1.7 KB of weight): too
    # small a budget fails, even though only b is then returned below.
    with pytest.raises(ValueError, match="^search result exceeds max_result_bytes$"):
        db.search_query('"york new"', max_result_bytes=1000)
    assert [r[0] for r in db.search_query('"new york"', max_result_bytes=10**6)] == ["a"]
    for path in ("writer", "reading"):
        os.environ["TARNWICK_TEST_QUERY_PATH"] = path
        try:
            with pytest.raises(ValueError, match="^search result exceeds max_result_bytes$"):
                db.search_query('"york new"', max_result_bytes=1000)
        finally:
            del os.environ["TARNWICK_TEST_QUERY_PATH"]


def test_read_transaction_keeps_its_point_in_time(store_path, monkeypatch):
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    db = tarnwick.Tarnwick(store_path)
    corpus = LiveCorpus()
    fold = [0]
    apply_random_ops(rng, db, corpus, 80, fold)
    txn = db.begin_read()
    frozen = corpus.copy()
    apply_random_ops(rng, db, corpus, 200, fold)
    fold[0] += 1
    db.add("late", "red green", metadata=json.dumps({f"f{fold[0]}": 1}))
    corpus.add("late", "red green", None, None)
    check_random_queries(rng, txn, frozen, seed, rounds=20)
    check_random_queries(rng, db, corpus, seed, rounds=10)
    # The writer path (the writer's index is ahead of the pin) gives the
    # same set for documents that did not change since.
    monkeypatch.setenv("TARNWICK_TEST_QUERY_PATH", "writer")
    got = {e for e, _ in engine(txn, "red OR green", 1000)}
    assert "late" not in got
    want = {e for e, d in frozen.docs.items() if {"red", "green"} & set(d[1] + d[2])}
    assert got <= want
    assert got >= {e for e in want if corpus.docs.get(e) == frozen.docs[e]}
    txn.close()
