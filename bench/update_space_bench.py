#!/usr/bin/env python3
"""Space and speed of a store whose documents change: rounds of half-store
replacement against SQLite FTS5 and tantivy, on the same documents, taking
turns.

    pip install tantivy   # benchmark only; never a dependency of the project
    PYTHONPATH=build/python python3 bench/update_space_bench.py [GCIDE.jsonl]
        [--docs 60000] [--rounds 10] [--queries 300] [--seed 7] [--chunk 10000]
        [--engines tarnwick,tarnwick-manual,fts5,tantivy]

Every engine indexes the first --docs documents (ids, titles, contents) and
checkpoints. Then each round draws a random half of the ids (the same for
every engine) and replaces those documents by a new version (the content
with one more word), in chunks of --chunk documents, each chunk one write
with its deletions batched:
  tarnwick         replace_batch(chunk) (its deletes and adds in one log
                   group), with the automatic vacuum at its default ratio;
  tarnwick-manual  the same with auto_vacuum=False: what the store does
                   without it (nothing reclaims deleted documents);
  fts5             one transaction: DELETE of the chunk's rowids, INSERT of
                   the new rows;
  tantivy          delete_documents_by_term for each id of the chunk, add_document of
                   the new versions, commit (its merge policy purges deleted
                   documents as segments merge);
then checkpoints (persist(); a commit has already made FTS5 and tantivy
durable). After each round: bytes on disk (allocated blocks), the time of the
round's replacements per document, and search p50/p99 of top-10 any-term
BM25 queries (2- and 3-word queries drawn from random documents, as in
query_latency.py), each query run once per engine per round, engine order
rotating.

At the end three more rounds run on a new Tarnwick store with a reader
thread (searches in a loop) and a writer thread (single replace() calls on
other ids) beside the main thread's batches, and report the longest search
and write call that overlapped an automatic vacuum, with the longest batch
call that ran one; once with the handle's default reads (which take the
process read lock) and once with non_blocking_reads=True.

CORPUS defaults to $TARNWICK_GCIDE_CORPUS or the gcide.jsonl built by
../shared/corpora/build_corpora.py.
"""
import argparse
import itertools
import json
import os
import random
import re
import sqlite3
import statistics
import sys
import tempfile
import threading
import time

import tarnwick

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT = os.environ.get("TARNWICK_GCIDE_CORPUS",
                         os.path.join(HERE, "..", "..", "shared", "corpora", "build",
                                      "gcide.jsonl"))
WORD = re.compile(r"[a-z0-9]+")


def load(path, limit):
    with open(path, encoding="utf-8") as f:
        return [(d["id"], d.get("title") or "", d["content"])
                for d in map(json.loads, itertools.islice(f, limit))]


def make_queries(docs, n, seed):
    rng = random.Random(seed)
    out = []
    while len(out) < n:
        _, title, content = rng.choice(docs)
        toks = [w for w in WORD.findall((title + " " + content).lower()) if len(w) >= 3]
        k = 2 + len(out) % 2
        if len(toks) >= k:
            out.append(" ".join(rng.sample(toks, k)))
    return out


def disk_bytes(path):
    if os.path.isfile(path):
        return os.stat(path).st_blocks * 512
    return sum(os.stat(os.path.join(root, n)).st_blocks * 512
               for root, _, names in os.walk(path) for n in names)


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


class TarnwickEngine:
    def __init__(self, docs, tmp, auto, non_blocking_reads=False):
        self.name = "tarnwick" if auto else "tarnwick-manual"
        self.path = os.path.join(tmp, self.name)
        self.db = tarnwick.Tarnwick(self.path, wal_sync_interval_ms=0,
                                    auto_vacuum=True if auto else False,
                                    non_blocking_reads=non_blocking_reads)
        for i in range(0, len(docs), 10000):
            self.replace(docs[i:i + 10000], first=True)
        self.checkpoint()

    def replace(self, chunk, first=False):
        call = self.db.add_batch if first else self.db.replace_batch
        call([d[0] for d in chunk], [d[2] for d in chunk], titles=[d[1] for d in chunk])

    def checkpoint(self):
        self.db.persist()

    def search(self, q):
        return self.db.search_bm25(q, limit=10, match_any=True)

    def disk(self):
        return disk_bytes(self.path)


class Fts5Engine:
    name = "fts5"

    def __init__(self, docs, tmp):
        self.path = os.path.join(tmp, "fts.db")
        self.db = sqlite3.connect(self.path)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=FULL")
        self.db.execute("CREATE VIRTUAL TABLE docs USING fts5(id UNINDEXED, title, content)")
        self.rowid = {}
        self.replace(docs, first=True)
        self.checkpoint()

    def replace(self, chunk, first=False):
        with self.db:
            if not first:
                self.db.executemany("DELETE FROM docs WHERE rowid = ?",
                                    [(self.rowid[d[0]],) for d in chunk])
            for ext, title, content in chunk:
                cur = self.db.execute("INSERT INTO docs VALUES (?, ?, ?)", (ext, title, content))
                self.rowid[ext] = cur.lastrowid

    def checkpoint(self):
        self.db.execute("PRAGMA wal_checkpoint(TRUNCATE)")

    def search(self, q):
        match = " OR ".join(f'"{w}"' for w in q.split())
        return self.db.execute(
            "SELECT id, bm25(docs) FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT 10",
            (match,)).fetchall()

    def disk(self):
        return sum(disk_bytes(self.path + s) for s in ("", "-wal", "-shm")
                   if os.path.exists(self.path + s))


class TantivyEngine:
    name = "tantivy"

    def __init__(self, docs, tmp):
        import tantivy

        self.t = tantivy
        sb = tantivy.SchemaBuilder()
        sb.add_text_field("id", stored=True, tokenizer_name="raw")
        sb.add_text_field("title")
        sb.add_text_field("body")
        self.path = os.path.join(tmp, "tantivy")
        os.makedirs(self.path)
        self.index = tantivy.Index(sb.build(), path=self.path)
        self.writer = self.index.writer(heap_size=128_000_000, num_threads=1)
        self.replace(docs, first=True)
        self.checkpoint()

    def replace(self, chunk, first=False):
        for ext, title, content in chunk:
            if not first:
                self.writer.delete_documents_by_term("id", ext)
            self.writer.add_document(self.t.Document(id=ext, title=title, body=content))
        self.writer.commit()

    def checkpoint(self):
        self.index.reload()
        self.searcher = self.index.searcher()

    def search(self, q):
        query = self.index.parse_query(q, ["title", "body"])
        return [(self.searcher.doc(addr)["id"][0], s)
                for s, addr in self.searcher.search(query, 10).hits]

    def disk(self):
        return disk_bytes(self.path)


def new_versions(docs, ids, round_):
    return [(docs[i][0], docs[i][1], f"{docs[i][2]} revision{round_}") for i in ids]


def run_round(engine, versions, chunk):
    start = time.perf_counter()
    for i in range(0, len(versions), chunk):
        engine.replace(versions[i:i + chunk])
    engine.checkpoint()
    return time.perf_counter() - start


def waits_during_vacuum(docs, tmp, args, rng, non_blocking_reads):
    """Replacement rounds on a Tarnwick store with a reader and a writer
    thread beside them: the longest calls of each that overlapped a vacuum."""
    eng = TarnwickEngine(docs, tmp, auto=True, non_blocking_reads=non_blocking_reads)
    db = eng.db
    queries = make_queries(docs, 200, args.seed + 1)
    stop = threading.Event()
    calls = {"read": [], "write": []}  # (start, end)
    # The writer thread replaces ids the main thread leaves alone.
    side = list(range(len(docs) - 1000, len(docs)))

    def reader():
        for q in itertools.cycle(queries):
            if stop.is_set():
                return
            t0 = time.perf_counter()
            db.search_bm25(q, limit=10, match_any=True)
            calls["read"].append((t0, time.perf_counter()))

    def writer():
        n = 0
        while not stop.is_set():
            d = docs[side[n % len(side)]]
            t0 = time.perf_counter()
            db.replace(d[0], f"{d[2]} side{n}", title=d[1])
            calls["write"].append((t0, time.perf_counter()))
            n += 1

    threads = [threading.Thread(target=reader), threading.Thread(target=writer)]
    for t in threads:
        t.start()
    vacuums = []  # (start, end) of main-thread calls during which a vacuum ran
    try:
        for round_ in range(1, 4):
            ids = rng.sample(range(len(docs) - 1000), (len(docs) - 1000) // 2)
            versions = new_versions(docs, ids, 100 + round_)
            for i in range(0, len(versions), args.chunk):
                before = db.space_stats()["auto_vacuum_runs"]
                t0 = time.perf_counter()
                eng.replace(versions[i:i + args.chunk])
                t1 = time.perf_counter()
                if db.space_stats()["auto_vacuum_runs"] > before:
                    vacuums.append((t0, t1))
    finally:
        stop.set()
        for t in threads:
            t.join()
    runs = db.space_stats()["auto_vacuum_runs"]

    def longest(kind):
        over = [e - s for s, e in calls[kind] for v0, v1 in vacuums if s < v1 and e > v0]
        return max(over, default=0.0), len(over)

    longest_main = max((e - s for s, e in vacuums), default=0.0)
    return runs, len(vacuums), longest_main, longest("read"), longest("write"), \
        max(e - s for s, e in calls["read"]), max(e - s for s, e in calls["write"])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("corpus", nargs="?", default=DEFAULT)
    ap.add_argument("--docs", type=int, default=60000)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--queries", type=int, default=300)
    ap.add_argument("--chunk", type=int, default=10000)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--engines", default="tarnwick,tarnwick-manual,fts5,tantivy")
    ap.add_argument("--no-waits", action="store_true")
    ap.add_argument("--tmp", default=None)
    args = ap.parse_args()
    docs = load(args.corpus, args.docs)
    queries = make_queries(docs, args.queries, args.seed)
    rng = random.Random(args.seed)
    names = args.engines.split(",")
    makers = {"tarnwick": lambda tmp: TarnwickEngine(docs, tmp, True),
              "tarnwick-manual": lambda tmp: TarnwickEngine(docs, tmp, False),
              "fts5": lambda tmp: Fts5Engine(docs, tmp),
              "tantivy": lambda tmp: TantivyEngine(docs, tmp)}
    print(f"{len(docs)} documents from {args.corpus}; {args.rounds} rounds replacing "
          f"{len(docs) // 2} each, in chunks of {args.chunk}; {len(queries)} queries",
          flush=True)
    with tempfile.TemporaryDirectory(dir=args.tmp) as tmp:
        engines = []
        for name in names:
            t0 = time.perf_counter()
            engines.append(makers[name](tmp))
            print(f"  {name}: built in {time.perf_counter() - t0:.1f} s", flush=True)
        rows = []  # (round, engine, disk, p50, p99, docs/s)

        def measure(round_, eng, seconds, n):
            lat = []
            for q in queries:
                t0 = time.perf_counter()
                eng.search(q)
                lat.append(time.perf_counter() - t0)
            rows.append((round_, eng.name, eng.disk(), pct(lat, 50) * 1e3, pct(lat, 99) * 1e3,
                         n / seconds if seconds else None))
            r = rows[-1]
            rate = f"{r[5]:9.0f}" if r[5] else "        -"
            print(f"  round {round_:2d} {eng.name:16s} disk {r[2] / 1e6:7.1f} MB  "
                  f"p50 {r[3]:6.3f} ms  p99 {r[4]:6.3f} ms  {rate} docs/s", flush=True)

        for eng in engines:
            measure(0, eng, 0, 0)
        for round_ in range(1, args.rounds + 1):
            ids = rng.sample(range(len(docs)), len(docs) // 2)
            versions = new_versions(docs, ids, round_)
            order = engines[round_ % len(engines):] + engines[:round_ % len(engines)]
            for eng in order:
                seconds = run_round(eng, versions, args.chunk)
                measure(round_, eng, seconds, len(versions))

        print("\n| round | " + " | ".join(
            f"{n} disk MB | {n} p50 ms | {n} p99 ms | {n} replaced/s" for n in names) + " |")
        print("|---" * (1 + 4 * len(names)) + "|")
        for round_ in range(args.rounds + 1):
            cells = []
            for n in names:
                r = next(x for x in rows if x[0] == round_ and x[1] == n)
                cells += [f"{r[2] / 1e6:.1f}", f"{r[3]:.3f}", f"{r[4]:.3f}",
                          f"{r[5]:.0f}" if r[5] else "-"]
            print(f"| {round_} | " + " | ".join(cells) + " |")
        for n in names:
            rates = [r[5] for r in rows if r[1] == n and r[5]]
            disks = [r[2] for r in rows if r[1] == n]
            print(f"{n}: median replacement {statistics.median(rates):.0f} docs/s; disk max "
                  f"{max(disks) / 1e6:.1f} MB = {max(disks) / disks[0]:.2f}x round 0")
        for eng in engines:
            if eng.name.startswith("tarnwick"):
                st = eng.db.space_stats()
                print(f"{eng.name}: automatic vacuums {st['auto_vacuum_runs']}, deferrals "
                      f"{st['auto_vacuum_deferrals']}, failures {st['auto_vacuum_failures']}")
        del engines
        for nbr in ([] if args.no_waits else [False, True]):
            runs, windows, main_call, (read_max, reads), (write_max, writes), read_all, \
                write_all = waits_during_vacuum(docs, os.path.join(tmp, f"waits{nbr}"), args,
                                                rng, nbr)
            print(f"\nwaits during automatic vacuums ({runs} vacuums, 3 rounds with a reader "
                  f"and a writer thread; non_blocking_reads={nbr}):")
            print(f"  longest batch call that ran a vacuum: {main_call * 1e3:.0f} ms")
            print(f"  longest search overlapping a vacuum: {read_max * 1e3:.1f} ms "
                  f"({reads} searches overlapped); longest search overall "
                  f"{read_all * 1e3:.1f} ms")
            print(f"  longest replace() overlapping a vacuum: {write_max * 1e3:.1f} ms "
                  f"({writes} writes overlapped); longest write overall "
                  f"{write_all * 1e3:.1f} ms")


if __name__ == "__main__":
    sys.exit(main())
