#!/usr/bin/env python3
"""Durable batch ingestion of whole corpora: Tarnwick against SQLite FTS5 and tantivy.

Every engine indexes the same documents of a real corpus (each document once,
under its own id) in batches of 1000, durable at every batch commit:
- Tarnwick: add_batch with wal_sync_interval_ms=0, metadata indexed;
- SQLite FTS5: WAL mode, synchronous=FULL, one transaction per batch, metadata
  stored unindexed;
- tantivy (PyPI package `tantivy`, installed for this benchmark only:
  `pip install tantivy`): one commit per batch, metadata stored unindexed.

Each engine runs in its own child process, which loads the corpus first and
then measures the engine alone: documents per second, and the engine's own
peak memory (the highest resident size sampled during ingestion minus the
resident size just before it started), in total and for anonymous memory
alone. The memory target is judged on anonymous memory: it is what the
engine holds and the kernel cannot take back. File-backed resident pages are
the store's data files that Tarnwick writes through shared memory maps: page
cache the kernel writes back and drops under pressure, the same pages SQLite
and tantivy fill through write(), where they do not count in their resident
size at all (Tarnwick's writer drops the pages it filled from its maps every
4 MiB, so few of them count in its resident size either). Engines take
turns, round after round, and the medians are reported, with Tarnwick's rate
over SQLite's both as the ratio of the medians and round by round (each
round's pair ran side by side).

    python3 bench/ingest_vs_sqlite.py [--corpus FILE.jsonl ...] [--synthetic N]
                                      [--rounds 3] [--batch 1000]

Corpora default to wordnet.jsonl and gcide.jsonl in $TARNWICK_CORPORA or else
../shared/corpora/build (built by ../shared/corpora/build_corpora.py);
--synthetic N adds a corpus of N documents from ../shared/corpora/synth_corpus.py.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CORPORA = os.environ.get("TARNWICK_CORPORA", os.path.join("..", "shared", "corpora", "build"))
SYNTH = os.path.join(HERE, "..", "..", "shared", "corpora", "synth_corpus.py")
ENGINES = ["tarnwick", "sqlite", "tantivy"]
# Not run by default: Tarnwick with every document's metadata replaced by {},
# the cost of the engine without its metadata indexes.
EXTRA_ENGINES = ["tarnwick-nometa"]


def load_docs(path):
    docs = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            d = json.loads(line)
            docs.append((d["id"], d["content"], d.get("title") or None,
                         json.dumps(d.get("metadata") or {})))
    return docs


def rss_bytes():
    """(resident, resident anonymous) in bytes. File-backed resident pages
    (a memory-mapped data file being written) are page cache the kernel can
    write back and drop; anonymous ones are the engine's heap."""
    total = anon = 0
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                total = int(line.split()[1]) * 1024
            elif line.startswith("RssAnon:"):
                anon = int(line.split()[1]) * 1024
    return total, anon


class PeakSampler:
    """The highest resident sizes seen while running, sampled every 2 ms."""

    def __init__(self):
        self.peak, self.peak_anon = rss_bytes()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _sample(self):
        total, anon = rss_bytes()
        self.peak = max(self.peak, total)
        self.peak_anon = max(self.peak_anon, anon)

    def _run(self):
        while not self._stop.wait(0.002):
            self._sample()

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self._sample()


def run_tarnwick(docs, batch, path):
    import tarnwick

    store = tarnwick.Tarnwick(path, wal_sync_interval_ms=0, auto_persist_wal=False)
    for i in range(0, len(docs), batch):
        chunk = docs[i : i + batch]
        store.add_batch([d[0] for d in chunk], [d[1] for d in chunk],
                        titles=[d[2] for d in chunk], metadatas=[d[3] for d in chunk])
    return store.count()


def run_sqlite(docs, batch, path):
    import sqlite3

    os.makedirs(path, exist_ok=True)
    db = sqlite3.connect(os.path.join(path, "fts.db"), isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE VIRTUAL TABLE docs USING fts5(id UNINDEXED, title, content, metadata UNINDEXED)")
    for i in range(0, len(docs), batch):
        chunk = docs[i : i + batch]
        db.execute("BEGIN")
        db.executemany("INSERT INTO docs(id, title, content, metadata) VALUES (?, ?, ?, ?)",
                       [(d[0], d[2] or "", d[1], d[3]) for d in chunk])
        db.execute("COMMIT")
    n = db.execute("SELECT count(*) FROM docs").fetchone()[0]
    db.close()
    return n


def run_tantivy(docs, batch, path):
    import tantivy

    sb = tantivy.SchemaBuilder()
    sb.add_text_field("id", stored=True, tokenizer_name="raw")
    sb.add_text_field("title", stored=True)
    sb.add_text_field("content", stored=True)
    sb.add_text_field("metadata", stored=True, index_option="basic", tokenizer_name="raw")
    os.makedirs(path, exist_ok=True)
    index = tantivy.Index(sb.build(), path=path)
    writer = index.writer()
    for i in range(0, len(docs), batch):
        for d in docs[i : i + batch]:
            writer.add_document(tantivy.Document(id=d[0], title=d[2] or "", content=d[1],
                                                 metadata=d[3]))
        writer.commit()
    writer.wait_merging_threads()
    index.reload()
    return index.searcher().num_docs


def child(engine, corpus, batch):
    docs = load_docs(corpus)
    path = tempfile.mkdtemp(prefix=f"ingest-{engine}-")
    if engine == "tarnwick-nometa":
        docs = [(d[0], d[1], d[2], "{}") for d in docs]
    run = {"tarnwick": run_tarnwick, "tarnwick-nometa": run_tarnwick, "sqlite": run_sqlite,
           "tantivy": run_tantivy}[engine]
    try:
        before, before_anon = rss_bytes()
        with PeakSampler() as sampler:
            t0 = time.perf_counter()
            n = run(docs, batch, os.path.join(path, "store"))
            elapsed = time.perf_counter() - t0
        assert n == len(docs), (n, len(docs))
    finally:
        shutil.rmtree(path, ignore_errors=True)
    print(json.dumps({"elapsed": elapsed, "docs": len(docs),
                      "own_peak_mib": (sampler.peak - before) / 2**20,
                      "own_peak_anon_mib": (sampler.peak_anon - before_anon) / 2**20}))


def available(engine):
    mod = {"tarnwick": "tarnwick", "tarnwick-nometa": "tarnwick", "sqlite": "sqlite3",
           "tantivy": "tantivy"}[engine]
    try:
        __import__(mod)
        return True
    except ImportError:
        return False


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--corpus", action="append", help="JSONL corpus (repeatable)")
    p.add_argument("--synthetic", type=int, default=0, help="add a synthetic corpus of N docs")
    p.add_argument("--batch", type=int, default=1000)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--engines", default=",".join(ENGINES),
                   help="comma-separated, among " + ", ".join(ENGINES + EXTRA_ENGINES))
    p.add_argument("--child", choices=ENGINES + EXTRA_ENGINES)
    a = p.parse_args()
    if a.child:
        child(a.child, a.corpus[0], a.batch)
        return
    corpora = a.corpus or [os.path.join(CORPORA, n) for n in ("wordnet.jsonl", "gcide.jsonl")]
    tmp = None
    if a.synthetic:
        tmp = tempfile.mkdtemp(prefix="ingest-synth-")
        synth = os.path.join(tmp, f"synth_{a.synthetic}.jsonl")
        subprocess.run([sys.executable, SYNTH, str(a.synthetic), "--out", synth], check=True)
        corpora.append(synth)
    engines = [e for e in a.engines.split(",") if available(e)]
    print(f"engines: {', '.join(engines)}; batches of {a.batch}; {a.rounds} rounds, taking turns")
    rows = []
    try:
        for corpus in corpora:
            runs = {e: [] for e in engines}
            for _ in range(max(1, a.rounds)):
                for engine in engines:
                    out = subprocess.run(
                        [sys.executable, __file__, "--child", engine, "--corpus", corpus,
                         "--batch", str(a.batch)],
                        check=True, capture_output=True, text=True)
                    runs[engine].append(json.loads(out.stdout.strip().splitlines()[-1]))
            name = os.path.basename(corpus)
            n = runs[engines[0]][0]["docs"]
            med = {e: statistics.median(r["elapsed"] for r in rs) for e, rs in runs.items()}
            mem = {e: statistics.median(r["own_peak_mib"] for r in rs) for e, rs in runs.items()}
            anon = {e: statistics.median(r["own_peak_anon_mib"] for r in rs)
                    for e, rs in runs.items()}
            for e in engines:
                rows.append((name, n, e, n / med[e], (mem[e], anon[e]),
                             ", ".join(f"{n / r['elapsed']:,.0f}" for r in runs[e])))
            if "sqlite" in med and "tarnwick" in med:
                # Also the ratio of each round's pair, measured side by side
                # (the machine's speed drifts between rounds).
                paired = [s["elapsed"] / t["elapsed"]
                          for t, s in zip(runs["tarnwick"], runs["sqlite"])]
                rows.append((name, n, "tarnwick/sqlite docs/s", med["sqlite"] / med["tarnwick"],
                             None, "per round: " + ", ".join(f"{r:.2f}x" for r in paired)
                             + f" (median {statistics.median(paired):.2f}x); target >= 1.5"))
            if "tantivy" in mem and "tarnwick" in mem:
                rows.append((name, n, "tarnwick/tantivy memory", None,
                             (mem["tarnwick"] / mem["tantivy"], anon["tarnwick"] / anon["tantivy"]),
                             "target <= 1.0 (anonymous)"))
    finally:
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)
    print("| corpus | docs | engine | docs/s (median) | own peak MiB: resident / anonymous "
          "(medians) | docs/s per round |")
    print("|---|---|---|---|---|---|")
    for name, n, e, rate, mem, detail in rows:
        rate_s = "" if rate is None else (f"{rate:.2f}x" if "/" in e else f"{rate:,.0f}")
        if mem is None:
            mem_s = ""
        elif "/" in e:
            mem_s = f"{mem[0]:.2f}x / {mem[1]:.2f}x"
        else:
            mem_s = f"{mem[0]:.0f} / {mem[1]:.0f}"
        print(f"| {name} | {n:,} | {e} | {rate_s} | {mem_s} | {detail} |")


if __name__ == "__main__":
    main()
