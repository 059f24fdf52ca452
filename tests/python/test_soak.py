"""Concurrency soak: writer and reader threads in this process and a writing
child process on one store, for TARNWICK_SOAK_SECONDS (default 20; longer runs
set it), with checkpoints (and vacuums, where the handle has them) now and
then. Only this process checkpoints or vacuums (the child's automatic vacuum
is off): a handle whose peer checkpointed refuses to checkpoint until it is
reopened (it would drop the peer's records), so a second checkpointing process
would only exercise that refusal.

Every writer owns a token and an id namespace, so the documents holding its
token form a history of states, one per acknowledged write, that the test
keeps as its model. A read (a handle search, or a read transaction) must
show, for each writer it looks at, exactly one state of that history: not
older than the last write acknowledged before the read began, not newer than
the last write started before it ended. A read transaction must answer the
same search the same way at its start and its end. The child checks its own
reads the same way (it is the only writer of its namespace, so its handle
must read its own writes exactly), and at the end a fresh handle must hold
exactly the final state of every writer and verify.

A watchdog fails the run (printing every thread's stack) when no operation
completes for 30 s: a deadlock ends the run instead of hanging it.
"""
import faulthandler
import json
import os
import random
import subprocess
import sys
import threading
import time

import tarnwick

STALL_SECONDS = 30
WRITERS = 3
READERS = 3
LIMIT = 100000


def soak_seconds():
    return float(os.environ.get("TARNWICK_SOAK_SECONDS", "20"))


def open_store(path):
    return tarnwick.Tarnwick(path, wal_sync_interval_ms=0, proc_lock_timeout_ms=120000,
                             auto_persist_wal=False)


# One writer's workload and model; also run by the child process (the source
# of this class is sent to it), so it uses nothing from the test's globals.
WRITER_SOURCE = r'''
class Writer:
    """Writes to one namespace and keeps every state it created: history[i]
    is the set of (id, group) live after the i-th write, history[0] empty.
    A state is appended before its write is issued; `acked` is the index of
    the last state whose write returned."""

    def __init__(self, name, rng):
        self.name, self.rng = name, rng
        self.token = "tok" + name
        self.history = [frozenset()]
        self.acked = 0
        self.counts = {"add": 0, "add_batch": 0, "delete": 0, "delete_by_filter": 0}
        self.serial = 0

    def _doc(self, doc_id, group):
        meta = json.dumps({"owner": self.name, "g": group})
        return doc_id, f"{self.token} {doc_id} filler words g{group}", meta

    def step(self, handle):
        state = dict(self.history[-1])
        op = self.rng.choices(["add", "add_batch", "delete", "delete_by_filter"],
                              [50, 15, 25, 10])[0]
        if len(state) > 300:
            op = "delete_by_filter"
        if op == "add":
            self.serial += 1
            # Sometimes an id used before (live: a no-op; deleted: a re-add).
            n = self.rng.randrange(self.serial) if self.rng.random() < 0.2 else self.serial
            doc_id, group = f"{self.name}_{n}", self.rng.randrange(4)
            state.setdefault(doc_id, group)
            self.history.append(frozenset(state.items()))
            doc = self._doc(doc_id, group)
            handle.add(doc[0], doc[1], None, doc[2])
        elif op == "add_batch":
            docs = []
            for _ in range(self.rng.randrange(1, 20)):
                self.serial += 1
                doc_id, group = f"{self.name}_{self.serial}", self.rng.randrange(4)
                state.setdefault(doc_id, group)
                docs.append(self._doc(doc_id, group))
            self.history.append(frozenset(state.items()))
            handle.add_batch([d[0] for d in docs], [d[1] for d in docs], None,
                             [d[2] for d in docs])
        elif op == "delete":
            doc_id = (self.rng.choice(sorted(state)) if state and self.rng.random() < 0.9
                      else f"{self.name}_absent")
            state.pop(doc_id, None)
            self.history.append(frozenset(state.items()))
            handle.delete(doc_id)
        else:
            group = self.rng.randrange(4)
            doomed = [d for d, g in state.items() if g == group]
            for d in doomed:
                del state[d]
            self.history.append(frozenset(state.items()))
            n = handle.delete_by_filter(json.dumps({"owner": self.name, "g": group}))
            if n != len(doomed):
                raise AssertionError(f"{self.name}: delete_by_filter removed {n}, "
                                     f"model {len(doomed)}")
        self.acked = len(self.history) - 1
        self.counts[op] += 1

    def read(self, reader):
        """The ids `reader` (a handle or a read transaction) shows for this
        writer's token, by one of the three searches, and the group filter
        used (None: all groups)."""
        kind = self.rng.randrange(4)
        if kind == 0:
            rows = reader.search_bm25(self.token, limit=LIMIT)
            group = None
        elif kind == 1:
            rows = reader.search(self.token, limit=LIMIT)
            group = None
        elif kind == 2:
            rows = reader.search_query(self.token, limit=LIMIT)
            group = None
        else:
            group = self.rng.randrange(4)
            rows = reader.search_bm25(self.token, filter=json.dumps({"g": group}), limit=LIMIT)
        return frozenset(r[0] for r in rows), group

    def check(self, seen, group, lo, hi):
        """None when `seen` is the view of one state history[lo..hi] (with
        the group filter applied), else a description of the failure."""
        for i in range(lo, min(hi, len(self.history) - 1) + 1):
            want = frozenset(d for d, g in self.history[i] if group is None or g == group)
            if want == seen:
                return None
        last = frozenset(d for d, g in self.history[lo])
        return (f"{self.name}: read (group {group}) saw {len(seen)} ids matching no state "
                f"in [{lo}, {hi}]; extra {sorted(seen - last)[:5]}, "
                f"missing {sorted(last - seen)[:5]}")
'''

LIMIT_SOURCE = f"LIMIT = {LIMIT}\n"
exec(LIMIT_SOURCE + WRITER_SOURCE)  # defines Writer here too

CHILD = r'''
import json, os, random, sys, time, tarnwick
''' + LIMIT_SOURCE + WRITER_SOURCE + r'''
path, seed, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
rng = random.Random(seed)
# Its automatic vacuum is off: a vacuum here would be a second process
# rewriting the store (see the top of the test).
h = tarnwick.Tarnwick(path, wal_sync_interval_ms=0, proc_lock_timeout_ms=120000,
                      auto_persist_wal=False, auto_vacuum=False)
w = Writer("child", rng)
out = os.fdopen(1, "w", buffering=1)
failures, reads = [], 0
end = time.monotonic() + seconds
while time.monotonic() < end and not failures:
    w.step(h)
    out.write("op\n")
    # The only writer of its namespace reads its own writes exactly.
    if rng.random() < 0.5:
        reader = h.begin_read() if rng.random() < 0.5 else h
        seen, group = w.read(reader)
        err = w.check(seen, group, w.acked, w.acked)
        if reader is not h:
            reader.close()
        reads += 1
        if err:
            failures.append(err)
final = sorted(w.history[w.acked])
out.write("result " + json.dumps({"counts": w.counts, "reads": reads, "failures": failures,
                                  "final": final}) + "\n")
'''


class Soak:
    def __init__(self, path, seed, seconds):
        self.path, self.seconds = path, seconds
        self.rng = random.Random(seed)
        self.handle = open_store(path)
        self.writers = [Writer(f"w{k}", random.Random(self.rng.random())) for k in range(WRITERS)]
        self.deadline = time.monotonic() + seconds
        self.stop = threading.Event()
        self.failures = []
        self.lock = threading.Lock()
        self.last_progress = time.monotonic()
        self.stats = {"handle_reads": 0, "txn_reads": 0, "reads_checked": 0, "persist": 0,
                      "vacuum": 0, "child_ops": 0}

    def progress(self, key=None, n=1):
        with self.lock:
            self.last_progress = time.monotonic()
            if key:
                self.stats[key] += n

    def fail(self, msg):
        with self.lock:
            self.failures.append(msg)
        self.stop.set()

    def running(self):
        return not self.stop.is_set() and time.monotonic() < self.deadline

    def guarded(self, fn):
        def run():
            try:
                fn()
            except BaseException as e:  # noqa: BLE001 - every failure is reported
                self.fail(f"{threading.current_thread().name}: {type(e).__name__}: {e}")
        return run

    def writer_loop(self, w):
        while self.running():
            w.step(self.handle)
            self.progress()

    def reader_loop(self, seed):
        rng = random.Random(seed)
        while self.running():
            lo = [w.acked for w in self.writers]
            use_txn = rng.random() < 0.5
            reader = self.handle.begin_read() if use_txn else self.handle
            picks = rng.sample(range(WRITERS), rng.randrange(1, WRITERS + 1))
            seen = [(k, *self.writers[k].read(reader)) for k in picks]
            if use_txn:
                # A pinned view answers the same search the same way later.
                k, first, group = seen[0]
                again = frozenset(r[0] for r in reader.search_bm25(
                    self.writers[k].token,
                    filter=None if group is None else json.dumps({"g": group}), limit=LIMIT))
                if again != first:
                    self.fail(f"read transaction changed: {len(first)} then {len(again)} ids")
                reader.close()
            hi = [len(w.history) - 1 for w in self.writers]
            for k, ids, group in seen:
                err = self.writers[k].check(ids, group, lo[k], hi[k])
                if err:
                    self.fail(err)
            self.progress("txn_reads" if use_txn else "handle_reads")
            self.progress("reads_checked", len(seen))

    def maintenance_loop(self):
        vacuum = getattr(self.handle, "vacuum", None)
        while self.running():
            time.sleep(1.0)
            self.handle.persist()
            self.progress("persist")
            if vacuum is not None and self.rng.random() < 0.3:
                vacuum()
                self.progress("vacuum")

    def child_reader(self, child):
        for line in child.stdout:
            line = line.decode()
            if line.startswith("result "):
                self.child_result = json.loads(line[len("result "):])
            self.progress("child_ops")

    def watchdog(self, child):
        while not self.stop.wait(1.0):
            if time.monotonic() - self.last_progress > STALL_SECONDS:
                print(f"WATCHDOG: no operation completed for {STALL_SECONDS} s; stacks:",
                      file=sys.stderr, flush=True)
                faulthandler.dump_traceback(all_threads=True)
                child.kill()
                # Threads blocked in the engine cannot be joined: end the run.
                os._exit(3)


def test_concurrency_soak(tmp_path):
    seconds = soak_seconds()
    seed = random.randrange(1 << 30)
    print("seed", seed, "seconds", seconds)
    path = str(tmp_path / "store")
    soak = Soak(path, seed, seconds)
    soak.child_result = None
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    child = subprocess.Popen([sys.executable, "-c", CHILD, path, str(seed), str(seconds)],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    threads = [threading.Thread(target=soak.guarded(lambda w=w: soak.writer_loop(w)),
                                name=f"writer-{w.name}") for w in soak.writers]
    threads += [threading.Thread(target=soak.guarded(lambda s=s: soak.reader_loop(s)),
                                 name=f"reader-{s}") for s in range(READERS)]
    threads.append(threading.Thread(target=soak.guarded(soak.maintenance_loop),
                                    name="maintenance"))
    threads.append(threading.Thread(target=soak.child_reader, args=(child,), name="child-io"))
    dog = threading.Thread(target=soak.watchdog, args=(child,), daemon=True, name="watchdog")
    started = time.monotonic()
    dog.start()
    for t in threads:
        t.start()
    for t in threads[:-1]:
        t.join()
    child_rc = child.wait()
    threads[-1].join()
    child_err = child.stderr.read().decode(errors="replace")
    soak.stop.set()
    duration = time.monotonic() - started

    result = soak.child_result
    if child_rc != 0 or result is None:
        soak.failures.append(f"child exited {child_rc}: {child_err[-2000:]}")
    else:
        soak.failures.extend(f"child: {f}" for f in result["failures"])

    # A fresh handle holds exactly the final state of every writer.
    del soak.handle
    final = open_store(path)
    expected = {w.token: dict(w.history[w.acked]) for w in soak.writers}
    if result is not None:
        expected["tokchild"] = dict(result["final"])
    for token, state in expected.items():
        ids = {r[0] for r in final.search_bm25(token, limit=LIMIT)}
        if ids != set(state):
            soak.failures.append(f"after reopen {token}: extra {sorted(ids - set(state))[:5]} "
                                 f"missing {sorted(set(state) - ids)[:5]}")
    if final.count() != sum(len(s) for s in expected.values()):
        soak.failures.append(f"after reopen: count {final.count()}")
    report = final.verify_integrity(flush=True)
    if not report["ok"]:
        soak.failures.append(f"verify_integrity: {report['errors']}")

    ops = {}
    for w in soak.writers:
        for k, v in w.counts.items():
            ops[k] = ops.get(k, 0) + v
    print("SOAK duration_s=%.1f writers=%d readers=%d processes=2" % (duration, WRITERS, READERS))
    print("SOAK ops", json.dumps(ops), "child", json.dumps(result["counts"] if result else None))
    print("SOAK reads", json.dumps({k: soak.stats[k] for k in
                                    ("handle_reads", "txn_reads", "reads_checked")}),
          "child_reads_checked", result["reads"] if result else None)
    print("SOAK maintenance", json.dumps({k: soak.stats[k] for k in ("persist", "vacuum")}))
    print("SOAK failures", len(soak.failures))
    assert not soak.failures, soak.failures[:10]
