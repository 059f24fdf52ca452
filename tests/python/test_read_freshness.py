"""Reads of every handle, in every process, see every acknowledged write.

Two or three processes share one store: writers (writable handles) run a
random plan of groups (one add_batch adds a group; one delete_by_filter
deletes one), with checkpoints and vacuums between them; readers (writable
or read-only handles) read in a loop meanwhile. Each writer publishes how
many of its plan's operations were acknowledged in a shared counter file
after each call returns. A read checks what it saw against the plans:

- every group acknowledged (added, and not yet deleted) before the read
  began is seen whole, and every group deleted before it began is absent;
- no group is seen in part (a group is one commit);
- nothing is seen that was not yet written when the read ended;
- a read transaction sees the same documents each time it reads.

The plans are drawn from the printed seed, so a failure can be replayed.
"""
import json
import os
import random
import subprocess
import sys
import textwrap

import pytest

import tarnwick

# A worker: argv = store, role, index, ack file, seed, writers, ops, interval.
# Roles: "writer" (writable handle, runs plan `index`, reads its own view
# after each write), "reader" (writable handle), "follower" (read-only).
# Prints a JSON report; exits 1 at the first violation, with its detail.
WORKER = textwrap.dedent(
    r"""
    import json, os, random, struct, sys, time
    import tarnwick

    store, role, index, ack_path, seed, writers, n_ops, interval = sys.argv[1:]
    index, seed, writers, n_ops, interval = map(int, (index, seed, writers, n_ops, interval))

    def plan(w):
        # [(kind, group, size)]: the same on every process for one seed.
        rng = random.Random(seed * 1009 + w)
        ops, live, sizes = [], [], {}
        for j in range(n_ops):
            if live and rng.random() < 0.25:
                g = live.pop(rng.randrange(len(live)))
                ops.append(("del", g, sizes[g]))
            else:
                g = j
                sizes[g] = rng.randint(1, 25)
                live.append(g)
                ops.append(("add", g, sizes[g]))
        return ops

    PLANS = [plan(w) for w in range(writers)]
    # (writer, group) -> (size, index of its add, index of its delete or None)
    GROUPS = {}
    for w, ops in enumerate(PLANS):
        for j, (kind, g, size) in enumerate(ops):
            if kind == "add":
                GROUPS[(w, g)] = [size, j, None]
            else:
                GROUPS[(w, g)][2] = j

    # One 8-byte counter per writer, written and read whole (pwrite, pread).
    acks = os.open(ack_path, os.O_RDWR)

    def acked():
        return list(struct.unpack(f"<{writers}Q", os.pread(acks, 8 * writers, 0)))

    def group_of(doc_id):
        w, g, _ = doc_id[1:].replace("g", " ").replace("d", " ").split()
        return int(w), int(g)

    def fail(violation, **detail):
        print(json.dumps({"violation": violation, "role": role, "index": index, **detail}))
        sys.exit(1)

    def bounds(before, after, added, deleted):
        # A writer's counter c: operations 0..c-1 acknowledged, c perhaps in
        # flight. A group whose add was acknowledged before the read began,
        # and whose delete had not even begun when it ended, must be seen;
        # one whose delete was acknowledged before the read began, or whose
        # add had not begun when it ended, must not be.
        must = added < before and (deleted is None or deleted > after)
        may = added <= after and (deleted is None or deleted >= before)
        return must, may

    def check(ids, before, after, what):
        seen = {}
        for doc_id in ids:
            key = group_of(doc_id)
            seen[key] = seen.get(key, 0) + 1
        for key, (size, added, deleted) in GROUPS.items():
            w = key[0]
            n = seen.pop(key, 0)
            if n not in (0, size):
                fail("part of a group", what=what, group=key, seen=n, size=size)
            must, may = bounds(before[w], after[w], added, deleted)
            if must and n == 0:
                fail("acknowledged group missing", what=what, group=key, before=before,
                     after=after)
            if n and not may:
                fail("group seen outside its lifetime", what=what, group=key, before=before,
                     after=after)
        if seen:
            fail("unknown documents", what=what, groups=sorted(seen))

    def all_ids(reader):
        return [row[0] for row in reader.search("tok", limit=100000)]

    def read_once(h, rng, stats):
        before = acked()
        kind = rng.choice(["search", "retrieve", "count", "txn"])
        if kind == "search":
            ids = all_ids(h)
        elif kind == "retrieve":
            ids = [row[0] for row in h.retrieve_items("{}")]
        elif kind == "count":
            n = h.count()
            after = acked()
            lo = sum(s for (w, g), (s, a, d) in GROUPS.items()
                     if bounds(before[w], after[w], a, d)[0])
            hi = sum(s for (w, g), (s, a, d) in GROUPS.items()
                     if bounds(before[w], after[w], a, d)[1])
            if not lo <= n <= hi:
                fail("count outside the acknowledged bounds", n=n, lo=lo, hi=hi)
            stats["reads"] += 1
            return
        else:
            txn = h.begin_read()
            ids = all_ids(txn)
            first = sorted(ids)
            time.sleep(rng.random() * 0.003)
            try:
                again = sorted(all_ids(txn))
                if again != first or txn.count() != len(first):
                    fail("a read transaction moved", before=len(first), again=len(again))
                stats["txn"] += 1
            except ValueError as e:  # a peer's vacuum renumbered the ids
                if "stale" not in str(e):
                    raise
                stats["stale"] += 1
            txn.close()
        check(ids, before, acked(), kind)
        stats["reads"] += 1

    rng = random.Random(seed * 7 + index + 100)
    stats = {"reads": 0, "txn": 0, "stale": 0, "writes": 0}
    if role == "writer":
        h = tarnwick.Tarnwick(store, wal_sync_interval_ms=interval, proc_lock_timeout_ms=60000)
        for j, (kind, g, size) in enumerate(PLANS[index]):
            if kind == "add":
                ids = [f"w{index}g{g}d{k}" for k in range(size)]
                h.add_batch(ids, [f"tok {i}" for i in ids], None,
                            [json.dumps({"w": index, "g": g})] * size)
            else:
                n = h.delete_by_filter(json.dumps({"w": index, "g": g}))
                if n != size:
                    fail("delete_by_filter count", got=n, want=size)
            os.pwrite(acks, struct.pack("<Q", j + 1), 8 * index)
            stats["writes"] += 1
            try:
                if rng.random() < 0.05:
                    h.persist()
                elif rng.random() < 0.02:
                    h.vacuum()
            except OSError as e:  # a peer's checkpoint came first: refused, as pinned
                if "this handle is stale" not in str(e):
                    raise
            read_once(h, rng, stats)
    else:
        while True:  # a read-only open during a publication is asked to retry
            try:
                h = tarnwick.Tarnwick(store, wal_sync_interval_ms=interval,
                                      proc_lock_timeout_ms=60000,
                                      open_readonly_wal=(role == "follower"))
                break
            except tarnwick.TransientStateError:
                time.sleep(0.001)
        while True:
            done = all(a == n_ops for a in acked())
            read_once(h, rng, stats)
            if done:
                break
    print(json.dumps(stats))
    """
)

CASES = [
    ["writer", "reader"],
    ["writer", "follower"],
    ["writer", "writer", "follower"],
    ["writer", "reader", "follower"],
]


@pytest.mark.parametrize("roles", CASES, ids=["-".join(r) for r in CASES])
@pytest.mark.parametrize("interval", [0, 50])
def test_reads_in_other_processes_see_every_acknowledged_group(tmp_path, roles, interval):
    seed = random.randrange(2**31)
    print("seed", seed)
    store = str(tmp_path / "store")
    writers = roles.count("writer")
    n_ops = 120
    s = tarnwick.Tarnwick(store, wal_sync_interval_ms=0)
    s.add("unrelated", "not part of any plan")  # a base the plans grow on
    s.delete("unrelated")
    del s
    ack = str(tmp_path / "acks")
    with open(ack, "wb") as f:
        f.write(bytes(8 * writers))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    procs = []
    w = 0
    for k, role in enumerate(roles):
        index = w if role == "writer" else k
        w += role == "writer"
        procs.append(subprocess.Popen(
            [sys.executable, "-c", WORKER, store, role, str(index), ack, str(seed), str(writers),
             str(n_ops), str(interval)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env))
    reports = []
    for role, p in zip(roles, procs):
        out, err = p.communicate(timeout=600)
        assert p.returncode == 0, f"seed {seed}: {role}: {out} {err}"
        reports.append(json.loads(out.splitlines()[-1]))
    # Every process read, and the readers kept reading through the writes.
    assert all(r["reads"] > 0 for r in reports), reports
    with open(ack, "rb") as f:
        assert list(memoryview(f.read()).cast("Q")) == [n_ops] * writers
