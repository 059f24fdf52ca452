"""Index a few real documents into a store, then read them back.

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
    first = docs[0]
    print(f"{first['id']!r}: {store.get_content(first['id'])[:70]!r}")
    field, value = next(iter(first["metadata"].items()))
    query = json.dumps({field: value})
    print(f"exists({query}) -> {store.exists(query)}")
    removed = store.delete_by_filter(query)
    print(f"delete_by_filter({query}) removed {removed}; {store.count()} left")
    del store
    print(f"reopened: {tarnwick.Tarnwick(path).count()} document(s) after log replay")


if __name__ == "__main__":
    main()
