"""The Python-facing surface: close() and the with block, metadata and
filters as mappings, named result rows, iterables in batches, negative counts.

Filters given as mappings are checked against a Python model of the filter
over random metadata, on every method that takes a filter."""
import json
import os
import pickle
import random
import subprocess
import sys
import threading

import pytest

import tarnwick


def test_close_syncs_releases_and_refuses_later_calls(store_path):
    # A long sync interval: only close()'s final sync puts the write on disk
    # before the second handle reads the log.
    db = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=60_000)
    db.add("a", "alpha words", metadata={"n": 1})
    txn = db.begin_read()
    db.close()
    db.close()  # idempotent
    calls = [
        lambda: db.count(), lambda: db.add("b", "x"), lambda: db.search("alpha"),
        lambda: db.search_bm25("alpha"), lambda: db.retrieve_items("{}"),
        lambda: db.persist(), lambda: db.begin_read(), lambda: db.__enter__(),
    ]
    for call in calls:
        with pytest.raises(ValueError, match="closed handle"):
            call()
    # The read transaction keeps its pinned snapshot.
    assert [r.id for r in txn.search_bm25("alpha")] == ["a"]
    txn.close()
    # Another process can take the store's write lock at once and sees the write.
    code = ("import sys, tarnwick\n"
            "db = tarnwick.Tarnwick(sys.argv[1], proc_lock_timeout_ms=200)\n"
            "db.add('c', 'gamma'); print(db.count())\n")
    out = subprocess.run([sys.executable, "-c", code, store_path], capture_output=True,
                         text=True, timeout=60, env=dict(os.environ))
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "2"


def test_with_block_closes_even_on_error(store_path):
    with pytest.raises(KeyError):
        with tarnwick.Tarnwick(store_path, wal_sync_interval_ms=60_000) as db:
            db.add("a", "alpha")
            raise KeyError("boom")
    with pytest.raises(ValueError, match="closed handle"):
        db.count()
    with tarnwick.Tarnwick(store_path) as again:
        assert again.count() == 1


def test_close_waits_for_calls_running_on_other_threads(store_path):
    db = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    db.add_batch([f"d{i}" for i in range(300)], [f"common word{i % 7}" for i in range(300)])
    outcomes = []
    start = threading.Barrier(5)

    def reader():
        start.wait()
        while True:
            try:
                rows = db.search_bm25("common", limit=1000)
            except ValueError as e:
                outcomes.append(str(e))
                return
            assert len(rows) == 300

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for t in threads:
        t.start()
    start.wait()
    db.close()
    for t in threads:
        t.join(30)
    assert outcomes == ["Tarnwick: operation on a closed handle"] * 4


def random_metadata(rng):
    meta = {"n": rng.randrange(0, 20), "g": rng.choice(["red", "green", "blue"])}
    if rng.random() < 0.5:
        meta["flag"] = rng.random() < 0.5
    return meta


# (filter as a mapping, the model's predicate over a metadata dict)
FILTERS = [
    ({}, lambda m: True),
    ({"g": "red"}, lambda m: m["g"] == "red"),
    ({"n": {"$gte": 7}}, lambda m: m["n"] >= 7),
    ({"n": {"$lt": 3}, "g": {"$in": ["green", "blue"]}},
     lambda m: m["n"] < 3 and m["g"] in ("green", "blue")),
    ({"flag": True}, lambda m: m.get("flag") is True),
]


def test_mapping_metadata_and_filters_on_every_method(store_path):
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    metas = {f"d{i}": random_metadata(rng) for i in range(120)}
    ids = list(metas)
    db = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    half = len(ids) // 2
    for i in ids[:half]:  # one at a time, as a mapping
        db.add(i, "shared body text", metadata=metas[i])
    # A generator of mappings and JSON strings mixed.
    db.add_batch((i for i in ids[half:]), ("shared body text" for _ in ids[half:]),
                 metadatas=(metas[i] if k % 2 else json.dumps(metas[i])
                            for k, i in enumerate(ids[half:])))
    for flt, pred in FILTERS:
        want = {i for i in ids if pred(metas[i])}
        msg = f"seed={seed} filter={flt}"
        got = {
            "search": {r.id for r in db.search("shared", filter=flt, limit=1000)},
            "search_bm25": {r.id for r in db.search_bm25("shared", filter=flt, limit=1000)},
            "search_query": {r.id for r in db.search_query("shared", filter=flt, limit=1000)},
            "retrieve_items": {r.id for r in db.retrieve_items(flt)},
        }
        with db.begin_read() as txn:
            got["txn.search_bm25"] = {r.id for r in txn.search_bm25("shared", filter=flt,
                                                                   limit=1000)}
        for method, ids_got in got.items():
            assert ids_got == want, f"{method} {msg}"
        assert db.exists(flt) == bool(want), msg
        for r in db.retrieve_items(flt):
            assert r.metadata_dict() == metas[r.id], msg
    red = {i for i in ids if metas[i]["g"] == "red"}
    assert db.delete_by_filter({"g": "red"}) == len(red)
    assert db.count() == len(ids) - len(red)


@pytest.mark.parametrize("bad, exc, text", [
    ([1, 2], TypeError, "expected str or a mapping, got list"),
    (3, TypeError, "expected str or a mapping, got int"),
    ({"n": float("nan")}, ValueError, "JSON compliant"),
    ({"s": {1, 2}}, TypeError, "not JSON serializable"),
])
def test_values_that_are_not_json_objects(store_path, bad, exc, text):
    db = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    for call in (lambda: db.add("a", "x", metadata=bad),
                 lambda: db.add_batch(["a"], ["x"], metadatas=[bad]),
                 lambda: db.search("x", filter=bad),
                 lambda: db.retrieve_items(bad)):
        with pytest.raises(exc, match=text):
            call()
    assert db.count() == 0


def test_rows_are_named_picklable_tuples(store_path):
    db = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    db.add("a", "the quick fox", title="Fox", metadata={"k": [1, "two"]})
    rows = db.search_bm25("fox", return_content=True, highlight=True)
    assert len(rows) == 1
    row = rows[0]
    assert isinstance(row, tuple) and type(row) is tarnwick.SearchRow
    assert row == (row.id, row.score, row.title, row.metadata, row.content, row.highlight)
    assert (row.id, row.title, row.content) == ("a", "Fox", "the quick fox")
    assert "<em>fox</em>" in row.highlight
    doc_id, score, *_ = row
    assert doc_id == "a" and score == row[1]
    assert row.metadata_dict() == {"k": [1, "two"]}
    item = db.retrieve_items({})[0]
    assert type(item) is tarnwick.ItemRow and item._fields == ("id", "content", "title",
                                                                "metadata")
    assert item == ("a", "the quick fox", "Fox", row.metadata)
    for value in (row, item):
        back = pickle.loads(pickle.dumps(value))
        assert back == value and type(back) is type(value)


@pytest.mark.parametrize("kwargs, name", [
    ({"limit": -1}, "limit"), ({"page": -2}, "page"), ({"page_size": -1}, "page_size"),
    ({"highlight_window": -5}, "highlight_window"),
])
def test_negative_counts_are_value_errors(store_path, kwargs, name):
    db = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    for method in (db.search, db.search_bm25, db.search_query):
        with pytest.raises(ValueError, match=f"^argument '{name}' must not be negative, got -"):
            method("x", **kwargs)


def test_batches_take_any_iterable(store_path):
    db = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    db.add_batch(iter(["a", "b"]), map(str.upper, ["one", "two"]),
                 titles=(t for t in ["T1", None]), skip_index=iter([]))
    assert sorted((r.id, r.content, r.title) for r in db.retrieve_items({})) == [
        ("a", "ONE", "T1"), ("b", "TWO", "")]
    with pytest.raises(TypeError, match="'ids': expected an iterable, got int"):
        db.add_batch(5, ["x"])


def test_every_public_method_and_class_has_a_docstring():
    missing = []
    for cls in (tarnwick.Tarnwick, tarnwick.TarnwickReadTxn, tarnwick.SearchRow,
                tarnwick.ItemRow):
        if not (cls.__doc__ or "").strip():
            missing.append(cls.__name__)
        for name, obj in vars(cls).items():
            public = not name.startswith("_") or name in ("__enter__", "__exit__")
            if public and callable(obj) and not (obj.__doc__ or "").strip():
                missing.append(f"{cls.__name__}.{name}")
    assert missing == []
