#!/usr/bin/env python3
"""Query latency: Tarnwick's searches against SQLite FTS5 and tantivy, on the
same full corpora, taking turns.

    pip install tantivy   # benchmark only; never a dependency of the project
    PYTHONPATH=build/python python3 bench/query_latency.py [CORPUS.jsonl ...]
        [--suite bm25|query|fuzzy] [--queries 200] [--rounds 3] [--seed 7]

Suites:
  bm25   search_bm25 against FTS5 (ORDER BY bm25()) and tantivy (below);
  query  search_query with 2- and 3-term AND and OR queries against
         tantivy's parse_query ("+a +b" / "a b") and FTS5 MATCH ("a AND b" /
         "a OR b", ORDER BY bm25());
  fuzzy  search with fuzzy_dist 1 and 2 on single words against tantivy's
         fuzzy_term_query (title OR body, same distance, transpositions
         costing 2 as in Levenshtein).

Corpora default to wordnet.jsonl and gcide.jsonl from $TARNWICK_CORPORA, else
the corpora directory built by ../shared/corpora/build_corpora.py next to the
checkout. Every engine indexes titles and contents of every document and
answers top-10 any-term queries of four kinds drawn with a fixed seed:
2-word and 3-word queries taken from random documents, single rare words
(document frequency 2..5) and single common words (among the 200 most
frequent). Each round runs every query on every engine, the engine order
rotating per round; a query's time is its median over the rounds, and the
table gives p50, p95 and p99 of those medians per kind, in milliseconds.

Each engine returns what a caller needs to show a result list: Tarnwick its
rows (id, score, title, metadata); FTS5 the ids with bm25(); tantivy the
scores with ("tantivy+ids") and without ("tantivy") fetching the stored ids.
"""
import argparse
import json
import os
import random
import re
import sqlite3
import statistics
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

WORD = re.compile(r"[a-z0-9]+")


def default_corpora():
    env = os.environ.get("TARNWICK_CORPORA")
    root = Path(__file__).resolve().parent.parent
    candidates = [Path(env)] if env else []
    candidates += [root.parent / "corpora", root.parent.parent / "corpora",
                   root.parent / "shared" / "corpora" / "build",
                   root.parent.parent / "shared" / "corpora" / "build"]
    for c in candidates:
        if (c / "wordnet.jsonl").exists():
            return [str(c / "wordnet.jsonl"), str(c / "gcide.jsonl")]
    sys.exit("corpora not found: pass the .jsonl paths or set TARNWICK_CORPORA")


def load(path):
    docs = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            d = json.loads(line)
            docs.append((d["id"], d.get("title") or "", d.get("content") or ""))
    return docs


def make_queries(docs, n, seed):
    rng = random.Random(seed)
    df = Counter()
    for _, title, content in docs:
        df.update(set(WORD.findall((title + " " + content).lower())))
    words = [w for w in df if len(w) >= 3]
    rare = sorted(w for w in words if 2 <= df[w] <= 5)
    common = [w for w, _ in df.most_common(200)]
    queries = {"2-word": [], "3-word": [], "rare": [], "common": []}
    while len(queries["2-word"]) < n or len(queries["3-word"]) < n:
        _, title, content = rng.choice(docs)
        toks = [w for w in WORD.findall((title + " " + content).lower()) if len(w) >= 3]
        for k, kind in ((2, "2-word"), (3, "3-word")):
            if len(toks) >= k and len(queries[kind]) < n:
                queries[kind].append(" ".join(rng.sample(toks, k)))
    queries["rare"] = [rng.choice(rare) for _ in range(n)]
    queries["common"] = [rng.choice(common) for _ in range(n)]
    return queries


def make_suite_queries(docs, n, seed, suite):
    """Boolean or fuzzy query kinds, drawn like the BM25 ones."""
    base = make_queries(docs, n, seed)
    if suite == "query":
        return {"and-2": base["2-word"], "and-3": base["3-word"],
                "or-2": base["2-word"], "or-3": base["3-word"]}
    rng = random.Random(seed + 1)
    words = [w for q in base["2-word"] + base["3-word"] for w in q.split() if len(w) >= 4]
    picked = [rng.choice(words) for _ in range(n)]
    return {"fuzzy-1": picked, "fuzzy-2": picked}


class TarnwickEngine:
    name = "tarnwick"

    def __init__(self, docs, tmp):
        import tarnwick

        self.db = tarnwick.Tarnwick(os.path.join(tmp, "tw"), wal_sync_interval_ms=60000,
                                    auto_persist_wal=False)
        for i in range(0, len(docs), 5000):
            chunk = docs[i:i + 5000]
            self.db.add_batch([d[0] for d in chunk], [d[2] for d in chunk],
                              titles=[d[1] for d in chunk])

    def run(self, q, kind="bm25"):
        if kind.startswith("and"):
            return self.db.search_query(q, limit=10, default_operator="and")
        if kind.startswith("or"):
            return self.db.search_query(q, limit=10)
        if kind.startswith("fuzzy"):
            return self.db.search(q, limit=10, fuzzy_dist=int(kind[-1]))
        return self.db.search_bm25(q, limit=10, match_any=True)


class Fts5Engine:
    name = "fts5"

    def __init__(self, docs, tmp):
        self.db = sqlite3.connect(os.path.join(tmp, "fts.db"))
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("CREATE VIRTUAL TABLE docs USING fts5(id UNINDEXED, title, content)")
        with self.db:
            self.db.executemany("INSERT INTO docs VALUES (?, ?, ?)", docs)

    def run(self, q, kind="bm25"):
        if kind.startswith("fuzzy"):
            return None
        op = " AND " if kind.startswith("and") else " OR "
        match = op.join(f'"{w}"' for w in q.split())
        return self.db.execute(
            "SELECT id, bm25(docs) FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT 10",
            (match,)).fetchall()


class TantivyEngine:
    def __init__(self, docs, tmp, fetch_ids):
        import tantivy

        self.fetch_ids = fetch_ids
        self.name = "tantivy+ids" if fetch_ids else "tantivy"
        sb = tantivy.SchemaBuilder()
        sb.add_text_field("id", stored=True, tokenizer_name="raw")
        sb.add_text_field("title")
        sb.add_text_field("body")
        path = os.path.join(tmp, self.name)
        os.makedirs(path)
        self.index = tantivy.Index(sb.build(), path=path)
        writer = self.index.writer(heap_size=256_000_000, num_threads=1)
        for ext, title, content in docs:
            writer.add_document(tantivy.Document(id=ext, title=title, body=content))
        writer.commit()
        writer.wait_merging_threads()
        self.index.reload()
        self.searcher = self.index.searcher()

    def run(self, q, kind="bm25"):
        import tantivy

        if kind.startswith("fuzzy"):
            d = int(kind[-1])
            schema = self.index.schema
            query = tantivy.Query.boolean_query([
                (tantivy.Occur.Should, tantivy.Query.fuzzy_term_query(schema, f, q, d, False))
                for f in ("title", "body")])
        elif kind.startswith("and"):
            query = self.index.parse_query(" ".join("+" + w for w in q.split()),
                                           ["title", "body"])
        else:
            query = self.index.parse_query(q, ["title", "body"])
        hits = self.searcher.search(query, 10).hits
        if self.fetch_ids:
            return [(self.searcher.doc(addr)["id"][0], s) for s, addr in hits]
        return hits


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


def bench(path, args):
    docs = load(path)
    if args.suite == "bm25":
        queries = make_queries(docs, args.queries, args.seed)
    else:
        queries = make_suite_queries(docs, args.queries, args.seed, args.suite)
    with tempfile.TemporaryDirectory() as tmp:
        engines = []
        makers = (lambda: TarnwickEngine(docs, tmp), lambda: Fts5Engine(docs, tmp),
                  lambda: TantivyEngine(docs, tmp, False), lambda: TantivyEngine(docs, tmp, True))
        for make in makers:
            t0 = time.perf_counter()
            e = make()
            print(f"  {e.name:12s} indexed {len(docs)} documents in "
                  f"{time.perf_counter() - t0:.1f} s", flush=True)
            engines.append(e)
        # Engines without a kind (FTS5 has no fuzzy terms) sit it out.
        runs = {(e.name, kind): e.run(qs[0], kind) is not None
                for e in engines for kind, qs in queries.items()}
        # Warm-up: every query once on every engine.
        for e in engines:
            for kind, qs in queries.items():
                for q in qs:
                    e.run(q, kind)
        times = {(e.name, kind): [[] for _ in qs] for e in engines for kind, qs in queries.items()}
        for rnd in range(args.rounds):
            order = engines[rnd % len(engines):] + engines[:rnd % len(engines)]
            for kind, qs in queries.items():
                for i, q in enumerate(qs):
                    for e in order:
                        if not runs[(e.name, kind)]:
                            continue
                        t0 = time.perf_counter_ns()
                        e.run(q, kind)
                        times[(e.name, kind)][i].append(time.perf_counter_ns() - t0)
    print(f"\n{Path(path).name} ({args.suite}): {len(docs)} documents, {args.queries} queries per kind, "
          f"{args.rounds} rounds (ms)")
    print(f"{'kind':8s} {'engine':12s} {'p50':>8s} {'p95':>8s} {'p99':>8s}")
    for kind in list(queries) + ["all"]:
        for e in engines:
            kinds = list(queries) if kind == "all" else [kind]
            kinds = [k for k in kinds if runs[(e.name, k)]]
            if not kinds:
                continue
            med = [statistics.median(t) / 1e6 for k in kinds for t in times[(e.name, k)]]
            print(f"{kind:8s} {e.name:12s} {pct(med, 50):8.3f} {pct(med, 95):8.3f} "
                  f"{pct(med, 99):8.3f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("corpora", nargs="*")
    ap.add_argument("--suite", choices=["bm25", "query", "fuzzy"], default="bm25")
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    for path in args.corpora or default_corpora():
        bench(path, args)


if __name__ == "__main__":
    main()
