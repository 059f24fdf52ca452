#!/usr/bin/env python3
"""One store against tarnwick_cluster with 2 and 4 shards on this machine:
ingestion, query throughput from client threads, and the latency of the
two-round exact BM25.

    PYTHONPATH=build/python:python python3 bench/cluster_bench.py [--docs 1000000]
        [--batch 2000] [--threads 4] [--seconds 10] [--latency-queries 300]
        [--rounds 3] [--shards 2 4] [--mean-len 80] [--work DIR]

The documents are synthetic (../shared/corpora/synth_corpus.py, seed 1, its
default shape unless --mean-len is given), written once to a JSONL file in
the work directory and read back in batches of --batch: every configuration
indexes the same documents with add_batch. Queries are 1 to 3 words drawn
from random documents' content with a fixed seed (top 10, BM25, any term).

Measures, configurations taking turns within each round, medians over the
rounds:
  ingest   documents per second through add_batch (each batch durable when
           it returns), then persist(); one round only (stores are built once);
  qps      search_bm25 calls per second from --threads client threads over
           --seconds;
  latency  p50 and p99 in milliseconds of single-thread search_bm25: for a
           cluster, the exact two-round search and a one-round search that
           scores each shard with its own statistics (not exact; what the
           second round costs on its own), and the plain search (one round).

Ray runs locally (num_cpus = the machine's cores); on one machine its
overhead (actor calls, pickling the rows) is part of every cluster figure.
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent


def synth_path(args):
    out = Path(args.work) / f"synth_{args.docs}_{args.mean_len}.jsonl"
    if not out.exists():
        script = None
        for up in (HERE.parent.parent, HERE.parent.parent.parent):
            cand = up / "shared" / "corpora" / "synth_corpus.py"
            if cand.exists():
                script = cand
                break
        if script is None:
            sys.exit("synth_corpus.py not found beside the checkout")
        tmp = out.with_suffix(".tmp")
        subprocess.run([sys.executable, str(script), str(args.docs), "--seed", "1",
                        "--mean-len", str(args.mean_len), "--out", str(tmp)], check=True)
        tmp.rename(out)
    return out


def batches(path, size):
    ids, contents, titles, metas = [], [], [], []
    with open(path, encoding="utf-8") as f:
        for line in f:
            d = json.loads(line)
            ids.append(d["id"])
            contents.append(d["content"])
            titles.append(d["title"])
            metas.append(json.dumps(d["metadata"]))
            if len(ids) == size:
                yield ids, contents, titles, metas
                ids, contents, titles, metas = [], [], [], []
    if ids:
        yield ids, contents, titles, metas


def make_queries(path, n, seed):
    rng = random.Random(seed)
    words = []
    with open(path, encoding="utf-8") as f:
        for i, line in enumerate(f):
            if i % 97 == 0:
                words.append(json.loads(line)["content"].lower().replace(".", " ").split())
            if len(words) >= 4 * n:
                break
    out = []
    for _ in range(n):
        doc = rng.choice(words)
        out.append(" ".join(rng.choice(doc) for _ in range(rng.randint(1, 3))))
    return out


def ingest(target, path, size):
    t0 = time.perf_counter()
    n = 0
    for ids, contents, titles, metas in batches(path, size):
        target.add_batch(ids, contents, titles=titles, metadatas=metas)
        n += len(ids)
    target.persist()
    return n / (time.perf_counter() - t0)


def qps(search, queries, threads, seconds):
    stop = time.perf_counter() + seconds
    counts = [0] * threads

    def run(k):
        rng = random.Random(k)
        while time.perf_counter() < stop:
            search(rng.choice(queries))
            counts[k] += 1

    ts = [threading.Thread(target=run, args=(k,)) for k in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return sum(counts) / seconds


def latencies(search, queries):
    out = []
    for q in queries:
        t0 = time.perf_counter()
        search(q)
        out.append((time.perf_counter() - t0) * 1000)
    out.sort()
    return out[len(out) // 2], out[min(len(out) - 1, int(len(out) * 0.99))]


def one_round_bm25(cluster):
    """search_bm25 on each shard with its own statistics, merged: the
    second round alone."""
    def search(q):
        kw = dict(limit=10, match_any=True)
        parts = cluster._results([(i, a.search.remote("search_bm25", q, kw))
                                  for i, a in enumerate(cluster._actors)])
        rows = sorted((r for p in parts for r in p), key=lambda r: -r[1])
        return rows[:10]
    return search


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--docs", type=int, default=1_000_000)
    ap.add_argument("--batch", type=int, default=2000)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--latency-queries", type=int, default=300)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--shards", type=int, nargs="+", default=[2, 4])
    ap.add_argument("--mean-len", type=int, default=80)
    ap.add_argument("--work", default=os.path.join(os.environ.get("TMPDIR", "/tmp"),
                                                   "tarnwick_cluster_bench"))
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)

    import ray

    import tarnwick
    from tarnwick_cluster import Cluster

    ray.init(num_cpus=os.cpu_count(), include_dashboard=False, log_to_driver=False)
    corpus = synth_path(args)
    queries = make_queries(corpus, 500, 7)
    print(f"{args.docs} synthetic documents (mean length {args.mean_len} words), "
          f"{os.cpu_count()} cores, batches of {args.batch}", flush=True)

    targets = {}
    ingest_rate = {}
    for name in ["1 store"] + [f"{k} shards" for k in args.shards]:
        path = os.path.join(args.work, name.replace(" ", "_"))
        shutil.rmtree(path, ignore_errors=True)
        if name == "1 store":
            targets[name] = tarnwick.Tarnwick(path)
        else:
            targets[name] = Cluster(path, shards=int(name.split()[0]))
        ingest_rate[name] = ingest(targets[name], corpus, args.batch)
        print(f"ingest {name}: {ingest_rate[name]:,.0f} docs/s", flush=True)

    q_lat = random.Random(11).sample(queries, min(args.latency_queries, len(queries)))
    results = {}
    for r in range(args.rounds):
        names = list(targets)
        names = names[r % len(names):] + names[:r % len(names)]  # taking turns
        for name in names:
            t = targets[name]
            bm25 = lambda q, t=t: t.search_bm25(q, limit=10, match_any=True)  # noqa: E731
            plain = lambda q, t=t: t.search(q, limit=10, match_any=True)  # noqa: E731
            res = results.setdefault(name, {})
            res.setdefault("qps", []).append(qps(bm25, queries, args.threads, args.seconds))
            res.setdefault("bm25", []).append(latencies(bm25, q_lat))
            res.setdefault("plain", []).append(latencies(plain, q_lat))
            if name != "1 store":
                res.setdefault("one", []).append(latencies(one_round_bm25(t), q_lat))
        print(f"round {r + 1} done", flush=True)

    def med(pairs, i):
        return statistics.median(p[i] for p in pairs)

    print()
    print(f"| configuration | ingest docs/s | search_bm25 qps ({args.threads} threads) | "
          "bm25 p50 / p99 ms | one-round bm25 p50 / p99 ms | plain search p50 / p99 ms |")
    print("| --- | --- | --- | --- | --- | --- |")
    for name, res in results.items():
        one = (f"{med(res['one'], 0):.2f} / {med(res['one'], 1):.2f}" if "one" in res else "-")
        print(f"| {name} | {ingest_rate[name]:,.0f} | {statistics.median(res['qps']):,.0f} | "
              f"{med(res['bm25'], 0):.2f} / {med(res['bm25'], 1):.2f} | {one} | "
              f"{med(res['plain'], 0):.2f} / {med(res['plain'], 1):.2f} |")
    for t in targets.values():
        if hasattr(t, "close"):
            t.close()


if __name__ == "__main__":
    main()
