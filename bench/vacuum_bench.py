#!/usr/bin/env python3
"""Vacuum of a store with half of its documents deleted, against SQLite
FTS5's 'optimize' plus VACUUM on the same documents.

Both engines get the whole corpus, then every second document is deleted
(Tarnwick: delete(); FTS5: DELETE by id), and the store is checkpointed
(persist() / commit). Then, taking turns for --rounds rounds on fresh copies
of the two stores:
  tarnwick  vacuum() time; reopen time before and after; bytes on disk
            before (the master store) and after (allocated blocks: the data
            files keep a sparse reserve tail that the apparent size would
            count, and a copy would fill), and the live bytes the store
            needs (the committed region of each data file as integrity.bin
            records it, plus snapshot.bin and wal.bin);
  fts5      INSERT INTO docs(docs) VALUES('optimize') followed by VACUUM;
            reopen (connect + first count) before and after; file size.
Medians are reported.

    python3 bench/vacuum_bench.py [CORPUS] [--limit N] [--rounds 3]

CORPUS defaults to $TARNWICK_GCIDE_CORPUS or ../shared/corpora/build/gcide.jsonl.
"""
import argparse
import itertools
import json
import os
import shutil
import sqlite3
import statistics
import tempfile
import time

import tarnwick

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT = os.environ.get("TARNWICK_GCIDE_CORPUS",
                         os.path.join(HERE, "..", "..", "shared", "corpora", "build",
                                      "gcide.jsonl"))


def load(path, limit):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in itertools.islice(f, limit)]


def disk_bytes(path):
    if os.path.isfile(path):
        return os.stat(path).st_blocks * 512
    return sum(os.stat(os.path.join(root, n)).st_blocks * 512
               for root, _, names in os.walk(path) for n in names)


def live_bytes(path):
    report = tarnwick.Tarnwick(path).verify_integrity()
    assert report["verified"], report
    return (sum(f["expected_len"] for f in report["files"]) +
            os.path.getsize(os.path.join(path, "snapshot.bin")) +
            os.path.getsize(os.path.join(path, "wal.bin")))


def build_tarnwick(path, docs):
    s = tarnwick.Tarnwick(path, wal_sync_interval_ms=60000, auto_persist_wal=False)
    for i in range(0, len(docs), 10000):
        chunk = docs[i:i + 10000]
        s.add_batch([d["id"] for d in chunk], [d["content"] for d in chunk],
                    [d.get("title") or None for d in chunk],
                    [json.dumps(d.get("metadata") or {}) for d in chunk])
    for d in docs[::2]:
        s.delete(d["id"])
    s.persist()
    n = s.count()
    del s
    return n


def build_sqlite(path, docs):
    db = sqlite3.connect(path)
    db.execute("CREATE VIRTUAL TABLE docs USING fts5(id UNINDEXED, title, content, "
               "metadata UNINDEXED)")
    # The id column is not indexed: rows are deleted by their rowid (the
    # document's position), as an application keeping that mapping would.
    db.executemany("INSERT INTO docs(rowid, id, title, content, metadata) VALUES (?, ?, ?, ?, ?)",
                   [(i + 1, d["id"], d.get("title") or "", d["content"],
                     json.dumps(d.get("metadata") or {})) for i, d in enumerate(docs)])
    db.commit()
    db.executemany("DELETE FROM docs WHERE rowid = ?", [(i + 1,) for i in range(0, len(docs), 2)])
    db.commit()
    n = db.execute("SELECT count(*) FROM docs").fetchone()[0]
    db.close()
    return n


def time_tarnwick_open(path):
    t0 = time.perf_counter()
    s = tarnwick.Tarnwick(path)
    s.count()
    dt = time.perf_counter() - t0
    del s
    return dt


def time_sqlite_open(path):
    t0 = time.perf_counter()
    db = sqlite3.connect(path)
    db.execute("SELECT count(*) FROM docs").fetchone()
    db.execute("SELECT id FROM docs WHERE docs MATCH 'water' LIMIT 1").fetchall()
    dt = time.perf_counter() - t0
    db.close()
    return dt


def round_tarnwick(master, work):
    path = os.path.join(work, "tw")
    shutil.rmtree(path, ignore_errors=True)
    shutil.copytree(master, path)
    open_before = time_tarnwick_open(path)
    size_before = disk_bytes(master)
    live_before = live_bytes(path)
    s = tarnwick.Tarnwick(path)
    probe = [r[:2] for r in s.search_bm25("water", limit=20)]
    t0 = time.perf_counter()
    assert s.vacuum() is True
    vac = time.perf_counter() - t0
    assert [r[:2] for r in s.search_bm25("water", limit=20)] == probe
    del s
    size_after = disk_bytes(path)
    live_after = live_bytes(path)
    open_after = time_tarnwick_open(path)
    return dict(vacuum=vac, open_before=open_before, open_after=open_after,
                size_before=size_before, size_after=size_after, live_before=live_before,
                live_after=live_after)


def round_sqlite(master, work):
    path = os.path.join(work, "fts5.db")
    shutil.copyfile(master, path)
    open_before = time_sqlite_open(path)
    size_before = disk_bytes(path)
    db = sqlite3.connect(path)
    t0 = time.perf_counter()
    db.execute("INSERT INTO docs(docs) VALUES('optimize')")
    db.commit()
    db.execute("VACUUM")
    vac = time.perf_counter() - t0
    db.close()
    size_after = disk_bytes(path)
    open_after = time_sqlite_open(path)
    return dict(vacuum=vac, open_before=open_before, open_after=open_after,
                size_before=size_before, size_after=size_after, live_before=size_before,
                live_after=size_after)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("corpus", nargs="?", default=DEFAULT)
    ap.add_argument("--limit", type=int, default=None)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    docs = load(args.corpus, args.limit)
    work = tempfile.mkdtemp(prefix="vacuum_bench_")
    try:
        tw_master = os.path.join(work, "tw_master")
        sq_master = os.path.join(work, "fts5_master.db")
        n_tw = build_tarnwick(tw_master, docs)
        n_sq = build_sqlite(sq_master, docs)
        assert n_tw == n_sq, (n_tw, n_sq)
        results = {"tarnwick": [], "sqlite-fts5": []}
        for _ in range(args.rounds):
            results["tarnwick"].append(round_tarnwick(tw_master, work))
            results["sqlite-fts5"].append(round_sqlite(sq_master, work))
        print(f"corpus {os.path.basename(args.corpus)}: {len(docs)} documents, "
              f"{len(docs) - n_tw} deleted, {n_tw} live; medians of {args.rounds} rounds")
        print(f"{'engine':<12} {'vacuum s':>9} {'open before s':>14} {'open after s':>13} "
              f"{'disk before MiB':>16} {'disk after MiB':>15} {'live before MiB':>16} "
          f"{'live after MiB':>15}")
        for name, rows in results.items():
            med = {k: statistics.median(r[k] for r in rows) for k in rows[0]}
            print(f"{name:<12} {med['vacuum']:>9.3f} {med['open_before']:>14.3f} "
                  f"{med['open_after']:>13.3f} {med['size_before'] / 2**20:>16.1f} "
                  f"{med['size_after'] / 2**20:>15.1f} {med['live_before'] / 2**20:>16.1f} "
                  f"{med['live_after'] / 2**20:>15.1f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
