#!/usr/bin/env python3
"""Long queries: ranked search latency by the number of query words,
Tarnwick against tantivy and SQLite FTS5 on the same documents, taking turns.

    pip install tantivy   # benchmark only; never a dependency of the project
    PYTHONPATH=build/python python3 bench/long_query_bench.py CORPUS.jsonl ...
        [--words 2,10,50,200,1000] [--queries 20] [--rounds 3] [--seed 11]
        [--kinds bm25,or,and,tree] [--fts5-max-words 200] [--engines tarnwick,tantivy,fts5]
        [--clock wall|cpu]

A query of W words is W tokens drawn at random from the text of random
documents of the corpus (taken from one document while it has enough words,
else from several), so it reads like a question, a paragraph or "more like
this" from a document, with the repeats and common words such text has.
Kinds: `bm25` is `search_bm25(match_any=True)` against tantivy's parsed
any-term query and FTS5's OR of quoted words ordered by bm25(); `or` is
`search_query` with the words joined by OR; `and` is `search_query` with
default_operator "and" against tantivy's "+w" terms and FTS5's AND; `tree`
is a nested boolean query, the first tenth of the words as alternatives
required with the rest split into two groups of alternatives, one of them
with a required pair: "(a OR b) AND (c OR d OR (e AND f) OR ...)", the same
text for every engine. Every engine indexes titles and contents and returns
the top 10.

--clock cpu times each query by the process's CPU time instead of the wall
clock, so that other work on a shared machine does not count (the engines
search on the calling thread).

Each round runs every query on every engine, the engine order rotating per
round; a query's time is its median over the rounds, and the table gives p50
and p99 of those medians in milliseconds. FTS5 takes seconds per query at
1,000 words, so it sits out lengths above --fts5-max-words.
"""
import argparse
import os
import random
import re
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from query_latency import Fts5Engine, TantivyEngine, TarnwickEngine, load, pct  # noqa: E402

WORD = re.compile(r"[a-z0-9]+")


def make_long_queries(docs, lengths, n, seed):
    rng = random.Random(seed)
    out = {}
    for w in lengths:
        qs = []
        while len(qs) < n:
            pool = []
            while len(pool) < w:
                _, title, content = rng.choice(docs)
                pool += WORD.findall((title + " " + content).lower())
            start = rng.randrange(len(pool) - w + 1)
            qs.append(pool[start:start + w])
        out[w] = qs
    return out


def tree_text(words, quote=False):
    """The `tree` query over `words` (at least 2)."""
    w = [f'"{x}"' for x in words] if quote else list(words)
    head = max(1, len(w) // 10)
    rest = w[head:]
    mid = len(rest) // 2
    inner = rest[:mid]
    if len(inner) >= 2:
        inner = [f"({inner[0]} AND {inner[1]})"] + inner[2:]
    groups = [g for g in (inner, rest[mid:]) if g]
    return "(" + " OR ".join(w[:head]) + ") AND (" + " OR ".join(
        "(" + " OR ".join(g) + ")" for g in groups) + ")"


def run_query(engine, words, kind):
    """One query of `kind` on `engine`; None when the engine sits it out."""
    name = engine.name
    if name == "tarnwick":
        if kind == "bm25":
            return engine.db.search_bm25(" ".join(words), limit=10, match_any=True)
        if kind == "or":
            return engine.db.search_query(" OR ".join(words), limit=10)
        if kind == "tree":
            return engine.db.search_query(tree_text(words), limit=10)
        return engine.db.search_query(" ".join(words), limit=10, default_operator="and")
    if name == "fts5":
        op = " AND " if kind == "and" else " OR "
        text = tree_text(words, True) if kind == "tree" else op.join(f'"{w}"' for w in words)
        return engine.db.execute(
            "SELECT id, bm25(docs) FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT 10",
            (text,)).fetchall()
    if kind == "tree":
        query = engine.index.parse_query(tree_text(words), ["title", "body"])
    elif kind == "and":
        query = engine.index.parse_query(" ".join("+" + w for w in words), ["title", "body"])
    else:
        query = engine.index.parse_query(" ".join(words), ["title", "body"])
    return engine.searcher.search(query, 10).hits


def bench(path, args):
    docs = load(path)
    lengths = [int(x) for x in args.words.split(",")]
    kinds = args.kinds.split(",")
    queries = make_long_queries(docs, lengths, args.queries, args.seed)
    clock = time.process_time_ns if args.clock == "cpu" else time.perf_counter_ns
    with tempfile.TemporaryDirectory(dir=args.tmp) as tmp:
        engines = []
        makers = {"tarnwick": lambda: TarnwickEngine(docs, tmp),
                  "tantivy": lambda: TantivyEngine(docs, tmp, False),
                  "fts5": lambda: Fts5Engine(docs, tmp)}
        for name in args.engines.split(","):
            make = makers[name]
            t0 = time.perf_counter()
            e = make()
            print(f"  {e.name:8s} indexed {len(docs)} documents in "
                  f"{time.perf_counter() - t0:.1f} s", flush=True)
            engines.append(e)
        for e in engines:
            if e.name == "tarnwick":
                e.db.persist()  # the searches read a folded base

        def takes_part(e, w):
            return not (e.name == "fts5" and w > args.fts5_max_words)

        times = {}
        for kind in kinds:
            for w in lengths:
                qs = queries[w]
                for e in engines:
                    if takes_part(e, w):
                        times[(kind, w, e.name)] = [[] for _ in qs]
                        for q in qs:  # warm-up
                            run_query(e, q, kind)
                for rnd in range(args.rounds):
                    order = engines[rnd % len(engines):] + engines[:rnd % len(engines)]
                    for i, q in enumerate(qs):
                        for e in order:
                            if not takes_part(e, w):
                                continue
                            t0 = clock()
                            run_query(e, q, kind)
                            times[(kind, w, e.name)][i].append(clock() - t0)
                print(f"  done {kind} {w} words", flush=True)
    print(f"\n{Path(path).name}: {len(docs)} documents, {args.queries} queries per length, "
          f"{args.rounds} rounds, top 10 ({args.clock} ms)")
    print(f"| kind | words | {' | '.join(f'{e.name} p50 | {e.name} p99' for e in engines)} |")
    print("|---|---|" + "---|---|" * len(engines))
    for kind in kinds:
        for w in lengths:
            cells = []
            for e in engines:
                t = times.get((kind, w, e.name))
                if t is None:
                    cells += ["-", "-"]
                    continue
                med = [statistics.median(x) / 1e6 for x in t]
                cells += [f"{pct(med, 50):.3f}", f"{pct(med, 99):.3f}"]
            print(f"| {kind} | {w} | {' | '.join(cells)} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("corpora", nargs="+")
    ap.add_argument("--words", default="2,10,50,200,1000")
    ap.add_argument("--kinds", default="bm25,or,and,tree")
    ap.add_argument("--clock", choices=["wall", "cpu"], default="wall")
    ap.add_argument("--queries", type=int, default=20)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seed", type=int, default=11)
    ap.add_argument("--fts5-max-words", type=int, default=200)
    ap.add_argument("--engines", default="tarnwick,tantivy,fts5",
                    help="a subset to run, e.g. tarnwick alone against an older build")
    ap.add_argument("--tmp", default=None, help="folder for the engines' indexes")
    args = ap.parse_args()
    for path in args.corpora:
        bench(path, args)


if __name__ == "__main__":
    main()
