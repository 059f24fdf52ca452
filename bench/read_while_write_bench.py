#!/usr/bin/env python3
"""Searches while durable batches are written: Tarnwick, tantivy and SQLite FTS5.

The shape of an application that ingests as it answers. Each engine loads
the first half of a corpus, then writes the second half in durable batches
while searches run, and is measured on:

- search latency (p50, p99) idle, and during batches of 50, 200 and 1000
  documents, with the searches in a thread of the writer's process sharing
  its handle ("threads"; FTS5: a second connection) and in a second process
  with its own handle ("processes");
- the writer's documents per second with and without a searching reader;
- the visibility lag: from a write's acknowledgement in one process to its
  first sighting by a search in another that searches in a loop.

Engines, each durable at every batch:
- Tarnwick: default options, add_batch with wal_sync_interval_ms=0; the
  reader process holds a writable handle of its own;
- tantivy (PyPI package `tantivy`, for this benchmark only): one commit per
  batch; the reader reloads its searcher before every search (what makes a
  commit visible to it);
- SQLite FTS5: WAL mode, synchronous=FULL, one transaction per batch; the
  reader is a second connection.

Engines take turns, round after round; the medians over rounds are printed
as one table per batch size. Clock: time.monotonic (system-wide, so the lag
compares two processes' readings).

    python3 bench/read_while_write_bench.py [--corpus FILE.jsonl] [--synthetic N]
        [--rounds 3] [--batches 50,200,1000] [--batches-per-run 10] [--engines ...]

Each run writes --batches-per-run batches of the batch size (new documents
of the corpus's second half, never repeated). Without --corpus, a synthetic
corpus of --synthetic documents (30000 by default) is made with
../shared/corpora/synth_corpus.py.
"""
import argparse
import json
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# ../shared beside the project (two levels up from a worktree under wt/).
SYNTH = next((p for p in (os.path.join(HERE, *[".."] * up, "shared", "corpora", "synth_corpus.py")
                          for up in (2, 3)) if os.path.exists(p)),
             os.path.join(HERE, "..", "..", "shared", "corpora", "synth_corpus.py"))
ENGINES = ["tarnwick", "tantivy", "fts5"]
IDLE_SECONDS = 1.0
LAG_TRIALS = 30


def load_docs(path):
    docs = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            d = json.loads(line)
            docs.append((d["id"], d["content"], d.get("title") or "",
                         json.dumps(d.get("metadata") or {})))
    return docs


def query_words(docs, n=200, seed=1):
    """Words of the corpus's documents, as one-word queries."""
    rng = random.Random(seed)
    words = []
    for d in rng.sample(docs, min(len(docs), n)):
        toks = [w.strip(".,;:!?\"'()").lower() for w in d[1].split()]
        toks = [w for w in toks if w.isalpha() and len(w) > 2]
        if toks:
            words.append(rng.choice(toks))
    return words


def pct(xs, p):
    if not xs:
        return float("nan")
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(p * len(xs)))]


# ---- engines: a writer and a reader each ------------------------------------


class TarnwickEngine:
    def __init__(self, path, create):
        import tarnwick

        self.h = tarnwick.Tarnwick(path, wal_sync_interval_ms=0)

    def write(self, batch):
        self.h.add_batch([d[0] for d in batch], [d[1] for d in batch], [d[2] for d in batch],
                         [d[3] for d in batch])

    def search(self, q):
        return len(self.h.search(q, limit=10))

    def has(self, token):
        return len(self.h.search(token, limit=1)) > 0


class TantivyEngine:
    def __init__(self, path, create):
        import tantivy

        sb = tantivy.SchemaBuilder()
        sb.add_text_field("id", stored=True, tokenizer_name="raw")
        sb.add_text_field("title", stored=True)
        sb.add_text_field("content", stored=True)
        schema = sb.build()
        os.makedirs(path, exist_ok=True)
        self.index = tantivy.Index(schema, path=path)
        self.writer = None
        self.lock = threading.Lock()

    def write(self, batch):
        import tantivy

        if self.writer is None:
            self.writer = self.index.writer()
        for d in batch:
            self.writer.add_document(tantivy.Document(id=d[0], title=d[2], content=d[1]))
        self.writer.commit()
        self.index.reload()

    def _query(self, q):
        return self.index.parse_query(q, ["content", "title"])

    def search(self, q):
        return len(self.index.searcher().search(self._query(q), 10).hits)

    def reload_search(self, q):
        self.index.reload()
        return self.search(q)

    def has(self, token):
        self.index.reload()
        return self.index.searcher().search(self._query(token), 1).count > 0


class Fts5Engine:
    def __init__(self, path, create):
        os.makedirs(path, exist_ok=True)
        self.db = sqlite3.connect(os.path.join(path, "fts.db"), check_same_thread=False,
                                  isolation_level=None, timeout=60)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=FULL")
        if create:
            self.db.execute("CREATE VIRTUAL TABLE IF NOT EXISTS docs USING fts5(id UNINDEXED, "
                            "title, content)")

    def write(self, batch):
        self.db.execute("BEGIN")
        self.db.executemany("INSERT INTO docs(id, title, content) VALUES (?, ?, ?)",
                            [(d[0], d[2], d[1]) for d in batch])
        self.db.execute("COMMIT")

    def search(self, q):
        return len(self.db.execute("SELECT id FROM docs WHERE docs MATCH ? ORDER BY rank "
                                   "LIMIT 10", (q,)).fetchall())

    def has(self, token):
        return self.db.execute("SELECT 1 FROM docs WHERE docs MATCH ? LIMIT 1",
                               (token,)).fetchone() is not None


ENGINE_CLASSES = {"tarnwick": TarnwickEngine, "tantivy": TantivyEngine, "fts5": Fts5Engine}


def reader_of(engine, path):
    """The search function of a second handle or connection (tantivy's
    reloads before each search)."""
    if engine == "tantivy":
        return TantivyEngine(path, False).reload_search
    return ENGINE_CLASSES[engine](path, False).search


# ---- the measurements --------------------------------------------------------


def timed_searches(search, queries, stop, out):
    i = 0
    while not stop.is_set():
        q = queries[i % len(queries)]
        i += 1
        t = time.perf_counter()
        search(q)
        out.append(time.perf_counter() - t)


def idle_latencies(search, queries):
    out, stop = [], threading.Event()
    timer = threading.Timer(IDLE_SECONDS, stop.set)
    timer.start()
    timed_searches(search, queries, stop, out)
    return out


def write_batches(w, docs, batch):
    t = time.perf_counter()
    for i in range(0, len(docs), batch):
        w.write(docs[i:i + batch])
    return len(docs) / (time.perf_counter() - t)


READER_CHILD = r"""
import json, sys, threading, time
sys.path.insert(0, sys.argv[1])
import read_while_write_bench as b
engine, path, queries, mode = sys.argv[2], sys.argv[3], json.loads(sys.argv[4]), sys.argv[5]
search = b.reader_of(engine, path)
if mode == "lag":
    has = b.ENGINE_CLASSES[engine](path, False).has  # one reader for every trial
    print("ready", flush=True)
    for line in sys.stdin:
        token = line.strip()
        if not token:
            break
        while not has(token):
            pass
        print(time.monotonic(), flush=True)
    sys.exit(0)
print("idle", json.dumps(b.idle_latencies(search, queries)), flush=True)
sys.stdin.readline()  # the writer starts
out, stop = [], threading.Event()
t = threading.Thread(target=b.timed_searches, args=(search, queries, stop, out))
t.start()
sys.stdin.readline()  # the writer is done
stop.set()
t.join()
print("busy", json.dumps(out), flush=True)
"""


def reader_process(engine, path, queries, mode):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    return subprocess.Popen([sys.executable, "-c", READER_CHILD, HERE, engine, path,
                             json.dumps(queries), mode],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)


def run_round(engine, base, writes, batch, queries, where):
    """One engine, one batch size, readers in `where` ("threads" or
    "processes"): idle and busy latencies, writer rate with readers."""
    path = tempfile.mkdtemp(prefix=f"rww-{engine}-")
    try:
        w = ENGINE_CLASSES[engine](path, True)
        for i in range(0, len(base), 1000):
            w.write(base[i:i + 1000])
        if where == "threads":
            # One handle (one index) shared by the two threads; FTS5 reads
            # through a second connection, as WAL mode is meant to be used.
            search = w.search if engine in ("tarnwick", "tantivy") else reader_of(engine, path)
            idle = idle_latencies(search, queries)
            out, stop = [], threading.Event()
            t = threading.Thread(target=timed_searches, args=(search, queries, stop, out))
            t.start()
            t0 = time.perf_counter()
            rate = write_batches(w, writes, batch)
            busy_s = time.perf_counter() - t0
            stop.set()
            t.join()
        else:
            p = reader_process(engine, path, queries, "latency")
            kind, data = p.stdout.readline().split(" ", 1)
            idle = json.loads(data)
            p.stdin.write("go\n")
            p.stdin.flush()
            time.sleep(0.05)
            t0 = time.perf_counter()
            rate = write_batches(w, writes, batch)
            busy_s = time.perf_counter() - t0
            p.stdin.write("done\n")
            p.stdin.flush()
            kind, data = p.stdout.readline().split(" ", 1)
            out = json.loads(data)
            p.wait(timeout=120)
        return {"idle_p50": pct(idle, 0.5), "idle_p99": pct(idle, 0.99),
                "busy_p50": pct(out, 0.5), "busy_p99": pct(out, 0.99),
                "searches": len(out), "busy_s": busy_s, "rate_with": rate}
    finally:
        shutil.rmtree(path, ignore_errors=True)


def writer_alone(engine, base, writes, batch):
    path = tempfile.mkdtemp(prefix=f"rww-{engine}-")
    try:
        w = ENGINE_CLASSES[engine](path, True)
        for i in range(0, len(base), 1000):
            w.write(base[i:i + 1000])
        return write_batches(w, writes, batch)
    finally:
        shutil.rmtree(path, ignore_errors=True)


def visibility_lag(engine, base, queries):
    """Median and max seconds from a write's acknowledgement (one document
    with a fresh token) to its first sighting by another process searching
    for it in a loop."""
    path = tempfile.mkdtemp(prefix=f"rww-{engine}-")
    try:
        w = ENGINE_CLASSES[engine](path, True)
        w.write(base[:1000])
        p = reader_process(engine, path, queries, "lag")
        assert p.stdout.readline().strip() == "ready"
        lags = []
        for k in range(LAG_TRIALS):
            token = f"zzlag{k}q"
            p.stdin.write(token + "\n")
            p.stdin.flush()
            time.sleep(0.005)  # the reader is polling for it
            w.write([(f"lag-{k}", f"{token} marker", "", "{}")])
            acked = time.monotonic()
            seen = float(p.stdout.readline())
            lags.append(max(0.0, seen - acked))
        p.stdin.write("\n")
        p.stdin.flush()
        p.wait(timeout=60)
        return statistics.median(lags), max(lags)
    finally:
        shutil.rmtree(path, ignore_errors=True)


def freshness(docs):
    """Tarnwick alone: the cost of a read's freshness check when nothing
    changed (count() and refresh_readonly() per call, Python call included),
    and the first read's catch-up after a tail of T documents was written by
    another handle, on stores of different sizes (proportional to T, not to
    the store)."""
    import tarnwick

    rows = []
    for n_base in (len(docs) // 8, len(docs) // 2):
        for tail in (100, 1000, 5000):
            path = tempfile.mkdtemp(prefix="rww-fresh-")
            try:
                w = tarnwick.Tarnwick(path, wal_sync_interval_ms=0)
                for i in range(0, n_base, 1000):
                    TarnwickEngine.write(type("W", (), {"h": w})(), docs[i:min(i + 1000, n_base)])
                r = tarnwick.Tarnwick(path, wal_sync_interval_ms=0)
                ro = tarnwick.Tarnwick(path, open_readonly_wal=True)
                extra = docs[n_base:n_base + tail]
                for i in range(0, tail, 1000):
                    w.add_batch([d[0] for d in extra[i:i + 1000]], [d[1] for d in extra[i:i + 1000]])
                t = time.perf_counter()
                assert r.count() == n_base + tail
                t_rw = time.perf_counter() - t
                t = time.perf_counter()
                assert ro.count() == n_base + tail
                t_ro = time.perf_counter() - t
                rows.append((n_base, tail, t_rw, t_ro))
                if tail == 100 and n_base == len(docs) // 2:
                    k = 100000
                    t = time.perf_counter()
                    for _ in range(k):
                        ro.count()
                    per_count = (time.perf_counter() - t) / k
                    t = time.perf_counter()
                    for _ in range(k):
                        ro.refresh_readonly()
                    per_refresh = (time.perf_counter() - t) / k
                del w, r, ro
            finally:
                shutil.rmtree(path, ignore_errors=True)
    print("\n### Tarnwick: freshness check and catch-up (one run)\n")
    print(f"count() with nothing new: {per_count * 1e6:.2f} us per call (read-only handle, "
          f"Python call included); refresh_readonly() with nothing new: "
          f"{per_refresh * 1e6:.2f} us\n")
    print("| store documents | new tail | first read, writable handle (ms) | "
          "first read, read-only handle (ms) |")
    print("|---|---|---|---|")
    for n_base, tail, t_rw, t_ro in rows:
        print(f"| {n_base} | {tail} | {t_rw * 1000:.2f} | {t_ro * 1000:.2f} |")


def available(engine):
    if engine == "tantivy":
        try:
            import tantivy  # noqa: F401
        except ImportError:
            return False
    return True


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--corpus")
    ap.add_argument("--synthetic", type=int, default=30000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--batches", default="50,200,1000")
    ap.add_argument("--batches-per-run", type=int, default=10)
    ap.add_argument("--engines", default=",".join(ENGINES))
    ap.add_argument("--only-freshness", action="store_true",
                    help="run only Tarnwick's freshness and catch-up measurement")
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="rww-corpus-")
    corpus = args.corpus
    if corpus is None:
        corpus = os.path.join(tmp, "synth.jsonl")
        subprocess.run([sys.executable, SYNTH, str(args.synthetic), "--seed", "7", "--out", corpus],
                       check=True)
    docs = load_docs(corpus)
    if args.only_freshness:
        freshness(docs)
        shutil.rmtree(tmp, ignore_errors=True)
        return
    half = len(docs) // 2
    base, rest = docs[:half], docs[half:]
    queries = query_words(base)
    engines = [e for e in args.engines.split(",") if available(e)]
    batches = [int(b) for b in args.batches.split(",")]
    print(f"corpus {os.path.basename(corpus)}: {len(base)} documents loaded, then "
          f"{args.batches_per_run} batches written per run; engines {engines}; "
          f"{args.rounds} rounds", flush=True)

    results = {}  # (engine, where, batch) -> [round results]
    alone = {}  # (engine, batch) -> [rates]
    lags = {}  # engine -> [(median, max)]
    for r in range(args.rounds):
        for batch in batches:
            writes = rest[:batch * args.batches_per_run]
            assert len(writes) == batch * args.batches_per_run, "corpus too small"
            for where in ("threads", "processes"):
                for e in engines:
                    res = run_round(e, base, writes, batch, queries, where)
                    results.setdefault((e, where, batch), []).append(res)
            for e in engines:
                alone.setdefault((e, batch), []).append(writer_alone(e, base, writes, batch))
        for e in engines:
            lags.setdefault(e, []).append(visibility_lag(e, base, queries))
        print(f"round {r + 1} done", flush=True)

    med = statistics.median
    ms = lambda s: f"{s * 1000:.3f}"  # noqa: E731
    for where in ("threads", "processes"):
        print(f"\n### searches in {where}: median of {args.rounds} rounds (ms; docs/s)\n")
        print("| engine | batch | search p50 idle | p50 during | p50 ratio | p99 idle | "
              "p99 during | searches during | writer docs/s with reader | without |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        for batch in batches:
            for e in engines:
                rs = results[(e, where, batch)]
                i50, b50 = med(x["idle_p50"] for x in rs), med(x["busy_p50"] for x in rs)
                print(f"| {e} | {batch} | {ms(i50)} | {ms(b50)} | {b50 / i50:.2f} | "
                      f"{ms(med(x['idle_p99'] for x in rs))} | "
                      f"{ms(med(x['busy_p99'] for x in rs))} | "
                      f"{med(x['searches'] for x in rs):.0f} in "
                      f"{med(x['busy_s'] for x in rs):.2f} s | "
                      f"{med(x['rate_with'] for x in rs):.0f} | "
                      f"{med(alone[(e, batch)]):.0f} |")
    print("\n### visibility lag across processes (ms, median of rounds)\n")
    print("| engine | median lag | max lag |")
    print("|---|---|---|")
    for e in engines:
        print(f"| {e} | {ms(med(x[0] for x in lags[e]))} | {ms(med(x[1] for x in lags[e]))} |")
    if "tarnwick" in engines:
        freshness(docs)
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
