#!/usr/bin/env python3
"""Reopen time of a checkpointed store against replaying the same log, and
disk size after persist() against SQLite FTS5 and tantivy.

For each corpus: the documents are added with add_batch and auto_persist_wal
off, so the whole store is in wal.bin. Then, in turns for --rounds rounds:
  replay      open the store whose snapshot is absent (the whole log replays);
  checkpoint  open a copy of it after persist() (snapshot.bin, empty log).
The median of each is reported. Sizes: the store directory after persist()
(without the preallocated tail of the data files: their apparent sizes), an
SQLite FTS5 database (content + title columns, metadata as a JSON column) and
a tantivy index (id/title/content/metadata fields, content stored), each
built from the same documents. tantivy is skipped when not installed (pip
install tantivy; a benchmark-only dependency).

    python3 bench/reopen_bench.py [--corpus PATH ...] [--limit N] [--rounds 3]

Corpora default to ../shared/corpora/build/gcide.jsonl and $TARNWICK_SYNTH_CORPUS
(make one with ../shared/corpora/synth_corpus.py 1000000 --out FILE).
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
DEFAULT_GCIDE = os.path.join(HERE, "..", "..", "shared", "corpora", "build", "gcide.jsonl")


def docs_of(path, limit):
    with open(path, encoding="utf-8") as f:
        for line in itertools.islice(f, limit):
            yield json.loads(line)


def batches(path, limit, size=10000):
    it = docs_of(path, limit)
    while True:
        chunk = list(itertools.islice(it, size))
        if not chunk:
            return
        yield chunk


def dir_size(path):
    total = 0
    for root, _, names in os.walk(path):
        for n in names:
            total += os.path.getsize(os.path.join(root, n))
    return total


def used_size(path):
    """Bytes the store needs: apparent sizes, minus the blobs' unused tail."""
    return sum(os.stat(os.path.join(root, n)).st_blocks * 512
               for root, _, names in os.walk(path) for n in names)


def build_tarnwick(path, corpus, limit):
    s = tarnwick.Tarnwick(path, wal_sync_interval_ms=60000, auto_persist_wal=False)
    n = 0
    for chunk in batches(corpus, limit):
        s.add_batch([d["id"] for d in chunk], [d["content"] for d in chunk],
                    [d.get("title") or None for d in chunk],
                    [json.dumps(d.get("metadata") or {}) for d in chunk])
        n += len(chunk)
    del s
    return n


def build_sqlite(path, corpus, limit):
    db = sqlite3.connect(path)
    db.execute("CREATE VIRTUAL TABLE docs USING fts5(id UNINDEXED, title, content, "
               "metadata UNINDEXED)")
    for chunk in batches(corpus, limit):
        db.executemany("INSERT INTO docs VALUES (?, ?, ?, ?)",
                       [(d["id"], d.get("title") or "", d["content"],
                         json.dumps(d.get("metadata") or {})) for d in chunk])
        db.commit()
    db.close()
    return os.path.getsize(path)


def build_tantivy(path, corpus, limit):
    try:
        import tantivy
    except ImportError:
        return None
    sb = tantivy.SchemaBuilder()
    sb.add_text_field("id", stored=True, tokenizer_name="raw")
    sb.add_text_field("title", stored=True)
    sb.add_text_field("content", stored=True)
    sb.add_text_field("metadata", stored=True, tokenizer_name="raw")
    index = tantivy.Index(sb.build(), path=path)
    w = index.writer()
    for chunk in batches(corpus, limit):
        for d in chunk:
            w.add_document(tantivy.Document(id=d["id"], title=d.get("title") or "",
                                            content=d["content"],
                                            metadata=json.dumps(d.get("metadata") or {})))
    w.commit()
    w.wait_merging_threads()
    return dir_size(path)


def timed_open(path):
    t = time.perf_counter()
    s = tarnwick.Tarnwick(path, wal_sync_interval_ms=60000, auto_persist_wal=False)
    dt = time.perf_counter() - t
    n = s.count()
    del s
    return dt, n


def run(corpus, limit, rounds, work):
    name = os.path.basename(corpus)
    logged = os.path.join(work, "logged")
    n = build_tarnwick(logged, corpus, limit)
    wal = os.path.getsize(os.path.join(logged, "wal.bin"))
    ckpt = os.path.join(work, "ckpt")
    shutil.copytree(logged, ckpt)
    s = tarnwick.Tarnwick(ckpt, wal_sync_interval_ms=60000, auto_persist_wal=False)
    s.persist()
    del s
    replay, loaded = [], []
    for _ in range(rounds):  # taking turns: drift hits both alike
        dt, c1 = timed_open(logged)
        replay.append(dt)
        dt, c2 = timed_open(ckpt)
        loaded.append(dt)
        assert c1 == c2 == n, (c1, c2, n)
    tw_size = used_size(ckpt)
    sq = build_sqlite(os.path.join(work, "fts5.db"), corpus, limit)
    tv = build_tantivy(os.path.join(work, "tantivy"), corpus, limit) if os.makedirs(
        os.path.join(work, "tantivy"), exist_ok=True) is None else None
    med_r, med_l = statistics.median(replay), statistics.median(loaded)
    print(f"{name:>14} {n:>9} docs  wal {wal / 2**20:8.1f} MiB  replay {med_r:7.3f} s  "
          f"checkpointed {med_l:7.3f} s  ({med_r / med_l:5.1f}x)")
    mib = lambda b: "-" if b is None else f"{b / 2**20:8.1f} MiB"  # noqa: E731
    print(f"{'':>14} disk after persist: tarnwick {mib(tw_size)}  sqlite-fts5 {mib(sq)}  "
          f"tantivy {mib(tv)}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", action="append")
    ap.add_argument("--limit", type=int, default=None)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    corpora = args.corpus or [p for p in (DEFAULT_GCIDE, os.environ.get("TARNWICK_SYNTH_CORPUS"))
                              if p and os.path.exists(p)]
    for corpus in corpora:
        with tempfile.TemporaryDirectory() as work:
            run(corpus, args.limit, args.rounds, work)


if __name__ == "__main__":
    main()
