#!/usr/bin/env python3
"""retrieve_items and aggregate_unique against the equivalent SQLite queries.

Both engines hold the same GCIDE documents (the full corpus, and its first
tenth to show how the costs grow with the store): Tarnwick in a store,
SQLite in a plain table (id, content, title, metadata JSON text). Each
round runs every query once on each engine, taking turns; the table reports
the medians of the rounds and the Tarnwick / SQLite ratio (below 1: Tarnwick
is faster). Python-side result building is included on both sides: the
timed call returns Python objects (tuples or the JSON text).

Queries:
  retrieve all        retrieve_items('{}')
                      SELECT id, content, title, metadata FROM docs ORDER BY rowid
  retrieve letter=s   retrieve_items('{"letter": "s"}')
                      ... WHERE json_extract(metadata, '$.letter') = 's'
                      (SQLite also with an expression index on that path)
  group letter/pos    aggregate_unique('{}', field, 'n_terms', ['pos'|'letter',
                      'n_terms']) on the fast path and forced onto the general
                      path (TARNWICK_TEST_AGGREGATE_PATH=general)
                      SELECT json_group_array(json_object(...)) FROM (SELECT
                      json_extract(...) AS g, MAX(json_extract(metadata,
                      '$.n_terms')) AS n, json_extract(...) AS o FROM docs
                      GROUP BY g ORDER BY n DESC)  (SQLite's bare columns come
                      from the row holding the MAX)

    TARNWICK_CORPORA_DIR=/path/to/corpora python3 bench/retrieve_aggregate_bench.py \
        [--corpus gcide.jsonl] [--rounds 5]

Needs only the standard library's sqlite3 and the built module on PYTHONPATH.
"""
import argparse
import json
import os
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_DIR = os.environ.get(
    "TARNWICK_CORPORA_DIR", os.path.join(HERE, "..", "..", "shared", "corpora", "build")
)


def load(path):
    docs = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            d = json.loads(line)
            docs.append((d["id"], d["content"], d["title"], json.dumps(d["metadata"])))
    return docs


def build_tarnwick(path, docs):
    import tarnwick

    db = tarnwick.Tarnwick(path, wal_sync_interval_ms=1000, auto_persist_wal=False)
    for i in range(0, len(docs), 5000):
        chunk = docs[i : i + 5000]
        db.add_batch(
            [d[0] for d in chunk],
            [d[1] for d in chunk],
            titles=[d[2] or None for d in chunk],
            metadatas=[d[3] for d in chunk],
        )
    assert db.count() == len(docs)
    return db


def build_sqlite(path, docs, expression_index):
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE docs (id TEXT PRIMARY KEY, content TEXT, title TEXT, metadata TEXT)")
    db.executemany("INSERT INTO docs VALUES (?, ?, ?, ?)", docs)
    if expression_index:
        db.execute("CREATE INDEX docs_letter ON docs (json_extract(metadata, '$.letter'))")
    db.commit()
    return db


def sqlite_group(db, field, other):
    sql = (
        "SELECT json_group_array(json_object(?, g, ?, o, 'n_terms', n)) FROM ("
        " SELECT json_extract(metadata, '$.' || ?) AS g,"
        " MAX(json_extract(metadata, '$.n_terms')) AS n,"
        " json_extract(metadata, '$.' || ?) AS o"
        " FROM docs GROUP BY g ORDER BY n DESC)"
    )
    return db.execute(sql, (field, other, field, other)).fetchone()[0]


def tarnwick_group(db, field, other, path):
    if path == "general":
        os.environ["TARNWICK_TEST_AGGREGATE_PATH"] = "general"
    else:
        os.environ["TARNWICK_TEST_AGGREGATE_PATH"] = "fast"
    try:
        return db.aggregate_unique("{}", field, "n_terms", [other, "n_terms"])
    finally:
        del os.environ["TARNWICK_TEST_AGGREGATE_PATH"]


def queries(tw, sq, sq_indexed):
    """(name, tarnwick call or None, sqlite call or None) per row."""
    rows = [
        (
            "retrieve all",
            lambda: tw.retrieve_items("{}"),
            lambda: sq.execute("SELECT id, content, title, metadata FROM docs ORDER BY rowid").fetchall(),
        ),
        (
            "retrieve letter=s",
            lambda: tw.retrieve_items('{"letter": "s"}'),
            lambda: sq.execute(
                "SELECT id, content, title, metadata FROM docs"
                " WHERE json_extract(metadata, '$.letter') = 's' ORDER BY rowid"
            ).fetchall(),
        ),
        (
            "retrieve letter=s (SQLite expr. index)",
            None,
            lambda: sq_indexed.execute(
                "SELECT id, content, title, metadata FROM docs"
                " WHERE json_extract(metadata, '$.letter') = 's' ORDER BY rowid"
            ).fetchall(),
        ),
    ]
    for field, other in (("letter", "pos"), ("pos", "letter")):
        for path in ("fast", "general"):
            rows.append(
                (
                    f"group by {field}, max n_terms ({path})",
                    lambda f=field, o=other, p=path: tarnwick_group(tw, f, o, p),
                    lambda f=field, o=other: sqlite_group(sq, f, o),
                )
            )
    return rows


def timed(fn):
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


def check_same_groups(tw, sq):
    """Both engines find the same groups and the same maximum per group."""
    for field, other in (("letter", "pos"), ("pos", "letter")):
        a = json.loads(tarnwick_group(tw, field, other, "fast"))
        b = json.loads(sqlite_group(sq, field, other))
        assert {o[field]: o["n_terms"] for o in a} == {o[field]: o["n_terms"] for o in b}, field
        assert tarnwick_group(tw, field, other, "fast") == tarnwick_group(tw, field, other, "general")


def bench(docs, rounds, workdir):
    tw_path = os.path.join(workdir, f"tw{len(docs)}")
    t_tw, tw = timed(lambda: build_tarnwick(tw_path, docs))
    t_sq, sq = timed(lambda: build_sqlite(os.path.join(workdir, f"sq{len(docs)}.db"), docs, False))
    sq_indexed = build_sqlite(os.path.join(workdir, f"sqi{len(docs)}.db"), docs, True)
    print(f"# {len(docs)} documents: load Tarnwick {t_tw:.1f} s, SQLite {t_sq:.1f} s", flush=True)
    check_same_groups(tw, sq)
    rows = queries(tw, sq, sq_indexed)
    times = {name: ([], []) for name, _, _ in rows}
    for r in range(rounds):
        for name, tw_fn, sq_fn in rows:
            # Alternate which engine goes first.
            order = [(0, tw_fn), (1, sq_fn)] if r % 2 == 0 else [(1, sq_fn), (0, tw_fn)]
            for side, fn in order:
                if fn is not None:
                    times[name][side].append(timed(fn)[0])
    out = []
    for name, _, _ in rows:
        t, s = times[name]
        mt = statistics.median(t) * 1000 if t else None
        ms = statistics.median(s) * 1000 if s else None
        out.append((len(docs), name, mt, ms))
    del tw
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--corpus", default=os.path.join(DEFAULT_DIR, "gcide.jsonl"))
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    docs = load(args.corpus)
    workdir = tempfile.mkdtemp(prefix="tw-retrieve-bench-")
    try:
        results = []
        for n in (len(docs) // 10, len(docs)):
            results.extend(bench(docs[:n], args.rounds, workdir))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print(f"| docs | query | Tarnwick ms | SQLite ms | ratio |")
    print("|---:|---|---:|---:|---:|")
    for n, name, mt, ms in results:
        fmt = lambda v: "-" if v is None else f"{v:.1f}"
        ratio = f"{mt / ms:.2f}" if mt is not None and ms is not None else "-"
        print(f"| {n} | {name} | {fmt(mt)} | {fmt(ms)} | {ratio} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
