#!/usr/bin/env python3
"""Ingestion with a distinct metadata string per document: per-batch time as
the store grows.

Durable batches through add_batch (wal_sync_interval_ms=0) of small synthetic
documents whose metadata is {"u": "v<i>"}: every document adds a new value key.
Reports the median per-batch time around 10,000, 100,000 and 1,000,000
documents (a window of batches ending there) and the ratio last / first; a
value index whose cost grows with the number of values shows a ratio far above
1.

    python3 bench/distinct_values.py [--docs 1000000] [--batch 1000] [--meta string|number|empty]
"""
import argparse
import json
import os
import resource
import shutil
import statistics
import tempfile
import time

WORDS = ("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi "
         "rho sigma tau upsilon phi chi psi omega").split()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--docs", type=int, default=1_000_000)
    p.add_argument("--batch", type=int, default=1000)
    p.add_argument("--meta", choices=["string", "number", "empty"], default="string")
    p.add_argument("--window", type=int, default=20, help="batches per reported median")
    p.add_argument("--wal-sync-ms", type=int, default=0,
                   help="0: every batch durable (the default); more: the engine's cost without "
                        "the disk's")
    a = p.parse_args()
    import tarnwick

    marks = [m for m in (10_000, 100_000, 1_000_000) if m <= a.docs]
    path = tempfile.mkdtemp(prefix="distinct-values-")
    times = []
    try:
        store = tarnwick.Tarnwick(os.path.join(path, "s"), wal_sync_interval_ms=a.wal_sync_ms,
                                  auto_persist_wal=False)
        t_all = time.perf_counter()
        for start in range(0, a.docs, a.batch):
            n = min(a.batch, a.docs - start)
            ids = [f"doc{start + k}" for k in range(n)]
            contents = [" ".join(WORDS[(start + k + j) % len(WORDS)] for j in range(8))
                        for k in range(n)]
            if a.meta == "string":
                metas = [json.dumps({"u": f"v{start + k}"}) for k in range(n)]
            elif a.meta == "number":
                metas = [json.dumps({"u": start + k}) for k in range(n)]
            else:
                metas = ["{}"] * n
            t0 = time.perf_counter()
            store.add_batch(ids, contents, metadatas=metas)
            times.append(time.perf_counter() - t0)
        total = time.perf_counter() - t_all
        assert store.count() == a.docs
        assert store.exists(json.dumps({"u": f"v{a.docs - 1}"} if a.meta == "string" else {}))
    finally:
        shutil.rmtree(path, ignore_errors=True)
    print(f"{a.docs} documents, metadata {a.meta}, batches of {a.batch}, "
          f"wal_sync_interval_ms={a.wal_sync_ms}: total {total:.1f} s, "
          f"peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")
    print(f"{'documents':>10} {'ms per batch (median of ' + str(a.window) + ')':>32}")
    per = {}
    for m in marks:
        end = m // a.batch
        window = times[max(0, end - a.window):end]
        per[m] = statistics.median(window) * 1000
        print(f"{m:>10,} {per[m]:>32.2f}")
    if len(marks) > 1:
        print(f"last / first: {per[marks[-1]] / per[marks[0]]:.2f} (target: at most 1.5)")


if __name__ == "__main__":
    main()
