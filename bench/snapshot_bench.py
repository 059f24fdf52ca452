#!/usr/bin/env python3
"""Snapshot write and load time, and snapshot size against the data files.

For each corpus (and each prefix size given with --sizes), a store is built
with add_batch, then:
  write  the index is written as a snapshot file (encode + fsync), --rounds
         times; the median is reported;
  load   the snapshot is installed as snapshot.bin with an empty log and the
         store is opened --rounds times (the open decodes and checksums
         nothing else of size: data files are mapped, not read); the median
         is reported;
  (wall time and the process's CPU time: on a shared machine the CPU time
  is the steadier figure; writes include the fsync)
  size   snapshot.bin against the used bytes of the data files (the four
         blobs' records plus three 8-byte offset slots per document).

There is no peer to compare with here (neither SQLite FTS5 nor tantivy keeps
an index image apart from its data); the growth columns show how the costs
scale with the store.

    python3 bench/snapshot_bench.py [--corpus PATH ...] [--sizes 10000,100000,1000000]
        [--rounds 3]

Corpora default to ../shared/corpora/build/gcide.jsonl and the synthetic
corpus at $TARNWICK_SYNTH_CORPUS (make one with
../shared/corpora/synth_corpus.py 1000000 --out FILE).
"""
import argparse
import gc
import itertools
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_GCIDE = os.path.join(HERE, "..", "..", "shared", "corpora", "build", "gcide.jsonl")

import tarnwick  # noqa: E402


def docs_of(path, limit):
    with open(path, encoding="utf-8") as f:
        for line in itertools.islice(f, limit):
            yield json.loads(line)


def record_bytes(d):
    meta = json.dumps(d.get("metadata") or {})
    title = d.get("title") or ""
    return sum(4 + len(s.encode("utf-8")) for s in (d["id"], d["content"], title, meta)) + 24


def build(path, corpus, limit, batch=10000):
    s = tarnwick.Tarnwick(path, wal_sync_interval_ms=60000)
    n = 0
    data = 0
    it = docs_of(corpus, limit)
    while True:
        chunk = list(itertools.islice(it, batch))
        if not chunk:
            break
        s.add_batch([d["id"] for d in chunk], [d["content"] for d in chunk],
                    titles=[d.get("title") or None for d in chunk],
                    metadatas=[json.dumps(d.get("metadata") or {}) for d in chunk])
        n += len(chunk)
        data += sum(record_bytes(d) for d in chunk)
    return s, n, data


def measure(corpus, limit, rounds):
    tmp = tempfile.mkdtemp(prefix="tarnwick-snapbench-")
    path = os.path.join(tmp, "s")
    try:
        t0 = time.perf_counter()
        s, n, data = build(path, corpus, limit)
        build_s = time.perf_counter() - t0
        tmp_snap = os.path.join(path, "snapshot.bin.tmp")
        writes, write_cpu = [], []
        for _ in range(rounds):
            t0, c0 = time.perf_counter(), time.process_time()
            s._test_write_snapshot(tmp_snap)
            writes.append(time.perf_counter() - t0)
            write_cpu.append(time.process_time() - c0)
        count = s.count()
        del s
        gc.collect()
        os.replace(tmp_snap, os.path.join(path, "snapshot.bin"))
        open(os.path.join(path, "wal.bin"), "wb").close()
        loads, load_cpu = [], []
        for _ in range(rounds):
            t0, c0 = time.perf_counter(), time.process_time()
            h = tarnwick.Tarnwick(path)
            loads.append(time.perf_counter() - t0)
            load_cpu.append(time.process_time() - c0)
            assert h.count() == count
            del h
            gc.collect()
        size = os.path.getsize(os.path.join(path, "snapshot.bin"))
        return dict(docs=n, build_s=build_s, write_s=statistics.median(writes),
                    write_cpu=statistics.median(write_cpu), load_s=statistics.median(loads),
                    load_cpu=statistics.median(load_cpu), snapshot=size, data=data)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--corpus", action="append")
    ap.add_argument("--sizes", default="",
                    help="prefix sizes per corpus, e.g. 10000,100000 (a size beyond the\n"
                         "corpus takes the whole corpus); default: whole corpora")
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    corpora = args.corpus or [DEFAULT_GCIDE] + (
        [os.environ["TARNWICK_SYNTH_CORPUS"]] if os.environ.get("TARNWICK_SYNTH_CORPUS") else [])
    sizes = [int(x) for x in args.sizes.split(",") if x] or [None]
    print(f"{'corpus':<22} {'docs':>9} {'build s':>8} {'write s':>8} {'cpu s':>7} {'load s':>8} "
          f"{'cpu s':>7} "
          f"{'snapshot MB':>11} {'data MB':>9} {'snap/data':>9} {'B/doc':>7}")
    for corpus in corpora:
        for limit in sizes:
            r = measure(corpus, limit, args.rounds)
            print(f"{os.path.basename(corpus):<22} {r['docs']:>9} {r['build_s']:>8.2f} "
                  f"{r['write_s']:>8.3f} {r['write_cpu']:>7.3f} {r['load_s']:>8.3f} "
                  f"{r['load_cpu']:>7.3f} {r['snapshot'] / 1e6:>11.1f} "
                  f"{r['data'] / 1e6:>9.1f} {r['snapshot'] / r['data']:>9.3f} "
                  f"{r['snapshot'] / r['docs']:>7.0f}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
