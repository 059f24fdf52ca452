"""vacuum(): compaction of deleted documents, its deferral to open readers,
the journaled commit with each of its failpoints (in a child process), and
the recovery of an interrupted vacuum by the next open."""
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

    # A read-only open sees a vacuum in progress and asks to retry.
    with pytest.raises(tarnwick.TransientStateError) as e:
        tarnwick.Tarnwick(path, open_readonly_wal=True)
    assert str(e.value) == VACUUM_COMMITTING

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
