"""Checkpoints: persist(), the automatic checkpoint after writes, the
stage-by-stage failure of a checkpoint in a child process and the reopen
after it, staleness between handles, the witness and store identity, and
verify_integrity. Stores are checked against a model of every acknowledged
write (count, content and a search for each document's own token)."""
import json
import os
import random
import shutil
import subprocess
import sys
import textwrap

import pytest

import tarnwick

STAGES = ["manifest-removed", "checkpoint-prepared", "snapshot-replaced", "manifest-written",
          "wal-reset"]


def child_env(**extra):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env.pop("TARNWICK_PERSIST_FAIL_STAGE", None)
    env.update({k: str(v) for k, v in extra.items()})
    return env


def run_child(code, **env):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=child_env(**env),
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout


def doc(i):
    return f"doc{i}", f"body tok{i} shared words", f"title {i}", json.dumps({"n": i % 5})


def check_store(path, live):
    """A fresh open (in this process) answers like the model `live` (id -> content)."""
    h = tarnwick.Tarnwick(path, wal_sync_interval_ms=0)
    try:
        assert h.count() == len(live)
        for doc_id, content in live.items():
            assert h.get_content(doc_id) == content
            tok = content.split()[1]
            assert [r[0] for r in h.search_bm25(tok, limit=5)] == [doc_id]
    finally:
        del h


def marker(path):
    with open(os.path.join(path, ".proc_lock"), "rb") as f:
        return f.read(1)


def files(path):
    return set(os.listdir(path))


def test_persist_empties_log_and_writes_sidecars(store_path):
    seed = random.randrange(1 << 30)
    print("seed", seed)
    rng = random.Random(seed)
    h = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0, auto_persist_wal=False)
    live = {}
    for round_ in range(3):
        for _ in range(rng.randrange(5, 40)):
            i = rng.randrange(200)
            if rng.random() < 0.25 and live:
                victim = rng.choice(sorted(live))
                h.delete(victim)
                live.pop(victim)
            else:
                d = doc(i)
                h.add(*d)
                live.setdefault(d[0], d[1])
        assert os.path.getsize(os.path.join(store_path, "wal.bin")) > 0
        h.persist()
        names = files(store_path)
        assert os.path.getsize(os.path.join(store_path, "wal.bin")) == 0
        assert {"snapshot.bin", "integrity.bin", "snapshot.witness", "store.id"} <= names
        assert not names & {"checkpoint.pending", "snapshot.bin.tmp", "checkpoint.pending.tmp"}
        assert marker(store_path) == b"\x00"
        report = h.verify_integrity()
        assert report["ok"] and report["verified"] and report["format_version"] == 1
        assert [f["name"] for f in report["files"]][0] == "snapshot.bin"
        assert len(report["files"]) == 8
    store_id = open(os.path.join(store_path, "store.id"), "rb").read()
    del h
    check_store(store_path, live)
    # store.id is never rewritten while it exists.
    h = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    h.add("late", "late tokLate words")
    h.persist()
    del h
    assert open(os.path.join(store_path, "store.id"), "rb").read() == store_id


CHILD_FAIL = """
import os, sys, json, tarnwick
path, stage = sys.argv[1], sys.argv[2]
h = tarnwick.Tarnwick(path, wal_sync_interval_ms=0, auto_persist_wal=False)
for i in range(0, 20):
    h.add(f"doc{i}", f"body tok{i} shared words", f"title {i}", json.dumps({"n": i % 5}))
h.persist()  # an old snapshot the failing checkpoint must keep or replace
for i in range(20, 40):
    h.add(f"doc{i}", f"body tok{i} shared words", f"title {i}", json.dumps({"n": i % 5}))
h.delete("doc3")
os.environ["TARNWICK_PERSIST_FAIL_STAGE"] = "  " + stage.upper() + " "
try:
    h.persist()
    raise SystemExit("persist did not fail")
except OSError as e:
    assert str(e).endswith("Injected persist failpoint at " + stage), str(e)
del os.environ["TARNWICK_PERSIST_FAIL_STAGE"]
try:
    h.add("after", "after tokAfter")
    print("usable")
except tarnwick.RecoveryRequiredError:
    print("poisoned")
os._exit(0)  # a crash right after the failure: nothing more is written
"""


@pytest.mark.parametrize("stage", STAGES)
def test_failpoint_stage_then_reopen(tmp_path, stage):
    path = str(tmp_path / "s")
    out = subprocess.run([sys.executable, "-c", CHILD_FAIL, path, stage], env=child_env(),
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    live = {f"doc{i}": f"body tok{i} shared words" for i in range(40) if i != 3}
    names = files(path)
    published = stage != "manifest-removed"
    assert out.stdout.strip() == ("poisoned" if published else "usable")
    if not published:
        live["after"] = "after tokAfter"
        assert "checkpoint.pending" not in names and "integrity.bin" not in names
        assert marker(path) == b"\x00"
    else:
        assert "checkpoint.pending" in names
        assert marker(path) == b"\x01"
        pending = open(os.path.join(path, "checkpoint.pending"), "rb").read()
        snap = open(os.path.join(path, "snapshot.bin"), "rb").read()
        assert (pending == snap) == (stage != "checkpoint-prepared")
        assert ("integrity.bin" in names) == (stage in ("manifest-written", "wal-reset"))
        assert (os.path.getsize(os.path.join(path, "wal.bin")) == 0) == (stage == "wal-reset")
        # A read-only open never recovers; with the writer gone it says that
        # a writable open must.
        with pytest.raises(tarnwick.RecoveryRequiredError, match="open_readonly_wal"):
            tarnwick.Tarnwick(path, open_readonly_wal=True)
    # A fresh open in another process recovers and loses nothing.
    run_child(f"""
        import tarnwick
        h = tarnwick.Tarnwick({path!r}, wal_sync_interval_ms=0)
        assert h.count() == {len(live)}, h.count()
        h.add("x", "x tokX")
        h.delete("x")
    """)
    names = files(path)
    assert "checkpoint.pending" not in names
    assert marker(path) == b"\x00"
    check_store(path, live)
    h = tarnwick.Tarnwick(path, wal_sync_interval_ms=0)
    h.persist()
    assert h.verify_integrity()["ok"]
    del h
    check_store(path, live)


def test_stale_handle_refuses_checkpoint_in_process(store_path):
    a = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0, auto_persist_wal=False)
    b = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0, auto_persist_wal=False)
    a.add("a1", "a1 tokA1")
    b.add("b1", "b1 tokB1")
    a.persist()
    with pytest.raises(OSError, match="this handle is stale"):
        b.persist()
    a.add("a2", "a2 tokA2")
    a.persist()  # a's own checkpoint does not make it stale
    del a, b
    check_store(store_path, {"a1": "a1 tokA1", "b1": "b1 tokB1", "a2": "a2 tokA2"})


def _peer_persist(h):
    h.delete("gone")
    h.persist()


def _peer_vacuum(h):
    h.delete("gone")
    assert h.vacuum()


def _take_in_by_read(h):
    h.count()


def _take_in_by_write(h):
    h.add("b2", "b2 tokB2")


@pytest.mark.parametrize("peer", [_peer_persist, _peer_vacuum], ids=["persist", "vacuum"])
@pytest.mark.parametrize("take_in", [_take_in_by_read, _take_in_by_write], ids=["read", "write"])
def test_handle_that_took_in_a_peers_checkpoint_may_checkpoint(store_path, peer, take_in):
    # A handle that loaded the store as a peer's checkpoint or vacuum left it
    # (its next read or write does) holds every record: its own checkpoint
    # discards nothing, so it is not refused, and nothing is lost.
    a = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0, auto_persist_wal=False)
    b = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0, auto_persist_wal=False)
    live = {"a1": "a1 tokA1", "b1": "b1 tokB1"}
    a.add("a1", live["a1"])
    b.add("b1", live["b1"])
    a.add("gone", "gone tokGone")
    peer(a)
    take_in(b)
    if take_in is _take_in_by_write:
        live["b2"] = "b2 tokB2"
    b.persist()
    assert b.count() == len(live)
    a.add("a3", "a3 tokA3")  # the peer goes on writing after b's checkpoint
    live["a3"] = "a3 tokA3"
    a.persist()
    del a, b
    check_store(store_path, live)


def test_stale_handle_refuses_checkpoint_across_processes(store_path):
    h = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0, auto_persist_wal=False)
    h.add("p1", "p1 tokP1")
    run_child(f"""
        import tarnwick
        h = tarnwick.Tarnwick({store_path!r}, wal_sync_interval_ms=0, auto_persist_wal=False)
        h.add("c1", "c1 tokC1")
        h.persist()
    """)
    with pytest.raises(OSError, match="this handle is stale"):
        h.persist()
    h.add("p2", "p2 tokP2")
    # The write took the peer's checkpoint in: this handle may checkpoint now.
    h.persist()
    run_child(f"""
        import tarnwick
        h = tarnwick.Tarnwick({store_path!r}, wal_sync_interval_ms=0, auto_persist_wal=False)
        h.add("c2", "c2 tokC2")
        h.delete("c1")
        assert h.vacuum()
    """)
    with pytest.raises(OSError, match="this handle is stale"):
        h.persist()
    assert h.count() == 3
    h.persist()
    del h
    check_store(store_path, {"p1": "p1 tokP1", "p2": "p2 tokP2", "c2": "c2 tokC2"})


WRITE_KINDS = {
    "add": lambda h, n: h.add(f"k{n}", f"k{n} tokK{n}", None, '{"g": 1}'),
    "add_batch": lambda h, n: h.add_batch([f"k{n}", f"k{n}b"], [f"k{n} tokK{n}", f"k{n}b tokK{n}b"]),
    "delete": lambda h, n: h.delete("seed0"),
    "delete_by_filter": lambda h, n: h.delete_by_filter('{"g": 2}'),
}


@pytest.mark.parametrize("kind", sorted(WRITE_KINDS))
def test_automatic_checkpoint_per_write_kind(store_path, monkeypatch, kind):
    monkeypatch.setenv("TARNWICK_PERSIST_WAL_THRESHOLD_BYTES", "1")
    h = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0, auto_persist_wal=False)
    h.add("seed0", "seed0 tokSeed0", None, '{"g": 2}')
    assert os.path.getsize(os.path.join(store_path, "wal.bin")) > 0
    del h
    h = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    before = os.stat(os.path.join(store_path, "snapshot.bin")).st_ino if os.path.exists(
        os.path.join(store_path, "snapshot.bin")) else None
    WRITE_KINDS[kind](h, 1)
    assert os.path.getsize(os.path.join(store_path, "wal.bin")) == 0
    assert os.stat(os.path.join(store_path, "snapshot.bin")).st_ino != before
    assert h.verify_integrity()["ok"]
    count = h.count()
    del h
    h = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    assert h.count() == count
    assert count == {"add": 2, "add_batch": 3, "delete": 0, "delete_by_filter": 0}[kind]


def test_failed_automatic_checkpoint_keeps_write_and_poisons(store_path, monkeypatch):
    monkeypatch.setenv("TARNWICK_PERSIST_WAL_THRESHOLD_BYTES", "1")
    h = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    h.add("one", "one tokOne")
    monkeypatch.setenv("TARNWICK_PERSIST_FAIL_STAGE", "snapshot-replaced")
    with pytest.raises(OSError, match="write itself was committed"):
        h.add("two", "two tokTwo")
    monkeypatch.delenv("TARNWICK_PERSIST_FAIL_STAGE")
    with pytest.raises(tarnwick.RecoveryRequiredError):
        h.add("three", "three tokThree")
    del h
    check_store(store_path, {"one": "one tokOne", "two": "two tokTwo"})


def test_marker_refuses_writers_of_other_handles(store_path, monkeypatch):
    a = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0, auto_persist_wal=False)
    b = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0, auto_persist_wal=False)
    a.add("x", "x tokX")
    monkeypatch.setenv("TARNWICK_PERSIST_FAIL_STAGE", "manifest-written")
    with pytest.raises(OSError):
        a.persist()
    monkeypatch.delenv("TARNWICK_PERSIST_FAIL_STAGE")
    with pytest.raises(tarnwick.RecoveryRequiredError, match="interrupted checkpoint"):
        b.add("y", "y tokY")
    del a, b
    check_store(store_path, {"x": "x tokX"})


def test_verify_integrity_never_checkpointed(store_path):
    h = tarnwick.Tarnwick(store_path)
    h.add("a", "a tokA")
    assert h.verify_integrity() == {"ok": True, "verified": False, "format_version": None,
                                    "errors": [], "files": []}


COVERED = ["snapshot.bin", "docs.bin", "ids.bin", "ids_offsets.bin", "titles.bin",
           "titles_offsets.bin", "metadata.bin", "meta_offsets.bin"]


@pytest.mark.parametrize("name", COVERED)
def test_verify_integrity_finds_flipped_byte(store_path, name):
    seed = random.randrange(1 << 30)
    print("seed", seed)
    rng = random.Random(seed)
    h = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0, auto_persist_wal=False)
    for i in range(30):
        h.add(*doc(i))
    h.persist()
    report = h.verify_integrity()
    assert report["ok"], report
    entry = next(f for f in report["files"] if f["name"] == name)
    assert entry["ok"] and entry["expected_len"] > 0
    # Offset tables are long and mostly zero: flip a byte of a used slot.
    limit = 8 * 31 if name.endswith("offsets.bin") else entry["expected_len"]
    pos = rng.randrange(limit)
    p = os.path.join(store_path, name)
    with open(p, "r+b") as f:
        f.seek(pos)
        b = f.read(1)
        f.seek(pos)
        f.write(bytes([b[0] ^ 0x40]))
    report = h.verify_integrity()
    assert not report["ok"]
    bad = [f["name"] for f in report["files"] if not f["ok"]]
    assert bad == [name]
    assert any(e.startswith(name + ": expected len=") for e in report["errors"])
    del h


def test_verify_integrity_skips_offset_tables_after_writes_and_flush(store_path):
    h = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0, auto_persist_wal=False)
    for i in range(10):
        h.add(*doc(i))
    h.persist()
    for i in range(10, 20):
        h.add(*doc(i))
    report = h.verify_integrity()
    assert report["ok"]
    assert "ids_offsets.bin" not in [f["name"] for f in report["files"]]
    report = h.verify_integrity(flush=True)
    assert report["ok"] and len(report["files"]) == 8
    assert os.path.getsize(os.path.join(store_path, "wal.bin")) == 0


def test_damaged_manifest_is_reported(store_path):
    h = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    h.add("a", "a tokA")
    h.persist()
    p = os.path.join(store_path, "integrity.bin")
    data = open(p, "rb").read()
    open(p, "wb").write(data[:-1])
    report = h.verify_integrity()
    assert not report["ok"] and report["verified"] and report["files"] == []
    assert "is not a self-consistent manifest" in report["errors"][0]


def make_checkpointed(path, n=5):
    h = tarnwick.Tarnwick(path, wal_sync_interval_ms=0)
    for i in range(n):
        h.add(*doc(i))
    h.persist()
    del h


def flip(path, pos):
    with open(path, "r+b") as f:
        f.seek(pos)
        b = f.read(1)
        f.seek(pos)
        f.write(bytes([b[0] ^ 1]))


WITNESS_DAMAGE = [
    ("append", lambda d, other: open(os.path.join(d, "snapshot.bin"), "ab").write(b"\0"),
     "snapshot.bin length differs from snapshot.witness"),
    ("flip", lambda d, other: flip(os.path.join(d, "snapshot.bin"), 40),
     "snapshot.bin digest differs from snapshot.witness"),
    ("no store.id", lambda d, other: os.remove(os.path.join(d, "store.id")),
     "snapshot witness sidecar is missing"),
    ("short witness", lambda d, other: open(os.path.join(d, "snapshot.witness"), "r+b").truncate(39),
     "snapshot.witness is damaged"),
    ("foreign", lambda d, other: [shutil.copy(os.path.join(other, n), os.path.join(d, n))
                                  for n in ("snapshot.bin", "snapshot.witness")],
     "snapshot.witness belongs to another store"),
]


@pytest.mark.parametrize("label,damage,message", WITNESS_DAMAGE, ids=[w[0] for w in WITNESS_DAMAGE])
def test_witness_refuses_foreign_or_damaged_snapshot(tmp_path, label, damage, message):
    d, other = str(tmp_path / "a"), str(tmp_path / "b")
    make_checkpointed(d)
    make_checkpointed(other, n=5)
    os.remove(os.path.join(d, "integrity.bin"))  # the witness alone must catch it
    damage(d, other)
    with pytest.raises(OSError, match=message):
        tarnwick.Tarnwick(d)


def test_witness_verifies_without_manifest(store_path):
    make_checkpointed(store_path)
    os.remove(os.path.join(store_path, "integrity.bin"))
    check_store(store_path, {f"doc{i}": f"body tok{i} shared words" for i in range(5)})


def test_snapshot_beyond_truncated_docs_is_refused(store_path):
    make_checkpointed(store_path)
    os.truncate(os.path.join(store_path, "docs.bin"), 10)
    with pytest.raises(OSError, match="snapshot next_doc_offset [0-9]+ exceeds docs.bin length 10"):
        tarnwick.Tarnwick(store_path)
