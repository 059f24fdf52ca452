"""vacuum(): compaction of deleted documents, its deferral to open readers,
the journaled commit with each of its failpoints (in a child process), and
the recovery of an interrupted vacuum by the next open."""
import decimal
import fcntl
import json
import os
import random
import subprocess
import sys
import threading
import time

import pytest

import tarnwick
from test_search_bm25 import VOCAB, Model, apply_random_ops, check_queries

STAGES = [
    # (failpoint, journal stage left behind, past the commit point)
    ("preparing", "Preparing", False),
    ("replacing-files", "ReplacingFiles", True),
    ("post-slot-compaction", "SlotsCompacted", True),
    ("post-intent-write", "CommitIntentWritten", True),
    ("post-file-replace", "FilesReplaced", True),
    ("commit-ready", "CommitReady", True),
    ("snapshot-temp-written", "SnapshotTempWritten", True),
    ("snapshot-replaced", "SnapshotReplaced", True),
    ("wal-reset", "WalReset", False),
]

COMMITTED_TEXT = (
    "Tarnwick vacuum failed after its commit point (OSError: Injected vacuum failpoint at {}). "
    "The next open will roll the compacted snapshot forward and reset the WAL, so this handle "
    "is no longer usable and must be reopened; do not retry writes on it.")
VACUUM_COMMITTING = ("Tarnwick: a vacuum is committing on this store; a read-only handle cannot"
                     + " " * 18 + "open a coherent view right now. Retry.")


def build_store(path, seed, checkpoint_midway=True):
    """A store with many deletions, re-adds and metadata; returns its model
    (ext id -> (content, title, metadata text)) and the BM25 model."""
    rng = random.Random(seed)
    db = tarnwick.Tarnwick(path)
    bm = Model()
    fold_field = [0]
    apply_random_ops(rng, db, bm, 250, fold_field)
    if checkpoint_midway:
        db.persist()
    apply_random_ops(rng, db, bm, 150, fold_field)
    # Numeric and unindexed metadata ride along with a few documents.
    for i in range(12):
        ext = f"m{i}"
        meta = {"g": "red", "n": i, "w": i * 1.5, "s": f"v{i % 3}"}
        body, title = "alpha " + " ".join(VOCAB[i:i + 3]), VOCAB[i + 5]
        db.add(ext, body, title=title, metadata=json.dumps(meta),
               skip_index=["s"] if i % 2 else None)
        bm.add(ext, body, title, "red")
        if i % 3 == 0:
            db.delete(ext)
            bm.delete(ext)
    return db, bm


def contents(db):
    """Every live document as retrieve_items gives it (internal id order)."""
    return db.retrieve_items("{}")


def metadata_answers(db):
    return [
        sorted(r[0] for r in db.retrieve_items(f)) for f in (
            '{"n": {"$gte": 4}}', '{"w": {"$lt": 9}}', '{"s": "v1"}', '{"g": "red"}',
            '{"g": "blue"}')
    ]


def live_size(path, name):
    report = tarnwick.Tarnwick(path).verify_integrity(flush=True)
    return {f["name"]: f["expected_len"] for f in report["files"]}[name]


def test_vacuum_compacts_and_keeps_every_answer(store_path):
    seed = random.randrange(1 << 30)
    print("seed", seed)
    rng = random.Random(seed)
    db, bm = build_store(store_path, seed)
    before_rows = contents(db)
    before_meta = metadata_answers(db)
    queries = [("alpha", True), ("alpha beta", False), ("gamma delta", True), ("mu nu", True)]
    before_hits = [db.search_bm25(q, limit=1000, match_any=a) for q, a in queries]
    db.persist()
    sizes_before = {f["name"]: f["expected_len"] for f in db.verify_integrity()["files"]}

    assert db.vacuum() is True
    # Same documents, in the same relative (internal id) order, same texts.
    assert contents(db) == before_rows
    assert metadata_answers(db) == before_meta
    # Scores depend only on live documents: unchanged, and equal to a float32
    # BM25 over the live documents.
    assert [db.search_bm25(q, limit=1000, match_any=a) for q, a in queries] == before_hits
    check_queries(rng, db, bm, seed, rounds=30)
    assert os.path.getsize(os.path.join(store_path, "wal.bin")) == 0
    report = db.verify_integrity()
    assert report["ok"] and report["verified"], report
    sizes_after = {f["name"]: f["expected_len"] for f in report["files"]}
    for name in ("docs.bin", "ids.bin", "titles.bin", "metadata.bin"):
        assert sizes_after[name] < sizes_before[name], (name, sizes_before, sizes_after)
    leftovers = [n for n in os.listdir(store_path)
                 if n.endswith((".vac", ".tmp")) or n.startswith("vacuum")]
    assert leftovers == []
    # Nothing left to reclaim.
    assert db.vacuum() is False

    # The handle goes on writing after the renumbering; a reopen (snapshot
    # only, then snapshot plus log) answers the same.
    apply_random_ops(rng, db, bm, 60, [100])
    check_queries(rng, db, bm, seed, rounds=10)
    rows = contents(db)
    del db
    db = tarnwick.Tarnwick(store_path)
    assert contents(db) == rows
    check_queries(rng, db, bm, seed, rounds=10)
    assert db.vacuum() in (True, False)
    check_queries(rng, db, bm, seed, rounds=10)


def test_vacuum_of_a_legacy_store_rebuilds_postings_from_text(store_path):
    # A store loaded from a layout without term frequencies or document
    # lengths: the vacuum tokenizes the kept documents again.
    seed = random.randrange(1 << 30)
    print("seed", seed)
    rng = random.Random(seed)
    db, bm = build_store(store_path, seed)
    db.persist()
    del db
    tarnwick._downgrade_snapshot_to_legacy_v3(store_path)
    db = tarnwick.Tarnwick(store_path)
    apply_random_ops(rng, db, bm, 80, [300])
    check_queries(rng, db, bm, seed, rounds=10)
    rows, meta = contents(db), metadata_answers(db)
    assert db.vacuum() is True
    assert contents(db) == rows
    assert metadata_answers(db) == meta
    check_queries(rng, db, bm, seed, rounds=30)
    del db
    db = tarnwick.Tarnwick(store_path)
    assert contents(db) == rows
    assert metadata_answers(db) == meta
    check_queries(rng, db, bm, seed, rounds=10)


def test_pin_taken_during_compaction_with_no_drain_time(store_path, monkeypatch):
    db = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=60000)
    n = 30000
    db.add_batch([f"d{i}" for i in range(n)], [f"alpha beta {i} " * 20 for i in range(n)])
    for i in range(0, n, 2):
        db.delete(f"d{i}")
    db.persist()
    rows = db.retrieve_items('{"id": "d1"}')
    monkeypatch.setenv("TARNWICK_VACUUM_DRAIN_MS", "0")
    result = []
    worker = threading.Thread(target=lambda: result.append(db.vacuum()))
    worker.start()
    vac = os.path.join(store_path, "docs.bin.vac")
    while not os.path.exists(vac) and worker.is_alive():
        time.sleep(0.0005)
    txn = db.begin_read()  # waits on the gate only while the commit runs
    worker.join()
    print("vacuum with a pin taken during compaction:", result)
    if result == [False]:
        # Deferred after one check: nothing of the vacuum is left, the
        # manifest is back and the transaction reads the uncompacted store.
        names = os.listdir(store_path)
        assert not [x for x in names if x.endswith(".vac") or x.startswith("vacuum")], names
        assert "integrity.bin" in names
        assert db.verify_integrity()["ok"]
        assert txn.count() == n // 2
        txn.close()
        monkeypatch.delenv("TARNWICK_VACUUM_DRAIN_MS")
        assert db.vacuum() is True
    else:
        # The compaction finished before the pin: the transaction began
        # after the commit and sees the renumbered store.
        assert result == [True]
        assert txn.count() == n // 2
        txn.close()
    assert db.retrieve_items('{"id": "d1"}') == rows
    assert db.count() == n // 2


def test_ids_are_dense_in_old_order_after_vacuum(store_path):
    db = tarnwick.Tarnwick(store_path)
    ids = [f"d{i}" for i in range(10)]
    # Every document scores the same for "same": ties are broken by internal
    # id, newest first.
    db.add_batch(ids, ["same"] * 10)
    for i in (0, 4, 9):
        db.delete(ids[i])
    survivors = [d for d in ids if d not in ("d0", "d4", "d9")]
    assert db.vacuum() is True
    assert [r[0] for r in db.search_bm25("same", limit=20)] == survivors[::-1]
    assert [r[0] for r in db.retrieve_items("{}")] == survivors
    assert os.path.getsize(os.path.join(store_path, "wal.bin")) == 0
    # A new document follows the survivors; a deleted id may come back.
    db.add("d0", "same")
    assert [r[0] for r in db.search_bm25("same", limit=20)][:2] == ["d0", "d8"]
    del db
    db = tarnwick.Tarnwick(store_path)
    assert [r[0] for r in db.retrieve_items("{}")] == survivors + ["d0"]


def test_vacuum_without_deletions_writes_nothing(store_path):
    db = tarnwick.Tarnwick(store_path)
    db.add("a", "alpha")
    db.persist()
    listing = sorted(os.listdir(store_path))
    assert db.vacuum() is False
    assert sorted(os.listdir(store_path)) == listing
    assert "integrity.bin" in listing
    empty = tarnwick.Tarnwick(store_path + "-empty")
    assert empty.vacuum() is False
    assert not os.path.exists(os.path.join(store_path + "-empty", "vacuum.journal"))


def test_vacuum_defers_to_open_read_transaction(store_path):
    db = tarnwick.Tarnwick(store_path)
    db.add_batch([f"d{i}" for i in range(6)], ["alpha beta"] * 3 + ["beta"] * 3)
    db.delete("d1")
    db.persist()
    listing = sorted(os.listdir(store_path))
    txn = db.begin_read()
    assert db.vacuum() is False
    # Nothing written, not even the journal; the manifest stays.
    assert sorted(os.listdir(store_path)) == listing
    assert txn.count() == 5
    assert [r[0] for r in txn.search_bm25("alpha", limit=10)] == ["d2", "d0"]
    txn.close()
    assert db.vacuum() is True
    assert db.count() == 5
    with db.begin_read() as fresh:
        assert [r[0] for r in fresh.search_bm25("beta", limit=10)] == ["d5", "d4", "d3", "d2",
                                                                       "d0"]


CHILD = r"""
import os, sys, tarnwick
path = sys.argv[1]
h = tarnwick.Tarnwick(path)
try:
    r = h.vacuum()
    print("RESULT", r)
except tarnwick.RecoveryRequiredError as e:
    print("RECOVERY", e)
    try:
        h.count()
    except tarnwick.RecoveryRequiredError as e2:
        print("AGAIN", str(e2) == str(e))
except OSError as e:
    print("OSERROR", type(e).__name__, e)
"""


def run_child(path, env_extra):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env.update(env_extra)
    out = subprocess.run([sys.executable, "-c", CHILD, path], env=env, capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout


def snapshot_of(db, bm_queries):
    return (contents(db), metadata_answers(db),
            [db.search_bm25(q, limit=1000, match_any=True) for q in bm_queries])


@pytest.mark.parametrize("stage,journal_stage,committed", STAGES)
def test_failpoint_then_recovery(tmp_path, stage, journal_stage, committed):
    seed = random.randrange(1 << 30)
    print("seed", seed, "stage", stage)
    rng = random.Random(seed)
    path = str(tmp_path / "s")
    db, bm = build_store(path, seed)
    queries = ["alpha", "beta gamma", "mu", "delta"]
    want = snapshot_of(db, queries)
    del db

    out = run_child(path, {"TARNWICK_VACUUM_FAIL_STAGE": stage})
    if stage == "preparing":
        assert out.startswith("OSERROR OSError Injected vacuum failpoint at preparing"), out
    elif committed:
        assert out.splitlines() == ["RECOVERY " + COMMITTED_TEXT.format(stage), "AGAIN True"]
    else:
        assert out.startswith("OSERROR OSError Injected vacuum failpoint at wal-reset"), out
    journal = json.loads(open(os.path.join(path, "vacuum.journal")).read())
    assert journal["stage"] == journal_stage
    assert set(journal) == {"mode", "stage", "created_at_epoch_ms", "original_capacity",
                            "desired_capacity"}

    # A read-only open sees the vacuum: while a writer holds the lock it asks
    # to retry; with the vacuum's process gone, for a writable open.
    fd = os.open(os.path.join(path, ".proc_lock"), os.O_RDWR)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        with pytest.raises(tarnwick.TransientStateError) as e:
            tarnwick.Tarnwick(path, open_readonly_wal=True)
        assert str(e.value) == VACUUM_COMMITTING
    finally:
        os.close(fd)
    with pytest.raises(tarnwick.RecoveryRequiredError, match="vacuum.journal"):
        tarnwick.Tarnwick(path, open_readonly_wal=True)

    db = tarnwick.Tarnwick(path)
    assert snapshot_of(db, queries) == want
    check_queries(rng, db, bm, seed, rounds=15)
    names = os.listdir(path)
    assert not [n for n in names if n.endswith(".vac") or n.startswith("vacuum")], names
    if committed or stage == "wal-reset":
        assert os.path.getsize(os.path.join(path, "wal.bin")) == 0
    # The recovered store is whole: it vacuums (or has nothing to), writes,
    # checkpoints and verifies, and a read-only open agrees.
    db.vacuum()
    apply_random_ops(rng, db, bm, 30, [200])
    db.persist()
    assert db.verify_integrity()["ok"]
    ro = tarnwick.Tarnwick(path, open_readonly_wal=True)
    check_queries(rng, ro, bm, seed, rounds=10)


def test_intent_and_journal_damage_refusals(store_path):
    db = tarnwick.Tarnwick(store_path)
    db.add_batch(["a", "b"], ["alpha", "beta"])
    db.delete("a")
    del db
    intent = os.path.join(store_path, "vacuum.intent.v2")
    journal = os.path.join(store_path, "vacuum.journal")
    legacy = os.path.join(store_path, "vacuum.intent")
    cases = [
        # (journal bytes or None, intent, legacy intent, refusal or None)
        (None, True, False, "vacuum intent exists without valid vacuum journal (fail closed)"),
        (None, True, True, "vacuum intent exists without valid vacuum journal (fail closed)"),
        (b'{"mode":"Rewrite"', True, False,
         "corrupt vacuum journal with intent present (fail closed): "),
        (b'{"mode":"Rewrite","stage":"Nowhere","created_at_epoch_ms":1,"original_capacity":1,'
         b'"desired_capacity":1}', True, False,
         "corrupt vacuum journal with intent present (fail closed): "),
        (b"garbage", False, False, None),
        (b"garbage", False, True, None),
        (None, False, True, None),
    ]
    for body, with_intent, with_legacy, refusal in cases:
        for p in (intent, journal, legacy):
            if os.path.exists(p):
                os.remove(p)
        if body is not None:
            open(journal, "wb").write(body)
        if with_intent:
            open(intent, "wb").write(b"tarnwick-vacuum-intent-v2")
        if with_legacy:
            open(legacy, "wb").write(b"x")
        open(os.path.join(store_path, "ids.bin.vac"), "wb").write(b"leftover")
        if refusal is not None:
            with pytest.raises(OSError) as e:
                tarnwick.Tarnwick(store_path)
            assert type(e.value) is OSError
            assert str(e.value).startswith(refusal), (body, str(e.value))
            assert os.path.exists(intent)
            continue
        db = tarnwick.Tarnwick(store_path)
        assert [r[0] for r in db.retrieve_items("{}")] == ["b"]
        for p in (journal, legacy, os.path.join(store_path, "ids.bin.vac")):
            assert not os.path.exists(p), (body, p)
        del db


def test_in_place_mode_is_recorded_and_intent_bytes(tmp_path):
    path = str(tmp_path / "s")
    db = tarnwick.Tarnwick(path)
    db.add_batch([f"d{i}" for i in range(20)], [f"alpha {i}" for i in range(20)])
    for i in range(0, 20, 3):
        db.delete(f"d{i}")
    want = db.retrieve_items("{}")
    del db
    out = run_child(path, {"TARNWICK_VACUUM_FAIL_STAGE": "  Post-Intent-WRITE ",
                           "TARNWICK_VACUUM_IN_PLACE": "1"})
    assert out.startswith("RECOVERY " + COMMITTED_TEXT.format("post-intent-write")), out
    journal = open(os.path.join(path, "vacuum.journal")).read()
    assert " " not in journal and not journal.endswith("\n")
    parsed = json.loads(journal)
    assert list(parsed) == ["mode", "stage", "created_at_epoch_ms", "original_capacity",
                            "desired_capacity"]
    assert parsed["mode"] == "InPlace" and parsed["stage"] == "CommitIntentWritten"
    assert parsed["desired_capacity"] == len(want) + 1000
    assert open(os.path.join(path, "vacuum.intent.v2"), "rb").read() == \
        b"tarnwick-vacuum-intent-v2"
    # A stage name that names no stage never fires.
    db = tarnwick.Tarnwick(path)
    assert db.retrieve_items("{}") == want
    db.delete("d1")
    del db
    assert run_child(path, {"TARNWICK_VACUUM_FAIL_STAGE": "nowhere"}) == "RESULT True\n"


def test_vacuum_when_every_document_was_deleted(store_path):
    db = tarnwick.Tarnwick(store_path)
    db.add_batch(["a", "b"], ["xx yy", "yy zz"], metadatas=['{"n": 1}', '{"n": 2}'])
    db.delete("a")
    db.delete("b")
    assert db.vacuum() is True
    assert db.count() == 0 and db.search_bm25("yy") == [] and db.retrieve_items("{}") == []
    db.add("a", "yy", metadata='{"n": 1}')
    assert [r[0] for r in db.search_bm25("yy")] == ["a"]
    del db
    db = tarnwick.Tarnwick(store_path)
    assert db.retrieve_items('{"n": {"$gte": 1}}') == [("a", "yy", "", '{"n": 1}')]
    assert db.verify_integrity()["ok"]


# ---- A legacy store's metadata, indexed again in the current key format ----

class Num:
    """A JSON number kept as its exact text."""

    def __init__(self, text):
        self.text = text

    def double(self):
        x = float(self.text)
        return x if x not in (float("inf"), float("-inf")) else None


def exact_integer(text):
    """The exact integer of a number text, as the metadata keys define it."""
    if text.lstrip("-").isdigit():
        v = int(text)
        if -(1 << 63) <= v < (1 << 64):
            return v
    x = float(text)
    if x in (float("inf"), float("-inf")) or x != int(x) or abs(x) >= 1e38:
        return None
    return int(x)


def parse_meta(text):
    return json.loads(text, parse_int=Num, parse_float=Num)


def same_scalar(value, q):
    """`value` (a parsed member or array element) equals the filter scalar q."""
    if isinstance(q, bool):
        return isinstance(value, bool) and value is q
    if isinstance(q, str):
        return isinstance(value, str) and value == q
    if not isinstance(value, Num) or value.double() is None:
        return False
    qi = exact_integer(q.text)
    if qi is not None and abs(qi) >= 1 << 53:
        return exact_integer(value.text) == qi
    return value.double() == float(q.text)


class MetaModel:
    """Filter answers over (metadata, skip_index) of the live documents."""

    def __init__(self):
        self.docs = {}

    def eq(self, field, q):
        out = set()
        for ext, (meta, skip) in self.docs.items():
            if field not in meta or field in skip:
                continue
            v = meta[field]
            items = v if isinstance(v, list) else [v]
            # Numbers inside arrays match equality; nested containers never.
            if any(same_scalar(e, q) for e in items if not isinstance(e, (list, dict))):
                out.add(ext)
        return out

    def present(self, field):
        return {e for e, (m, _) in self.docs.items() if m.get(field) is not None}

    def compare(self, field, op, x):
        out = set()
        for ext, (meta, skip) in self.docs.items():
            v = meta.get(field)
            if field in skip or not isinstance(v, Num) or v.double() is None:
                continue
            if (v.double() > x) if op == "$gt" else (v.double() < x):
                out.add(ext)
        return out


BIG = 1 << 53
NUMBER_TEXTS = ["0", "3", "3.0", "-7", "2.5", "-0.0", "0.1", "1e20", str(BIG), str(BIG + 1),
                str(-BIG - 1), str((1 << 64) + 5), str((1 << 63) + 3), "9007199254740993.0",
                "123456789012345678901234567890", "1e400"]
STRINGS = ["red", "true", "false", "", "\x00#bool:true", "\x00x", "é", "a\"b"]


def raw_value(rng, depth=0):
    """A random JSON value as text (numbers written exactly as chosen)."""
    kind = rng.randrange(7 if depth == 0 else 4)
    if kind == 0:
        return json.dumps(rng.choice(STRINGS))
    if kind == 1:
        return rng.choice(["true", "false"])
    if kind == 2:
        return rng.choice(NUMBER_TEXTS)
    if kind == 3:
        return "null"
    if kind == 4:
        n = rng.randrange(4)
        return "[" + ",".join(raw_value(rng, 1) for _ in range(n)) + "]"
    if kind == 5:
        return '{"in": ' + raw_value(rng, 1) + "}"
    return "[[1, \"red\"], " + raw_value(rng, 1) + "]"


# Member names as written in the text (escapes included) and as parsed.
FIELDS = [("s", "s"), ("n", "n"), ("mix", "mix"), ("k\\u00e9y", "kéy"), ("q\\\"t", "q\"t"),
          ("skip", "skip")]


def legacy_meta(rng):
    members = [f'"{raw}": {raw_value(rng)}' for raw, _ in FIELDS if rng.random() < 0.8]
    if rng.random() < 0.3:
        members.append('"id": "other"')
    if rng.random() < 0.2:  # a duplicate name: the last one counts
        members.append(f'"s": {raw_value(rng)}')
    return "{" + ", ".join(members) + "}"


def meta_filters():
    """(filter text, model answer as a function of the model)."""
    out = []
    for _, field in FIELDS:
        values = ([s for s in STRINGS] + [True, False]
                  + [Num(t) for t in NUMBER_TEXTS if t != "1e400"] + [Num("4")])
        for q in values:
            literal = q.text if isinstance(q, Num) else json.dumps(q)
            f = json.dumps(field)
            out.append((f"{{{f}: {literal}}}", lambda m, fl=field, q=q: m.eq(fl, q)))
            out.append((f'{{{f}: {{"$ne": {literal}}}}}',
                        lambda m, fl=field, q=q: set(m.docs) - m.eq(fl, q)))
        for x in (-1, 0, 2.5, 3, float(BIG)):
            for op in ("$gt", "$lt"):
                out.append((json.dumps({field: {op: x}}),
                            lambda m, fl=field, op=op, x=x: m.compare(fl, op, x)))
        out.append((json.dumps({field: {"$exists": True}}), lambda m, fl=field: m.present(fl)))
        out.append((json.dumps({field: {"$exists": False}}),
                    lambda m, fl=field: set(m.docs) - m.present(fl)))
        out.append((json.dumps({field: None}), lambda m, fl=field: set(m.docs) - m.present(fl)))
        out.append((json.dumps({field: {"$in": ["red", True, 3]}}),
                    lambda m, fl=field: m.eq(fl, "red") | m.eq(fl, True) | m.eq(fl, Num("3"))))
    return out


def check_meta_filters(db, model, seed):
    for text, answer in meta_filters():
        got = {r[0] for r in db.retrieve_items(text)}
        assert got == answer(model), (seed, text)


def shortest_decimal(x):
    """Shortest round-trip digits of x, written positionally."""
    if x == 0:
        return "0"
    text = format(decimal.Decimal(repr(x)), "f")
    return text[:-2] if text.endswith(".0") else text


def expected_value_keys(model):
    """Per field, the value keys the current format gives the live documents."""
    def int_key(n):
        v = exact_integer(n.text)
        return [b"\x00#int:%d" % v] if v is not None and abs(v) >= BIG else []

    def scalar_keys(v, in_array):
        if isinstance(v, bool):
            return [b"\x00#bool:" + (b"true" if v else b"false")]
        if isinstance(v, str):
            b = v.encode()
            return [b"\x00" + b if b.startswith(b"\x00") else b]
        if isinstance(v, Num) and v.double() is not None:
            num = [b"\x00#num:" + shortest_decimal(v.double()).encode()] if in_array else []
            return num + int_key(v)
        return []

    out = {}
    for meta, skip in model.docs.values():
        for field, v in meta.items():
            if field in skip or field in ("id", "_id"):
                continue
            items = v if isinstance(v, list) else [v]
            for e in items:
                out.setdefault(field, set()).update(scalar_keys(e, isinstance(v, list)))
    return {f: k for f, k in out.items() if k}


def snapshot_key_format(path):
    """The key format of snapshot.bin, which must decode whole in the
    current layout, and its value keys per field."""
    from test_docs_formats import Reader
    with open(os.path.join(path, "snapshot.bin"), "rb") as f:
        r = Reader(f.read())
    r.map(r.string, r.bitmap), r.map(r.string, r.bitmap)
    fields = r.map(r.string, lambda: r.map(lambda: r.take(r.u64()), r.bitmap))
    r.map(r.string, lambda: (r.list(r.bitmap), r.bitmap(), r.u64(), r.u64(), r.u8()))
    r.bitmap(), r.bitmap(), r.map(r.u64, r.u32), r.list(r.u64), [r.u64() for _ in range(4)]
    r.list(r.u32), r.map(r.string, lambda: r.list(r.u16)), r.map(r.string, lambda: r.list(r.u16))
    r.map(r.string, r.bitmap)
    key_format = r.u32()
    assert r.done()
    return key_format, {f: set(keys) for f, keys in fields.items()}


def test_vacuum_of_a_legacy_store_indexes_metadata_again_in_the_current_format(store_path):
    seed = random.randrange(1 << 30)
    print("seed", seed)
    rng = random.Random(seed)
    model = MetaModel()
    db = tarnwick.Tarnwick(store_path)

    def add(ext):
        text = legacy_meta(rng)
        skip = ["skip"] if rng.random() < 0.5 else None
        db.add(ext, "body " + ext, metadata=text, skip_index=skip)
        model.docs[ext] = (parse_meta(text), set(skip or []))

    def delete_some(fraction):
        for ext in sorted(model.docs):
            if rng.random() < fraction:
                db.delete(ext)
                del model.docs[ext]

    for i in range(300):
        add(f"a{i}")
    delete_some(0.3)
    db.persist()
    del db
    tarnwick._downgrade_snapshot_to_legacy_v3(store_path)
    # Loaded in the legacy key format; documents added now are indexed in it.
    db = tarnwick.Tarnwick(store_path)
    for i in range(150):
        add(f"b{i}")
    delete_some(0.3)

    assert db.vacuum() is True
    check_meta_filters(db, model, seed)
    key_format, keys = snapshot_key_format(store_path)
    assert key_format == 1
    # Exactly the current format's keys of the live documents: typed keys
    # for booleans, exact-integer keys beyond 2^53, escaped strings.
    got, want = {f: k for f, k in keys.items() if k}, expected_value_keys(model)
    assert got == want, {f: (got.get(f, set()) ^ want.get(f, set())) for f in set(got) | set(want)}
    # Documents written after the vacuum are indexed in the same format.
    for i in range(40):
        add(f"c{i}")
    delete_some(0.1)
    check_meta_filters(db, model, seed)
    del db
    db = tarnwick.Tarnwick(store_path)
    check_meta_filters(db, model, seed)
    db.persist()
    assert snapshot_key_format(store_path)[0] == 1


def test_a_failure_after_the_log_reset_leaves_the_handle_working(store_path, monkeypatch):
    """Stage 8 ("wal-reset") is past everything but the clean-up: the vacuum
    reports the failure, and its own handle keeps writing, reading and
    checkpointing, with the model, across a reopen."""
    seed = random.randrange(1 << 30)
    print("seed", seed)
    rng = random.Random(seed)
    db, bm = build_store(store_path, seed)
    monkeypatch.setenv("TARNWICK_VACUUM_FAIL_STAGE", "wal-reset")
    with pytest.raises(OSError, match="^Injected vacuum failpoint at wal-reset$") as info:
        db.vacuum()
    assert not isinstance(info.value, tarnwick.TransientStateError)
    monkeypatch.delenv("TARNWICK_VACUUM_FAIL_STAGE")
    apply_random_ops(rng, db, bm, 40, [100])
    check_queries(rng, db, bm, seed, rounds=10)
    rows = contents(db)
    db.persist()
    assert db.verify_integrity()["ok"]
    del db
    db = tarnwick.Tarnwick(store_path)
    assert contents(db) == rows
    check_queries(rng, db, bm, seed, rounds=10)
    assert not [n for n in os.listdir(store_path) if n.startswith("vacuum")]
