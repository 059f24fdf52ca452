#!/usr/bin/env python3
"""A small application written against the Python API: 8,000 articles with
metadata, indexed, searched every way, paged, updated, grouped, sorted and
reopened from a second process.

    python3 examples/notes_app.py [STORE_DIR]

STORE_DIR is created (default: a temporary directory, removed at the end).
The text is generated from a fixed seed, so every run prints the same."""
import json
import os
import random
import subprocess
import sys
import tempfile

import tarnwick

TOPICS = {
    "sea": "ship sail harbour wave anchor tide vessel boat crew storm",
    "sky": "cloud rain wind thunder sunlight weather breeze frost snow storm",
    "city": "street tower bridge market traffic station square lantern crowd",
    "wood": "forest oak birch river trail moss fern owl cabin meadow",
}
COMMON = "the a of and in on with for under over near quiet bright old new".split()


def make_articles(n, seed=34):
    rng = random.Random(seed)
    for i in range(n):
        topic = rng.choice(sorted(TOPICS))
        words = TOPICS[topic].split()
        body = " ".join(rng.choice(words if rng.random() < 0.6 else COMMON)
                        for _ in range(rng.randrange(20, 60)))
        if i % 97 == 0:
            body += " regulation of harbour traffic"
        title = f"{rng.choice(words).capitalize()} {rng.choice(words)}"
        meta = {"topic": topic, "year": 1990 + rng.randrange(35), "stars": rng.randrange(1, 6),
                "tags": rng.sample(["long", "short", "draft", "review"], rng.randrange(0, 3))}
        yield f"art-{i:05d}", body, title, meta


def show(label, rows):
    assert rows, f"{label}: no hits"
    print(f"{label}: " + ", ".join(f"{r.id}({r.score:.2f})" for r in rows))


def main(path):
    with tarnwick.Tarnwick(path) as store:
        # Index: a generator straight into one batch write, metadata as dicts.
        articles = list(make_articles(8000))
        store.add_batch((a[0] for a in articles), (a[1] for a in articles),
                        titles=(a[2] for a in articles), metadatas=(a[3] for a in articles))
        print("documents:", store.count())

        show("phrase", store.search_bm25('"harbour traffic"', limit=3))
        show("boolean", store.search_query("+storm -sky (ship OR boat)", limit=3))
        show("filtered", store.search_bm25("bridge", filter={"year": {"$gte": 2020},
                                                           "tags": "review"}, limit=3))
        show("typo-tolerant", store.search("harbur", fuzzy_dist=1, limit=3))
        show("prefix", store.search_query("regul*", limit=3))
        top = store.search_bm25("owl meadow", highlight=True, limit=1)[0]
        print("highlighted:", top.id, top.highlight[:80])

        # Pages, and the total behind them.
        total = store.count_matches("storm")
        pages = [store.search_bm25("storm", page=p, page_size=50) for p in range(3)]
        print("storm: total", total, "first pages", [len(p) for p in pages])
        assert total == len(store.search_bm25("storm", limit=10**6))

        # Group by a field, and sort by another.
        print("topics of 'storm':", store.facets("topic", query="storm"))
        print("stars of 2024:", store.facets("stars", filter={"year": 2024}))
        newest = store.search_bm25("lantern", sort_by="year", descending=True, limit=3)
        print("newest 'lantern':", [(r.id, r.metadata_dict()["year"]) for r in newest])

        # Delete and update.
        store.delete("art-00000")
        removed = store.delete_by_filter({"tags": "draft", "year": {"$lt": 1995}})
        doc_id, _, title, meta = articles[1]
        meta = dict(meta, stars=5, tags=["updated"])
        store.replace(doc_id, "rewritten harbour notes", title=title, metadata=meta)
        print("deleted", 1 + removed, "updated", doc_id, "now", store.count())
        store.persist()
        expected = store.count()

    # A second process sees the same store.
    code = ("import sys, tarnwick\n"
            "with tarnwick.Tarnwick(sys.argv[1], open_readonly_wal=True) as s:\n"
            "    print(s.count(), s.retrieve_items({'id': 'art-00001'})[0].metadata_dict()['tags'])\n")
    out = subprocess.run([sys.executable, "-c", code, path], check=True, capture_output=True,
                         text=True).stdout.split(maxsplit=1)
    print("second process:", out[0], "documents,", "art-00001 tags", out[1].strip())
    assert int(out[0]) == expected and json.loads(out[1].replace("'", '"')) == ["updated"]


if __name__ == "__main__":
    if len(sys.argv) > 1:
        main(sys.argv[1])
    else:
        with tempfile.TemporaryDirectory() as tmp:
            main(os.path.join(tmp, "notes"))
