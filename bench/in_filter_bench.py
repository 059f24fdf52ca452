#!/usr/bin/env python3
"""A search restricted by a huge "$in" set: Tarnwick against SQLite FTS5.

Builds the same synthetic documents in both engines (metadata {"k": "v<j>"}
with 5,000 distinct values), then times one BM25 search whose filter is
{"k": {"$in": [...]}} with a list of `--values` entries: "repeated" draws them
from 2,000 distinct values (so most entries repeat), "distinct" makes every
entry a different value. SQLite gets the same JSON list through
`k IN (SELECT value FROM json_each(?))`. The engines take turns; each cell is
the median of `--rounds` searches, with the filter text built once.

    python3 bench/in_filter_bench.py [--docs 20000] [--values 1500000] [--rounds 5]
"""
import argparse
import json
import os
import random
import shutil
import sqlite3
import statistics
import tempfile
import time

WORDS = ("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi "
         "rho sigma tau upsilon phi chi psi omega").split()


def documents(n, seed=7):
    rnd = random.Random(seed)
    for i in range(n):
        text = " ".join(rnd.choice(WORDS) for _ in range(12))
        yield f"d{i}", text, f"v{rnd.randrange(5000)}"


def value_list(kind, n, seed=11):
    rnd = random.Random(seed)
    if kind == "repeated":
        return [f"v{rnd.randrange(2000)}" for _ in range(n)]
    return [f"v{i}" for i in range(n)]


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--docs", type=int, default=20_000)
    p.add_argument("--values", type=int, default=1_500_000)
    p.add_argument("--rounds", type=int, default=5)
    a = p.parse_args()
    import tarnwick

    docs = list(documents(a.docs))
    tmp = tempfile.mkdtemp(prefix="in-filter-")
    try:
        store = tarnwick.Tarnwick(os.path.join(tmp, "tw"), wal_sync_interval_ms=0,
                                  auto_persist_wal=False)
        store.add_batch([d[0] for d in docs], [d[1] for d in docs],
                        metadatas=[json.dumps({"k": d[2]}) for d in docs])
        db = sqlite3.connect(os.path.join(tmp, "fts.db"))
        db.execute("CREATE VIRTUAL TABLE t USING fts5(id UNINDEXED, body, k UNINDEXED)")
        db.executemany("INSERT INTO t VALUES (?, ?, ?)", docs)
        db.commit()

        print(f"{a.docs} documents, $in list of {a.values} values, median of {a.rounds} rounds")
        print(f"{'values':<10} {'filter MB':>9} {'tarnwick s':>11} {'sqlite s':>9} {'hits':>6}")
        for kind in ("repeated", "distinct"):
            values = value_list(kind, a.values)
            filt = json.dumps({"k": {"$in": values}})
            arr = json.dumps(values)
            tw, sq = [], []
            hits = None
            for _ in range(a.rounds):
                t0 = time.perf_counter()
                rows = store.search_bm25("alpha", filter=filt, limit=10)
                tw.append(time.perf_counter() - t0)
                t0 = time.perf_counter()
                got = db.execute(
                    "SELECT id FROM t WHERE t MATCH 'alpha' AND k IN "
                    "(SELECT value FROM json_each(?)) ORDER BY rank LIMIT 10", (arr,)).fetchall()
                sq.append(time.perf_counter() - t0)
                hits = (len(rows), len(got))
            print(f"{kind:<10} {len(filt) / 1e6:>9.1f} {statistics.median(tw):>11.3f} "
                  f"{statistics.median(sq):>9.3f} {hits[0]:>3}/{hits[1]:<3}")
        db.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
