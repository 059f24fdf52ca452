"""tarnwick_cluster on a local Ray cluster against one store holding the
same documents.

Documents from the corpus samples go into a 3-shard cluster and into one
store, with the same deletes. Random queries then run through both: BM25
and boolean rankings must carry the same float32 scores in the same order,
each id in a place the one store gives the same score (ties between ids may
order differently, since internal ids differ); plain search must find the
same documents; counts, retrieval and aggregation must agree. A shard actor
killed while a writer runs must lose no acknowledged write.

Ray starts once, for this module (num_cpus=2); the tests skip when Ray is not
installed.
"""
import json
import os
import random
import re
import subprocess
import sys
import threading
import time

import pytest

import tarnwick

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLES = ("wordnet", "gcide", "manpages", "fortunes_multi")


def samples_dir():
    env = os.environ.get("TARNWICK_SAMPLE_DIR")
    if env:
        return env
    for up in (os.path.dirname(ROOT), os.path.dirname(os.path.dirname(ROOT))):
        path = os.path.join(up, "shared", "corpora", "samples")
        if os.path.isdir(path):
            return path
    return None


# Module scope: this is the one module that uses Ray, and shutting it down
# afterwards keeps its threads out of the fork tests that run later.
@pytest.fixture(scope="module")
def ray_local():
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("Ray's own daemons would run under the preloaded sanitizer runtime; the "
                    "engine side of the cluster is covered by test_collection_stats.py")
    ray = pytest.importorskip(
        "ray", reason="Ray is not installed (pip install 'tarnwick[cluster]')")
    if not ray.is_initialized():
        ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    yield ray
    ray.shutdown()


def load_docs(rng, count):
    where = samples_dir()
    if where is None:
        pytest.skip("corpus samples not found (set TARNWICK_SAMPLE_DIR)")
    docs = []
    for name in SAMPLES:
        with open(os.path.join(where, f"{name}.jsonl"), encoding="utf-8") as f:
            lines = [json.loads(line) for line in f]
        for d in rng.sample(lines, min(len(lines), count // len(SAMPLES))):
            meta = {"src": name, "k": rng.randrange(20),
                    "tags": rng.sample(["x", "y", "z", "w"], rng.randint(0, 2))}
            if rng.random() < 0.8:
                meta["rank"] = rng.choice([rng.randrange(50), rng.random(), f"r{rng.randrange(9)}"])
            docs.append((d["id"], d["content"][:3000], d["title"], json.dumps(meta)))
    rng.shuffle(docs)
    return docs


class Pair:
    def __init__(self, cluster, store, vocab, seed):
        self.cluster, self.store, self.vocab, self.seed = cluster, store, vocab, seed


@pytest.fixture(scope="module")
def pair(ray_local, tmp_path_factory):
    from tarnwick_cluster import Cluster

    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    base = tmp_path_factory.mktemp("cluster")
    docs = load_docs(rng, 800)
    cluster = Cluster(str(base / "c"), shards=3)
    store = tarnwick.Tarnwick(str(base / "one"))
    half = len(docs) // 2
    for doc_id, content, title, meta in docs[:half]:  # one at a time, then in batches
        cluster.add(doc_id, content, title=title, metadata=meta)
        store.add(doc_id, content, title=title, metadata=meta)
    for at in range(half, len(docs), 97):
        chunk = docs[at:at + 97]
        args = ([d[0] for d in chunk], [d[1] for d in chunk])
        kw = dict(titles=[d[2] for d in chunk], metadatas=[d[3] for d in chunk])
        cluster.add_batch(*args, **kw)
        store.add_batch(*args, **kw)
    for doc_id, *_ in rng.sample(docs, 40):
        cluster.delete(doc_id)
        store.delete(doc_id)
    flt = json.dumps({"k": 7})
    assert cluster.delete_by_filter(flt) == store.delete_by_filter(flt) > 0
    words = set()
    for _, content, title, _ in docs:
        words.update(w for w in re.findall(r"[a-z]{3,}", (title + " " + content).lower()))
    vocab = sorted(words)
    yield Pair(cluster, store, vocab, seed)
    cluster.close()


FILTERS = [None, None, '{"src": "wordnet"}', '{"k": {"$lt": 10}}', '{"tags": "x"}']


def same_ranking(got, full, where):
    """`got` is a page of the one store's ranking `full`, up to ties: the
    same scores at the same places, every id once, in a place where `full`
    has the same score, with the same title and metadata."""
    by_id = {r[0]: r for r in full}
    assert len({r[0] for r in got}) == len(got), where
    for g in got:
        assert g[0] in by_id, (where, g[0])
        w = by_id[g[0]]
        assert (g[1], g[2], g[3]) == (w[1], w[2], w[3]), (where, g, w)


def check_page(cluster_rows, store_rows, full, where):
    assert [r[1] for r in cluster_rows] == [r[1] for r in store_rows], where
    same_ranking(cluster_rows, full, where)


def random_window(rng):
    if rng.random() < 0.5:
        return {"limit": rng.choice([1, 5, 10, 50])}
    return {"page": rng.randrange(4), "page_size": rng.choice([1, 3, 10])}


def boolean_query(rng, vocab):
    parts = []
    for _ in range(rng.randint(1, 4)):
        w = rng.choice(vocab)
        form = rng.random()
        if form < 0.15:
            w = f'"{w} {rng.choice(vocab)}"'
        elif form < 0.3:
            w = rng.choice(["title:", "body:"]) + w
        parts.append(rng.choice(["", "", "+", "-"]) + w + rng.choice(["", "", "^2"]))
        if rng.random() < 0.2:
            parts.append(rng.choice(["AND", "OR"]))
    return " ".join(parts)


def test_bm25_and_boolean_rankings_equal_one_store(pair):
    rng = random.Random(pair.seed + 1)
    common = pair.vocab[::7]  # a spread of frequent and rare words
    for n in range(400):
        boolean = n % 2 == 1
        flt = rng.choice(FILTERS)
        window = random_window(rng)
        if boolean:
            q = boolean_query(rng, common)
            kw = dict(filter=flt, default_operator=rng.choice([None, "and"]),
                      title_boost=rng.choice([1.0, 2.0]))
            method = "search_query"
        else:
            q = " ".join(rng.choice(common) for _ in range(rng.randint(1, 3)))
            kw = dict(filter=flt, match_any=rng.random() < 0.5)
            method = "search_bm25"
        where = (pair.seed, method, q, kw, window)
        got = getattr(pair.cluster, method)(q, **kw, **window)
        want = getattr(pair.store, method)(q, **kw, **window)
        full = getattr(pair.store, method)(q, **kw, limit=10**6)
        check_page(got, want, full, where)


def test_plain_search_finds_the_same_documents(pair):
    rng = random.Random(pair.seed + 2)
    for _ in range(80):
        q = " ".join(rng.choice(pair.vocab) for _ in range(rng.randint(1, 2)))
        kw = dict(filter=rng.choice(FILTERS), match_any=rng.random() < 0.5,
                  fuzzy_dist=rng.choice([0, 0, 1]))
        got = pair.cluster.search(q, limit=10**6, **kw)
        want = pair.store.search(q, limit=10**6, **kw)
        assert {r[0]: r[1] for r in got} == {r[0]: r[1] for r in want}, (pair.seed, q, kw)
        page = pair.cluster.search(q, page=1, page_size=5, **kw)
        assert [r[1] for r in page] == [r[1] for r in want[5:10]], (pair.seed, q, kw)


def test_rows_content_highlight_and_budget(pair):
    q = pair.vocab[len(pair.vocab) // 2]
    full = pair.store.search_bm25(q, limit=10**6)
    if not full:
        q, full = "the", pair.store.search_bm25("the", limit=10**6)
    for kw in ({"return_content": True}, {"highlight": True},
               {"return_content": True, "highlight": True}):
        got = pair.cluster.search_bm25(q, limit=5, **kw)
        by_id = {r[0]: r for r in pair.store.search_bm25(q, limit=10**6, **kw)}
        assert got and [r for r in got] == [by_id[r[0]] for r in got], kw
    for method in ("search", "search_bm25", "search_query"):
        with pytest.raises(ValueError, match="^search result exceeds max_result_bytes$"):
            getattr(pair.cluster, method)(q, max_result_bytes=0)
        assert getattr(pair.cluster, method)(q, max_result_bytes=10**12) == getattr(
            pair.cluster, method)(q)
    # The budget counts the merged page with one store's row charges: the
    # smallest budget one store accepts for a page is the smallest the
    # cluster accepts (on a query whose ranking has no ties to reorder).
    untied = None
    for word in pair.vocab[::11]:
        scores = [r[1] for r in pair.store.search_bm25(word, limit=6)]
        if len(scores) == 6 and len(set(scores)) == 6:
            untied = word
            break
    assert untied, pair.seed
    for method in ("search_bm25", "search_query"):
        for kw in ({"return_content": True}, {"highlight": True},
                   {"return_content": True, "highlight": True}, {}):
            for window in ({"limit": 3}, {"page": 1, "page_size": 2}):
                def one(b, method=method, kw=kw, window=window):
                    return getattr(pair.store, method)(untied, max_result_bytes=b, **kw, **window)
                lo, hi = 0, 1 << 32  # one fails at lo, passes at hi
                while hi - lo > 1:
                    mid = (lo + hi) // 2
                    try:
                        one(mid)
                        hi = mid
                    except ValueError:
                        lo = mid
                rows = getattr(pair.cluster, method)(untied, max_result_bytes=hi, **kw, **window)
                assert rows == one(hi), (method, kw, window)
                with pytest.raises(ValueError, match="^search result exceeds max_result_bytes$"):
                    getattr(pair.cluster, method)(untied, max_result_bytes=hi - 1, **kw, **window)
    assert pair.cluster.search_bm25(q, limit=0) == []
    assert pair.cluster.search_bm25(q, page_size=0) == []
    with pytest.raises(ValueError, match="search boost must be finite"):
        pair.cluster.search_query(q, title_boost=float("inf"))
    with pytest.raises(ValueError, match="^Invalid Filter JSON"):
        pair.cluster.search_bm25(q, filter="{")


def sort_value(v):
    """A metadata value as the aggregation orders it: numbers as doubles."""
    if isinstance(v, bool) or v is None or isinstance(v, str):
        return (type(v).__name__, v)
    return ("number", float(v))


def test_counts_retrieval_and_aggregation_equal_one_store(pair):
    c, s = pair.cluster, pair.store
    assert c.count() == s.count() == sum(c.shard_counts())
    for flt in ('{}', '{"src": "gcide"}', '{"k": {"$gte": 15}}', '{"tags": "y"}', '{"k": 7}'):
        assert c.exists(flt) == s.exists(flt), flt
        assert sorted(c.retrieve_items(flt)) == sorted(s.retrieve_items(flt)), flt
        for group, sort in (("src", "rank"), ("tags", "k"), ("k", "rank"), ("tags", "rank")):
            for desc in (True, False):
                args = (flt, group, sort, ["k", "src", "rank"], desc)
                got = json.loads(c.aggregate_unique(*args))
                want = json.loads(s.aggregate_unique(*args))
                # Groups with equal best sort values may pick different
                # documents, but the sequence of sort values is the same.
                assert [sort_value(o.get(sort)) for o in got] == [
                    sort_value(o.get(sort)) for o in want], args
                if group == "src":
                    assert {o["src"] for o in got} == {o["src"] for o in want}, args
    with pytest.raises(ValueError, match="^retrieve result exceeds max_result_bytes$"):
        c.retrieve_items("{}", max_result_bytes=100)
    with pytest.raises(ValueError, match="^aggregate result exceeds max_result_bytes$"):
        c.aggregate_unique("{}", "src", "k", ["k"], max_result_bytes=10)
    with pytest.raises(ValueError, match="^Invalid filter"):
        c.exists('{"$bogus": 1}')
    for doc_id, *_ in s.retrieve_items('{"src": "manpages"}')[:20]:
        assert c.get_content(doc_id) == s.get_content(doc_id)
    assert c.get_content("no-such-id") is None


def test_routing_reopen_and_shard_count(ray_local, tmp_path):
    from tarnwick_cluster import Cluster, shard_of

    root = str(tmp_path / "c")
    ids = [f"doc-{i}" for i in range(60)] + ["é-ü", "x" * 300]
    with Cluster(root, shards=4) as c:
        c.add_batch(ids, [f"body {i}" for i in range(len(ids))])
        c.delete("doc-3")
        assert c.count() == len(ids) - 1
        assert c.persist() is None
        assert c.verify_integrity()["ok"]
        assert c.vacuum() is True  # doc-3's shard compacts
        assert c.vacuum() is False  # nothing left to compact
        assert [r[0] for r in c.search_bm25("body", limit=100)].count("doc-3") == 0
    with pytest.raises(ValueError, match="holds 4 shards"):
        Cluster(root, shards=3)
    # Each shard's store holds exactly the ids routed to it; the hash does
    # not depend on the process (another interpreter, another hash seed).
    for i in range(4):
        db = tarnwick.Tarnwick(os.path.join(root, f"shard-{i:02d}"))
        held = {r[0] for r in db.retrieve_items("{}")}
        assert held == {d for d in ids if shard_of(d, 4) == i and d != "doc-3"}
        del db
    other = subprocess.run(
        [sys.executable, "-c", "import sys; from tarnwick_cluster.cluster import shard_of; "
         "print([shard_of(d, 4) for d in sys.argv[1:]])", *ids],
        capture_output=True, text=True, env=dict(os.environ, PYTHONHASHSEED="123"), check=True)
    assert other.stdout.strip() == str([shard_of(d, 4) for d in ids])
    with Cluster(root) as c:  # the count comes from the root
        assert c.shards == 4 and c.count() == len(ids) - 1
        assert c.get_content("é-ü") == f"body {len(ids) - 2}"


def restarted_pid(ray, actor, old):
    """The actor's process id once a new process answers."""
    deadline = time.time() + 60
    while True:
        try:
            pid = ray.get(actor.pid.remote())
            if pid != old:
                return pid
        except (ray.exceptions.RayActorError, ray.exceptions.ActorUnavailableError):
            pass
        assert time.time() < deadline, "the actor did not come back"
        time.sleep(0.2)


def test_killed_shard_loses_no_acknowledged_write(ray_local, tmp_path):
    from tarnwick_cluster import Cluster, ShardUnavailableError

    root = str(tmp_path / "c")
    acked, failures, stop = [], [], threading.Event()
    c = Cluster(root, shards=2)

    def writer():
        n = 0
        while not stop.is_set():
            doc_id = f"w{n}"
            n += 1
            try:
                if n % 5:
                    c.add(doc_id, f"kill test body {n}")
                    acked.append(doc_id)
                else:
                    batch = [f"{doc_id}-{j}" for j in range(4)]
                    c.add_batch(batch, ["batch body"] * 4)
                    acked.extend(batch)
            except ShardUnavailableError as exc:
                failures.append(exc)
            except Exception as exc:  # noqa: BLE001 - BatchWriteError names the committed
                if type(exc).__name__ != "BatchWriteError":
                    raise
                acked.extend(exc.committed)
                failures.append(exc)

    pids = [ray_local.get(c.actor(0).pid.remote())]
    t = threading.Thread(target=writer)
    t.start()
    try:
        for _ in range(3):
            time.sleep(0.7)
            ray_local.kill(c.actor(0), no_restart=False)
            pids.append(restarted_pid(ray_local, c.actor(0), pids[-1]))
        time.sleep(0.7)
    finally:
        stop.set()
        t.join(60)
    assert len(set(pids)) == 4 and acked
    # Calls in flight when the actor died failed with the shard's error.
    print(f"{len(failures)} writes failed during kills, {len(acked)} acknowledged")
    deadline = time.time() + 60
    while True:
        try:
            missing = [d for d in acked if c.get_content(d) is None]
            break
        except ShardUnavailableError:
            assert time.time() < deadline, "shard did not come back"
            time.sleep(0.5)
    assert missing == []
    c.close()
    with Cluster(root) as again:
        assert all(again.get_content(d) is not None for d in acked)
        assert again.count() >= len(acked)


def test_import_without_ray_says_how_to_install(tmp_path):
    blocker = tmp_path / "sitecustomize.py"
    blocker.write_text("import sys\nsys.modules['ray'] = None\n")
    env = dict(os.environ,
               PYTHONPATH=os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")]))
    r = subprocess.run([sys.executable, "-c", "import tarnwick_cluster"], capture_output=True,
                       text=True, env=env)
    assert r.returncode != 0
    assert "ImportError" in r.stderr and "pip install 'tarnwick[cluster]'" in r.stderr


def test_cli_index_search_stats(ray_local, tmp_path):
    """`tarnwick cluster index|search|stats` against the session's Ray."""
    address = ray_local.get_runtime_context().gcs_address
    docs = tmp_path / "docs.jsonl"
    lines = [{"id": f"d{i}", "title": f"t{i}", "content": f"common word{i % 3}",
              "metadata": {"i": i}} for i in range(30)]
    lines.insert(12, {"id": "bad", "content": 5})
    docs.write_text("".join(json.dumps(d) + "\n" for d in lines))
    root = str(tmp_path / "c")

    def run(*args):
        return subprocess.run([sys.executable, "-m", "tarnwick_cli", "cluster", *args,
                               "--address", address], capture_output=True, text=True,
                              timeout=300)

    r = run("search", root, "common")
    assert r.returncode == 2 and "no cluster at" in r.stderr
    r = run("index", root, str(docs), "--shards", "3", "--batch", "7")
    assert r.returncode == 2 and "line 13" in r.stderr, r.stderr
    r = run("stats", root, "--json")
    assert r.returncode == 0, r.stderr
    stats = json.loads(r.stdout)
    assert stats["shards"] == 3 and stats["documents"] == 12  # the lines before the bad one
    r = run("search", root, "word1", "--limit", "50")
    assert r.returncode == 0, r.stderr
    hits = [json.loads(line) for line in r.stdout.splitlines()]
    assert sorted(h["id"] for h in hits) == sorted(f"d{i}" for i in range(12) if i % 3 == 1)
    assert run("search", root, "absentword").returncode == 1


def test_package_types_check_strictly():
    pytest.importorskip("ray", reason="Ray is not installed (pip install 'tarnwick[cluster]')")
    if subprocess.run([sys.executable, "-m", "mypy", "--version"],
                      capture_output=True).returncode != 0:
        pytest.skip("mypy is not installed (scripts/setup.sh installs it)")
    r = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                        "-p", "tarnwick_cluster"], capture_output=True, text=True,
                       cwd=os.path.join(ROOT, "python"),
                       env=dict(os.environ, MYPYPATH=os.path.join(ROOT, "python")))
    assert r.returncode == 0, r.stdout + r.stderr
