#!/usr/bin/env python3
"""The per-write cost of checking, under the write lock, whether another
handle changed the store, and of taking a peer's writes in.

Two builds of the module run in turns on the same documents: the one before
the check existed (--before, a directory holding its `tarnwick` module) and
the current one (--after). Each turn is a child process that fills a fresh
store to the given size with add_batch, then times durable writes
(wal_sync_interval_ms=0):
  - single:  one `add` per call;
  - batch:   one `add_batch` of 1000 documents per call;
  - shared:  (current build only) two handles on the store taking turns with
             single adds, so every add first takes in the other's record.
Durable single writes wait for fsync; run with --dir on a tmpfs (/dev/shm)
as well to see the check's own cost next to a cheap sync.

    python3 bench/sharing_check_bench.py --before /path/to/old/python \
        [--after build/python] [--corpus wordnet.jsonl] [--sizes 10000,100000] \
        [--rounds 3] [--dir /dev/shm]

The corpus defaults to $TARNWICK_CORPORA/wordnet.jsonl, else
../shared/corpora/build/wordnet.jsonl next to the repository.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_CORPUS = os.path.join(
    os.environ.get("TARNWICK_CORPORA", os.path.join(HERE, "..", "..", "shared", "corpora", "build")),
    "wordnet.jsonl")

WORKER = r"""
import json, os, shutil, statistics, sys, time
import tarnwick

corpus, store, size, mode = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
docs = []
with open(corpus) as f:
    for line in f:
        d = json.loads(line)
        docs.append((d["id"], d["content"], d.get("title") or None, json.dumps(d["metadata"])))
single_n, batch_n = 300, 10
need = size + single_n + batch_n * 1000
if need > len(docs):
    sys.exit(f"the corpus has {len(docs)} documents, {need} are needed")

h = tarnwick.Tarnwick(store, wal_sync_interval_ms=0)
for i in range(0, size, 1000):
    part = docs[i:min(size, i + 1000)]
    h.add_batch([d[0] for d in part], [d[1] for d in part], [d[2] for d in part],
                [d[3] for d in part])
rest = iter(docs[size:])
out = {}
if mode in ("single", "shared"):
    handles = [h] if mode == "single" else [h, tarnwick.Tarnwick(store, wal_sync_interval_ms=0)]
    times = []
    for k in range(single_n):
        d = next(rest)
        w = handles[k % len(handles)]
        t = time.perf_counter()
        w.add(d[0], d[1], d[2], d[3])
        times.append(time.perf_counter() - t)
    out["us_per_add"] = statistics.median(times) * 1e6
else:
    times = []
    for _ in range(batch_n):
        part = [next(rest) for _ in range(1000)]
        t = time.perf_counter()
        h.add_batch([d[0] for d in part], [d[1] for d in part], [d[2] for d in part],
                    [d[3] for d in part])
        times.append(time.perf_counter() - t)
    out["ms_per_batch"] = statistics.median(times) * 1e3
print(json.dumps(out))
"""


def run(module_dir, corpus, parent, size, mode):
    store = tempfile.mkdtemp(dir=parent, prefix="tw-bench-")
    try:
        r = subprocess.run([sys.executable, "-c", WORKER, corpus, store, str(size), mode],
                           capture_output=True, text=True,
                           env=dict(os.environ, PYTHONPATH=module_dir))
        if r.returncode != 0:
            sys.exit(r.stderr)
        return json.loads(r.stdout)
    finally:
        subprocess.run(["rm", "-rf", store])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", required=True)
    ap.add_argument("--after", default=os.path.join(HERE, "..", "build", "python"))
    ap.add_argument("--corpus", default=DEFAULT_CORPUS)
    ap.add_argument("--sizes", default="10000,100000")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    builds = {"before": os.path.abspath(args.before), "after": os.path.abspath(args.after)}

    rows = []
    for size in sizes:
        samples = {}
        for rnd in range(args.rounds):
            order = ["before", "after"] if rnd % 2 == 0 else ["after", "before"]
            for mode in ("single", "batch"):
                for b in order:
                    r = run(builds[b], args.corpus, args.dir, size, mode)
                    samples.setdefault((b, mode), []).append(next(iter(r.values())))
            r = run(builds["after"], args.corpus, args.dir, size, "shared")
            samples.setdefault(("after", "shared"), []).append(r["us_per_add"])
        med = {k: statistics.median(v) for k, v in samples.items()}
        rows.append((size, med))

    where = args.dir or tempfile.gettempdir()
    print(f"store directory: {where}; medians of {args.rounds} rounds, turns alternating")
    print(f"{'store docs':>10} | {'add us before':>13} | {'add us after':>12} | {'ratio':>5} | "
          f"{'batch ms before':>15} | {'batch ms after':>14} | {'ratio':>5} | "
          f"{'2-handle add us':>15}")
    for size, m in rows:
        print(f"{size:>10} | {m[('before', 'single')]:>13.1f} | {m[('after', 'single')]:>12.1f} | "
              f"{m[('after', 'single')] / m[('before', 'single')]:>5.2f} | "
              f"{m[('before', 'batch')]:>15.2f} | {m[('after', 'batch')]:>14.2f} | "
              f"{m[('after', 'batch')] / m[('before', 'batch')]:>5.2f} | "
              f"{m[('after', 'shared')]:>15.1f}")


if __name__ == "__main__":
    main()
