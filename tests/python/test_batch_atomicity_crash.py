"""A batch, a delete_by_filter, a delete_batch and a replace_batch are
all-or-nothing: a child adds large batches, deletes earlier ones by filter
or by id list and replaces one whole batch, and is killed with
SIGKILL just after it starts a randomly chosen write, while the parent
follows it with read-only handles (refreshed ones and fresh opens). Every batch has the same size, so
any count that is not a multiple of it is a half-applied write: no follower
may see one, and after the reopen every batch is whole or absent, and the
replaced batch wholly old or wholly new, as the child's acknowledgements say. Half the cycles use a 16 KiB log buffer, so a
batch reaches the file in many pieces before its sync.
TARNWICK_CRASH_KILLS sets the number of kills (default 20)."""
import json
import os
import signal
import subprocess
import sys
import threading
import time

import tarnwick
from crash_harness import child_env, seeded_rng, strict_reopen

BATCH = 2000
WRITES = 13  # writes a child starts: 8 batches, 2 deletes by filter, 2 by id, 1 replace

CHILD = r"""
import json, os, sys, time, tarnwick
path, cycle, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
h = tarnwick.Tarnwick(path, wal_sync_interval_ms=0, auto_persist_wal=False)
out = os.fdopen(1, "w", buffering=1)
out.write("open\n")
# A bounded number of writes keeps the store small whenever the kill comes.
for j in range(8):
    tag = f"c{cycle}b{j}"
    out.write(f"adding {tag}\n")
    h.add_batch([f"{tag}-{i}" for i in range(n)],
                [f"word{i % 97} text of {tag}" for i in range(n)],
                metadatas=[json.dumps({"b": tag})] * n)
    out.write(f"added {tag}\n")
    if j % 2 == 1:
        victim = f"c{cycle}b{j - 1}"
        out.write(f"deleting {victim}\n")
        if j % 4 == 1:
            got = h.delete_by_filter(json.dumps({"b": victim}))
        else:
            got = h.delete_batch([f"{victim}-{i}" for i in range(n)] + ["nobody"])
        out.write(f"deleted {victim} {got}\n")
    if j == 5:
        out.write(f"replacing {tag}\n")
        h.replace_batch([f"{tag}-{i}" for i in range(n)],
                        [f"word{i % 89} new text of {tag}" for i in range(n)],
                        metadatas=[json.dumps({"b": tag, "new": 1})] * n)
        out.write(f"replaced {tag}\n")
time.sleep(600)
"""


def follow(path, stop, counts):
    """Reads the store while the child writes, until `stop` is set: one
    read-only handle that refreshes, and a few fresh read-only opens; every
    count seen goes to `counts` as (how, count)."""
    follower = None
    opens = 0
    while not stop.is_set():
        if opens < 3:  # each replays the whole log: a few per cycle
            opens += 1
            try:
                counts.append(("open", tarnwick.Tarnwick(path, open_readonly_wal=True).count()))
            except tarnwick.TransientStateError:
                pass
        try:
            if follower is None:
                follower = tarnwick.Tarnwick(path, open_readonly_wal=True)
            if follower.refresh_readonly():
                counts.append(("refresh", follower.count()))
            else:
                follower = None  # a checkpoint moved the store on: reopen
        except tarnwick.TransientStateError:
            # The child's (automatic) vacuum or checkpoint is publishing.
            follower = None


def run_cycle(path, cycle, env, rng, counts):
    """Runs the child, kills it shortly after it starts a randomly chosen
    write (the kill lands inside that write, or just after it), and returns
    its whole output lines."""
    child = subprocess.Popen([sys.executable, "-c", CHILD, path, str(cycle), str(BATCH)],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
    assert child.stdout.readline() == b"open\n", child.stderr.read()
    stop = threading.Event()
    reader = threading.Thread(target=follow, args=(path, stop, counts))
    reader.start()
    target, started, lines = rng.randrange(WRITES), 0, []
    while True:
        line = child.stdout.readline()
        if not line.endswith(b"\n"):
            break
        lines.append(line.decode()[:-1])
        if line.startswith((b"adding", b"deleting", b"replacing")):
            if started == target:
                break
            started += 1
    time.sleep(rng.uniform(0.0, 0.03))
    child.send_signal(signal.SIGKILL)
    rest, _ = child.communicate()
    stop.set()
    reader.join()
    return lines + [ln.decode() for ln in rest.split(b"\n")[:-1]]


def batch_sizes(h, tags):
    return {t: len(h.retrieve_items(json.dumps({"b": t}))) for t in tags}


def replaced_count(h, tag):
    return len(h.retrieve_items(json.dumps({"b": tag, "new": 1})))


def test_sigkill_never_leaves_half_a_batch(tmp_path, monkeypatch):
    strict_reopen(monkeypatch)
    kills = int(os.environ.get("TARNWICK_CRASH_KILLS", "20"))
    seed, rng = seeded_rng()
    path = str(tmp_path / "s")
    tarnwick.Tarnwick(path).count()  # the store exists before the first follower
    present, replaced, in_flight_adds, in_flight_deletes = set(), set(), 0, 0
    counts = []
    for cycle in range(kills):
        small_buffer = cycle % 2 == 1
        env = child_env(**({"TARNWICK_WAL_BUFFER_BYTES": "16384"} if small_buffer else {}))
        lines = run_cycle(path, cycle, env, rng, counts)
        # The child's own view: what it acknowledged, and the write in flight.
        in_flight = None
        for line in lines:
            word, tag = line.split()[:2]
            if word == "added":
                present.add(tag)
            elif word == "deleted":
                present.discard(tag)
            elif word == "replaced":
                replaced.add(tag)
            in_flight = (word, tag) if word in ("adding", "deleting", "replacing") else None
        h = tarnwick.Tarnwick(path, wal_sync_interval_ms=0, auto_persist_wal=False)
        # Every batch of this cycle, and the earlier ones still present (the
        # count below shows there is nothing else).
        tags = present | {f"c{cycle}b{j}" for j in range(len(lines) + 1)}
        sizes = batch_sizes(h, tags)
        half = {t: n for t, n in sizes.items() if n not in (0, BATCH)}
        assert not half, (seed, cycle, half)
        found = {t for t, n in sizes.items() if n == BATCH}
        maybe = set()
        if in_flight is not None:
            maybe.add(in_flight[1])
            in_flight_adds += in_flight[0] == "adding"
            in_flight_deletes += in_flight[0] == "deleting"
        assert found - maybe == present - maybe, (seed, cycle, sorted(found ^ present))
        assert h.count() == BATCH * len(found), (seed, cycle)
        for tag in found:
            new = replaced_count(h, tag)
            assert new in (0, BATCH), (seed, cycle, tag, new)
            if tag == (in_flight or ("", ""))[1]:
                if new == BATCH:
                    replaced.add(tag)  # the replace in flight was committed
            else:
                assert (new == BATCH) == (tag in replaced), (seed, cycle, tag, new)
        present = found
        if cycle % 2 == 1:
            h.persist()  # the next cycle writes a new log
        del h
    print(f"kills {kills}: {in_flight_adds} inside an add_batch, {in_flight_deletes} inside a "
          f"delete_by_filter; {len(counts)} follower counts "
          f"({sum(1 for how, _ in counts if how == 'open')} fresh opens)")
    torn = [(how, n) for how, n in counts if n % BATCH]
    assert not torn, (seed, torn[:10])
