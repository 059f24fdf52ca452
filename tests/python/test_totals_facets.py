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


def add_chunk(db, docs, chunk):
    db.add_batch([d[0] for d in chunk], [d[1] for d in chunk], metadatas=[d[2] for d in chunk])
    docs.update({d[0]: (d[1], d[2]) for d in chunk})


def replace_doc(db, docs, doc_id, text, meta):
    """A replaced document gets a new internal id: in the model it moves to
    the end of the insertion order (ties of a numeric order follow it)."""
    db.replace(doc_id, text, metadata=meta)
    docs.pop(doc_id, None)
    docs[doc_id] = (text, meta)


# How the store reached its state: a checkpointed base with a delta and
# deletes; or replaces, a vacuum (ids renumbered) and a reopen (the base
# loaded from snapshot.bin, the rest replayed from the log).
HISTORIES = ["fold_and_deletes", "replace_vacuum_reopen"]


@pytest.fixture(params=HISTORIES)
def populated(request, store_path):
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    db = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    docs = {}
    for batch in range(4):
        add_chunk(db, docs, [random_doc(rng, batch * 100 + i) for i in range(100)])
        if batch == 1:
            db.persist()
    for doc_id in rng.sample(sorted(docs), 40):
        db.delete(doc_id)
        del docs[doc_id]
    if request.param == "replace_vacuum_reopen":
        for i, doc_id in enumerate(rng.sample(sorted(docs), 30)):
            _, text, meta = random_doc(rng, 1000 + i)
            replace_doc(db, docs, doc_id, text, meta)
        assert db.vacuum()
        add_chunk(db, docs, [random_doc(rng, 2000 + i) for i in range(50)])
        db.persist()
        add_chunk(db, docs, [random_doc(rng, 3000 + i) for i in range(20)])
        db.close()
        db = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    yield db, docs, rng, seed
    db.close()


QUERIES = [
    ("bm25", "amber", {}), ("bm25", "amber birch", {}), ("bm25", "amber birch", {"match_any": True}),
    # Unknown words either way; a phrase and typo tolerance narrow or widen
    # the postings' matches, so those totals come from the scored search.
    ("bm25", "amber zzzq", {}), ("bm25", "zzzq dune ember", {"match_any": True}),
    ("bm25", "\"amber birch\" grove", {}), ("bm25", "cedr dune", {"fuzzy_dist": 1}),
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
            if kind == "bm25":  # rows keep the scores of the ranked search
                score = {r.id: r.score for r in rows}
                assert all(r.score == score[r.id] for r in got), f"seed={seed} {query!r}"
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
    # An exact large integer counts once, under its exact value, as a scalar
    # and as an array element (not also as its rounded double).
    assert db.facets("n") == {2**60 + 1: 2, True: 1}
    db.add("big", "other", metadata={"n": [2**60 + 1, 2**53 + 2, "x"]})
    db.add("near", "other", metadata={"n": [float(2**60)]})
    assert db.facets("n", query="other") == {2**60 + 1: 1, 2**53 + 2: 1, "x": 1, 2**60: 1}
    db.delete("big")
    db.delete("near")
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


def model_matches(docs, word):
    """The documents a one-word BM25 search matches, in insertion order."""
    return [doc_id for doc_id, (text, _) in docs.items() if word in text.split()]


def model_facets(docs, ids, field):
    rows = [(doc_id, docs[doc_id][1]) for doc_id in ids]
    counts = collections.Counter()
    for _, meta in rows:
        value = meta.get(field)
        for v in (set(value) if isinstance(value, list) else [value]):
            if v is not None:
                counts[v] += 1
    return dict(counts)


def model_sorted(docs, ids, field, descending):
    """sorted() by the field's number (ties in insertion order, which is
    ascending internal id), documents without one last."""
    def key(doc_id):
        v = docs[doc_id][1].get(field)
        has = isinstance(v, (int, float)) and not isinstance(v, bool)
        return (0, -v if descending else v) if has else (1, 0)
    return sorted(ids, key=key)


def check_view_against_model(view, docs, seed, what):
    for word in WORDS:
        ids = model_matches(docs, word)
        for descending in (False, True):
            got = [r.id for r in view.search_bm25(word, sort_by="n", descending=descending,
                                                  limit=10**6)]
            assert got == model_sorted(docs, ids, "n", descending), \
                f"seed={seed} {what} {word} descending={descending}"
        assert view.count_matches(word) == len(ids), f"seed={seed} {what} {word}"
        for field in ("g", "n", "tags"):
            assert view.facets(field, query=word, top_n=100) == model_facets(docs, ids, field), \
                f"seed={seed} {what} {word} {field}"
    assert view.facets("g", top_n=100) == model_facets(docs, list(docs), "g")
    assert view.count_matches("amber", filter={"g": "red"}) == sum(
        1 for i in model_matches(docs, "amber") if docs[i][1]["g"] == "red")


def test_read_transaction_keeps_its_view_across_writes_and_vacuum(populated):
    """Totals, facets and numeric orders of a read transaction come from the
    snapshot it pinned: deletes, replaces (new values, new ids) and adds made
    afterwards change nothing it answers, including where a deleted document
    sorts. The handle's own answers follow the writes, and after a vacuum
    renumbers the ids."""
    db, docs, rng, seed = populated
    txn = db.begin_read()
    pinned = dict(docs)
    for doc_id in rng.sample(sorted(docs), 60):
        db.delete(doc_id)
        del docs[doc_id]
    for i, doc_id in enumerate(rng.sample(sorted(docs), 40)):
        _, text, meta = random_doc(rng, 5000 + i)
        replace_doc(db, docs, doc_id, text, meta)
    add_chunk(db, docs, [random_doc(rng, 6000 + i) for i in range(30)])
    db.persist()
    check_view_against_model(txn, pinned, seed, "txn after writes")
    check_view_against_model(db, docs, seed, "handle after writes")
    assert db.vacuum() is False  # deferred by the open transaction
    check_view_against_model(txn, pinned, seed, "txn after deferred vacuum")
    txn.close()
    assert db.vacuum() is True
    check_view_against_model(db, docs, seed, "handle after vacuum")
    with db.begin_read() as fresh:
        check_view_against_model(fresh, docs, seed, "new txn after vacuum")
        with pytest.raises(ValueError, match="read transaction is closed"):
            txn.facets("g")


def test_read_transaction_totals_refuse_when_closed_or_stale(store_path):
    db = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    db.add_batch(["a", "b"], ["amber", "amber birch"], metadatas=[{"g": "x"}, {"g": "y"}])
    txn = db.begin_read()
    assert txn.count_matches("amber") == 2 and txn.facets("g", query="birch") == {"y": 1}
    with pytest.raises(ValueError, match="kind must be"):
        txn.count_matches("amber", kind="fuzzy")
    with pytest.raises(ValueError, match="Invalid [Ff]ilter"):
        txn.facets("g", filter="{")
    txn.close()
    for call in (lambda: txn.count_matches("amber"), lambda: txn.facets("g")):
        with pytest.raises(ValueError, match="read transaction is closed"):
            call()
    db.close()
