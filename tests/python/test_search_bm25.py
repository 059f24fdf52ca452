"""search_bm25 against an independent float32 BM25 model.

The model keeps the live documents with their own tokens (the texts are
ASCII words of two or more letters separated by spaces, so tokenizing is
splitting and lowercasing) and scores them with the formula in 32-bit
floats: idf = ln(1 + (N - df + 0.5) / (df + 0.5)), avgdl = total / N (at
least 1), norm = (dl / avgdl * 0.75 + 0.25) * 1.2, part = tf * 2.2 * w /
(norm + tf), summed in query-term order, title part before body part; ties
go to the newer document.
"""
import json
import math
import os
import random
import threading
import time

import numpy as np
import pytest

import search_models
import tarnwick
from search_models import LiveCorpus, lowercase_words

F = np.float32
VOCAB = ["alpha", "beta", "gamma", "delta", "eps", "zeta", "eta", "theta", "iota", "kappa",
         "lam", "mu", "nu", "xi", "omicron", "pi", "rho", "sigma"]
GROUPS = ["red", "blue", "green"]


def distinct(tokens):
    seen = []
    for t in tokens:
        if t not in seen:
            seen.append(t)
    return seen


def f32_log(x):
    return F(math.log(float(x)))


class Model(LiveCorpus):
    """The live documents with a float32 BM25 over them."""

    def search(self, query, limit, match_any=False, group=None):
        terms = distinct(lowercase_words(query))
        live = list(self.docs.items())
        n = len(live)
        if not terms:
            if group is None:
                return []
            ids = sorted((d[0], ext) for ext, d in live if d[3] == group)
            return [(ext, 0.0) for _, ext in reversed(ids)][:limit]
        total = sum(len(d[1]) + len(d[2]) for _, d in live)
        avgdl = F(total) / F(max(n, 1))
        if avgdl < F(1):
            avgdl = F(1)

        def idf(df):
            if n == 0 or df == 0:
                return F(0)
            x = F(1) + (F(n - df) + F(0.5)) / (F(df) + F(0.5))
            return f32_log(x)

        w_title = [idf(sum(1 for _, d in live if t in d[1])) for t in terms]
        w_body = [idf(sum(1 for _, d in live if t in d[2])) for t in terms]
        hits = []
        for ext, (iid, title, body, g) in live:
            has = [t in title or t in body for t in terms]
            if not (any(has) if match_any else all(has)):
                continue
            if group is not None and g != group:
                continue
            dl = len(title) + len(body) or 1
            norm = (F(dl) / avgdl * F(0.75) + F(0.25)) * F(1.2)
            s = F(0)
            for i, t in enumerate(terms):
                for tf, w in ((title.count(t), w_title[i]), (body.count(t), w_body[i])):
                    if tf:
                        tf = F(min(tf, 65535))
                        s = s + tf * F(2.2) * w / (norm + tf)
            hits.append((s, iid, ext))
        hits.sort(key=lambda h: (-h[0], -h[1]))
        return [(ext, float(s)) for s, _, ext in hits[:limit]]


def engine(target, query, limit, match_any=False, group=None, **kw):
    flt = json.dumps({"g": group}) if group is not None else None
    rows = target.search_bm25(query, filter=flt, limit=limit, match_any=match_any, **kw)
    for r in rows:
        assert len(r) == 6
    return [(r[0], r[1]) for r in rows]


def random_query(rng):
    words = [rng.choice(VOCAB) for _ in range(rng.randint(0, 3))]
    if rng.random() < 0.1:
        words.append("missingword")
    if words and rng.random() < 0.2:
        words.append(words[0])  # a repeated term counts once
    return " ".join(words)


def apply_random_ops(rng, db, model, count, fold_field):
    search_models.apply_random_ops(rng, db, model, count, fold_field, vocab=VOCAB, groups=GROUPS,
                                   ids=120, body_words=12, batch_words=10, batch_size=8,
                                   delete_below=0.97)


def check_queries(rng, target, model, seed, rounds=12):
    for _ in range(rounds):
        q = random_query(rng)
        limit = rng.choice([1, 3, 10, 1000])
        match_any = rng.random() < 0.5
        group = rng.choice([None, None, "red", "blue"])
        want = model.search(q, limit, match_any, group)
        got = engine(target, q, limit, match_any, group)
        assert got == want, (seed, q, limit, match_any, group)


def test_matches_model_on_random_store_with_deletes_and_folds(store_path):
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    db = tarnwick.Tarnwick(store_path)
    model = Model()
    fold_field = [0]
    for _ in range(25):
        apply_random_ops(rng, db, model, rng.randint(1, 40), fold_field)
        check_queries(rng, db, model, seed)


@pytest.mark.parametrize(
    "env",
    [
        {"TARNWICK_DISABLE_TF_POSTINGS": "1"},  # writer path, reading texts
        {"TARNWICK_ENABLE_WAND": "1"},
        {"TARNWICK_TEST_BM25_STRATEGY": "random"},
        {"TARNWICK_TEST_BM25_STRATEGY": "merge"},
        {"TARNWICK_TEST_BM25_STRATEGY": "exhaustive"},
    ],
    ids=lambda e: ",".join(f"{k}={v}" for k, v in e.items()),
)
def test_every_path_and_strategy_gives_the_same_hits(store_path, monkeypatch, env):
    """Each scoring path against the model and against the default path, on
    the handle and in a read transaction."""
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    db = tarnwick.Tarnwick(store_path)
    model = Model()
    fold_field = [0]
    for _ in range(8):
        apply_random_ops(rng, db, model, rng.randint(5, 60), fold_field)
        queries = [(random_query(rng), rng.choice([1, 5, 50]), rng.random() < 0.5,
                    rng.choice([None, "red"])) for _ in range(10)]
        default = [engine(db, *q) for q in queries]
        txn = db.begin_read()
        with monkeypatch.context() as m:
            for k, v in env.items():
                m.setenv(k, v)
            for q, want in zip(queries, default):
                assert engine(db, *q) == want, (seed, q)
                assert engine(txn, *q) == want, (seed, q)
                assert want == model.search(q[0], q[1], q[2], q[3]), (seed, q)
        txn.close()


def test_pruned_top_k_equals_full_scoring_on_skewed_corpus(store_path, monkeypatch):
    """Long lists (skipped by blocks once folded), many equal scores and one
    dominant rare term: the pruned top k keeps exactly the rows (ids and
    order) that scoring every candidate gives, also when documents added
    since the fold move the average length away from the one the block
    bounds were built with, and after deletions."""
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    db = tarnwick.Tarnwick(store_path)
    model = Model()

    def add_docs(prefix, count, extra):
        ids, bodies = [], []
        for i in range(count):
            words = ["common"] * rng.randint(1, 3) + (["rare"] if rng.random() < 0.01 else [])
            words += [rng.choice(["mid", "other", "filler"]) for _ in range(rng.randint(0, extra))]
            ids.append(f"{prefix}{i}")
            bodies.append(" ".join(words))
        titles = ["common title" if rng.random() < 0.05 else "" for _ in ids]
        db.add_batch(ids, bodies, titles=titles)
        for i, b, t in zip(ids, bodies, titles):
            model.add(i, b, t, None)

    def check():
        for q in ["common", "common rare", "rare common mid", "mid other filler common", "other",
                  "title"]:
            for limit in (1, 7, 10, 100):
                pruned = engine(db, q, limit, match_any=True)
                with monkeypatch.context() as m:
                    m.setenv("TARNWICK_TEST_BM25_STRATEGY", "exhaustive")
                    full = engine(db, q, limit, match_any=True)
                assert pruned == full, (seed, q, limit)
                assert pruned == model.search(q, limit, True), (seed, q, limit)

    add_docs("x", 3000, 2)
    db.add("fold", "", metadata='{"fold1": 1}')  # a new field folds
    model.add("fold", "", None, None)
    check()
    add_docs("y", 200, 12)  # longer documents in the delta
    check()
    for i in range(0, 3000, 3):
        db.delete(f"x{i}")
        model.delete(f"x{i}")
    check()


def test_read_transaction_keeps_its_point_in_time(store_path):
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    db = tarnwick.Tarnwick(store_path)
    model = Model()
    fold_field = [0]
    apply_random_ops(rng, db, model, 80, fold_field)
    txn = db.begin_read()
    frozen = model.copy()
    count = len(frozen.docs)
    assert txn.count() == count == db.count()
    # Adds (including of ids deleted before), deletes and folds meanwhile.
    apply_random_ops(rng, db, model, 300, fold_field)
    fold_field[0] += 1
    db.add("late", "alpha beta", metadata=json.dumps({f"f{fold_field[0]}": 1}))
    model.add("late", "alpha beta", None, None)
    assert txn.count() == count
    assert db.count() == len(model.docs)
    check_queries(rng, txn, frozen, seed, rounds=30)
    check_queries(rng, db, model, seed, rounds=10)
    # Documents added after begin_read never appear, also on the writer path.
    os.environ["TARNWICK_DISABLE_TF_POSTINGS"] = "1"
    try:
        rows = txn.search_bm25("alpha beta", limit=1000, match_any=True)
        got = {r[0] for r in rows}
        # Scored by the writer's index: documents deleted since the pin are
        # gone from it; nothing newer than the pin may appear.
        assert "late" not in got
        assert got <= {e for e, _ in frozen.search("alpha beta", 1000, True)}
        assert got >= {e for e, _ in frozen.search("alpha beta", 1000, True) if e in model.docs
                       and model.docs[e] == frozen.docs[e]}
    finally:
        del os.environ["TARNWICK_DISABLE_TF_POSTINGS"]
    txn.close()


def test_read_transaction_lifecycle(store_path):
    db = tarnwick.Tarnwick(store_path)
    db.add("a", "alpha")
    with db.begin_read() as txn:
        assert txn.count() == 1
        db.add("b", "alpha")
        assert txn.count() == 1 and db.count() == 2
        assert [r[0] for r in txn.search_bm25("alpha")] == ["a"]
        assert db.begin_read().count() == 2
    for call in (txn.count, lambda: txn.search_bm25("alpha")):
        with pytest.raises(ValueError, match="^read transaction is closed$"):
            call()
    txn.close()  # idempotent
    assert txn.__exit__(None, None, None) is False
    # The transaction outlives its handle.
    t2 = db.begin_read()
    del db
    assert t2.count() == 2
    assert [r[0] for r in t2.search_bm25("alpha")] == ["b", "a"]
    # An exception inside the with block propagates.
    with pytest.raises(KeyError):
        with t2:
            raise KeyError("x")


def test_window_and_rows(store_path):
    db = tarnwick.Tarnwick(store_path)
    ids = [f"p{i}" for i in range(12)]
    # Distinct lengths give distinct scores for the one term.
    db.add_batch(ids, ["alpha " + "beta " * i for i in range(12)],
                 titles=[f"T{i}" for i in range(12)],
                 metadatas=[json.dumps({"i": i}) for i in range(12)])
    full = [r[0] for r in db.search_bm25("alpha", limit=100)]
    assert full == ids  # shorter documents score higher
    assert [r[0] for r in db.search_bm25("alpha", page=2, page_size=3)] == full[6:9]
    assert [r[0] for r in db.search_bm25("alpha", limit=4, page=2)] == full[:4]
    assert db.search_bm25("alpha", limit=0) == []
    assert db.search_bm25("alpha", limit=5, page_size=0) == []
    assert db.search_bm25("alpha", page=5, page_size=3) == []
    # Saturating window products: a huge page is simply past the end.
    assert db.search_bm25("alpha", page=2**64 - 1, page_size=2**63) == []
    assert len(db.search_bm25("alpha", limit=2**64 - 1)) == 12
    row = db.search_bm25("alpha", limit=1, highlight=True)[0]
    assert row[:4] == ("p0", row[1], "T0", '{"i": 0}')
    assert row[4] is None and row[5] == "<em>alpha</em>"
    row = db.search_bm25("alpha", limit=1, return_content=True)[0]
    assert row[4] == "alpha " and row[5] is None
    # Empty query with a filter: newest first, score 0, paged.
    rows = db.search_bm25("", filter='{"i": {"$lt": 5}}', page=1, page_size=2)
    assert [(r[0], r[1]) for r in rows] == [("p2", 0.0), ("p1", 0.0)]
    assert db.search_bm25("") == []
    assert db.search_bm25("alpha zzz") == []
    assert len(db.search_bm25("alpha zzz", match_any=True, limit=50)) == 12


def test_quoted_phrases(store_path):
    db = tarnwick.Tarnwick(store_path)
    db.add("a", "new york city", title="x")
    db.add("b", "york new city")
    db.add("c", "big apple", title="New-York? no: New York!")
    db.add("d", "new and york")
    got = {r[0] for r in db.search_bm25('"new york"', limit=10)}
    assert got == {"a", "c"}
    # A one-word quote is no constraint; the words still score.
    assert {r[0] for r in db.search_bm25('"york"', limit=10)} == {"a", "b", "c", "d"}
    assert {r[0] for r in db.search_bm25('city "new york"', limit=10)} == {"a"}
    assert {r[0] for r in db.search_bm25('city "new york"', limit=10, match_any=True)} == {"a", "c"}


def test_budget_boundaries(store_path):
    db = tarnwick.Tarnwick(store_path)
    meta = json.dumps({"a": 1, "b": [2, 3]}, separators=(",", ":"))
    db.add("doc-1", "alpha beta gamma", title="0123456789", metadata=meta)
    db.add("doc-2", "alpha", title="t", metadata="{}")
    w_meta = db.metadata_memory_weight(meta)
    # One row, no content: 4 * (5 + 10) + weight + 256.
    charge = 4 * (5 + 10) + w_meta + 256
    q = "beta"
    assert [r[0] for r in db.search_bm25(q, max_result_bytes=charge)] == ["doc-1"]
    with pytest.raises(ValueError, match="^search result exceeds max_result_bytes$"):
        db.search_bm25(q, max_result_bytes=charge - 1)
    # With content: the content's 16 bytes count too.
    charge_c = charge + 4 * 16
    assert db.search_bm25(q, return_content=True, max_result_bytes=charge_c)[0][4] == "alpha beta gamma"
    with pytest.raises(ValueError):
        db.search_bm25(q, return_content=True, max_result_bytes=charge_c - 1)
    # Highlight: the estimate with content plus 48 per word must fit first.
    pre = 4 * (5 + 10 + 16) + w_meta + 256 + 48 * 3
    snippet = db.search_bm25(q, highlight=True)[0][5]
    final = 4 * (5 + 10 + len(snippet.encode())) + w_meta + 256
    need = max(pre, final)
    assert db.search_bm25(q, highlight=True, max_result_bytes=need)[0][5] == snippet
    with pytest.raises(ValueError):
        db.search_bm25(q, highlight=True, max_result_bytes=need - 1)
    # Two rows share one budget.
    charge2 = 4 * (5 + 1) + 128 + 256
    both = charge + charge2
    assert len(db.search_bm25("alpha", max_result_bytes=both)) == 2
    with pytest.raises(ValueError):
        db.search_bm25("alpha", max_result_bytes=both - 1)
    # Zero budget: any hit fails, no hits succeed.
    with pytest.raises(ValueError):
        db.search_bm25("alpha", max_result_bytes=0)
    assert db.search_bm25("zzz", max_result_bytes=0) == []
    # The text-reading path checks each candidate's texts against the budget.
    os.environ["TARNWICK_DISABLE_TF_POSTINGS"] = "1"
    try:
        with pytest.raises(ValueError):
            db.search_bm25("alpha", max_result_bytes=4 * 10)
        assert len(db.search_bm25("alpha", max_result_bytes=both)) == 2
    finally:
        del os.environ["TARNWICK_DISABLE_TF_POSTINGS"]


def test_view_edge_cases(store_path):
    db = tarnwick.Tarnwick(store_path)
    db.add_batch([f"e{i}" for i in range(6)], ["alpha beta"] * 3 + ["alpha"] * 3)
    db.add("fold", "", metadata='{"newfield": 1}')  # a new field forces a fold
    model = Model()
    for i in range(3):
        model.add(f"e{i}", "alpha beta", None, None)
    for i in range(3, 6):
        model.add(f"e{i}", "alpha", None, None)
    model.add("fold", "", None, None)
    # A delta holding only deletions; a document deleted since the fold.
    db.delete("e0")
    model.delete("e0")
    for q, any_ in (("alpha", False), ("beta", False), ("alpha beta", True)):
        assert engine(db, q, 10, any_) == model.search(q, 10, any_)
    # Filters on the external id see the current document of an id: the
    # base's for e1, the delta's for a re-added e0, none for a deleted one.
    db.add("e0", "alpha again")
    model.add("e0", "alpha again", None, None)
    for ext in ("e1", "e0", "gone"):
        rows = db.search_bm25("alpha", filter=json.dumps({"id": ext}), limit=10)
        assert [r[0] for r in rows] == ([ext] if ext in model.docs else [])
    assert engine(db, "alpha", 10) == model.search("alpha", 10)
    # A term only in the delta.
    db.add("new", "omega alpha")
    model.add("new", "omega alpha", None, None)
    assert engine(db, "omega", 10) == model.search("omega", 10)
    assert engine(db, "omega alpha", 10, True) == model.search("omega alpha", 10, True)
    # A document whose only tokens are in its title scores through the
    # title part alone.
    db.add("t", "", title="omega")
    model.add("t", "", "omega", None)
    assert engine(db, "omega", 10) == model.search("omega", 10)
    # An idf over a one-document store stays positive.
    db2 = tarnwick.Tarnwick(store_path + "2")
    db2.add("only", "solo")
    assert db2.search_bm25("solo")[0][1] > 0


def test_threads_search_while_a_writer_commits(store_path):
    db = tarnwick.Tarnwick(store_path)
    db.add_batch([f"s{i}" for i in range(300)], [f"alpha beta w{i % 7}" for i in range(300)])
    pinned = db.begin_read()
    baseline = pinned.search_bm25("alpha beta w3", limit=50, match_any=True)
    baseline_count = pinned.count()
    stop = time.monotonic() + 2.0
    errors = []

    def writer():
        i = 0
        while time.monotonic() < stop:
            db.add(f"n{i}", "alpha gamma")
            if i % 3 == 0:
                db.delete(f"s{i % 300}")
            i += 1

    def reader():
        try:
            while time.monotonic() < stop:
                rows = db.search_bm25("alpha beta", limit=20, match_any=True)
                scores = [r[1] for r in rows]
                assert scores == sorted(scores, reverse=True)
                assert len({r[0] for r in rows}) == len(rows)
                with db.begin_read() as txn:
                    n = txn.count()
                    assert len(txn.search_bm25("alpha", limit=100000)) == n
                # The transaction opened before the writer started keeps its
                # point in time exactly.
                assert pinned.search_bm25("alpha beta w3", limit=50, match_any=True) == baseline
                assert pinned.count() == baseline_count
        except Exception as e:  # noqa: BLE001 -- reported below
            errors.append(e)

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    assert db.count() != baseline_count
    pinned.close()
