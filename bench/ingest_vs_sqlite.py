#!/usr/bin/env python3
"""Durable batch ingestion: Tarnwick add_batch against SQLite FTS5.

Both engines index the same real documents (the corpus samples, repeated with
fresh ids to reach the requested size) in batches of 1000, durable at every
batch commit: Tarnwick with wal_sync_interval_ms=0, SQLite in WAL mode with
synchronous=FULL and one transaction per batch. Each engine runs in its own
child process so that peak resident memory is its own.

    python3 bench/ingest_vs_sqlite.py [--docs 60000] [--batch 1000] [--rounds 3]

Durable commits make single runs noisy (one slow fsync shows), so each engine
runs --rounds times, alternating, and the medians are compared.
"""
import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SAMPLES = os.path.join(HERE, "..", "..", "shared", "corpora", "samples")


def load_docs(samples_dir, n):
    base = []
    for name in sorted(os.listdir(samples_dir)):
        if name.endswith(".jsonl"):
            with open(os.path.join(samples_dir, name), encoding="utf-8") as f:
                base.extend(json.loads(line) for line in f)
    docs = []
    rep = 0
    while len(docs) < n:
        for d in base:
            if len(docs) == n:
                break
            docs.append(
                (f"{d['id']}#{rep}", d["content"], d["title"] or None, json.dumps(d["metadata"]))
            )
        rep += 1
    return docs


def run_tarnwick(docs, batch, path):
    import tarnwick

    store = tarnwick.Tarnwick(path, wal_sync_interval_ms=0, auto_persist_wal=False)
    t0 = time.perf_counter()
    for i in range(0, len(docs), batch):
        chunk = docs[i : i + batch]
        store.add_batch(
            [d[0] for d in chunk],
            [d[1] for d in chunk],
            titles=[d[2] for d in chunk],
            metadatas=[d[3] for d in chunk],
        )
    elapsed = time.perf_counter() - t0
    assert store.count() == len(docs)
    return elapsed


def run_sqlite(docs, batch, path):
    import sqlite3

    os.makedirs(path, exist_ok=True)
    db = sqlite3.connect(os.path.join(path, "fts.db"), isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE VIRTUAL TABLE docs USING fts5(id UNINDEXED, title, content, metadata UNINDEXED)")
    t0 = time.perf_counter()
    for i in range(0, len(docs), batch):
        chunk = docs[i : i + batch]
        db.execute("BEGIN")
        db.executemany(
            "INSERT INTO docs(id, title, content, metadata) VALUES (?, ?, ?, ?)",
            [(d[0], d[2] or "", d[1], d[3]) for d in chunk],
        )
        db.execute("COMMIT")
    elapsed = time.perf_counter() - t0
    assert db.execute("SELECT count(*) FROM docs").fetchone()[0] == len(docs)
    db.close()
    return elapsed


def child(engine, n, batch, samples):
    docs = load_docs(samples, n)
    path = tempfile.mkdtemp(prefix=f"ingest-{engine}-")
    try:
        rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        elapsed = (run_tarnwick if engine == "tarnwick" else run_sqlite)(docs, batch, path)
        rss_peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    finally:
        shutil.rmtree(path, ignore_errors=True)
    print(json.dumps({"elapsed": elapsed, "rss_before_kib": rss_before, "rss_peak_kib": rss_peak}))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--docs", type=int, default=60000)
    p.add_argument("--batch", type=int, default=1000)
    p.add_argument("--samples", default=DEFAULT_SAMPLES)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--child", choices=["tarnwick", "sqlite"])
    a = p.parse_args()
    if a.child:
        child(a.child, a.docs, a.batch, a.samples)
        return
    runs = {"tarnwick": [], "sqlite": []}
    for _ in range(max(1, a.rounds)):
        for engine in runs:
            out = subprocess.run(
                [sys.executable, __file__, "--child", engine, "--docs", str(a.docs),
                 "--batch", str(a.batch), "--samples", a.samples],
                check=True, capture_output=True, text=True,
            )
            runs[engine].append(json.loads(out.stdout.strip().splitlines()[-1]))
    medians = {}
    for engine, rs in runs.items():
        times = sorted(r["elapsed"] for r in rs)
        medians[engine] = statistics.median(times)
        peak = max(r["rss_peak_kib"] for r in rs) / 1024
        before = max(r["rss_before_kib"] for r in rs) / 1024
        print(f"{engine:9s} {a.docs} docs: median {medians[engine]:.2f} s "
              f"({a.docs / medians[engine]:,.0f} docs/s; runs {', '.join(f'{t:.2f}' for t in times)} s), "
              f"peak RSS {peak:.0f} MiB (after loading the corpus: {before:.0f} MiB)")
    ratio = medians["sqlite"] / medians["tarnwick"]
    print(f"Tarnwick / SQLite FTS5 ingestion rate (medians): {ratio:.2f}x")

if __name__ == "__main__":
    main()
