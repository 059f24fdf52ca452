#!/usr/bin/env python3
"""Totals, facet counts and sorting by a numeric field: Tarnwick against
SQLite FTS5 and tantivy, on the same documents (full GCIDE by default).

Per query word:
  total   Tarnwick count_matches(q)             (BM25 matching: every word)
          FTS5     SELECT count(*) FROM fts WHERE fts MATCH q
          tantivy  searcher.search(q, 1, count=True).count
  facets  Tarnwick facets("pos", query=q, top_n=10)
          FTS5     SELECT pos, count(*) ... WHERE fts MATCH q GROUP BY pos
                   ORDER BY count(*) DESC LIMIT 10
          tantivy  searcher.aggregate(q, terms on "pos", size 10)
  sort    Tarnwick search_bm25(q, sort_by="n_terms", descending=True, limit=10)
          FTS5     ... WHERE fts MATCH q ORDER BY n_terms DESC LIMIT 10
          tantivy  searcher.search(q, 10, order_by_field="n_terms", order=Desc)
The documents are dropped and the interpreter's collector frozen before the
timing (as timeit does): otherwise a full collection walking the 126,000
loaded documents lands, at random, inside whichever engine's call allocated
last, and adds about 10 ms to it.
Each round runs every operation once per engine, the engines taking turns;
the table gives the median over rounds of the summed time of all query words,
in milliseconds, and the totals each engine found (their tokenizers differ:
FTS5's unicode61 and tantivy's default split words a little differently).

    python3 bench/api_bench.py [--corpus PATH/gcide.jsonl] [--rounds 7]

Needs the built module on PYTHONPATH, sqlite3 with FTS5, and `tantivy`
(pip install tantivy) in the environment that runs it.
"""
import argparse
import gc
import json
import os
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT = os.path.join(os.environ.get("TARNWICK_CORPORA_DIR",
                                      os.path.join(HERE, "..", "..", "shared", "corpora",
                                                   "build")), "gcide.jsonl")
WORDS = ["water", "light", "king", "small", "plant", "iron", "horse", "green"]


def load(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f]


def build_tarnwick(path, docs):
    import tarnwick

    db = tarnwick.Tarnwick(path, wal_sync_interval_ms=1000, auto_persist_wal=False)
    for i in range(0, len(docs), 5000):
        chunk = docs[i:i + 5000]
        db.add_batch([d["id"] for d in chunk], [d["content"] for d in chunk],
                     titles=[d["title"] for d in chunk], metadatas=[d["metadata"] for d in chunk])
    db.persist()
    return db


def build_fts5(path, docs):
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE docs(id TEXT, pos TEXT, n_terms INTEGER)")
    con.execute("CREATE VIRTUAL TABLE fts USING fts5(title, content)")
    with con:
        con.executemany("INSERT INTO docs(rowid, id, pos, n_terms) VALUES (?, ?, ?, ?)",
                        ((i, d["id"], d["metadata"]["pos"], d["metadata"]["n_terms"])
                         for i, d in enumerate(docs, 1)))
        con.executemany("INSERT INTO fts(rowid, title, content) VALUES (?, ?, ?)",
                        ((i, d["title"], d["content"]) for i, d in enumerate(docs, 1)))
    return con


def build_tantivy(path, docs):
    import tantivy

    sb = tantivy.SchemaBuilder()
    sb.add_text_field("id", stored=True)
    sb.add_text_field("title")
    sb.add_text_field("content")
    sb.add_text_field("pos", tokenizer_name="raw", fast=True)
    sb.add_integer_field("n_terms", fast=True, indexed=True)
    index = tantivy.Index(sb.build(), path=path)
    writer = index.writer(heap_size=256_000_000, num_threads=1)
    for d in docs:
        writer.add_document(tantivy.Document(id=d["id"], title=d["title"], content=d["content"],
                                             pos=d["metadata"]["pos"],
                                             n_terms=d["metadata"]["n_terms"]))
    writer.commit()
    writer.wait_merging_threads()
    index.reload()
    return index


def tarnwick_ops(db):
    return {
        "total": lambda q: db.count_matches(q),
        "facets": lambda q: db.facets("pos", query=q, top_n=10),
        "sort": lambda q: db.search_bm25(q, sort_by="n_terms", descending=True, limit=10),
    }


def fts5_ops(con):
    return {
        "total": lambda q: con.execute("SELECT count(*) FROM fts WHERE fts MATCH ?",
                                       (q,)).fetchone()[0],
        "facets": lambda q: con.execute(
            "SELECT docs.pos, count(*) AS n FROM fts JOIN docs ON docs.rowid = fts.rowid "
            "WHERE fts MATCH ? GROUP BY docs.pos ORDER BY n DESC LIMIT 10", (q,)).fetchall(),
        "sort": lambda q: con.execute(
            "SELECT docs.id FROM fts JOIN docs ON docs.rowid = fts.rowid WHERE fts MATCH ? "
            "ORDER BY docs.n_terms DESC LIMIT 10", (q,)).fetchall(),
    }


def tantivy_ops(index):
    import tantivy

    searcher = index.searcher()

    def parse(q):
        return index.parse_query(q, ["title", "content"])

    ops = {
        "total": lambda q: searcher.search(parse(q), 1, count=True).count,
        "sort": lambda q: searcher.search(parse(q), 10, order_by_field="n_terms",
                                          order=tantivy.Order.Desc).hits,
    }
    if hasattr(searcher, "aggregate"):
        ops["facets"] = lambda q: searcher.aggregate(
            parse(q), {"pos": {"terms": {"field": "pos", "size": 10}}})
    return ops


def timed(fn):
    start = time.perf_counter()
    for w in WORDS:
        fn(w)
    return (time.perf_counter() - start) * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", default=DEFAULT)
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    docs = load(args.corpus)
    work = tempfile.mkdtemp(prefix="api_bench_")
    try:
        t0 = time.perf_counter()
        engines = {"tarnwick": tarnwick_ops(build_tarnwick(os.path.join(work, "tw"), docs))}
        t1 = time.perf_counter()
        engines["fts5"] = fts5_ops(build_fts5(os.path.join(work, "fts.db"), docs))
        t2 = time.perf_counter()
        os.mkdir(os.path.join(work, "tantivy"))
        engines["tantivy"] = tantivy_ops(build_tantivy(os.path.join(work, "tantivy"), docs))
        t3 = time.perf_counter()
        print(f"{len(docs)} documents from {args.corpus}; build s: tarnwick {t1 - t0:.1f}, "
              f"fts5 {t2 - t1:.1f}, tantivy {t3 - t2:.1f}")
        del docs
        gc.collect()
        gc.freeze()
        totals = {e: [ops["total"](w) for w in WORDS] for e, ops in engines.items()}
        for e, t in totals.items():
            print(f"totals {e:8s} {t}")
        times = {(e, op): [] for e in engines for op in ("total", "facets", "sort")}
        for _ in range(args.rounds):
            for op in ("total", "facets", "sort"):
                for e, ops in engines.items():
                    if op in ops:
                        times[(e, op)].append(timed(ops[op]))
        print(f"\nmedian ms for {len(WORDS)} query words, {args.rounds} rounds\n")
        print("| operation | tarnwick | fts5 | tantivy |")
        print("|---|---|---|---|")
        for op in ("total", "facets", "sort"):
            cells = []
            for e in ("tarnwick", "fts5", "tantivy"):
                t = times[(e, op)]
                cells.append(f"{statistics.median(t):.1f}" if t else "n/a")
            print(f"| {op} | " + " | ".join(cells) + " |")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
