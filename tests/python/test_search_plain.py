"""search (the plain search) against an independent model, and the three
searches together while a writer commits.

The model keeps each live document's title and body tokens (the texts are
words of lower-case ASCII letters or CJK characters separated by spaces, so
tokenizing is splitting) and a brute-force Levenshtein distance over
characters. A token matches a field when any of the field's terms lies
within fuzzy_dist of it; a document scores title_boost per token matched in
its title plus body_boost per token matched in its body.
"""
import json
import random
import threading

import pytest

import search_models
import tarnwick
from search_models import LiveCorpus, levenshtein as lev

# Short words with many neighbours at distance 1 and 2, and CJK words (one
# character is a token of length 1; three bytes each).
WORDS = ["cat", "cot", "coat", "cut", "at", "act", "cart", "scat", "dog", "dig", "do",
         "dots", "fig", "figs", "日", "日本", "本", "本日", "中文", "中"]


def split_words(text):
    return (text or "").split()


class Corpus(LiveCorpus):
    """The live documents with brute-force fuzzy matching over them."""

    def __init__(self):
        super().__init__(tokens=split_words)

    def search(self, query, limit, dist=0, tb=1.0, bb=1.0, match_any=False, group=None):
        tokens = []
        for t in query.split():
            if t not in tokens:
                tokens.append(t)
        hits = []
        for ext, (iid, title, body, g) in self.docs.items():
            if group is not None and g != group:
                continue
            if not tokens:
                if group is not None:
                    hits.append((1.0, iid, ext))
                continue
            in_t = [any(lev(t, w) <= dist for w in title) for t in tokens]
            in_b = [any(lev(t, w) <= dist for w in body) for t in tokens]
            has = [a or b for a, b in zip(in_t, in_b)]
            if not (any(has) if match_any else all(has)):
                continue
            hits.append((sum(tb * a + bb * b for a, b in zip(in_t, in_b)), iid, ext))
        hits.sort(key=lambda h: (-h[0], -h[1]))
        return [(ext, s) for s, _, ext in hits[:limit]]


def random_text(rng, n):
    return search_models.random_text(rng, WORDS, n)


def apply_random_ops(rng, db, corpus, count, fold):
    for _ in range(count):
        r = rng.random()
        ext = f"d{rng.randrange(80)}"
        if r < 0.6:
            body = random_text(rng, rng.randint(1, 6))
            title = random_text(rng, rng.randint(0, 2)) if rng.random() < 0.5 else None
            group = rng.choice(["x", "y"])
            db.add(ext, body, title=title, metadata=json.dumps({"g": group}))
            corpus.add(ext, body, title, group)
        elif r < 0.95:
            db.delete(ext)
            corpus.delete(ext)
        else:
            fold[0] += 1  # a new metadata field folds the delta into the base
            db.add(f"fold{fold[0]}", "zz", metadata=json.dumps({f"f{fold[0]}": 1, "g": "z"}))
            corpus.add(f"fold{fold[0]}", "zz", None, "z")


def engine(target, query, limit, **kw):
    return [(r[0], r[1]) for r in target.search(query, limit=limit, **kw)]


@pytest.mark.parametrize("dist", [0, 1, 2])
def test_fuzzy_matches_brute_force_with_deletes_and_folds(store_path, dist):
    """Single tokens (no rerank) and multi-token queries with fuzzy_dist > 0
    (the rerank needs distance 0): exactly the documents holding a term
    within the distance, scored per field, over base and delta, on the
    handle and in a read transaction."""
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    db = tarnwick.Tarnwick(store_path)
    corpus = Corpus()
    fold = [0]
    for _ in range(10):
        apply_random_ops(rng, db, corpus, rng.randint(5, 40), fold)
        txn = db.begin_read()
        for _ in range(12):
            n = 1 if dist == 0 else rng.randint(1, 3)
            q = " ".join(rng.choice(WORDS + ["xyz", "cag"]) for _ in range(n))
            tb, bb = rng.choice([(1.0, 1.0), (2.0, 0.5), (0.0, 1.0), (-1.0, 1.0)])
            match_any = rng.random() < 0.5
            group = rng.choice([None, "x"])
            want = corpus.search(q, 1000, dist, tb, bb, match_any, group)
            kw = dict(fuzzy_dist=dist, title_boost=tb, body_boost=bb, match_any=match_any,
                      filter=json.dumps({"g": group}) if group else None)
            ctx = (seed, q, dist, tb, bb, match_any, group)
            assert engine(db, q, 1000, **kw) == want, ctx
            assert engine(txn, q, 1000, **kw) == want, ctx
            assert engine(db, q, 3, **kw) == want[:3], ctx  # the cut of a long list
        # Writes after the transaction began (deletes, adds, folds) leave
        # its answers alone.
        frozen = corpus.copy()
        apply_random_ops(rng, db, corpus, 30, fold)
        for q in rng.sample(WORDS, 4):
            want = frozen.search(q, 1000, dist)
            assert engine(txn, q, 1000, fuzzy_dist=dist) == want, (seed, q, dist)
            assert engine(db, q, 1000, fuzzy_dist=dist) == corpus.search(q, 1000, dist), \
                (seed, q, dist)
        txn.close()


def test_fuzzy_on_a_folded_vocabulary_and_a_length_one_token(store_path):
    db = tarnwick.Tarnwick(store_path)
    for i, w in enumerate(WORDS):
        db.add(f"w{i}", w)
    db.add("fold", "zz", metadata='{"f": 1}')  # fold: the base's buckets serve
    corpus = Corpus()
    for i, w in enumerate(WORDS):
        corpus.add(f"w{i}", w, None, None)
    corpus.add("fold", "zz", None, None)
    for token in ["日", "cat", "at", "dots", "中文", "cag"]:
        for dist in (0, 1, 2, 5, 2**63):
            want = {e for e, _ in corpus.search(token, 1000, min(dist, 99))}
            got = {e for e, _ in engine(db, token, 1000, fuzzy_dist=dist)}
            assert got == want, (token, dist)
    # Length 1 with distance 1: terms of lengths 0 to 2 are examined.
    assert {e for e, _ in engine(db, "日", 100, fuzzy_dist=1)} == \
        {f"w{i}" for i, w in enumerate(WORDS) if w in ("日", "日本", "本", "本日", "中")}


def test_searches_racing_on_a_new_base_agree(store_path):
    """The base's buckets are built once even when searches race to build
    them; every racing search gets the full answer."""
    db = tarnwick.Tarnwick(store_path)
    words = [f"w{a}{b}{c}" for a in "abcdef" for b in "abcdef" for c in "abcdef"]
    db.add_batch([f"d{i}" for i in range(len(words))], words)
    db.add("fold", "zz", metadata='{"f": 1}')
    want = sorted(e for e, _ in engine(db, "wabc", 1000, fuzzy_dist=1))
    results, errors = [], []

    def run():
        try:
            results.append(sorted(e for e, _ in engine(db, "wabc", 1000, fuzzy_dist=1)))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    db.add("fold2", "zz", metadata='{"f2": 1}')  # a fresh base, buckets not built yet
    threads = [threading.Thread(target=run) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert results == [want] * 6 and len(want) == 1 + 3 * 5  # itself and 15 neighbours


@pytest.fixture
def phrase_store(store_path):
    """Documents where the query "new york" appears as a phrase or apart;
    equal match-count scores are broken by id, so the phrase bonus is what
    moves the phrase documents up."""
    db = tarnwick.Tarnwick(store_path)
    db.add("title_phrase", "york and new", title="new york")
    db.add("both", "in new york", title="new york")
    db.add("body_phrase", "i love new york")
    for i in range(8):
        db.add(f"apart{i}", "york is new")
    return db


def test_rerank_on_and_off(phrase_store, monkeypatch):
    db = phrase_store
    # Match counts: title_phrase 2 + 2 = 4, both 4, body_phrase 2, apart* 2.
    base = engine(db, "new york", 20)
    bonus = dict(base)
    assert bonus["both"] == 4 + 2 + 2  # title and body bonus, n = 2 each
    assert bonus["title_phrase"] == 4 + 2
    assert bonus["body_phrase"] == 2 + 2
    assert [e for e, _ in base[:3]] == ["both", "title_phrase", "body_phrase"]
    # Boosts scale the bonus: title_boost x n and body_boost x n.
    boosted = dict(engine(db, "new york", 20, title_boost=3.0, body_boost=0.5))
    assert boosted["both"] == 3 * 2 + 0.5 * 2 + 3 * 2 + 0.5 * 2
    # Off: by the environment, by a page_size, by a fuzzy distance.
    plain = {e: 4.0 if e in ("title_phrase", "both") else 2.0 for e in bonus}
    monkeypatch.setenv("TARNWICK_DISABLE_PHRASE_RERANK", "1")
    assert dict(engine(db, "new york", 20)) == plain
    monkeypatch.delenv("TARNWICK_DISABLE_PHRASE_RERANK")
    assert dict(engine(db, "new york", 20, page_size=20)) == plain
    assert dict(engine(db, "new york", 20, fuzzy_dist=1)) == plain
    # One word never reranks.
    assert {s for _, s in engine(db, "york", 20)} == {1.0, 2.0}
    # The pool: with limit 1 and multiplier 1 only the best match-count hit
    # (both: of the two scored 4, the newer) can gain.
    monkeypatch.setenv("TARNWICK_PHRASE_RERANK_MULT", "1")
    assert engine(db, "new york", 1) == [("both", 8.0)]
    # Only hits within the pool gain: limit 3 with multiplier 1 pools both,
    # title_phrase and apart7 (the newest of the hits scored 2), so
    # body_phrase misses its bonus and falls behind apart7.
    assert engine(db, "new york", 3) == [("both", 8.0), ("title_phrase", 6.0), ("apart7", 2.0)]
    monkeypatch.setenv("TARNWICK_PHRASE_RERANK_MULT", "5")
    assert engine(db, "new york", 3) == base[:3]


def test_eager_and_deferred_give_the_same_order(phrase_store, monkeypatch):
    db = phrase_store
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    for i in range(30):
        body = " ".join(rng.choice(["new", "york", "city", "new york"]) for _ in range(4))
        title = rng.choice([None, "new york", "york new", "city"])
        db.add(f"r{i}", body, title=title)
    for mult in ("1", "2", "3"):
        monkeypatch.setenv("TARNWICK_PHRASE_RERANK_MULT", mult)
        for limit in (1, 3, 10, 50):
            eager = engine(db, "new york", limit)
            deferred = db.search("new york", limit=limit, return_content=True)
            highlighted = db.search("new york", limit=limit, highlight=True)
            assert [(r[0], r[1]) for r in deferred] == eager, (seed, mult, limit)
            assert [(r[0], r[1]) for r in highlighted] == eager, (seed, mult, limit)
            assert all(r[4] is not None and r[5] is None for r in deferred)
            # A hit matched in its title alone has no snippet of its content.
            for r in highlighted:
                in_body = {"new", "york"} & set(db.get_content(r[0]).split())
                assert r[4] is None and (r[5] is not None) == bool(in_body), (seed, r)
            bounded = db.search("new york", limit=limit, return_content=True,
                                max_result_bytes=10**7)
            assert bounded == deferred, (seed, mult, limit)
            assert engine(db, "new york", limit, max_result_bytes=10**7) == eager
    # A deferred pool of 1: only the best match-count hit may gain.
    monkeypatch.setenv("TARNWICK_PHRASE_RERANK_MULT", "2")
    monkeypatch.setenv("TARNWICK_DEFERRED_PHRASE_POOL", "1")
    counts = dict(engine(db, "new york", 1000, page_size=1000))
    rows = db.search("new york", limit=5, return_content=True)
    assert sum(1 for r in rows if r[1] != counts[r[0]]) <= 1, seed
    monkeypatch.setenv("TARNWICK_DEFERRED_PHRASE_POOL", "1000")
    rows = db.search("new york", limit=5, return_content=True)
    assert [(r[0], r[1]) for r in rows] == engine(db, "new york", 5), seed


def test_budget_in_deferred_mode(phrase_store):
    db = phrase_store
    db.add("big", "new york " + "x" * 3000)
    # The rerank reads each pool document's title and content: one of them
    # weighs 4 x 3009 bytes, so a smaller whole budget fails.
    for kw in ({"return_content": True}, {"highlight": True}, {}):
        with pytest.raises(ValueError, match="^search result exceeds max_result_bytes$"):
            db.search("new york", limit=3, max_result_bytes=12000, **kw)
    assert db.search("new york", limit=3, max_result_bytes=10**6, return_content=True)
    # Without the rerank (one word) only the returned rows are charged.
    assert db.search("york", limit=1, max_result_bytes=2000)
    with pytest.raises(ValueError, match="^search result exceeds max_result_bytes$"):
        db.search("york", limit=1, max_result_bytes=0)
    assert db.search("nothing", max_result_bytes=0) == []


def test_quoted_phrases_empty_query_and_window(phrase_store):
    db = phrase_store
    # A quoted phrase keeps only documents holding it; its words still score.
    got = dict(engine(db, '"new york"', 20, page_size=20))
    assert set(got) == {"title_phrase", "both", "body_phrase"}
    assert engine(db, '"york is"', 20, page_size=20) == \
        [(f"apart{i}", 2.0) for i in reversed(range(8))]
    assert engine(db, '"york"', 20, page_size=20) == engine(db, "york", 20, page_size=20)
    # An empty query with a filter: the filter's matches newest first, score 1.
    db.add("g1", "zz", metadata='{"g": 1}')
    db.add("g2", "zz", metadata='{"g": 1}')
    assert engine(db, "", 10, filter='{"g": 1}') == [("g2", 1.0), ("g1", 1.0)]
    assert engine(db, "", 10) == []
    # The window.
    full = engine(db, "york", 100)
    assert engine(db, "york", 100, page=1, page_size=3) == full[3:6]
    assert engine(db, "york", 2, page=5) == full[:2]
    assert db.search("york", limit=0) == [] and db.search("york", page_size=0) == []
    for bad in (float("inf"), float("nan"), 1e39):
        with pytest.raises(ValueError, match="^search boost must be finite$"):
            db.search("york", title_boost=bad)
    with pytest.raises((TypeError, OverflowError)):
        db.search("york", fuzzy_dist=-1)
    sig = ("($self, query, filter=None, limit=10, fuzzy_dist=0, title_boost=1.0, "
           "body_boost=1.0, return_content=False, highlight=False, highlight_window=30, "
           "page=None, page_size=None, match_any=False, max_result_bytes=None, sort_by=None, "
           "descending=False)")
    assert tarnwick.Tarnwick.search.__text_signature__ == sig
    assert tarnwick.TarnwickReadTxn.search.__text_signature__ == sig


def test_three_searches_through_handle_and_transaction_while_a_writer_commits(store_path):
    """A writer commits batches of documents (each batch one atomic write,
    some folding); meanwhile threads search through the handle, which must
    see whole batches only, and through a transaction opened before, which
    must keep exactly its first answer."""
    db = tarnwick.Tarnwick(store_path)
    db.add_batch([f"b0_{j}" for j in range(5)], ["alpha beta"] * 5)
    txn = db.begin_read()
    searches = {
        "search": lambda t: t.search("alpha beta", limit=10000),
        "search_bm25": lambda t: t.search_bm25("alpha beta", limit=10000),
        "search_query": lambda t: t.search_query("+alpha +beta", limit=10000),
    }
    frozen = {name: sorted(r[0] for r in fn(txn)) for name, fn in searches.items()}
    assert all(v == [f"b0_{j}" for j in range(5)] for v in frozen.values())
    stop = threading.Event()
    errors = []

    def writer():
        try:
            for i in range(1, 60):
                db.add_batch([f"b{i}_{j}" for j in range(5)], ["alpha beta gamma"] * 5,
                             metadatas=[json.dumps({f"f{i}": 1})] * 5 if i % 10 == 0 else None)
                if i % 7 == 0:
                    db.delete(f"b{i - 1}_0")
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)
        finally:
            stop.set()

    def reader():
        try:
            while not stop.is_set():
                for name, fn in searches.items():
                    got = sorted(r[0] for r in fn(txn))
                    assert got == frozen[name], name
                    batches = {}
                    for r in fn(db):
                        b, j = r[0][1:].split("_")
                        batches.setdefault(int(b), set()).add(int(j))
                    # Whole batches only (a batch may have lost its first
                    # document to a later delete).
                    for b, js in batches.items():
                        assert js >= {1, 2, 3, 4}, (name, b, js)
                    assert sorted(batches) == list(range(len(batches))), name
        except Exception as exc:
            errors.append(exc)

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader)
                                                   for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    for name, fn in searches.items():
        assert sorted(r[0] for r in fn(txn)) == frozen[name]
    txn.close()
