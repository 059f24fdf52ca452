"""Index a few real documents into a store, search them, read them back.

    python3 examples/demo.py [store_dir]

Uses the corpus samples next to the project when they are there, and a
handful of built-in documents otherwise.
"""
import json
import os
import sys
import tempfile

import tarnwick

SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared",
                       "corpora", "samples", "wordnet.jsonl")

BUILT_IN = [
    {"id": "doc-1", "title": "Greeting", "content": "Hello world", "metadata": {"lang": "en"}},
    {"id": "doc-2", "title": "Salut", "content": "Bonjour le monde", "metadata": {"lang": "fr"}},
]


def load_documents(limit=2000):
    if not os.path.exists(SAMPLES):
        return BUILT_IN
    with open(SAMPLES, encoding="utf-8") as f:
        return [json.loads(line) for _, line in zip(range(limit), f)]


def main() -> None:
    path = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="tarnwick-demo-")
    store = tarnwick.Tarnwick(path, wal_sync_interval_ms=0)
    docs = load_documents()
    store.add_batch(
        [d["id"] for d in docs],
        [d["content"] for d in docs],
        titles=[d["title"] or None for d in docs],
        metadatas=[json.dumps(d["metadata"]) for d in docs],
    )
    print(f"store at {path}: {store.count()} document(s)")
    # A query made of words of the first document's title and content.
    first = docs[0]
    words = [w for w in (first["title"] + " " + first["content"]).split() if w.isalpha()][:3]
    query = " ".join(words)
    or_query = " OR ".join(words)
    for name, text, run in [
        ("search_bm25", query,
         lambda: store.search_bm25(query, limit=3, match_any=True, highlight=True)),
        ("search_query", or_query, lambda: store.search_query(or_query, limit=3)),
        ("search, fuzzy_dist=1", query,
         lambda: store.search(query, limit=3, fuzzy_dist=1, match_any=True)),
    ]:
        print(f"{name}({text!r}):")
        for doc_id, score, title, _meta, _content, snippet in run():
            print(f"  {score:7.3f}  {doc_id}  {title!r}" + (f"  {snippet[:60]!r}" if snippet else ""))
    print(f"{first['id']!r}: {store.get_content(first['id'])[:70]!r}")
    field, value = next(iter(first["metadata"].items()))
    flt = json.dumps({field: value})
    print(f"exists({flt}) -> {store.exists(flt)}")
    with store.begin_read() as txn:  # a point-in-time view
        removed = store.delete_by_filter(flt)
        print(f"delete_by_filter({flt}) removed {removed}; {store.count()} left, "
              f"the read transaction still sees {txn.count()}")
    store.persist()
    print(f"persist(): verify_integrity -> ok={store.verify_integrity()['ok']}")
    del store
    print(f"reopened: {tarnwick.Tarnwick(path).count()} document(s) from the checkpoint")

if __name__ == "__main__":
    main()
