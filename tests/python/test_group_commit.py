"""Group commit: writes from many threads on one handle are committed in
groups (one log sync per group). Checked against a model of each thread's
own writes and against an independent decoding of wal.bin.

TARNWICK_TEST_WRITE_FAIL injects faults into the write path: "sync:N" fails
the log sync of a group of at least N writes, "apply" fails the apply of the
last write of every group, "apply-rollback" also fails the rollback after it,
"apply-crash" kills the process between the failed apply and the rollback;
"sync:N@MS" fails the sync after MS milliseconds."""
import json
import os
import random
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time
import zlib

import pytest

import tarnwick
from crash_harness import child_env, run_and_kill, seeded_rng, strict_reopen
from walcodec import open_store, wal_bytes


# ---- an independent decoder of wal.bin -------------------------------------

def decode_wal(data):
    """[(kind, id, content)] for every change record; kind is "add" or "del".
    The log-start and commit records (variants 3 and 2) carry no change."""
    out = []
    pos = 0
    while pos < len(data):
        assert data[pos:pos + 4] == b"TWR2", f"bad magic at {pos}"
        n, crc = struct.unpack_from("<II", data, pos + 4)
        payload = data[pos + 12:pos + 12 + n]
        assert len(payload) == n and zlib.crc32(payload) == crc, f"bad record at {pos}"
        pos += 12 + n
        p = 4

        def s():
            nonlocal p
            (k,) = struct.unpack_from("<Q", payload, p)
            v = payload[p + 8:p + 8 + k].decode()
            p += 8 + k
            return v

        (variant,) = struct.unpack_from("<I", payload, 0)
        if variant == 0:
            doc_id, content = s(), s()
            out.append(("add", doc_id, content))
        elif variant == 1:
            out.append(("del", s(), None))
        else:
            assert variant in (2, 3) and n == (4 if variant == 2 else 20), f"bad marker at {pos}"
    return out


# ---- the property test ------------------------------------------------------

THREADS = 6
OPS = 120
SHARED = [f"s{k}" for k in range(8)]


class ThreadModel:
    """The effect of one thread's writes on its own ids, run sequentially:
    the records those writes must leave in the log, in the thread's order."""

    def __init__(self, t):
        self.t = t
        self.present = {}  # private id -> (add order, group)
        self.order = 0
        self.expected = []  # records; shared adds are ("opt", content)
        self.failed_contents = []

    def add(self, doc_id, content, group):
        if doc_id in self.present:
            return
        self.order += 1
        self.present[doc_id] = (self.order, group)
        self.expected.append(("add", doc_id, content))

    def delete(self, doc_id):
        if self.present.pop(doc_id, None) is not None:
            self.expected.append(("del", doc_id, None))

    def delete_group(self, group):
        victims = sorted((o, d) for d, (o, g) in self.present.items() if g == group)
        for _, d in victims:
            self.delete(d)
        return len(victims)


def worker(h, t, rng, model, errors):
    try:
        for n in range(OPS):
            op = rng.random()
            tag = f"t{t}n{n}"
            if op < 0.35:
                doc_id = f"t{t}_{rng.randrange(12)}"
                g = rng.randrange(3)
                h.add(doc_id, f"{tag} body", metadata=json.dumps({"th": t, "g": g}))
                model.add(doc_id, f"{tag} body", g)
            elif op < 0.5:
                doc_id = f"t{t}_{rng.randrange(12)}"
                h.delete(doc_id)
                model.delete(doc_id)
            elif op < 0.6:
                g = rng.randrange(3)
                got = h.delete_by_filter(json.dumps({"th": t, "g": g}))
                want = model.delete_group(g)
                assert got == want, (t, n, got, want)
            elif op < 0.75:
                k = rng.randrange(1, 5)
                ids = [f"t{t}_{rng.randrange(12)}" for _ in range(k)]
                contents = [f"{tag}b{i} body" for i in range(k)]
                g = rng.randrange(3)
                meta = [json.dumps({"th": t, "g": g})] * k
                if rng.random() < 0.3:
                    meta[rng.randrange(k)] = "[1, 2]"  # fails its check: nothing is written
                    with pytest.raises(ValueError):
                        h.add_batch(ids, contents, metadatas=meta)
                    model.failed_contents += contents
                else:
                    h.add_batch(ids, contents, metadatas=meta)
                    for i, c in zip(ids, contents):
                        model.add(i, c, g)
            elif op < 0.85:
                # Shared ids: whichever thread comes first adds; the rest are no-ops.
                h.add(rng.choice(SHARED), f"{tag} shared")
                model.expected.append(("opt", None, f"{tag} shared"))
            elif op < 0.92:
                h.delete(rng.choice(SHARED))
            else:
                with pytest.raises(ValueError):
                    h.add(f"t{t}_x{n}", f"{tag} bad", metadata="not json")
                model.failed_contents.append(f"{tag} bad")
    except BaseException as e:  # noqa: BLE001 - reported by the main thread
        errors.append((t, repr(e)))


def test_threads_log_exactly_their_acknowledged_writes(store_path):
    seed = random.randrange(1 << 30)
    print("seed", seed)
    h = open_store(store_path, auto_persist_wal=False)
    models = [ThreadModel(t) for t in range(THREADS)]
    errors = []
    threads = [threading.Thread(target=worker,
                                args=(h, t, random.Random(seed + t), models[t], errors))
               for t in range(THREADS)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not errors, (seed, errors)

    log = decode_wal(wal_bytes(store_path))
    contents_in_log = [c for k, _, c in log if k == "add"]
    assert len(contents_in_log) == len(set(contents_in_log)), seed  # nothing logged twice
    for m in models:
        prefix = f"t{m.t}n"
        mine = [r for r in log
                if (r[0] == "add" and r[2].startswith(prefix))
                or (r[0] == "del" and r[1].startswith(f"t{m.t}_"))]
        logged = set(contents_in_log)
        want = [e for e in m.expected if e[0] != "opt" or e[2] in logged]
        # Shared adds are matched by their unique content.
        got = [r if not r[1].startswith("s") else ("opt", None, r[2]) for r in mine]
        assert got == want, (seed, m.t)
        for c in m.failed_contents:
            assert c not in logged, (seed, c)

    # The log is a valid serialization: an add finds its id absent, a delete present.
    live = {}
    for kind, doc_id, content in log:
        if kind == "add":
            assert doc_id not in live, (seed, doc_id)
            live[doc_id] = content
        else:
            assert doc_id in live, (seed, doc_id)
            del live[doc_id]

    every_id = SHARED + [f"t{t}_{k}" for t in range(THREADS) for k in range(12)]
    def state(handle):
        return {i: handle.get_content(i) for i in every_id}
    assert state(h) == {i: live.get(i) for i in every_id}, seed
    assert h.count() == len(live)
    before = state(h)
    del h
    h2 = open_store(store_path)
    assert state(h2) == before and h2.count() == len(live), seed


# ---- faults in the middle of a group ---------------------------------------

def hammer(h, threads, per_thread, stop_on_error=True, batch=None):
    """Adds from several threads, one document per call or `batch` per
    add_batch call; returns (acknowledged contents, errors), one entry per
    document."""
    acked, errs = [], []
    lock = threading.Lock()

    def run(t):
        for n in range(per_thread):
            cs = [f"w{t}n{n}"] if batch is None else [f"w{t}n{n}b{k}" for k in range(batch)]
            try:
                if batch is None:
                    h.add(cs[0], cs[0] + " body")
                else:
                    h.add_batch(cs, [c + " body" for c in cs])
            except Exception as e:  # noqa: BLE001
                with lock:
                    errs.extend((c, e) for c in cs)
                if stop_on_error:
                    return
                continue
            with lock:
                acked.extend(cs)

    ts = [threading.Thread(target=run, args=(t,)) for t in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return acked, errs


# Batches take their own path through a group: their terms are counted while the sync runs.
@pytest.mark.parametrize("batch", [None, 3])
def test_failed_group_sync_fails_every_member_and_restores_the_log(store_path, monkeypatch,
                                                                   batch):
    h = open_store(store_path, auto_persist_wal=False)
    for i in range(5):
        h.add(f"pre{i}", "before")
    monkeypatch.setenv("TARNWICK_TEST_WRITE_FAIL", "sync:3")
    acked, errs = hammer(h, threads=8, per_thread=400, batch=batch)
    monkeypatch.delenv("TARNWICK_TEST_WRITE_FAIL")
    synced_fail = [c for c, e in errs if type(e) is OSError and "failpoint at sync" in str(e)]
    others = [e for c, e in errs if not (type(e) is OSError and "failpoint at sync" in str(e))]
    # One group of at least three failed together; every later call met the poison.
    assert len(synced_fail) >= 3, errs
    assert all(isinstance(e, tarnwick.RecoveryRequiredError) for e in others), others
    log = decode_wal(wal_bytes(store_path))
    assert [r[1] for r in log] == [f"pre{i}" for i in range(5)] + sorted(
        acked, key=[r[1] for r in log].index), "log is not as before the group"
    assert {r[1] for r in log} == {f"pre{i}" for i in range(5)} | set(acked)
    with pytest.raises(tarnwick.RecoveryRequiredError):
        h.add("after", "x")
    del h
    h = open_store(store_path)
    assert h.count() == 5 + len(acked)
    assert all(h.get_content(c) is None for c in synced_fail)


def test_readers_during_a_group_whose_sync_fails_never_see_it(store_path, monkeypatch):
    """Readers that enter while a batch's sync runs (and then fails) report the
    store as it was before the batch, or meet the poison."""
    h = open_store(store_path, auto_persist_wal=False)
    h.add_batch(["a", "b"], ["one", "two"], metadatas=['{"k": 1}', '{"k": 1}'])
    reads = {
        "count": (h.count, 2),
        "get_content": (lambda: h.get_content("c"), None),
        "exists": (lambda: h.exists('{"k": 2}'), False),
        "retrieve_items": (lambda: len(h.retrieve_items('{"k": 2}')), 0),
        "begin_read": (lambda: h.begin_read().count(), 2),
    }
    assert {name: call() for name, (call, _) in reads.items()} == {
        name: before for name, (_, before) in reads.items()}
    txn = h.begin_read()
    monkeypatch.setenv("TARNWICK_TEST_WRITE_FAIL", "sync:1@600")
    outcome = {}

    def record(name, call):
        try:
            outcome[name] = ("value", call())
        except Exception as e:  # noqa: BLE001
            outcome[name] = ("error", e)

    writer = threading.Thread(target=record, args=("write", lambda: h.add_batch(
        ["c", "d", "e"], ["three", "four", "five"], metadatas=['{"k": 2}'] * 3)))
    writer.start()
    time.sleep(0.2)  # the batch's sync is still running
    readers = [threading.Thread(target=record, args=(name, call))
               for name, (call, _) in reads.items()]
    for r in readers:
        r.start()
    for t in readers + [writer]:
        t.join()
    monkeypatch.delenv("TARNWICK_TEST_WRITE_FAIL")
    kind, err = outcome.pop("write")
    assert kind == "error" and type(err) is OSError and "failpoint at sync" in str(err)
    for name, (kind, got) in outcome.items():
        # Either the reader ran before the batch or it met the poison.
        assert (kind == "value" and got == reads[name][1]) or (
            kind == "error" and isinstance(got, tarnwick.RecoveryRequiredError)), (name, got)
    assert txn.count() == 2
    del txn, h
    h = open_store(store_path)
    assert h.count() == 2 and h.get_content("c") is None


@pytest.mark.parametrize("batch", [None, 3])
def test_failed_apply_fails_only_that_write(store_path, monkeypatch, batch):
    h = open_store(store_path, auto_persist_wal=False)
    monkeypatch.setenv("TARNWICK_TEST_WRITE_FAIL", "apply")
    acked, errs = hammer(h, threads=6, per_thread=60, stop_on_error=False, batch=batch)
    monkeypatch.delenv("TARNWICK_TEST_WRITE_FAIL")
    assert errs and all(type(e) is OSError and "failpoint at apply" in str(e) for _, e in errs)
    failed = {c for c, _ in errs}
    log = decode_wal(wal_bytes(store_path))
    assert sorted(r[1] for r in log) == sorted(acked)
    assert h.count() == len(acked)
    assert all(h.get_content(c) is None for c in failed)
    h.add("later", "still writable")
    del h
    h = open_store(store_path)
    assert h.count() == len(acked) + 1


def test_failed_rollback_poisons_and_the_release_takes_the_write_out(store_path, monkeypatch):
    h = open_store(store_path, auto_persist_wal=False)
    h.add_batch(["a", "b"], ["one", "two"])
    before = wal_bytes(store_path)
    monkeypatch.setenv("TARNWICK_TEST_WRITE_FAIL", "apply-rollback")
    with pytest.raises(OSError, match=r"failpoint at apply \(and rolling the WAL back failed"):
        h.add("c", "three")
    monkeypatch.delenv("TARNWICK_TEST_WRITE_FAIL")
    # The failed write's record is still in the log while the handle lives...
    assert [r[1] for r in decode_wal(wal_bytes(store_path))] == ["a", "b", "c"]
    for call in (lambda: h.add("d", "four"), h.count, lambda: h.search_bm25("one")):
        with pytest.raises(tarnwick.RecoveryRequiredError, match="could not be rolled back"):
            call()
    # ...and the release cuts it out before the reopen can replay it.
    del h
    assert wal_bytes(store_path) == before
    h = open_store(store_path)
    assert h.count() == 2 and h.get_content("c") is None


def run_child(script, *args, env=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path),
                                   **(env or {})))


def test_crash_between_failed_apply_and_rollback(store_path):
    child = r"""
        import os, sys, tarnwick
        h = tarnwick.Tarnwick(sys.argv[1], wal_sync_interval_ms=0, auto_persist_wal=False)
        h.add_batch(["a", "b"], ["one", "two"])
        print("acked", flush=True)
        os.environ["TARNWICK_TEST_WRITE_FAIL"] = "apply-crash"
        h.add_batch(["c", "d"], ["three", "four"])
        print("returned", flush=True)
    """
    r = run_child(child, store_path)
    assert r.returncode == -signal.SIGKILL, r
    assert r.stdout == "acked\n"
    # The write whose call never returned is synced in the log: the reopen
    # replays it whole, beside everything acknowledged.
    h = open_store(store_path)
    assert [h.get_content(i) for i in "abcd"] == ["one", "two", "three", "four"]
    h.add("e", "five")
    del h
    h = open_store(store_path)
    assert h.count() == 5


# ---- SIGKILL torture with several writer threads ------------------------------

TORTURE_CHILD = r"""
import os, sys, threading, tarnwick
path, cycle, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
h = tarnwick.Tarnwick(path, wal_sync_interval_ms=0)
out = os.fdopen(1, "w", buffering=1)
lock = threading.Lock()
out.write("open\n")

def run(t):
    n = 0
    while True:
        doc_id = f"c{cycle}t{t}n{n}"
        if n % 7 == 3:
            h.add_batch([doc_id + "a", doc_id + "b"], [doc_id + "a body", doc_id + "b body"])
            done = [doc_id + "a", doc_id + "b"]
        else:
            h.add(doc_id, doc_id + " body")
            done = [doc_id]
        with lock:
            out.write(" ".join(done) + "\n")
        n += 1

for t in range(threads):
    threading.Thread(target=run, args=(t,), daemon=True).start()
threading.Event().wait()
"""


def test_sigkill_with_several_writer_threads(tmp_path, monkeypatch):
    strict_reopen(monkeypatch)
    kills = int(os.environ.get("TARNWICK_CRASH_KILLS", "25"))
    seed, rng = seeded_rng()
    path = str(tmp_path / "s")
    # Small enough that checkpoints run inside groups now and then.
    env = child_env(TARNWICK_PERSIST_WAL_THRESHOLD_BYTES="60000")
    acked = set()
    for cycle in range(kills):
        for ln in run_and_kill(TORTURE_CHILD, [path, str(cycle), "4"], env, rng.uniform(0.01, 0.15)):
            acked.update(ln.split())
        h = tarnwick.Tarnwick(path, wal_sync_interval_ms=0)
        missing = [d for d in acked if h.get_content(d) != d + " body"]
        assert not missing, (seed, cycle, missing[:5])
        # Writes in flight at the kill may or may not be there; nothing else is.
        assert h.count() >= len(acked)
        found = {r[0] for r in h.search_bm25("body", limit=1_000_000)}
        assert all(d.startswith("c") for d in found)
        acked |= found
        assert h.count() == len(found)
        del h
    h = tarnwick.Tarnwick(path, wal_sync_interval_ms=0)
    assert h.count() == len(acked)
    assert h.verify_integrity()["ok"]
