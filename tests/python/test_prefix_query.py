"""Prefix terms in the query language (word*), against a brute-force scan of
the vocabulary of random documents (seed printed on failure)."""
import random

import pytest

import tarnwick

STEMS = ["reg", "regul", "regula", "rex", "ro", "tan", "tang", "tango", "zed"]


def random_word(rng):
    return rng.choice(STEMS) + "".join(rng.choice("aeiuly") for _ in range(rng.randrange(0, 3)))


def test_prefixes_match_a_vocabulary_scan(store_path):
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    db = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    docs = {}
    for batch in range(3):
        for i in range(60):
            doc_id = f"d{batch}-{i}"
            title = " ".join(random_word(rng) for _ in range(rng.randrange(0, 2)))
            body = " ".join(random_word(rng) for _ in range(rng.randrange(1, 5)))
            db.add(doc_id, body, title=title)
            docs[doc_id] = (set(title.split()), set(body.split()))
        if batch == 0:
            db.persist()  # a base and a delta
    for doc_id in rng.sample(sorted(docs), 15):
        db.delete(doc_id)
        del docs[doc_id]

    def having(prefix, field="any"):
        def test(doc):
            title, body = docs[doc]
            words = {"any": title | body, "title": title, "body": body}[field]
            return any(w.startswith(prefix) for w in words)
        return {d for d in docs if test(d)}

    cases = [
        ("regul*", having("regul")),
        ("REG*", having("reg")),
        ("tang**", having("tang")),
        ("title:tan*", having("tan", "title")),
        ("+re* -regula*", having("re") - having("regula")),
        ("ro* zed*", having("ro") | having("zed")),
        ("qq*", set()),
        ("+tan* +qq*", set()),
    ]
    for query, want in cases:
        got = {r.id for r in db.search_query(query, limit=10_000)}
        assert got == want, f"seed={seed} query={query!r}"
        assert db.count_matches(query, kind="query") == len(want)
    # A prefix is scored as the OR of the terms it expands to.
    vocab = sorted({w for t, b in docs.values() for w in t | b if w.startswith("tang")})
    expanded = db.search_query("(" + " OR ".join(vocab) + ")", limit=10_000)
    prefixed = db.search_query("tang*", limit=10_000)
    assert [(r.id, r.score) for r in prefixed] == [(r.id, r.score) for r in expanded]
    rows = db.search_query("regul*", highlight=True, limit=3)
    assert all("<em>regul" in r.highlight for r in rows if r.highlight), seed


def test_prefix_bounds(store_path):
    db = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    db.add("many", " ".join(f"pp{i:05d}" for i in range(1025)))
    db.add("few", " ".join(f"qq{i:05d}" for i in range(1024)))
    with pytest.raises(ValueError, match=r"^prefix 'pp\*' matches more than 1024 terms; "
                                         r"use a longer prefix$"):
        db.search_query("pp*")
    assert [r.id for r in db.search_query("qq*")] == ["few"]
    assert [r.id for r in db.search_query("pp0001*")] == ["many"]
    with pytest.raises(ValueError, match=r"^prefix '\u00e9\*' is too short"):
        db.search_query("\u00e9*")
    # A star alone, after one ASCII letter, or inside a word, is no prefix.
    assert db.search_query("*") == db.search_query("p*") == db.search_query("p*p") == []


def test_fuzzy_ranked_searches_match_a_brute_force_scan(store_path):
    from search_models import levenshtein

    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    db = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    docs = {}
    for i in range(150):
        words = [random_word(rng) for _ in range(rng.randrange(1, 5))]
        db.add(f"d{i}", " ".join(words))
        docs[f"d{i}"] = set(words)
        if i == 70:
            db.persist()

    def near(term, d):
        return {doc for doc, words in docs.items()
                if any(levenshtein(term, w) <= d for w in words)}

    for d in (1, 2):
        for a, b in (("regul", "tang"), ("rexa", "zedu"), ("tanga", "ro")):
            msg = f"seed={seed} d={d} {a} {b}"
            both = near(a, d) & near(b, d)
            rows = db.search_bm25(f"{a} {b}", fuzzy_dist=d, limit=1000)
            assert {r.id for r in rows} == both, msg
            assert [r.score for r in rows] == sorted((r.score for r in rows), reverse=True)
            anyof = {r.id for r in db.search_bm25(f"{a} {b}", fuzzy_dist=d, match_any=True,
                                                   limit=1000)}
            assert anyof == near(a, d) | near(b, d), msg
            got = {r.id for r in db.search_query(f"+{a} -{b}", fuzzy_dist=d, limit=1000)}
            assert got == near(a, d) - near(b, d), msg
            assert db.count_matches(f"{a} {b}", fuzzy_dist=d) == len(both), msg
    # Distance 0 is the plain BM25 search.
    assert db.search_bm25("tango", fuzzy_dist=0) == db.search_bm25("tango")
