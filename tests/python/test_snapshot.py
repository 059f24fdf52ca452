"""snapshot.bin end to end: a store whose index is written as a snapshot and
reopened (the log holding only what came after) answers exactly as before;
the downgrade helper yields a legacy store that opens and answers alike; a
damaged snapshot refuses the open and changes no file."""
import json
import os
import random

import pytest

import tarnwick

# Metadata values of every kind: strings (one that looks like a typed key),
# bools, integers and floats, integers beyond 2^53, arrays, null, objects.
VALUES = ["x", "y", "\u0000#bool:true", True, False, 0, 1, 2.5, -7, 1e300, 3.0,
          9007199254740993, 18446744073709551615, -9223372036854775808,
          ["x", 2.5, True], [], [None], {"k": 1}, None]
FIELDS = ["s", "n", "arr", "big", "id"]
FILTERS = [
    {}, {"s": "x"}, {"s": "\u0000#bool:true"}, {"s": True}, {"n": {"$gt": 1}},
    {"n": {"$lte": 2.5}}, {"n": {"$gte": -7, "$lt": 1e300}}, {"big": 9007199254740993},
    {"big": 18446744073709551615}, {"arr": "x"}, {"arr": 2.5}, {"n": {"$exists": True}},
    {"arr": {"$exists": False}}, {"s": {"$in": ["x", "y"]}}, {"$not": {"n": 0}},
]


# What the legacy layouts can hold: no value that only the unindexed map
# (absent before the current layout) records.
LEGACY_VALUES = [v for v in VALUES if v != [] and v != [None] and not isinstance(v, dict)]


def random_doc(rng, values=VALUES):
    meta = {f: rng.choice(values) for f in rng.sample(FIELDS, rng.randrange(4))}
    words = ["alpha", "beta", "gamma", "delta"]
    content = " ".join(rng.choice(words) for _ in range(rng.randrange(6)))
    title = rng.choice([None, "", "Alpha beta"])
    return content, title, json.dumps(meta)


def run_ops(s, rng, model, ids, n, values=VALUES):
    for _ in range(n):
        i = rng.choice(ids)
        r = rng.random()
        if r < 0.25:
            s.delete(i)
            model.pop(i, None)
        elif r < 0.35:
            batch = rng.sample(ids, 3)
            docs = [random_doc(rng, values) for _ in batch]
            s.add_batch(batch, [d[0] for d in docs], titles=[d[1] for d in docs],
                        metadatas=[d[2] for d in docs])
            for b, d in zip(batch, docs):
                model.setdefault(b, d)
        else:
            d = random_doc(rng, values)
            s.add(i, d[0], title=d[1], metadata=d[2])
            model.setdefault(i, d)


def view(s, ids):
    """Every answer a reader can get about `ids`: the count, each content,
    and which ids each filter matches."""
    matches = {}
    for f in FILTERS:
        fj = json.dumps(f)
        matches[fj] = {i for i in ids if s.exists(json.dumps({"$and": [f, {"id": i}]}))}
    return s.count(), {i: s.get_content(i) for i in ids}, matches


def snapshot_then_reopen(path, s, more=None):
    """Writes the index as snapshot.bin with the log cut to what came after
    it, as a checkpoint leaves the store; `more(s)` writes after the
    snapshot (those records stay in the log). Returns a new handle."""
    wal = os.path.join(path, "wal.bin")
    s._test_write_snapshot(os.path.join(path, "snapshot.bin.tmp"))
    covered = os.path.getsize(wal)
    if more:
        more(s)
    del s
    os.replace(os.path.join(path, "snapshot.bin.tmp"), os.path.join(path, "snapshot.bin"))
    with open(wal, "rb") as f:
        tail = f.read()[covered:]
    with open(wal, "wb") as f:
        f.write(tail)
    return tarnwick.Tarnwick(path, wal_sync_interval_ms=0)


@pytest.mark.parametrize("seed", [11, 12, 13])
def test_random_store_answers_alike_after_snapshot_and_replay(tmp_path, seed):
    print("seed", seed)
    rng = random.Random(seed)
    path = str(tmp_path / "s")
    ids = [f"d{i}" for i in range(40)]
    model = {}
    s = tarnwick.Tarnwick(path, wal_sync_interval_ms=0)
    run_ops(s, rng, model, ids, 150)
    after_model = dict(model)

    def more(h):
        run_ops(h, rng, after_model, ids, 40)

    before_snapshot = view(s, ids)
    assert before_snapshot[0] == len(model)
    assert before_snapshot[1] == {i: (model[i][0] if i in model else None) for i in ids}
    # The reopened store must equal the live one after the later writes.
    run_after = []

    def more_and_view(h):
        more(h)
        run_after.append(view(h, ids))

    reopened = snapshot_then_reopen(path, s, more_and_view)
    assert view(reopened, ids) == run_after[0]
    assert reopened.count() == len(after_model)
    # Writes continue on the loaded index.
    reopened.add("fresh", "alpha", metadata='{"s": "x"}')
    assert reopened.exists('{"$and": [{"s": "x"}, {"id": "fresh"}]}')


def test_store_with_numbers_beyond_2_53_and_saturated_frequency(tmp_path):
    path = str(tmp_path / "s")
    s = tarnwick.Tarnwick(path, wal_sync_interval_ms=0)
    s.add("big", "many " * 70000, metadata='{"v": 9007199254740993}')
    s.add("near", "many", metadata='{"v": 9007199254740992}')
    ids = ["big", "near"]
    filters = ['{"v": 9007199254740993}', '{"v": 9007199254740992}', '{"v": {"$gt": 9007199254740991}}']
    before = [[i for i in ids if s.exists('{"$and": [%s, {"id": "%s"}]}' % (f, i))] for f in filters]
    s = snapshot_then_reopen(path, s)
    after = [[i for i in ids if s.exists('{"$and": [%s, {"id": "%s"}]}' % (f, i))] for f in filters]
    assert after == before
    assert before[0] == ["big"]
    assert s.get_content("big") == "many " * 70000


def test_downgrade_yields_a_legacy_store_that_opens_and_answers_alike(tmp_path):
    rng = random.Random(5)
    path = str(tmp_path / "s")
    ids = [f"d{i}" for i in range(30)]
    s = tarnwick.Tarnwick(path, wal_sync_interval_ms=0)
    run_ops(s, rng, {}, ids, 120, LEGACY_VALUES)
    s = snapshot_then_reopen(path, s)
    original = view(s, ids)
    del s
    # Sidecars that describe the current snapshot; the helper must remove
    # them, or the next open would refuse the rewritten file.
    for name in ["integrity.bin", "snapshot.witness", "store.id"]:
        with open(os.path.join(path, name), "wb") as f:
            f.write(b"describes the old snapshot")
    size_before = os.path.getsize(os.path.join(path, "snapshot.bin"))
    assert tarnwick._downgrade_snapshot_to_legacy_v3(path) is None
    for name in ["integrity.bin", "snapshot.witness", "store.id"]:
        assert not os.path.exists(os.path.join(path, name))
    # V3 drops the term frequencies, the unindexed map and the key format.
    assert os.path.getsize(os.path.join(path, "snapshot.bin")) < size_before
    legacy = tarnwick.Tarnwick(path)
    assert view(legacy, ids) == original
    del legacy
    # Downgrading again works without any sidecar present.
    tarnwick._downgrade_snapshot_to_legacy_v3(path)
    assert view(tarnwick.Tarnwick(path), ids) == original


def test_downgrade_without_snapshot(tmp_path):
    with pytest.raises(OSError, match="^no snapshot$"):
        tarnwick._downgrade_snapshot_to_legacy_v3(str(tmp_path))
    (tmp_path / "snapshot.bin").write_bytes(b"\x01\x02")
    with pytest.raises(OSError, match="does not contain one complete known layout"):
        tarnwick._downgrade_snapshot_to_legacy_v3(str(tmp_path))
    assert (tmp_path / "snapshot.bin").read_bytes() == b"\x01\x02"


REFUSAL = "Tarnwick snapshot.bin exists but could not be read ({}). Refusing to open"
NO_LAYOUT = "snapshot.bin does not contain one complete known layout"


@pytest.mark.parametrize("name,damage,env,reason", [
    ("zero length", lambda b: b"", {}, NO_LAYOUT),
    ("truncated", lambda b: b[:len(b) // 2], {}, NO_LAYOUT),
    ("last byte cut", lambda b: b[:-1], {}, NO_LAYOUT),
    ("trailing byte", lambda b: b + b"\x00", {}, NO_LAYOUT),
    ("count beyond the file", lambda b: (1 << 60).to_bytes(8, "little") + b[8:], {}, NO_LAYOUT),
    ("over the size limit", lambda b: b, {"TARNWICK_MAX_SNAPSHOT_BYTES": "64"},
     "snapshot.bin exceeds sane limit: {} bytes > 64 bytes"),
])
def test_damaged_snapshot_refuses_open_and_changes_nothing(tmp_path, monkeypatch, name, damage,
                                                           env, reason):
    path = str(tmp_path / "s")
    s = tarnwick.Tarnwick(path, wal_sync_interval_ms=0)
    s.add("a", "alpha", metadata='{"n": 1}')
    s = snapshot_then_reopen(path, s, lambda h: h.add("b", "beta"))
    del s
    snap = os.path.join(path, "snapshot.bin")
    with open(snap, "rb") as f:
        good = f.read()
    bad = damage(good)
    with open(snap, "wb") as f:
        f.write(bad)
    with open(os.path.join(path, "wal.bin"), "rb") as f:
        wal = f.read()
    listing = sorted(os.listdir(path))
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    with pytest.raises(OSError) as err:
        tarnwick.Tarnwick(path)
    assert str(err.value).startswith(REFUSAL.format(reason.format(len(bad))))
    assert "TARNWICK_ALLOW_SNAPSHOT_SALVAGE=1" in str(err.value)
    with open(snap, "rb") as f:
        assert f.read() == bad
    with open(os.path.join(path, "wal.bin"), "rb") as f:
        assert f.read() == wal
    assert sorted(os.listdir(path)) == listing


@pytest.mark.parametrize("publishing,expected", [
    (None, OSError),
    ("checkpoint.pending", tarnwick.RecoveryRequiredError),
    ("vacuum.journal", tarnwick.RecoveryRequiredError),
])
def test_readonly_open_of_unreadable_snapshot(tmp_path, publishing, expected):
    """A read-only open that cannot read snapshot.bin reports damage, unless
    a checkpoint's or vacuum's file is present: then, with no writer holding
    the lock to finish it, it is told that a writable open must recover the
    store first."""
    path = str(tmp_path / "s")
    s = tarnwick.Tarnwick(path, wal_sync_interval_ms=0)
    s.add("a", "alpha")
    s = snapshot_then_reopen(path, s)
    del s
    with open(os.path.join(path, "snapshot.bin"), "ab") as f:
        f.write(b"\x00")
    if publishing:
        open(os.path.join(path, publishing), "wb").close()
    with pytest.raises(expected) as err:
        tarnwick.Tarnwick(path, open_readonly_wal=True)
    # Damage is a plain OSError naming the file (the module's OSError class
    # keeps str() the engine's text once filename is set).
    kind = type(err.value)
    assert kind is expected or (expected is OSError and kind.__bases__ == (OSError,)), kind
    # A publication visible before the load starts is refused before the
    # snapshot is read; only damage names the snapshot's defect.
    assert (NO_LAYOUT in str(err.value)) == (publishing is None)
    if publishing is None:
        assert err.value.filename == os.path.join(path, "snapshot.bin")


def test_a_store_without_term_frequencies_ranks_as_before(tmp_path):
    # The legacy layout keeps no term frequencies: ranked searches count the
    # query's terms by reading each candidate's stored text instead, and
    # must give the same hits with the same scores as the full index and
    # the float32 model.
    from test_search_bm25 import GROUPS, VOCAB, Model, apply_random_ops

    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    path = str(tmp_path / "s")
    s = tarnwick.Tarnwick(path, wal_sync_interval_ms=0)
    model = Model()
    apply_random_ops(rng, s, model, 200, [0])
    s.persist()
    bm25 = [" ".join(rng.choice(VOCAB) for _ in range(rng.randint(1, 3))) for _ in range(8)]
    boolean = ["alpha OR beta", "+gamma -delta", "title:kappa", "(eta OR theta)^2 iota"]
    group = rng.choice(GROUPS)
    flt = json.dumps({"g": group})

    def answers(h):
        return ([h.search_bm25(q, limit=50) for q in bm25] +
                [h.search_bm25(q, limit=50, filter=flt, match_any=True) for q in bm25] +
                [h.search_query(q, limit=50) for q in boolean])

    full = answers(s)
    del s
    tarnwick._downgrade_snapshot_to_legacy_v3(path)
    legacy = tarnwick.Tarnwick(path)
    assert answers(legacy) == full, seed
    for q, rows in zip(bm25, full):
        assert [(r[0], r[1]) for r in rows] == model.search(q, 50), (seed, q)
