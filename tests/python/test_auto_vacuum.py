"""The automatic vacuum: a handle whose deleted documents reach `auto_vacuum`
times the live ones vacuums by itself after a write or a checkpoint.

Answers are checked against the float32 BM25 model across several automatic
vacuums, with read transactions open across some of them (which defer it),
and against a dict model while a second process writes the store; a vacuum
that fails never fails the write that started it."""
import json
import math
import os
import random
import subprocess
import sys

import pytest

import tarnwick
from crash_harness import child_env, seeded_rng
from search_models import random_text
from test_search_bm25 import GROUPS, VOCAB, Model, apply_random_ops, check_queries


@pytest.fixture
def eager(monkeypatch):
    """Automatic vacuums on stores of a few dozen documents."""
    monkeypatch.setenv("TARNWICK_AUTO_VACUUM_MIN_DELETED", "5")
    monkeypatch.setenv("TARNWICK_AUTO_VACUUM_RETRY_MS", "0")


def stats(s):
    st = s.space_stats()
    return st["auto_vacuum_runs"], st["auto_vacuum_deferrals"], st["auto_vacuum_failures"]


def replace_random(rng, db, model):
    ids = [f"d{rng.randrange(120)}" for _ in range(rng.randint(1, 6))]
    bodies = [random_text(rng, VOCAB, rng.randint(1, 8)) for _ in ids]
    groups = [rng.choice(GROUPS) for _ in ids]
    db.replace_batch(ids, bodies, metadatas=[json.dumps({"g": g}) for g in groups])
    for i, b, g in zip(ids, bodies, groups):  # the later item of an id wins
        model.delete(i)
        model.add(i, b, None, g)


def test_answers_match_the_model_across_automatic_vacuums(store_path, eager):
    seed, rng = seeded_rng()
    db = tarnwick.Tarnwick(store_path, auto_vacuum=1.3)
    model = Model()
    fold = [0]
    txn, frozen, deferrals_seen = None, None, 0
    for round_ in range(30):
        apply_random_ops(rng, db, model, rng.randint(5, 30), fold)
        replace_random(rng, db, model)
        if rng.random() < 0.3:
            ids = [f"d{rng.randrange(120)}" for _ in range(rng.randint(1, 10))] + ["nobody"]
            removed = db.delete_batch(ids)
            assert removed == len(set(ids) & model.docs.keys()), seed
            for i in ids:
                model.delete(i)
        check_queries(rng, db, model, seed, rounds=4)
        if txn is None and round_ % 7 == 3:
            # A transaction pins the old ids: vacuums defer while it is open,
            # and it keeps answering from its own view.
            txn, frozen = db.begin_read(), model.copy()
        elif txn is not None:
            check_queries(rng, txn, frozen, seed, rounds=4)
            deferrals_seen = max(deferrals_seen, stats(db)[1])
            if round_ % 7 == 6:
                txn.close()
                txn = None
    runs, deferrals, failures = stats(db)
    print("automatic vacuums", runs, "deferrals", deferrals)
    assert runs >= 3 and deferrals >= 1 and failures == 0, (seed, runs, deferrals, failures)
    del db
    reopened = tarnwick.Tarnwick(store_path)
    check_queries(rng, reopened, model, seed)


PEER = r"""
import os, sys, tarnwick
path, n = sys.argv[1], int(sys.argv[2])
h = tarnwick.Tarnwick(path, wal_sync_interval_ms=0, auto_vacuum=1.2)
for i in range(n):
    h.add(f"p{i}", f"peer text {i}")
    if i % 3 == 2:
        h.delete(f"p{i - 1}")
print(h.space_stats()["auto_vacuum_runs"])
"""


def test_a_second_process_writes_while_vacuums_run(store_path, eager):
    seed, rng = seeded_rng()
    db = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0, auto_vacuum=1.2)
    n = 300
    peer = subprocess.Popen([sys.executable, "-c", PEER, store_path, str(n)], env=child_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    model = {}
    ids = [f"d{i}" for i in range(60)]
    version = 0
    while peer.poll() is None or version < 50:
        version += 1
        chosen = rng.sample(ids, rng.randint(1, 20))
        if rng.random() < 0.3:
            db.delete_batch(chosen)
            for i in chosen:
                model.pop(i, None)
        else:
            db.replace_batch(chosen, [f"mine {i} v{version}" for i in chosen])
            model.update((i, f"mine {i} v{version}") for i in chosen)
    out, err = peer.communicate()
    assert peer.returncode == 0, err
    peer_live = {f"p{i}": f"peer text {i}" for i in range(n) if not (i % 3 == 1 and i + 1 < n)}
    want = {**model, **peer_live}
    got = {row[0]: row[1] for row in db.retrieve_items("{}")}
    assert got == want, (seed, sorted(set(got) ^ set(want))[:10])
    runs = stats(db)[0]
    print("automatic vacuums: here", runs, "in the peer", out.strip())
    assert runs + int(out) >= 2, seed
    del db
    assert {row[0]: row[1] for row in tarnwick.Tarnwick(store_path).retrieve_items("{}")} == want


@pytest.mark.parametrize("option, env, ratio", [
    (True, None, 1.5),
    (True, "3", 3.0),
    (True, "0", 0.0),
    (True, "1", 0.0),
    (True, "abc", 1.5),
    (None, None, 0.0),
    (False, None, 0.0),
    (0, "2", 0.0),
    (2.5, "0", 2.5),
])
def test_option_and_environment(store_path, monkeypatch, option, env, ratio):
    if env is None:
        monkeypatch.delenv("TARNWICK_AUTO_VACUUM", raising=False)
    else:
        monkeypatch.setenv("TARNWICK_AUTO_VACUUM", env)
    monkeypatch.setenv("TARNWICK_AUTO_VACUUM_MIN_DELETED", "1")
    s = tarnwick.Tarnwick(store_path, auto_vacuum=option)
    assert s.space_stats()["auto_vacuum"] == ratio
    s.add_batch([f"x{i}" for i in range(10)], ["text"] * 10)
    s.delete_batch([f"x{i}" for i in range(7)])  # 7 deleted, 3 live: 3.3 times
    st = s.space_stats()
    if ratio:
        assert (st["auto_vacuum_runs"], st["deleted_documents"]) == (1, 0)
        assert st["space_amplification"] == 1.0
    else:
        assert (st["auto_vacuum_runs"], st["deleted_documents"]) == (0, 7)
        assert st["space_amplification"] == pytest.approx(10 / 3)


@pytest.mark.parametrize("option", [0.5, 1, 1.0, math.nan, -2])
def test_ratio_at_or_below_one_is_refused(store_path, option):
    with pytest.raises(ValueError, match="auto_vacuum must be a ratio above 1"):
        tarnwick.Tarnwick(store_path, auto_vacuum=option)


def test_a_failing_vacuum_never_fails_the_write(store_path, eager, monkeypatch, tw_warnings):
    seed, rng = seeded_rng()
    s = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0, auto_vacuum=1.5)
    s.add_batch([f"x{i}" for i in range(40)], ["text"] * 40)
    model = {f"x{i}": "text" for i in range(40)}
    monkeypatch.setenv("TARNWICK_VACUUM_FAIL_STAGE", "preparing")
    for i in range(6):
        chosen = rng.sample(sorted(model), 3)
        s.replace_batch(chosen, [f"v{i}"] * 3)
        model.update((c, f"v{i}") for c in chosen)
        s.delete(chosen[0])
        del model[chosen[0]]
    assert tw_warnings.take().count("automatic vacuum failed 3 times in a row") == 1
    runs, _, failures = stats(s)
    assert runs == 0 and failures >= 3, seed
    monkeypatch.delenv("TARNWICK_VACUUM_FAIL_STAGE")
    s.persist()  # a checkpoint retries it too
    st = s.space_stats()
    assert (st["auto_vacuum_runs"], st["deleted_documents"]) == (1, 0), seed
    assert {r[0]: r[1] for r in s.retrieve_items("{}")} == model, seed


def test_a_peers_vacuum_makes_older_transactions_stale(store_path):
    # A vacuum by another handle renumbers the ids under this handle's
    # read transaction; once this handle takes the vacuumed store in (at its
    # next write), the transaction must refuse rather than read the new
    # files with its old ids.
    a = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0, auto_vacuum=False)
    ids = [f"d{i}" for i in range(40)]
    a.add_batch(ids, [f"word{i} text" for i in range(40)])
    a.delete_batch(ids[::2])
    txn = a.begin_read()
    assert [r[0] for r in txn.search_bm25("word7")] == ["d7"]
    b = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0, auto_vacuum=False)
    assert b.vacuum()
    del b
    a.add("new", "fresh text")
    with pytest.raises(ValueError, match="read transaction is stale"):
        txn.search_bm25("word7")
    txn.close()
    assert [r[0] for r in a.search_bm25("word7")] == ["d7"]
    with a.begin_read() as fresh:
        assert [r[0] for r in fresh.search_bm25("word7")] == ["d7"]
