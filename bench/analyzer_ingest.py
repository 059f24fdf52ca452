#!/usr/bin/env python3
"""Durable ingestion with stemming: Tarnwick's English analyzer against SQLite FTS5 porter.

Both engines index the same documents of each full corpus (each document once,
under its own id) in batches of 1000, durable at every batch commit:
- Tarnwick: analyzer="english" (Snowball stemmer and stop list), add_batch
  with wal_sync_interval_ms=0;
- SQLite FTS5: tokenize='porter unicode61', WAL mode, synchronous=FULL, one
  transaction per batch.
Each run is a child process that loads the corpus first and then times the
engine alone. Engines take turns, round after round; the medians of the
documents per second are reported with their ratio.

    python3 bench/analyzer_ingest.py [--corpus FILE.jsonl ...] [--rounds 3]

Corpora default to wordnet.jsonl and gcide.jsonl in $TARNWICK_CORPORA or else
../shared/corpora/build (built by ../shared/corpora/build_corpora.py).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CORPORA = os.environ.get("TARNWICK_CORPORA",
                         os.path.join(HERE, "..", "..", "shared", "corpora", "build"))
ENGINES = ["tarnwick-english", "fts5-porter"]


def load(path):
    docs = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            d = json.loads(line)
            docs.append((d["id"], d["content"], d.get("title") or ""))
    return docs


def run_tarnwick(docs, batch, path):
    import tarnwick

    store = tarnwick.Tarnwick(path, wal_sync_interval_ms=0, auto_persist_wal=False,
                              analyzer="english")
    for i in range(0, len(docs), batch):
        chunk = docs[i:i + batch]
        store.add_batch([d[0] for d in chunk], [d[1] for d in chunk],
                        titles=[d[2] for d in chunk])
    return store.count()


def run_fts5(docs, batch, path):
    import sqlite3

    os.makedirs(path, exist_ok=True)
    db = sqlite3.connect(os.path.join(path, "fts.db"), isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE VIRTUAL TABLE docs USING fts5(id UNINDEXED, title, content, "
               "tokenize='porter unicode61')")
    for i in range(0, len(docs), batch):
        chunk = docs[i:i + batch]
        db.execute("BEGIN")
        db.executemany("INSERT INTO docs(id, title, content) VALUES (?, ?, ?)",
                       [(d[0], d[2], d[1]) for d in chunk])
        db.execute("COMMIT")
    n = db.execute("SELECT count(*) FROM docs").fetchone()[0]
    db.close()
    return n


def child(engine, corpus, batch):
    docs = load(corpus)
    tmp = tempfile.mkdtemp(prefix="analyzer-ingest-")
    try:
        run = run_tarnwick if engine == "tarnwick-english" else run_fts5
        start = time.perf_counter()
        n = run(docs, batch, os.path.join(tmp, "store"))
        elapsed = time.perf_counter() - start
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    assert n == len({d[0] for d in docs}), (engine, n)
    print(json.dumps({"docs": n, "seconds": elapsed}))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--corpus", action="append")
    p.add_argument("--batch", type=int, default=1000)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--child", choices=ENGINES)
    a = p.parse_args()
    if a.child:
        child(a.child, a.corpus[0], a.batch)
        return
    corpora = a.corpus or [os.path.join(CORPORA, n) for n in ("wordnet.jsonl", "gcide.jsonl")]
    print(f"batches of {a.batch}, durable per batch; {a.rounds} rounds, engines taking turns")
    print(f"{'corpus':<16} {'docs':>8} {'Tarnwick english docs/s':>24} {'FTS5 porter docs/s':>19} "
          f"{'ratio':>6}")
    for corpus in corpora:
        rates = {e: [] for e in ENGINES}
        n = 0
        for _ in range(max(1, a.rounds)):
            for engine in ENGINES:
                out = subprocess.run([sys.executable, __file__, "--child", engine, "--corpus",
                                      corpus, "--batch", str(a.batch)],
                                     check=True, capture_output=True, text=True)
                r = json.loads(out.stdout)
                n = r["docs"]
                rates[engine].append(r["docs"] / r["seconds"])
        t, s = (statistics.median(rates[e]) for e in ENGINES)
        print(f"{os.path.basename(corpus):<16} {n:>8} {t:>24,.0f} {s:>19,.0f} {t / s:>6.2f}")


if __name__ == "__main__":
    main()
