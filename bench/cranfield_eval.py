#!/usr/bin/env python3
"""Relevance of search_bm25 on the Cranfield collection, beside SQLite FTS5.

Indexes the 1400 abstracts (".T" as title, ".W" as content) in four engines
in one run: Tarnwick with the standard analyzer and with analyzer="english"
(Snowball stemming and a 33-word stop list), and SQLite FTS5 with its plain
unicode61 tokenizer and with its porter stemmer (its queries stripped of the
same 33 stop words, since FTS5 has no stop list). Runs the 225 queries as
any-term BM25 searches and prints MAP@1000, nDCG@10 and P@10 per engine.
Queries are numbered by their position in cran.qry, as the judgments are.
Every judged pair counts as relevant for MAP and P@10; nDCG uses the graded
codes (1 best .. 4 least) as gains 4 .. 1.

Usage: bench/cranfield_eval.py [CRANFIELD_DIR]
(default: $TARNWICK_CRANFIELD, else ../shared/corpora/cranfield next to the
checkout or one level above it).
"""
import math
import os
import re
import sqlite3
import sys
import tempfile
from pathlib import Path

import tarnwick


def default_dir():
    env = os.environ.get("TARNWICK_CRANFIELD")
    if env:
        return Path(env)
    root = Path(__file__).resolve().parent.parent
    for up in (root.parent, root.parent.parent):
        p = up / "shared" / "corpora" / "cranfield"
        if p.is_dir():
            return p
    return root.parent / "shared" / "corpora" / "cranfield"


def parse_sections(path):
    """Yields (id, {field letter: text}) for the .I-delimited records."""
    rec_id, fields, cur = None, {}, None
    for line in path.read_text(errors="replace").splitlines():
        if line.startswith(".I "):
            if rec_id is not None:
                yield rec_id, fields
            rec_id, fields, cur = line[3:].strip(), {}, None
        elif len(line) == 2 and line.startswith("."):
            cur = line[1]
            fields.setdefault(cur, "")
        elif cur is not None:
            fields[cur] += line + "\n"
    if rec_id is not None:
        yield rec_id, fields


def main():
    base = Path(sys.argv[1]) if len(sys.argv) > 1 else default_dir()
    docs = list(parse_sections(base / "cran.all.1400"))
    queries = [f.get("W", "") for _, f in parse_sections(base / "cran.qry")]
    qrels = {}
    for line in (base / "cranqrel").read_text().splitlines():
        parts = line.split()
        if len(parts) < 3:
            continue
        q, d, code = int(parts[0]), parts[1], int(parts[2])
        if 1 <= code <= 4:
            qrels.setdefault(q, {})[d] = 5 - code

    titles = [f.get("T", "").strip() for _, f in docs]
    contents = [f.get("W", "") for _, f in docs]
    ids = [d for d, _ in docs]
    print(f"Cranfield: {len(docs)} documents, {sum(1 for q in range(1, len(queries) + 1) if q in qrels)}"
          " judged queries, any-term BM25")
    print(f"{'engine':<28} {'MAP@1000':>9} {'nDCG@10':>8} {'P@10':>7}")
    with tempfile.TemporaryDirectory() as tmp:
        for analyzer in ("standard", "english"):
            db = tarnwick.Tarnwick(os.path.join(tmp, analyzer), analyzer=analyzer)
            db.add_batch(ids, contents, titles=titles)
            report(f"Tarnwick {analyzer}", queries, qrels,
                   lambda q: [r[0] for r in db.search_bm25(q, limit=1000, match_any=True)])
    for name, tokenizer, stop in (("FTS5 unicode61", "unicode61", set()),
                                  ("FTS5 porter + stop list", "porter unicode61", STOP)):
        con = sqlite3.connect(":memory:")
        con.execute(f"CREATE VIRTUAL TABLE t USING fts5(id UNINDEXED, title, content, "
                    f"tokenize='{tokenizer}')")
        con.executemany("INSERT INTO t VALUES (?, ?, ?)", zip(ids, titles, contents))
        report(name, queries, qrels, lambda q, con=con, stop=stop: fts5_search(con, q, stop))


# Lucene's classic English stop set, the list the English analyzer uses.
STOP = {"a", "an", "and", "are", "as", "at", "be", "but", "by", "for", "if", "in", "into", "is",
        "it", "no", "not", "of", "on", "or", "such", "that", "the", "their", "then", "there",
        "these", "they", "this", "to", "was", "will", "with"}


def fts5_search(con, text, stop):
    words = [w for w in re.findall(r"[a-z0-9]+", text.lower()) if w not in stop]
    if not words:
        return []
    match = " OR ".join(f'"{w}"' for w in dict.fromkeys(words))
    rows = con.execute("SELECT id FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT 1000", (match,))
    return [r[0] for r in rows]


def report(name, queries, qrels, search):
    ap_sum = ndcg_sum = p10_sum = 0.0
    n = 0
    for qi, text in enumerate(queries, start=1):
        judged = qrels.get(qi)
        if not judged:
            continue
        n += 1
        ranked = search(text)
        hits, precisions = 0, 0.0
        for rank, d in enumerate(ranked, start=1):
            if d in judged:
                hits += 1
                precisions += hits / rank
        ap_sum += precisions / len(judged)
        p10_sum += sum(1 for d in ranked[:10] if d in judged) / 10
        dcg = sum(judged.get(d, 0) / math.log2(r + 1) for r, d in enumerate(ranked[:10], 1))
        ideal = sorted(judged.values(), reverse=True)[:10]
        idcg = sum(g / math.log2(r + 1) for r, g in enumerate(ideal, 1))
        ndcg_sum += dcg / idcg if idcg else 0.0
    print(f"{name:<28} {ap_sum / n:>9.4f} {ndcg_sum / n:>8.4f} {p10_sum / n:>7.4f}")


if __name__ == "__main__":
    main()
