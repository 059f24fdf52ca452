"""delete_batch, replace and replace_batch: one durable group each.

Checked against a dict model on random operations (unknown ids, repeated
ids, empty batches, ids replaced twice in one batch), across a reopen; and
for atomicity, by readers that run while a writer replaces documents: a
thread of the writing process and a read-only handle in another process
must never see a document missing or two versions of it."""
import json
import os
import subprocess
import sys
import threading

import pytest

import tarnwick
from crash_harness import child_env, seeded_rng

IDS = [f"d{i}" for i in range(40)]


def content(doc_id, version):
    # One word names the document, one its version: a search for either
    # tells which versions the store holds.
    return f"key{doc_id} ver{doc_id}x{version} common text"


def store_state(s):
    """{id: (content, metadata)} of every live document."""
    return {row[0]: (row[1], row[3]) for row in s.retrieve_items("{}")}


def model_state(model):
    return {k: (c, m) for k, (c, m) in model.items()}


def random_ids(rng):
    # Some known, some unknown, some repeated.
    ids = [rng.choice(IDS) for _ in range(rng.randrange(0, 8))]
    ids += [f"unknown{rng.randrange(5)}" for _ in range(rng.randrange(0, 3))]
    if ids and rng.random() < 0.5:
        ids.append(rng.choice(ids))
    rng.shuffle(ids)
    return ids


def test_batch_changes_match_a_dict_model(store_path):
    seed, rng = seeded_rng()
    s = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0, auto_persist_wal=False)
    model = {}  # id -> (content, metadata)
    version = 0
    for step in range(300):
        op = rng.choice(["add_batch", "delete_batch", "replace", "replace_batch", "delete"])
        version += 1
        if op == "add_batch":
            ids = rng.sample(IDS, rng.randrange(1, 6))
            s.add_batch(ids, [content(i, version) for i in ids])
            for i in ids:
                model.setdefault(i, (content(i, version), "{}"))
        elif op == "delete_batch":
            ids = random_ids(rng)
            removed = s.delete_batch(ids)
            assert removed == len(set(ids) & model.keys()), (seed, step, ids)
            for i in ids:
                model.pop(i, None)
        elif op == "delete":
            i = rng.choice(IDS)
            s.delete(i)
            model.pop(i, None)
        elif op == "replace":
            i = rng.choice(IDS)
            meta = json.dumps({"v": version})
            s.replace(i, content(i, version), metadata=meta)
            model[i] = (content(i, version), meta)
        else:
            ids = random_ids(rng)  # repeated ids: the later item wins
            contents = [content(i, f"{version}n{n}") for n, i in enumerate(ids)]
            s.replace_batch(ids, contents)
            for i, c in zip(ids, contents):
                model[i] = (c, "{}")
        assert s.count() == len(model), (seed, step, op)
        if step % 25 == 0:
            assert store_state(s) == model_state(model), (seed, step)
    # Searches see exactly the live versions: no old version stays indexed.
    for i in IDS:
        hits = s.search_bm25(f"key{i}", limit=5)
        assert [h[0] for h in hits] == ([i] if i in model else []), (seed, i)
        if i in model:
            word = model[i][0].split()[1]
            assert [h[0] for h in s.search_bm25(word, limit=5)] == [i], (seed, i)
    del s
    reopened = tarnwick.Tarnwick(store_path)
    assert store_state(reopened) == model_state(model), seed


@pytest.mark.parametrize("args", [
    ([],),
    (["nobody", "nobody"],),
])
def test_change_that_does_nothing_logs_nothing(store_path, args):
    s = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0, auto_persist_wal=False)
    s.add("a", "x")
    wal = os.path.join(store_path, "wal.bin")
    size = os.path.getsize(wal)
    assert s.delete_batch(*args) == 0
    s.replace_batch([], [])
    assert os.path.getsize(wal) == size
    assert store_state(s) == {"a": ("x", "{}")}


@pytest.mark.parametrize("call, error", [
    (lambda s: s.delete_batch("ab"), TypeError),
    (lambda s: s.replace_batch(["a", "b"], ["x"]), ValueError),
    (lambda s: s.replace("a", "y", metadata="[1]"), ValueError),
    # One bad item refuses the whole batch, its good items too.
    (lambda s: s.replace_batch(["a", "b"], ["y", "z"], metadatas=["{}", "nope"]), ValueError),
])
def test_refused_change_writes_nothing(store_path, call, error):
    s = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    s.add("a", "x")
    with pytest.raises(error):
        call(s)
    assert store_state(s) == {"a": ("x", "{}")}


def test_failed_apply_leaves_none_of_a_replace(store_path, monkeypatch):
    s = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0, auto_persist_wal=False)
    s.add_batch(["a", "b"], ["old a", "old b"])
    monkeypatch.setenv("TARNWICK_TEST_WRITE_FAIL", "apply")
    with pytest.raises(OSError, match="failpoint at apply"):
        s.replace_batch(["a", "b", "c"], ["new a", "new b", "new c"])
    with pytest.raises(OSError, match="failpoint at apply"):
        s.delete_batch(["a", "b"])
    monkeypatch.delenv("TARNWICK_TEST_WRITE_FAIL")
    want = {"a": ("old a", "{}"), "b": ("old b", "{}")}
    assert store_state(s) == want
    del s
    assert store_state(tarnwick.Tarnwick(store_path)) == want


READER_PROCESS = r"""
import sys, tarnwick
path, n = sys.argv[1], int(sys.argv[2])
r = tarnwick.Tarnwick(path, open_readonly_wal=True)
checks = 0
while True:
    line = sys.stdin.readline()  # one check per line; EOF ends it
    if not line:
        break
    if not r.refresh_readonly():
        r = tarnwick.Tarnwick(path, open_readonly_wal=True)
    ids = [row[0] for row in r.retrieve_items("{}")]
    if sorted(ids) != sorted(set(ids)) or len(ids) != n:
        print("BAD", len(ids), len(set(ids)), flush=True)
        sys.exit(1)
    checks += 1
    print("ok", flush=True)
print("checks", checks, flush=True)
"""


def check_view(ids, n):
    """A view holds every document exactly once."""
    return len(ids) == n and len(set(ids)) == n


def test_replace_is_atomic_for_readers(store_path):
    seed, rng = seeded_rng()
    n = len(IDS)
    s = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0, auto_persist_wal=False)
    s.add_batch(IDS, [content(i, 0) for i in IDS])
    stop = threading.Event()
    bad = []

    def read_in_thread():
        while not stop.is_set():
            ids = [row[0] for row in s.retrieve_items("{}")]
            if not check_view(ids, n):
                bad.append(("retrieve", len(ids), len(set(ids))))
            with s.begin_read() as txn:
                hits = txn.search_bm25("common", limit=2 * n, match_any=True)
                if not check_view([h[0] for h in hits], n):
                    bad.append(("txn", len(hits)))
                i = rng.choice(IDS)
                if len(txn.search_bm25(f"key{i}", limit=5)) != 1:
                    bad.append(("key", i))

    reader = threading.Thread(target=read_in_thread)
    child = subprocess.Popen([sys.executable, "-c", READER_PROCESS, store_path, str(n)],
                             env=child_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True, bufsize=1)
    reader.start()
    try:
        for round_ in range(1, 200):
            ids = rng.sample(IDS, rng.randrange(1, n))
            if round_ % 3 == 0:
                s.replace(ids[0], content(ids[0], round_))
            else:
                s.replace_batch(ids, [content(i, round_) for i in ids])
            if round_ % 4 == 0:
                child.stdin.write("check\n")
                assert child.stdout.readline() == "ok\n", seed
    finally:
        stop.set()
        reader.join()
        child.stdin.close()
        out = child.stdout.read()
        child.wait()
    assert child.returncode == 0, (seed, out)
    assert not bad, (seed, bad[:5])
