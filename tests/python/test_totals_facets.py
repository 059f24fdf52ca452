"""Totals, facet counts and numeric ordering, against models: a total is the
length of the same search with no limit, facets are a Python count over
retrieve_items, sorted rows are sorted() of the unsorted ones. Random
documents (seed printed on failure), across a fold and deletes so the
published view has a base and a delta."""
import collections
import json
import random

import pytest

import tarnwick

WORDS = ["amber", "birch", "cedar", "dune", "ember", "fjord", "grove"]
GROUPS = ["red", "green", "blue", "ochre"]


def random_doc(rng, i):
    meta = {"g": rng.choice(GROUPS), "n": rng.randrange(-5, 15)}
    if rng.random() < 0.3:
        meta["tags"] = rng.sample(["x", "y", "z"], rng.randrange(0, 3))
    if rng.random() < 0.2:
        del meta["n"]  # documents without the sort field
    if rng.random() < 0.2:
        meta["n"] = rng.choice([0.5, -2.25, 1e15])
    if rng.random() < 0.1:
        meta["flag"] = rng.random() < 0.5
    text = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 6)))
    return f"d{i}", text, meta


@pytest.fixture
def populated(store_path):
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    db = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    docs = {}
    for batch in range(4):
        chunk = [random_doc(rng, batch * 100 + i) for i in range(100)]
        db.add_batch([d[0] for d in chunk], [d[1] for d in chunk],
                     metadatas=[d[2] for d in chunk])
        docs.update({d[0]: (d[1], d[2]) for d in chunk})
        if batch == 1:
            db.persist()
    for doc_id in rng.sample(sorted(docs), 40):
        db.delete(doc_id)
        del docs[doc_id]
    yield db, docs, rng, seed
    db.close()


QUERIES = [
    ("bm25", "amber", {}), ("bm25", "amber birch", {}), ("bm25", "amber birch", {"match_any": True}),
    ("plain", "cedr", {"fuzzy_dist": 1}), ("plain", "dune ember", {"match_any": True}),
    ("query", "+grove -fjord", {}), ("query", "amber OR \"birch cedar\"", {}),
    ("query", "amber birch", {"default_operator": "and"}),
]
FILTERS = [None, {"g": "red"}, {"n": {"$gte": 3}}, {"tags": "x"}]


def unbounded(db, kind, query, flt, **kw):
    method = {"bm25": db.search_bm25, "plain": db.search, "query": db.search_query}[kind]
    return method(query, filter=flt, limit=10**6, **kw)


def test_totals_equal_unbounded_result_lengths(populated):
    db, docs, _, seed = populated
    for kind, query, kw in QUERIES:
        for flt in FILTERS:
            want = len(unbounded(db, kind, query, flt, **kw))
            got = db.count_matches(query, kind=kind, filter=flt, **kw)
            assert got == want, f"seed={seed} {kind} {query!r} {kw} filter={flt}"
    for flt in FILTERS:
        assert db.count(flt) == len(db.retrieve_items(flt or {})), f"seed={seed} {flt}"
    assert db.count() == len(docs)


def python_facets(rows, field):
    counts = collections.Counter()
    for row in rows:
        value = row.metadata_dict().get(field)
        values = value if isinstance(value, list) else [value]
        for v in set(values) if isinstance(value, list) else values:
            if v is not None:
                counts[v] += 1
    return counts


def test_facets_against_a_python_count(populated):
    db, docs, _, seed = populated
    for field in ("g", "n", "tags", "flag"):
        for flt in FILTERS:
            want = python_facets(db.retrieve_items(flt or {}), field)
            got = db.facets(field, filter=flt, top_n=1000)
            assert got == dict(want), f"seed={seed} field={field} filter={flt}"
            top = db.facets(field, filter=flt, top_n=2)
            assert sorted(top.values(), reverse=True) == sorted(want.values(), reverse=True)[:2]
            assert all(want[v] == n for v, n in top.items())
        for kind, query, kw in QUERIES:
            ids = {r.id for r in unbounded(db, kind, query, None, **kw)}
            rows = [r for r in db.retrieve_items({}) if r.id in ids]
            got = db.facets(field, query=query, kind=kind, top_n=1000, **kw)
            assert got == dict(python_facets(rows, field)), f"seed={seed} {kind} {query!r}"


def numeric_key(row, field, descending):
    """sorted() key: numeric values in order, then documents without one."""
    v = row.metadata_dict().get(field)
    has = isinstance(v, (int, float)) and not isinstance(v, bool)
    return (0, -v if descending else v) if has else (1, 0)


@pytest.mark.parametrize("descending", [False, True])
def test_sorted_results_against_sorted(populated, descending):
    db, _, _, seed = populated
    for kind, query, kw in QUERIES:
        for flt in FILTERS:
            rows = unbounded(db, kind, query, flt, **kw)
            got = unbounded(db, kind, query, flt, sort_by="n", descending=descending, **kw)
            assert sorted(r.id for r in got) == sorted(r.id for r in rows)
            keys = [numeric_key(r, "n", descending) for r in got]
            assert keys == sorted(keys), f"seed={seed} {kind} {query!r} {flt}"
            # Pages are cut from the sorted order.
            method = {"bm25": db.search_bm25, "plain": db.search, "query": db.search_query}[kind]
            page = method(query, filter=flt, page=1, page_size=7, sort_by="n",
                          descending=descending, **kw)
            assert [r.id for r in page] == [r.id for r in got[7:14]]
    for flt in FILTERS:
        items = db.retrieve_items(flt or {})
        got = db.retrieve_items(flt or {}, sort_by="n", descending=descending)
        want = sorted(items, key=lambda r: numeric_key(r, "n", descending))
        assert got == want, f"seed={seed} {flt}"  # ties keep insertion order


def test_totals_facets_sort_edges(store_path):
    db = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    assert db.count_matches("anything") == 0 and db.facets("g") == {}
    db.add("a", "word", metadata={"g": "x", "n": 2**60 + 1})
    db.add("b", "word", metadata={"g": "x", "n": 2**60 + 1})
    db.add("c", "word", metadata={"g": "\x00odd", "n": True})
    # An exact large integer counts once, under its exact value.
    assert db.facets("n") == {2**60 + 1: 2, True: 1}
    assert db.facets("g", query="word") == {"x": 2, "\x00odd": 1}
    # Without the field anywhere, rows follow insertion order.
    assert [r.id for r in db.search_bm25("word", sort_by="missing")] == ["a", "b", "c"]
    with pytest.raises(ValueError, match="kind must be 'bm25', 'plain' or 'query'"):
        db.count_matches("word", kind="fuzzy")
    with pytest.raises(ValueError, match="Invalid [Ff]ilter"):
        db.facets("g", filter="{")
    with pytest.raises(ValueError, match="must not be negative"):
        db.facets("g", top_n=-1)
    assert db.facets("g", top_n=0) == {}
