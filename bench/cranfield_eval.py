#!/usr/bin/env python3
"""Relevance of search_bm25 on the Cranfield collection.

Indexes the 1400 abstracts (".T" as title, ".W" as content), runs the 225
queries as any-term BM25 searches and prints MAP@1000, nDCG@10 and P@10.
Queries are numbered by their position in cran.qry, as the judgments are.
Every judged pair counts as relevant for MAP and P@10; nDCG uses the graded
codes (1 best .. 4 least) as gains 4 .. 1.

Usage: bench/cranfield_eval.py [CRANFIELD_DIR]
(default: $TARNWICK_CRANFIELD, else ../shared/corpora/cranfield next to the
checkout or one level above it).
"""
import math
import os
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

    with tempfile.TemporaryDirectory() as tmp:
        db = tarnwick.Tarnwick(os.path.join(tmp, "cran"))
        db.add_batch([d for d, _ in docs], [f.get("W", "") for _, f in docs],
                     titles=[f.get("T", "").strip() for _, f in docs])
        ap_sum = ndcg_sum = p10_sum = 0.0
        n = 0
        for qi, text in enumerate(queries, start=1):
            judged = qrels.get(qi)
            if not judged:
                continue
            n += 1
            ranked = [r[0] for r in db.search_bm25(text, limit=1000, match_any=True)]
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
    print(f"Cranfield: {len(docs)} documents, {n} judged queries, any-term BM25")
    print(f"MAP@1000 {ap_sum / n:.4f}   nDCG@10 {ndcg_sum / n:.4f}   P@10 {p10_sum / n:.4f}")


if __name__ == "__main__":
    main()
