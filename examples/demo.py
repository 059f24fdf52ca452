"""Index the WordNet dictionary into a store and search it three ways.

    python examples/demo.py [--limit N] [store_dir]

Reads WordNet 3.0 from Debian's `wordnet-base` package (scripts/setup.sh
installs it), writes it as JSON Lines (one document per synset: the first
lemma as title, the definition as content, part of speech and lemmas as
metadata), indexes that file with the command-line tool's code (progress bar
on a terminal), then runs one search of each kind, reads a document back,
keeps a point-in-time view across a delete, and checkpoints.

When the package is missing it falls back to a small built-in text.
"""
import argparse
import json
import os
import re
import sys
import tempfile
import time

import tarnwick
from tarnwick_cli.cli import Fields, IndexResult, index_lines, snippet_parts

WORDNET_DIR = os.environ.get("TARNWICK_WORDNET_DIR", "/usr/share/wordnet")
WORDNET_FILES = [("noun", "n", "data.noun"), ("verb", "v", "data.verb"),
                 ("adj", "a", "data.adj"), ("adv", "r", "data.adv")]

BUILT_IN = [
    {"id": "doc-1", "title": "lighthouse", "content": "a tower with a light that guides ships at sea",
     "metadata": {"pos": "noun"}},
    {"id": "doc-2", "title": "harbour", "content": "a sheltered port where ships can take refuge",
     "metadata": {"pos": "noun"}},
    {"id": "doc-3", "title": "sail", "content": "travel on water propelled by wind",
     "metadata": {"pos": "verb"}},
]


def wordnet_documents():
    """One document per synset of the data files: `offset lex_filenum ss_type
    w_cnt word lex_id ... | gloss`, with w_cnt in hexadecimal."""
    for pos, letter, fname in WORDNET_FILES:
        with open(os.path.join(WORDNET_DIR, fname), encoding="utf-8") as f:
            for line in f:
                if line.startswith("  "):  # licence header
                    continue
                head, _, gloss = line.partition(" | ")
                parts = head.split()
                offset, w_cnt = parts[0], int(parts[3], 16)
                # Adjectives may carry a syntactic marker: able(a), galore(ip).
                lemmas = [re.sub(r"\((a|p|ip)\)$", "", w) for w in parts[4:4 + 2 * w_cnt:2]]
                yield {"id": f"wn:{offset}-{letter}", "title": lemmas[0].replace("_", " "),
                       "content": gloss.strip(),
                       "metadata": {"pos": pos, "lemmas": lemmas, "n_lemmas": len(lemmas)}}


def write_jsonl(path, limit):
    have_wordnet = os.path.exists(os.path.join(WORDNET_DIR, "data.noun"))
    docs = wordnet_documents() if have_wordnet else iter(BUILT_IN)
    n = 0
    with open(path, "w", encoding="utf-8") as out:
        for doc in docs:
            if limit and n >= limit:
                break
            out.write(json.dumps(doc, ensure_ascii=False) + "\n")
            n += 1
    source = f"WordNet ({WORDNET_DIR})" if have_wordnet else "the built-in sample (no wordnet-base)"
    return n, source


def show(title, rows):
    print(f"\n{title}")
    if not rows:
        print("  (no hits)")
    for doc_id, score, doc_title, _meta, content, snippet in rows:
        # The snippet is HTML with the matched words in <em>: shown as *word*.
        text = ("".join(f"*{part}*" if matched else part for part, matched in snippet_parts(snippet))
                if snippet else content or "")
        text = " ".join(text.split())
        print(f"  {score:7.3f}  {doc_id:<16} {doc_title:<20} {text[:70]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("store", nargs="?", help="store directory (default: a new temporary one)")
    parser.add_argument("--limit", type=int, default=0, help="index only the first N synsets")
    args = parser.parse_args()
    path = args.store or tempfile.mkdtemp(prefix="tarnwick-demo-")

    jsonl = os.path.join(tempfile.mkdtemp(prefix="tarnwick-demo-src-"), "wordnet.jsonl")
    n, source = write_jsonl(jsonl, args.limit)
    print(f"converted {n} documents from {source} into {jsonl}")

    store = tarnwick.Tarnwick(path, wal_sync_interval_ms=0)
    from tqdm import tqdm
    result = IndexResult()
    start = time.monotonic()
    with open(jsonl, "rb") as f, tqdm(total=n, unit=" docs", unit_scale=True, desc="indexing",
                                      disable=not sys.stderr.isatty()) as bar:
        index_lines(store, f, Fields(), 2000, bar, result)
    elapsed = time.monotonic() - start
    print(f"indexed into {path}: {store.count()} documents in {elapsed:.1f} s "
          f"({result.documents / max(elapsed, 1e-9):,.0f} docs/s)")

    show("search_bm25('light wave', highlight=True): BM25 over titles and definitions",
         store.search_bm25("light wave", limit=5, highlight=True, return_content=True))
    show('search_query(\'+ship -boat "at sea" OR harbor\', filter nouns): boolean language',
         store.search_query('+ship -boat "at sea" OR harbor', filter='{"pos": "noun"}', limit=5,
                            highlight=True, return_content=True))
    show("search('lighthuose', fuzzy_dist=2): plain search, typo-tolerant",
         store.search("lighthuose", fuzzy_dist=2, limit=5, highlight=True, return_content=True))

    first_id = store.search_bm25("light", limit=1)[0][0] if store.count() else None
    if first_id:
        print(f"\nget_content({first_id!r}) -> {store.get_content(first_id)!r}")
    with store.begin_read() as txn:  # a point-in-time view
        removed = store.delete_by_filter('{"pos": "adv"}')
        print(f"delete_by_filter({{\"pos\": \"adv\"}}) removed {removed}; the store holds "
              f"{store.count()}, the read transaction still sees {txn.count()}")
    store.persist()
    report = store.verify_integrity()
    print(f"persist(): checkpointed; verify_integrity() -> ok={report['ok']}")
    print(f"\nTry the command-line tool on it:\n  tarnwick search {path} 'light wave'"
          f"\n  tarnwick stats {path}")


if __name__ == "__main__":
    main()
