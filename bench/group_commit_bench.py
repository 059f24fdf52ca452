#!/usr/bin/env python3
"""Durable single-document writes from many writers: Tarnwick's group commit
against SQLite FTS5 and against the disk's own append-and-sync.

Measured side by side, taking turns within each round (medians of rounds):
- durable adds per second (wal_sync_interval_ms=0, one `add` per call) from
  1, 2, 4, 8 and 16 threads on one handle, and from 2 processes with a handle
  each on the same store;
- SQLite FTS5 under the same load: WAL mode, synchronous=FULL, one connection
  per thread (or process), one autocommitted INSERT per document;
- latency of a single writer: p50 and p99 of one `add`, of one SQLite insert,
  and of a raw append of 100 bytes followed by fsync on a file beside the
  stores (the physical floor of a durable write), the three taking turns
  write by write.

Documents are the corpus's, in order, each written once under its own id.

    python3 bench/group_commit_bench.py [--corpus FILE.jsonl] [--seconds 1.5]
                                        [--rounds 3] [--dir DIR]

The corpus defaults to wordnet.jsonl in $TARNWICK_CORPORA or else
../shared/corpora/build (built by ../shared/corpora/build_corpora.py). --dir
is where the stores are made (default: a temporary directory).
"""
import argparse
import json
import multiprocessing as mp
import os
import shutil
import sqlite3
import statistics
import tempfile
import threading
import time

import tarnwick

CORPORA = os.environ.get("TARNWICK_CORPORA", os.path.join("..", "shared", "corpora", "build"))
THREADS = [1, 2, 4, 8, 16]


def load_docs(path, limit):
    docs = []
    with open(path) as f:
        for line in f:
            d = json.loads(line)
            docs.append((d["id"], d["content"], d.get("title")))
            if len(docs) >= limit:
                break
    return docs


class Feed:
    """Hands out each document once across all writers of a run."""

    def __init__(self, docs, start=0, step=1):
        self.docs, self.i, self.step = docs, start, step
        self.lock = threading.Lock()

    def next(self):
        with self.lock:
            i = self.i
            self.i += self.step
        return self.docs[i % len(self.docs)], i


def tw_open(path):
    return tarnwick.Tarnwick(path, wal_sync_interval_ms=0)


def tw_writer(h, feed, deadline, counts, slot):
    n = 0
    while time.perf_counter() < deadline:
        (doc_id, content, title), i = feed.next()
        h.add(f"{doc_id}#{i}", content, title)
        n += 1
    counts[slot] = n


def sq_open(path):
    c = sqlite3.connect(path, timeout=60, isolation_level=None, check_same_thread=False)
    c.execute("PRAGMA journal_mode=WAL")
    c.execute("PRAGMA synchronous=FULL")
    return c


def sq_init(path):
    c = sq_open(path)
    c.execute("CREATE VIRTUAL TABLE IF NOT EXISTS docs USING fts5(id UNINDEXED, title, content)")
    c.close()


def sq_writer(path, feed, deadline, counts, slot):
    c = sq_open(path)
    n = 0
    while time.perf_counter() < deadline:
        (doc_id, content, title), i = feed.next()
        c.execute("INSERT INTO docs(id, title, content) VALUES (?, ?, ?)",
                  (f"{doc_id}#{i}", title, content))
        n += 1
    counts[slot] = n
    c.close()


def threads_rate(engine, path, docs, threads, seconds):
    feed = Feed(docs)
    counts = [0] * threads
    if engine == "tarnwick":
        h = tw_open(path)
        target = lambda s, dl: tw_writer(h, feed, dl, counts, s)  # noqa: E731
    else:
        sq_init(path)
        target = lambda s, dl: sq_writer(path, feed, dl, counts, s)  # noqa: E731
    deadline = time.perf_counter() + seconds
    t0 = time.perf_counter()
    ts = [threading.Thread(target=target, args=(s, deadline)) for s in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    elapsed = time.perf_counter() - t0
    return sum(counts) / elapsed


def process_main(engine, path, docs_path, limit, proc, procs, start_at, seconds, out):
    docs = load_docs(docs_path, limit)
    feed = Feed(docs, start=proc, step=procs)
    counts = [0]
    if engine == "tarnwick":
        h = tw_open(path)
        while time.time() < start_at:
            time.sleep(0.001)
        tw_writer(h, feed, time.perf_counter() + seconds, counts, 0)
    else:
        while time.time() < start_at:
            time.sleep(0.001)
        sq_writer(path, feed, time.perf_counter() + seconds, counts, 0)
    out.put(counts[0])


def processes_rate(engine, path, docs_path, limit, procs, seconds):
    if engine == "sqlite":
        sq_init(path)
    q = mp.get_context("spawn").Queue()
    start_at = time.time() + 1.5  # after every child loaded its documents
    ps = [mp.get_context("spawn").Process(
        target=process_main,
        args=(engine, path, docs_path, limit, p, procs, start_at, seconds, q)) for p in range(procs)]
    for p in ps:
        p.start()
    total = sum(q.get() for _ in ps)
    for p in ps:
        p.join()
    return total / seconds


def percentiles(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2], xs[min(len(xs) - 1, int(len(xs) * 0.99))]


def latency(paths, docs, n):
    """p50 and p99 per engine of single writes, the engines taking turns
    write by write (the disk's speed drifts within seconds)."""
    fd = os.open(paths["raw"], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    h = tw_open(paths["tarnwick"])
    sq_init(paths["sqlite"])
    c = sq_open(paths["sqlite"])
    rec = b"x" * 100

    def raw(i):
        os.write(fd, rec)
        os.fsync(fd)

    def tw(i):
        doc_id, content, title = docs[i % len(docs)]
        h.add(f"{doc_id}#{i}", content, title)

    def sq(i):
        doc_id, content, title = docs[i % len(docs)]
        c.execute("INSERT INTO docs(id, title, content) VALUES (?, ?, ?)",
                  (f"{doc_id}#{i}", title, content))

    fns = {"raw": raw, "tarnwick": tw, "sqlite": sq}
    times = {k: [] for k in fns}
    order = list(fns)
    for i in range(n):
        for k in order[i % 3:] + order[:i % 3]:
            t0 = time.perf_counter()
            fns[k](i)
            times[k].append(time.perf_counter() - t0)
    os.close(fd)
    c.close()
    return {k: percentiles(v) for k, v in times.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", default=os.path.join(CORPORA, "wordnet.jsonl"))
    ap.add_argument("--seconds", type=float, default=1.5)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--latency-writes", type=int, default=400)
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    limit = 400000
    docs = load_docs(args.corpus, limit)
    base = tempfile.mkdtemp(prefix="gcbench", dir=args.dir)
    rates = {}
    lat = {}
    run_no = [0]

    def fresh(name):
        run_no[0] += 1
        return os.path.join(base, f"{name}{run_no[0]}")

    try:
        for r in range(args.rounds):
            for t in THREADS:
                for engine in ("tarnwick", "sqlite"):
                    p = fresh(engine)
                    if engine == "sqlite":
                        os.makedirs(p)
                        p = os.path.join(p, "db.sqlite")
                    rates.setdefault((engine, f"{t} thr"), []).append(
                        threads_rate(engine, p, docs, t, args.seconds))
            for engine in ("tarnwick", "sqlite"):
                p = fresh(engine)
                if engine == "sqlite":
                    os.makedirs(p)
                    p = os.path.join(p, "db.sqlite")
                else:
                    del_handle = tw_open(p)  # the store exists before the writers open it
                    del del_handle
                rates.setdefault((engine, "2 proc"), []).append(
                    processes_rate(engine, p, args.corpus, limit, 2, args.seconds))
            paths = {"tarnwick": fresh("tarnwick")}
            os.makedirs(paths["tarnwick"] + "x")
            paths["raw"] = os.path.join(paths["tarnwick"] + "x", "file")
            paths["sqlite"] = os.path.join(paths["tarnwick"] + "x", "db.sqlite")
            for k, v in latency(paths, docs, args.latency_writes).items():
                lat.setdefault(k, []).append(v)
            print(f"round {r + 1} done", flush=True)
    finally:
        shutil.rmtree(base, ignore_errors=True)

    med = {k: statistics.median(v) for k, v in rates.items()}
    print(f"\ncorpus {args.corpus}; {args.rounds} rounds of {args.seconds}s; medians\n")
    print("| writers | Tarnwick adds/s | SQLite FTS5 inserts/s | Tarnwick / SQLite |"
          " Tarnwick vs its 1 thread |")
    print("|---|---|---|---|---|")
    one = med[("tarnwick", "1 thr")]
    for w in [f"{t} thr" for t in THREADS] + ["2 proc"]:
        a, b = med[("tarnwick", w)], med[("sqlite", w)]
        print(f"| {w} | {a:,.0f} | {b:,.0f} | {a / b:.2f} | {a / one:.2f}x |")
    raw50 = statistics.median(x[0] for x in lat["raw"])
    print("\n| single writer | p50 µs | p99 µs | p50 / raw append+fsync |")
    print("|---|---|---|---|")
    for engine, name in (("raw", "raw 100-byte append + fsync"), ("tarnwick", "Tarnwick add"),
                         ("sqlite", "SQLite FTS5 insert")):
        p50 = statistics.median(x[0] for x in lat[engine])
        p99 = statistics.median(x[1] for x in lat[engine])
        print(f"| {name} | {p50 * 1e6:,.0f} | {p99 * 1e6:,.0f} | {p50 / raw50:.3f} |")
    print(f"\ntarget 8 threads >= 4x one thread: "
          f"{med[('tarnwick', '8 thr')] / one:.2f}x "
          f"({'met' if med[('tarnwick', '8 thr')] >= 4 * one else 'not met'})")
    tw50 = statistics.median(x[0] for x in lat["tarnwick"])
    print(f"target single add p50 <= 1.05x raw: {tw50 / raw50:.3f}x "
          f"({'met' if tw50 <= 1.05 * raw50 else 'not met'})")


if __name__ == "__main__":
    main()
