"""SIGKILL at random moments of a child that writes (syncing every write;
single adds in even cycles, batches of three in odd ones) and checkpoints in
a loop. After every kill a reopen must succeed, hold every
write the child acknowledged, and hold no document the child never wrote.
TARNWICK_CRASH_KILLS sets the number of kills (default 100)."""
import os

import pytest

import tarnwick
from crash_harness import child_env, run_and_kill, seeded_rng, strict_reopen

CHILD = r"""
import os, sys, tarnwick
path, cycle, k = sys.argv[1], sys.argv[2], int(sys.argv[3])
h = tarnwick.Tarnwick(path, wal_sync_interval_ms=0, auto_persist_wal=False)
out = os.fdopen(1, "w", buffering=1)
out.write("open\n")
n = 0
while True:
    for _ in range(1 + int(cycle) % 3):
        ids = [f"c{cycle}_{n + j}" for j in range(k)]
        bodies = [f"{d} body tok{cycle}x{n + j}" for j, d in enumerate(ids)]
        if k == 1:
            h.add(ids[0], bodies[0])
        else:
            h.add_batch(ids, bodies)
        for d in ids:
            out.write(d + "\n")
        n += k
    h.persist()
"""


def test_sigkill_during_checkpoint_loop(tmp_path, monkeypatch):
    strict_reopen(monkeypatch)
    kills = int(os.environ.get("TARNWICK_CRASH_KILLS", "100"))
    seed, rng = seeded_rng()
    path = str(tmp_path / "s")
    env = child_env()
    acked = set()
    mid_checkpoint = 0  # kills that left a publication half done
    maybe = set()  # the write in flight at each kill: may or may not be there
    for cycle in range(kills):
        # Killed somewhere in its add / persist loop.
        k = 1 if cycle % 2 == 0 else 3  # documents per write call
        whole = run_and_kill(CHILD, [path, str(cycle), str(k)], env, rng.uniform(0.0, 0.08))
        mid_checkpoint += os.path.exists(os.path.join(path, "checkpoint.pending"))
        acked.update(whole)
        # The call in flight: the ids after the last one reported.
        maybe.update(f"c{cycle}_{len(whole) + j}" for j in range(k))
        h = tarnwick.Tarnwick(path, wal_sync_interval_ms=0, auto_persist_wal=False)
        present_maybe = {d for d in maybe if h.get_content(d) is not None}
        for d in rng.sample(sorted(acked), min(10, len(acked))):
            assert h.get_content(d) == f"{d} body tok{d[1:].replace('_', 'x')}", (cycle, d)
        # Every acknowledged write is there and nothing else is.
        if h.count() != len(acked) + len(present_maybe - acked):
            found = [r[0] for r in h.search_bm25("body", limit=100000)]
            extra = sorted(set(found) - acked - present_maybe)
            dup = len(found) - len(set(found))
            raise AssertionError(f"cycle {cycle} seed {seed}: unexpected {extra}, "
                                 f"duplicates {dup}, count {h.count()} {len(found)}")
        # A write in flight that did not survive never appears later.
        acked |= present_maybe
        maybe.clear()
        del h
    print("kills", kills, "mid-publication", mid_checkpoint)
    h = tarnwick.Tarnwick(path, wal_sync_interval_ms=0)
    for d in acked:
        assert h.get_content(d) is not None, d
    assert h.count() == len(acked)
    h.persist()
    assert h.verify_integrity()["ok"]


VACUUM_CHILD = r"""
import os, sys, tarnwick
path, cycle, auto = sys.argv[1], int(sys.argv[2]), sys.argv[4] == "auto"
exec(sys.argv[3])
# With `auto`, every vacuum is an automatic one, run by the deletes
# themselves (almost every delete reaches the ratio).
h = tarnwick.Tarnwick(path, wal_sync_interval_ms=0, auto_persist_wal=False,
                      auto_vacuum=1.01 if auto else False)
out = os.fdopen(1, "w", buffering=1)
out.write("open\n")
for op, doc_id in crash_ops(cycle):
    if op == "A":
        h.add(doc_id, f"{doc_id} body")
    elif op == "D":
        h.delete(doc_id)
    elif op == "P":
        h.persist()
    elif not auto:
        h.vacuum()
    out.write(f"{op} {doc_id}\n")
"""

# Shared by the child (through exec) and the parent, which replays the
# acknowledged prefix and knows the one operation that may have been in
# flight at the kill.
CRASH_OPS = r"""
def crash_ops(cycle):
    n = 0
    while True:
        yield ("A", f"c{cycle}_{n}")
        if n % 3 == 2:
            yield ("D", f"c{cycle}_{n - 1}")
        if n % 4 == 3:
            yield ("P", "-")
        if n % 5 == 4:
            yield ("V", "-")
        n += 1
"""
exec(CRASH_OPS)


@pytest.mark.parametrize("vacuum", ["called", "auto"])
def test_sigkill_during_write_delete_persist_vacuum_loop(tmp_path, monkeypatch, vacuum):
    strict_reopen(monkeypatch)
    kills = int(os.environ.get("TARNWICK_CRASH_KILLS", "100" if vacuum == "called" else "40"))
    seed, rng = seeded_rng()
    path = str(tmp_path / "s")
    env = child_env(TARNWICK_AUTO_VACUUM_MIN_DELETED="1")
    present, gone = set(), set()
    mid_vacuum = 0
    for cycle in range(kills):
        whole = run_and_kill(VACUUM_CHILD, [path, str(cycle), CRASH_OPS, vacuum], env,
                             rng.uniform(0.0, 0.1))
        mid_vacuum += os.path.exists(os.path.join(path, "vacuum.journal"))
        ops = crash_ops(cycle)
        for line in whole:
            op, doc_id = next(ops)
            assert line == f"{op} {doc_id}", (seed, cycle, line)
            if op == "A":
                present.add(doc_id)
            elif op == "D":
                present.discard(doc_id)
                gone.add(doc_id)
        in_flight = next(ops)
        h = tarnwick.Tarnwick(path, wal_sync_interval_ms=0, auto_persist_wal=False)
        if in_flight[0] in ("A", "D"):
            doc_id = in_flight[1]
            if h.get_content(doc_id) is not None:
                present.add(doc_id)
                gone.discard(doc_id)
            else:
                present.discard(doc_id)
        for d in rng.sample(sorted(present), min(10, len(present))):
            assert h.get_content(d) == f"{d} body", (seed, cycle, d)
        for d in rng.sample(sorted(gone), min(10, len(gone))):
            assert h.get_content(d) is None, (seed, cycle, d)
        if h.count() != len(present):
            found = {r[0] for r in h.search_bm25("body", limit=1 << 20)}
            raise AssertionError(f"cycle {cycle} seed {seed}: unexpected {sorted(found - present)}"
                                 f", missing {sorted(present - found)}")
        del h
    print("kills", kills, "mid-vacuum", mid_vacuum)
    h = tarnwick.Tarnwick(path, wal_sync_interval_ms=0)
    assert {r[0] for r in h.search_bm25("body", limit=1 << 20)} == present
    h.vacuum()
    h.persist()
    assert h.verify_integrity()["ok"]
    assert {r[0] for r in h.search_bm25("body", limit=1 << 20)} == present
