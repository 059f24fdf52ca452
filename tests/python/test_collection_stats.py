"""Collection statistics read from a read transaction and supplied to
search_bm25 and search_query.

The model is a float32 BM25 that takes its collection figures (N, total
length, per-term document frequencies) from the caller, so supplied
statistics that differ from the store's own show whether the engine really
scores with them. The texts are space-separated ASCII words, so tokenizing
is splitting and lowercasing. The last test splits one random collection
over three stores and checks that, with the summed statistics, every store
scores its documents exactly as one store holding them all.
"""
import json
import math
import random

import numpy as np
import pytest

import search_models
import tarnwick
from search_models import LiveCorpus, lowercase_words

F = np.float32
VOCAB = ["alpha", "beta", "gamma", "delta", "eps", "zeta", "eta", "theta", "iota", "kappa"]
GROUPS = ["red", "blue"]


def distinct(tokens):
    out = []
    for t in tokens:
        if t not in out:
            out.append(t)
    return out


class Model(LiveCorpus):
    def stats(self, terms):
        live = self.docs.values()
        return {
            "documents": len(self.docs),
            "total_length": sum(len(d[1]) + len(d[2]) for d in live),
            "terms": {t: (sum(1 for d in live if t in d[1]), sum(1 for d in live if t in d[2]))
                      for t in terms},
        }

    @staticmethod
    def figures(stats):
        n = stats["documents"]
        avgdl = F(stats["total_length"]) / F(max(n, 1))
        avgdl = max(avgdl, F(1))

        def idf(term, field):
            df = min(stats["terms"].get(term, (0, 0))[field], n)
            if n == 0 or df == 0:
                return F(0)
            return F(math.log(float(F(1) + (F(n - df) + F(0.5)) / (F(df) + F(0.5)))))

        return avgdl, idf

    def score(self, doc, leaves, avgdl):
        """leaves: [(term, title weight or None, body weight or None)]."""
        _, title, body, _ = doc
        dl = len(title) + len(body) or 1
        norm = (F(dl) / avgdl * F(0.75) + F(0.25)) * F(1.2)
        s = F(0)
        for term, wt, wb in leaves:
            for toks, w in ((title, wt), (body, wb)):
                tf = toks.count(term)
                if w is not None and tf:
                    s = s + F(tf) * F(2.2) * w / (norm + F(tf))
        return s

    def bm25(self, query, stats, match_any, group):
        terms = distinct(lowercase_words(query))
        avgdl, idf = self.figures(stats)
        leaves = [(t, idf(t, 0), idf(t, 1)) for t in terms]
        hits = []
        for ext, doc in self.docs.items():
            has = [t in doc[1] or t in doc[2] for t in terms]
            if terms and (any(has) if match_any else all(has)) and group in (None, doc[3]):
                hits.append((self.score(doc, leaves, avgdl), doc[0], ext))
        return hits

    def boolean(self, clauses, stats, title_boost, body_boost):
        """clauses: [(occur '+', '-' or '', field 'title', 'body' or None,
        term, boost)]: a flat query of bare, required and excluded terms."""
        avgdl, idf = self.figures(stats)
        merged = {}
        for occur, field, term, boost in clauses:
            if occur != "-":
                merged[(field, term)] = merged.get((field, term), F(0)) + F(boost)
        leaves = [(t, None if f == "body" else w * F(title_boost) * idf(t, 0),
                   None if f == "title" else w * F(body_boost) * idf(t, 1))
                  for (f, t), w in merged.items()]

        def has(doc, field, term):
            return (field != "body" and term in doc[1]) or (field != "title" and term in doc[2])

        must = [c for c in clauses if c[0] == "+"]
        should = [c for c in clauses if c[0] == ""]
        hits = []
        for ext, doc in self.docs.items():
            if must:
                ok = all(has(doc, f, t) for _, f, t, _ in must)
            elif should:
                ok = any(has(doc, f, t) for _, f, t, _ in should)
            else:
                ok = True
            if ok and not any(has(doc, f, t) for o, f, t, _ in clauses if o == "-"):
                hits.append((self.score(doc, leaves, avgdl) if leaves else F(0), doc[0], ext))
        return hits


def ranked(hits, limit):
    hits = sorted(hits, key=lambda h: (-h[0], -h[1]))
    return [(ext, float(s)) for s, _, ext in hits[:limit]]


def random_clauses(rng):
    out = []
    for _ in range(rng.randint(1, 4)):
        out.append((rng.choice(["", "", "+", "-"]), rng.choice([None, None, "title", "body"]),
                    rng.choice(VOCAB), rng.choice([1, 1, 2, 0.5])))
    return out


def clause_text(clauses):
    return " ".join(f"{o}{f + ':' if f else ''}{t}{'' if b == 1 else f'^{b}'}"
                    for o, f, t, b in clauses)


def skewed(rng, true_stats):
    """Statistics unlike the store's own: a bigger collection with other
    frequencies, and now and then a term left out (idf 0)."""
    n = true_stats["documents"] + rng.randint(0, 500)
    terms = {}
    for t in true_stats["terms"]:
        if rng.random() < 0.1:
            continue
        terms[t] = (rng.randint(0, n), rng.randint(0, n + 3))  # above N is clamped
    return {"documents": n, "total_length": true_stats["total_length"] + rng.randint(0, 9000),
            "terms": terms}


@pytest.mark.parametrize("env", [
    {},
    {"TARNWICK_ENABLE_WAND": "1"},
    {"TARNWICK_TEST_BM25_STRATEGY": "random"},
    {"TARNWICK_TEST_BM25_STRATEGY": "merge"},
    {"TARNWICK_DISABLE_TF_POSTINGS": "1", "TARNWICK_TEST_QUERY_PATH": "reading"},
    {"TARNWICK_TEST_QUERY_PATH": "writer"},
], ids=lambda e: ",".join(f"{k}={v}" for k, v in e.items()) or "default")
def test_supplied_statistics_drive_bm25_and_boolean_scores(store_path, monkeypatch, env):
    """Every scoring path and strategy takes the supplied figures."""
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    db = tarnwick.Tarnwick(store_path)
    model = Model()
    fold = [0]
    for _ in range(12):
        search_models.apply_random_ops(rng, db, model, rng.randint(5, 40), fold, vocab=VOCAB,
                                       groups=GROUPS, ids=90, body_words=10, batch_words=8,
                                       batch_size=6, delete_below=0.95, upper=0.0)
        with db.begin_read() as txn:
            for _ in range(10):
                q = " ".join(rng.choice(VOCAB + ["missing"]) for _ in range(rng.randint(1, 3)))
                own = model.stats(distinct(lowercase_words(q)))
                assert txn.collection_stats(q) == own, (seed, q)
                stats = skewed(rng, own) if rng.random() < 0.8 else own
                match_any = rng.random() < 0.5
                group = rng.choice([None, "red"])
                flt = json.dumps({"g": group}) if group else None
                limit = rng.choice([1, 3, 10, 1000])  # small ones prune by score bounds
                want = ranked(model.bm25(q, stats, match_any, group), limit)
                for target in (txn, db):
                    got = target.search_bm25(q, filter=flt, limit=limit, match_any=match_any,
                                             collection_stats=stats)
                    assert [(r[0], r[1]) for r in got] == want, (seed, q, stats)

                clauses = random_clauses(rng)
                text = clause_text(clauses)
                leaf_terms = distinct(t for o, _, t, _ in clauses if o != "-")
                assert txn.collection_stats(text, kind="query") == model.stats(leaf_terms), (
                    seed, text)
                stats = skewed(rng, model.stats(leaf_terms))
                tb, bb = rng.choice([(1.0, 1.0), (2.0, 0.5)])
                limit = rng.choice([1, 3, 10, 1000])
                want = ranked(model.boolean(clauses, stats, tb, bb), limit)
                got = txn.search_query(text, limit=limit, title_boost=tb, body_boost=bb,
                                       collection_stats=stats)
                assert [(r[0], r[1]) for r in got] == want, (seed, text, stats)


def test_split_collection_scores_as_one_store(tmp_path):
    """Documents spread over three stores, statistics summed: each store's
    hits carry the one store's scores, and the merged ranking is the one
    store's ranking up to ties."""
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    whole = tarnwick.Tarnwick(str(tmp_path / "whole"))
    parts = [tarnwick.Tarnwick(str(tmp_path / f"part{i}")) for i in range(3)]
    ids = [f"d{i}" for i in range(300)]
    for i in ids:
        body = search_models.random_text(rng, VOCAB, rng.randint(1, 15))
        title = search_models.random_text(rng, VOCAB, rng.randint(0, 3))
        whole.add(i, body, title=title)
        parts[rng.randrange(3)].add(i, body, title=title)
    for i in rng.sample(ids, 40):
        whole.delete(i)
        for p in parts:
            p.delete(i)
    txns = [p.begin_read() for p in parts]
    for _ in range(60):
        words = [rng.choice(VOCAB) for _ in range(rng.randint(1, 3))]
        boolean = rng.random() < 0.5
        q = clause_text(random_clauses(rng)) if boolean else " ".join(words)
        kind = "query" if boolean else "bm25"
        total = None
        for t in txns:
            s = t.collection_stats(q, kind=kind)
            if total is None:
                total = s
                continue
            total["documents"] += s["documents"]
            total["total_length"] += s["total_length"]
            for term, (a, b) in s["terms"].items():
                x, y = total["terms"][term]
                total["terms"][term] = (x + a, y + b)
        search = "search_query" if boolean else "search_bm25"
        want = {r[0]: r[1] for r in getattr(whole, search)(q, limit=1000)}
        got = {}
        for t in txns:
            for r in getattr(t, search)(q, limit=1000, collection_stats=total):
                got[r[0]] = r[1]
        assert got == want, (seed, q)
    for t in txns:
        t.close()


@pytest.mark.parametrize("bad, exc", [
    ([], TypeError),
    ({"documents": 1, "terms": {}}, TypeError),
    ({"documents": -1, "total_length": 0, "terms": {}}, OverflowError),
    ({"documents": 1, "total_length": 0, "terms": []}, TypeError),
    ({"documents": 1, "total_length": 0, "terms": {"a": 3}}, TypeError),
    ({"documents": 1, "total_length": 0, "terms": {"a": (1,)}}, TypeError),
    ({"documents": 1, "total_length": 0, "terms": {1: (1, 1)}}, TypeError),
])
def test_malformed_statistics_are_refused(store_path, bad, exc):
    db = tarnwick.Tarnwick(store_path)
    db.add("a", "alpha")
    with db.begin_read() as txn:
        for call in (txn.search_bm25, txn.search_query, db.search_bm25, db.search_query):
            with pytest.raises(exc):
                call("alpha", collection_stats=bad)
        with pytest.raises(ValueError, match="kind"):
            txn.collection_stats("alpha", kind="plain")
        with pytest.raises(TypeError):
            txn.search("alpha", collection_stats=txn.collection_stats("alpha"))
        # None means the store's own statistics.
        assert txn.search_bm25("alpha", collection_stats=None) == txn.search_bm25("alpha")
