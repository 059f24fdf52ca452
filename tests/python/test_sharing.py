"""Several writable handles on one store, in one process and in two: every
write first takes in what the other handles wrote, so no write lands at a
stale position and no handle reads another's documents in place of its own.
Checked against a model of every acknowledged write."""
import json
import os
import random
import shutil
import subprocess
import sys
import textwrap

import pytest

import tarnwick

INTERVALS = [0, 250]


class Model:
    """Every acknowledged write, in the order the handles made them."""

    def __init__(self):
        self.live = {}  # id -> (content, metadata dict)

    def add(self, doc_id, content, meta):
        self.live.setdefault(doc_id, (content, meta))

    def delete(self, doc_id):
        self.live.pop(doc_id, None)

    def delete_where(self, key, value):
        gone = [i for i, (_, m) in self.live.items() if m.get(key) == value]
        for i in gone:
            del self.live[i]
        return len(gone)


def check_view(handle, model, known_ids, rng):
    """The handle's reads after its own write show every acknowledged write."""
    assert handle.count() == len(model.live)
    sample = rng.sample(sorted(known_ids), min(20, len(known_ids)))
    for doc_id in sample:
        want = model.live.get(doc_id)
        assert handle.get_content(doc_id) == (want[0] if want else None), doc_id


def random_write(rng, handle, model, known_ids, counter):
    """One random write through `handle`, mirrored in the model."""
    op = rng.choice(["add", "add", "batch", "delete", "delete_by_filter", "readd"])
    bucket = rng.randrange(4)
    if op in ("add", "readd"):
        if op == "readd" and known_ids:
            doc_id = rng.choice(sorted(known_ids))  # may exist: insert-if-absent
        else:
            counter[0] += 1
            doc_id = f"d{counter[0]}"
        content = f"text {doc_id} v{rng.randrange(1000)} " + "w" * rng.randrange(200)
        meta = {"bucket": bucket}
        handle.add(doc_id, content, None, json.dumps(meta))
        model.add(doc_id, content, meta)
        known_ids.add(doc_id)
    elif op == "batch":
        ids, contents, metas = [], [], []
        for _ in range(rng.randrange(1, 30)):
            counter[0] += 1
            doc_id = f"d{counter[0]}"
            ids.append(doc_id)
            contents.append(f"batch {doc_id} " + "z" * rng.randrange(300))
            metas.append({"bucket": bucket})
        handle.add_batch(ids, contents, None, [json.dumps(m) for m in metas])
        for i, c, m in zip(ids, contents, metas):
            model.add(i, c, m)
        known_ids.update(ids)
    elif op == "delete":
        if not known_ids:
            return
        doc_id = rng.choice(sorted(known_ids))
        handle.delete(doc_id)
        model.delete(doc_id)
    else:
        n = handle.delete_by_filter(json.dumps({"bucket": bucket}))
        assert n == model.delete_where("bucket", bucket)


@pytest.mark.parametrize("interval", INTERVALS)
def test_reproducer_two_handles_in_one_process(store_path, interval):
    h1 = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=interval)
    h2 = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=interval)
    h1.add("a", "alpha")
    h2.add("b", "beta")
    h2.add("a", "OTHER")  # "a" exists (h1's): insert-if-absent keeps "alpha"
    # h1's next read takes in h2's acknowledged records.
    assert [h1.get_content(i) for i in "ab"] == ["alpha", "beta"]
    h1.add("c", "gamma")
    assert [h1.get_content(i) for i in "abc"] == ["alpha", "beta", "gamma"]
    h1.delete("a")
    h2.delete("b")
    assert h2.get_content("a") is None and h2.get_content("c") == "gamma"
    del h1, h2
    s = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    assert [s.get_content(i) for i in "abc"] == [None, None, "gamma"]


@pytest.mark.parametrize("interval", INTERVALS)
def test_random_writes_through_three_handles_match_the_model(store_path, interval):
    seed = random.randrange(2**32)
    print("seed", seed)
    rng = random.Random(seed)
    handles = [tarnwick.Tarnwick(store_path, wal_sync_interval_ms=interval) for _ in range(3)]
    model, known_ids, counter = Model(), set(), [0]
    for _ in range(300):
        h = rng.choice(handles)
        random_write(rng, h, model, known_ids, counter)
        check_view(h, model, known_ids, rng)
    del handles, h
    reopened = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    check_view(reopened, model, known_ids, rng)
    for doc_id in known_ids:
        want = model.live.get(doc_id)
        assert reopened.get_content(doc_id) == (want[0] if want else None)


def test_a_replaced_data_file_makes_the_next_write_reload(store_path):
    h1 = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    h2 = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    h1.add_batch([f"x{i}" for i in range(50)], [f"content {i}" for i in range(50)])
    # A peer's rewrite, as a vacuum's swap does it: same bytes, new inode.
    docs = os.path.join(store_path, "docs.bin")
    shutil.copyfile(docs, docs + ".tmp")
    os.replace(docs + ".tmp", docs)
    h2.add("y", "after the rewrite")
    assert h2.count() == 51
    assert h2.get_content("x7") == "content 7" and h2.get_content("y") == "after the rewrite"
    h1.delete("x7")  # h1 also starts over from the rewritten store
    assert h1.get_content("y") == "after the rewrite" and h1.count() == 50
    del h1, h2
    s = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    assert s.count() == 50 and s.get_content("x7") is None and s.get_content("x8") == "content 8"


def test_a_vacuum_in_flight_refuses_the_write_and_changes_nothing(store_path):
    h1 = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    h2 = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    h1.add("a", "alpha")
    journal = os.path.join(store_path, "vacuum.journal")
    open(journal, "wb").close()
    wal = os.path.join(store_path, "wal.bin")
    size = os.path.getsize(wal)
    with pytest.raises(tarnwick.TransientStateError, match="Reopen the store"):
        h2.add("b", "beta")
    assert os.path.getsize(wal) == size and h2.count() == 0
    os.remove(journal)
    h2.add("b", "beta")  # caught up once the store is whole again
    assert h2.count() == 2


def test_a_peer_torn_tail_is_cut_before_the_next_write(store_path):
    h1 = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    h2 = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    h1.add("a", "alpha")
    wal = os.path.join(store_path, "wal.bin")
    good = os.path.getsize(wal)
    with open(wal, "ab") as f:  # a peer that died half way through a record
        f.write(b"TWR2\x40\x00")
    h2.add("b", "beta")
    del h1, h2
    s = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)  # no damage refusal
    assert s.get_content("a") == "alpha" and s.get_content("b") == "beta"
    assert os.path.getsize(wal) > good


# The writes of process `who`, decided by its seed: each id is added once and
# deleted at most once, so a peer can tell which of them must be visible once
# it has seen a given number of them acknowledged.
PLAN_SRC = textwrap.dedent(r"""
    import random

    def plan(who):
        rng = random.Random(1000 + who)
        ops, live, next_id = [], [], 0
        for _ in range(20000):
            r = rng.random()
            if r < 0.45 or not live:
                ids = [f"p{who}-{next_id + k}" for k in range(rng.choice([1, 1, 5, 40]))]
                next_id += len(ids)
                group = rng.randrange(8)
                ops.append(("add", ids, group))
                live.extend((i, group) for i in ids)
            elif r < 0.8:
                i, group = live.pop(rng.randrange(len(live)))
                ops.append(("delete", [i], group))
            else:
                group = rng.randrange(8)
                gone = [i for i, g in live if g == group]
                live = [(i, g) for i, g in live if g != group]
                ops.append(("delete_by_filter", gone, group))
        return ops
""")

WORKER_SRC = PLAN_SRC + textwrap.dedent(r"""
    import json, os, struct, sys, threading, time
    import tarnwick

    def progress(path):
        try:
            with open(path, "rb") as f:
                data = f.read(8)
            return struct.unpack("<q", data)[0] if len(data) == 8 else 0
        except FileNotFoundError:
            return 0

    def work(store, me, peer_progress, my_progress, seconds, interval):
        mine = plan(me)
        peer_fate = {}  # id -> (op that added it, op that deleted it or None)
        for n, (kind, ids, _) in enumerate(plan(1 - me)):
            for i in ids:
                a, _ = peer_fate.get(i, (n, None))
                peer_fate[i] = (a, None) if kind == "add" else (a, n)
        peer_ids = list(peer_fate)
        rng = random.Random(me)
        h = tarnwick.Tarnwick(store, wal_sync_interval_ms=interval, proc_lock_timeout_ms=60000)
        fd = os.open(my_progress, os.O_WRONLY | os.O_CREAT, 0o666)
        checked = done = 0
        live = set()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            kind, ids, group = mine[done]
            seen = progress(peer_progress)  # acknowledged by the peer before this write
            if kind == "add":
                meta = json.dumps({"owner": me, "group": group})
                if len(ids) == 1:
                    h.add(ids[0], "content of " + ids[0], None, meta)
                else:
                    h.add_batch(ids, ["content of " + i for i in ids], None, [meta] * len(ids))
                live.update(ids)
            elif kind == "delete":
                h.delete(ids[0])
                live.discard(ids[0])
            else:
                n = h.delete_by_filter(json.dumps({"owner": me, "group": group}))
                assert n == len(ids), (n, ids)
                live.difference_update(ids)
            done += 1
            os.pwrite(fd, struct.pack("<q", done), 0)
            # Right after its write, the handle's reads hold its own writes
            # and every peer write acknowledged before it (a peer id deleted
            # later than `seen` may be either way).
            for i in ids:
                assert (h.get_content(i) is not None) == (i in live), i
            for i in rng.sample(peer_ids, 30):
                added, deleted = peer_fate[i]
                if deleted is not None and deleted < seen:
                    assert h.get_content(i) is None, (i, deleted, seen)
                    checked += 1
                elif added < seen and deleted is None:
                    assert h.get_content(i) == "content of " + i, (i, added, seen)
                    checked += 1
        return {"done": done, "checked": checked}

    if __name__ == "__main__":
        store, how, progress0, progress1, seconds, interval = sys.argv[1:7]
        paths = [progress0, progress1]
        args = lambda k: (store, k, paths[1 - k], paths[k], float(seconds), int(interval))
        if how == "threads":  # two handles of one process, one per thread
            results, errors = [None, None], []
            def run(k):
                try:
                    results[k] = work(*args(k))
                except BaseException as e:
                    errors.append(repr(e))
            threads = [threading.Thread(target=run, args=(k,)) for k in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            if errors:
                sys.exit("; ".join(errors))
            print(json.dumps(results))
        else:
            print(json.dumps([work(*args(int(how)))]))
""")


def expected_store(results):
    """The documents the processes' acknowledged writes leave."""
    ns = {}
    exec(PLAN_SRC, ns)
    want = {}
    for k, r in enumerate(results):
        for kind, ids, _ in ns["plan"](k)[: r["done"]]:
            for i in ids:
                if kind == "add":
                    want[i] = "content of " + i
                else:
                    want.pop(i)
    return want


def check_reopened(store, results):
    assert all(r["done"] > 10 for r in results), results
    assert sum(r["checked"] for r in results) > 0, results
    want = expected_store(results)
    s = tarnwick.Tarnwick(store, wal_sync_interval_ms=0)
    assert s.count() == len(want)
    for i, content in want.items():
        assert s.get_content(i) == content


def worker(store, how, progress, interval):
    return subprocess.Popen(
        [sys.executable, "-c", WORKER_SRC, store, how, progress[0], progress[1], "3",
         str(interval)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))


@pytest.mark.parametrize("interval", INTERVALS)
def test_two_handles_in_two_threads_writing_one_store(tmp_path, interval):
    store = str(tmp_path / "store")
    progress = [str(tmp_path / f"progress{k}") for k in range(2)]
    p = worker(store, "threads", progress, interval)
    out, err = p.communicate(timeout=300)
    assert p.returncode == 0, err
    check_reopened(store, json.loads(out))


@pytest.mark.parametrize("interval", INTERVALS)
def test_two_processes_writing_one_store(tmp_path, interval):
    store = str(tmp_path / "store")
    tarnwick.Tarnwick(store, wal_sync_interval_ms=0)  # created before both start
    progress = [str(tmp_path / f"progress{k}") for k in range(2)]
    procs = [worker(store, str(k), progress, interval) for k in range(2)]
    results = []
    for p in procs:
        out, err = p.communicate(timeout=300)
        assert p.returncode == 0, err
        results += json.loads(out)
    check_reopened(store, results)
