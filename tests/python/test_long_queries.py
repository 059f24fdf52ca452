"""Long queries (50 to 1,000 words) against an independent float32 BM25 model.

The store holds Zipf-distributed words, so a long query drawn from its text
mixes a few very common terms with many rare ones, repeats words, and here
also carries words absent from the store and words found only in titles.
Part of the store is folded (block bounds apply there), part is in the
delta, some documents are deleted. `search_bm25` (both `match_any` values,
filters, pages) and `search_query` with the words joined by OR, or required
with the AND operator, must give the model's rows exactly (ids, float32
scores, order), under every scoring strategy and in a read transaction.

The model: idf = ln(1 + (N - df + 0.5) / (df + 0.5)), avgdl = total / N (at
least 1), norm = (dl / avgdl * 0.75 + 0.25) * 1.2, part = tf * 2.2 * w /
(norm + tf), summed in query-term order, title part before body part, in
32-bit floats; ties go to the newer document. `search_bm25` counts a
repeated word once; `search_query` weighs it by its number of occurrences.
"""
import json
import math
import random
from collections import Counter

import numpy as np
import pytest

import tarnwick
from search_models import LiveCorpus

F = np.float32
VOCAB = [f"w{i}x" for i in range(700)]
TITLE_ONLY = [f"head{i}x" for i in range(40)]
ZIPF = [1.0 / (r + 1) ** 1.05 for r in range(len(VOCAB))]
GROUPS = ["red", "blue"]
STRATEGIES = [None, "random", "merge", "exhaustive"]


def zipf_words(rng, n):
    return rng.choices(VOCAB, weights=ZIPF, k=n)


class Model(LiveCorpus):
    """Live documents with term counts, scored by a float32 BM25."""

    def ranked(self, terms, weights, match_all, group, matches=None):
        """Every matching live document as (ext, score), best first;
        `weights[i]` multiplies term i's idf in both fields. `matches`, when
        given, decides which documents match from their set of words (a
        match holding none of the terms scores 0)."""
        live = list(self.docs.values())
        n = len(live)
        counts = [(Counter(d[1]), Counter(d[2])) for d in live]
        total = sum(len(d[1]) + len(d[2]) for d in live)
        avgdl = max(F(total) / F(max(n, 1)), F(1))

        def idf(df):
            if n == 0 or df == 0:
                return F(0)
            return F(math.log(float(F(1) + (F(n - df) + F(0.5)) / (F(df) + F(0.5)))))

        df_t = Counter(t for c, _ in counts for t in c)
        df_b = Counter(t for _, c in counts for t in c)
        w_t = [w * idf(df_t[t]) for t, w in zip(terms, weights)]
        w_b = [w * idf(df_b[t]) for t, w in zip(terms, weights)]
        index = {t: i for i, t in enumerate(terms)}
        hits = []
        for (iid, title, body, g), (ct, cb) in zip(live, counts):
            if group is not None and g != group:
                continue
            present = {index[t] for t in list(ct) + list(cb) if t in index}
            if matches is not None:
                if not matches(set(ct) | set(cb)):
                    continue
            elif not present or (match_all and len(present) < len(terms)):
                continue
            dl = len(title) + len(body) or 1
            norm = (F(dl) / avgdl * F(0.75) + F(0.25)) * F(1.2)
            s = F(0)
            for i in sorted(present):
                for tf, w in ((ct[terms[i]], w_t[i]), (cb[terms[i]], w_b[i])):
                    if tf:
                        s = s + F(tf) * F(2.2) * w / (norm + F(tf))
            hits.append((s, iid))
        hits.sort(key=lambda h: (-h[0], -h[1]))
        ext_of = {d[0]: ext for ext, d in self.docs.items()}
        return [(ext_of[iid], float(s)) for s, iid in hits]

    def bm25(self, words, match_any, group):
        terms = list(dict.fromkeys(words))
        return self.ranked(terms, [F(1)] * len(terms), not match_any, group)

    def query(self, words, match_all):
        occurrences = Counter(words)
        terms = list(occurrences)
        return self.ranked(terms, [F(occurrences[t]) for t in terms], match_all, None)


    def tree(self, node, group=None):
        """search_query of a tree (see `random_tree`): its positive words
        weighted by their number of occurrences."""
        words = positive_words(node)
        occurrences = Counter(words)
        terms = list(occurrences)
        return self.ranked(terms, [F(occurrences[t]) for t in terms], False, group,
                           matches=lambda present: tree_matches(node, present))


# A boolean tree: a word, ("or", [nodes]) or ("and", [nodes], [excluded]).
def render(node):
    if isinstance(node, str):
        return node
    if node[0] == "or":
        return "(" + " OR ".join(render(c) for c in node[1]) + ")"
    text = " AND ".join(render(c) for c in node[1])
    for c in node[2]:
        text += (" AND NOT " if text else "NOT ") + render(c)
    return "(" + text + ")"


def tree_matches(node, present):
    if isinstance(node, str):
        return node in present
    if node[0] == "or":
        return any(tree_matches(c, present) for c in node[1])
    return (all(tree_matches(c, present) for c in node[1]) and
            not any(tree_matches(c, present) for c in node[2]))


def positive_words(node, negated=False):
    """The scoring words in clause order: those under an even number of
    exclusions."""
    if isinstance(node, str):
        return [] if negated else [node]
    words = [w for c in node[1] for w in positive_words(c, negated)]
    if node[0] == "and":
        words += [w for c in node[2] for w in positive_words(c, not negated)]
    return words


def random_tree(rng, words, depth=0):
    """A tree over all of `words` (in order): groups of alternatives and of
    required parts, nested, some parts excluded."""
    if len(words) <= 2 or depth >= 3:
        return ("or", list(words)) if len(words) > 1 else words[0]
    cut = sorted(rng.sample(range(1, len(words)), min(len(words) - 1, rng.randint(1, 3))))
    parts = [words[a:b] for a, b in zip([0] + cut, cut + [len(words)])]
    kids = [random_tree(rng, p, depth + 1) for p in parts]
    if rng.random() < 0.5:
        return ("or", kids)
    excluded = [kids.pop()] if len(kids) > 1 and rng.random() < 0.5 else []
    return ("and", kids, excluded)


def build_store(path, rng):
    db = tarnwick.Tarnwick(path)
    model = Model()

    def add_docs(prefix, count):
        ids, bodies, titles, metas, groups = [], [], [], [], []
        for i in range(count):
            length = 400 if rng.random() < 0.02 else int(rng.lognormvariate(2.5, 0.8)) + 1
            title = ""
            if rng.random() < 0.6:
                title = " ".join(zipf_words(rng, rng.randint(0, 2)) +
                                 rng.choices(TITLE_ONLY, k=rng.randint(0, 2)))
            group = rng.choice(GROUPS)
            ids.append(f"{prefix}{i}")
            bodies.append(" ".join(zipf_words(rng, length)))
            titles.append(title)
            metas.append(json.dumps({"g": group}))
            groups.append(group)
        db.add_batch(ids, bodies, titles=titles, metadatas=metas)
        for args in zip(ids, bodies, titles, groups):
            model.add(*args)

    add_docs("a", 1500)
    db.add("fold", "", metadata='{"fold1": 1}')  # a new field folds into the base
    model.add("fold", "", None, "none")
    add_docs("b", 300)
    for ext in rng.sample(sorted(model.docs), 150):
        db.delete(ext)
        model.delete(ext)
    return db, model


def long_query(rng, model, n):
    """n words drawn from random live documents' text (repeats included),
    with a few absent and title-only words mixed in."""
    docs = list(model.docs.values())
    words = []
    while len(words) < n:
        _, title, body, _ = rng.choice(docs)
        words += rng.sample(title + body, min(len(title + body), n - len(words)))
    for _ in range(max(1, n // 50)):
        words[rng.randrange(n)] = rng.choice([f"absent{rng.randrange(9)}z"] + TITLE_ONLY)
    return words


def search_rows(target, words, kind, window, group=None, match_any=True):
    """(ext, score) rows of one search; `window` is (limit, page, page_size)."""
    limit, page, page_size = window
    kw = dict(limit=limit, page=page, page_size=page_size)
    if kind == "bm25":
        flt = json.dumps({"g": group}) if group else None
        rows = target.search_bm25(" ".join(words), filter=flt, match_any=match_any, **kw)
    elif kind == "or":
        rows = target.search_query(" OR ".join(words), **kw)
    else:
        rows = target.search_query(" ".join(words), default_operator="and", **kw)
    return [(r[0], r[1]) for r in rows]


def window_of(ranked, window):
    limit, page, page_size = window
    if page_size is None:
        return ranked[:limit]
    start = page_size * (page or 0)
    return ranked[start:start + page_size]


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    db, model = build_store(str(tmp_path_factory.mktemp("long") / "store"), rng)
    return db, model, rng, seed


@pytest.mark.parametrize("n_words", [50, 200, 1000])
def test_long_queries_match_the_model_under_every_strategy(corpus, monkeypatch, n_words):
    db, model, rng, seed = corpus
    txn = db.begin_read()
    windows = [(10, None, None), (1, None, None), (100, None, None), (None, 2, 7)]
    for round_ in range(3):
        words = long_query(rng, model, n_words)
        match_all = round_ == 2 and n_words == 50
        if match_all:  # a required-words query that a long document satisfies
            long_docs = [d for d in model.docs.values() if len(d[2]) >= 400]
            words = rng.sample(rng.choice(long_docs)[2], n_words)
        cases = []
        for window in windows:
            w = (window[0] or 10, window[1], window[2])
            for match_any in (True, False):
                for group in (None, "red"):
                    want = window_of(model.bm25(words, match_any, group), w)
                    cases.append(("bm25", w, group, match_any, want))
            cases.append(("or", w, None, True, window_of(model.query(words, False), w)))
            cases.append(("and", w, None, True, window_of(model.query(words, True), w)))
        if match_all:
            assert any(c[4] for c in cases if c[0] == "and"), seed
        for strategy in STRATEGIES:
            with monkeypatch.context() as m:
                if strategy:
                    m.setenv("TARNWICK_TEST_BM25_STRATEGY", strategy)
                for kind, w, group, match_any, want in cases:
                    ctx = (seed, n_words, strategy, kind, w, group, match_any)
                    assert search_rows(db, words, kind, w, group, match_any) == want, ctx
                    assert search_rows(txn, words, kind, w, group, match_any) == want, ctx
    txn.close()


@pytest.mark.parametrize("n_words", [10, 50, 200, 1000])
def test_boolean_trees_of_long_queries_match_the_model(corpus, monkeypatch, n_words):
    """Nested groups, e.g. (a OR b) AND (c OR (d AND e) OR ...) AND NOT f:
    the rows of search_query are the model's, for top k, pages and every
    match, with and without a filter, under every strategy and in a read
    transaction. A group of one rare word OR NOT a common one matches
    documents holding no positive word, which score 0 and follow the scored
    ones, newest first."""
    db, model, rng, seed = corpus
    txn = db.begin_read()
    windows = [(10, None, None), (1, None, None), (300, None, None), (None, 3, 7),
               (5000, None, None)]
    trees = []
    for _ in range(3):
        trees.append(random_tree(rng, long_query(rng, model, n_words)))
    words = long_query(rng, model, n_words)
    half = n_words // 2
    trees.append(("and", [("or", words[:half]), ("or", words[half:])], []))
    rare = rng.choice(TITLE_ONLY)
    trees.append(("or", [rare, ("and", [], [("or", [VOCAB[0], VOCAB[1]])])]))
    for strategy in STRATEGIES:
        with monkeypatch.context() as m:
            if strategy:
                m.setenv("TARNWICK_TEST_BM25_STRATEGY", strategy)
            for node, group in [(t, g) for t in trees for g in (None, "blue")]:
                want = model.tree(node, group)
                for w in windows:
                    expect = window_of(want, (w[0] or 10, w[1], w[2]))
                    kw = dict(limit=w[0] or 10, page=w[1], page_size=w[2],
                              filter=json.dumps({"g": group}) if group else None)
                    ctx = (seed, n_words, strategy, group, render(node)[:200], w)
                    got = [(r[0], r[1]) for r in db.search_query(render(node), **kw)]
                    assert got == expect, ctx
                    got = [(r[0], r[1]) for r in txn.search_query(render(node), **kw)]
                    assert got == expect, ctx
    txn.close()
