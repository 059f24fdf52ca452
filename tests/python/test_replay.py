"""Log replay end to end: what was acknowledged is there after a reopen or a
crash, damage refuses the open, and read-only handles follow a writer."""
import fcntl
import os
import signal
import subprocess
import sys
import textwrap

import pytest

import tarnwick
from walcodec import (COMMIT_BYTES, LOG_START_BYTES, enc_add, enc_log_start, group, open_store,
                      record, store_identity, wal_bytes, wal_path)


def write_wal(store_path, data):
    with open(wal_path(store_path), "wb") as f:
        f.write(data)


def add_record(id, content):
    return record(enc_add(id, content))


def state(s, ids):
    """Everything a reader can see of `ids`: count, contents."""
    return s.count(), {i: s.get_content(i) for i in ids}


IDS = ["a", "b", "c", "d", "e", "f"]


def fill(s):
    s.add("a", "alpha text", title="Alpha", metadata='{"kind": "x", "n": 1}')
    s.add_batch(["b", "c", "d"], ["beta", "gamma", "delta"], titles=[None, "G", None],
                metadatas=['{"kind": "y"}', '{"kind": "x"}', '{"kind": "z"}'])
    s.delete("b")
    assert s.delete_by_filter('{"kind": "z"}') == 1
    s.add("b", "beta again")  # a deleted id added back
    s.add("a", "never stored: a is live")


EXPECTED = (3, {"a": "alpha text", "b": "beta again", "c": "gamma", "d": None, "e": None, "f": None})


def test_reopen_replays_every_write(store_path):
    s = open_store(store_path)
    fill(s)
    assert state(s, IDS) == EXPECTED
    del s
    s = open_store(store_path)
    assert state(s, IDS) == EXPECTED
    assert s.exists('{"kind": "x"}') and not s.exists('{"kind": "z"}')
    # The first snapshot after the open holds everything: the live delta is empty.
    assert s._debug_delta_stats() == (0, 0)
    # Replay leaves the log as it was, and new writes append after it.
    log = wal_bytes(store_path)
    s.add("e", "after reopen")
    assert wal_bytes(store_path).startswith(log)
    del s
    s = open_store(store_path)
    assert s.count() == 4 and s.get_content("e") == "after reopen"


KILLED_WRITER = textwrap.dedent(
    """
    import os, signal, sys
    import tarnwick
    s = tarnwick.Tarnwick(sys.argv[1], wal_sync_interval_ms=0)
    s.add("a", "alpha text", title="Alpha", metadata='{"kind": "x", "n": 1}')
    s.add_batch(["b", "c", "d"], ["beta", "gamma", "delta"], titles=[None, "G", None],
                metadatas=['{"kind": "y"}', '{"kind": "x"}', '{"kind": "z"}'])
    s.delete("b")
    s.delete_by_filter('{"kind": "z"}')
    s.add("b", "beta again")
    s.add("a", "never stored: a is live")
    print("acknowledged", flush=True)
    if sys.argv[2] == "exit":
        os._exit(0)  # no handle release, no flush
    os.kill(os.getpid(), signal.SIGKILL)
    """
)


@pytest.mark.parametrize("how", ["exit", "kill"])
def test_acknowledged_writes_survive_a_dead_process(store_path, how):
    out = subprocess.run(
        [sys.executable, "-c", KILLED_WRITER, store_path, how],
        capture_output=True, text=True, timeout=120,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
    )
    assert out.stdout == "acknowledged\n", out
    assert out.returncode == (0 if how == "exit" else -signal.SIGKILL)
    s = open_store(store_path)
    assert state(s, IDS) == EXPECTED
    assert s.exists('{"n": 1}')


def test_torn_tail_is_cut_at_open(store_path):
    s = open_store(store_path)
    s.add("a", "kept")
    del s
    good = wal_bytes(store_path)
    torn = add_record("b", "lost in the crash")[:-3]
    write_wal(store_path, good + torn)
    with pytest.warns(tarnwick.TarnwickWarning) as warned:
        s = open_store(store_path)
    assert [str(w.message) for w in warned] == [
        f"Warning: Tarnwick wal.bin is corrupt or truncated near byte {len(good)} "
        f"(v2 WAL record length {len(torn) - 9} exceeds {len(torn) - 12} remaining bytes). "
        "Truncating to the last valid entry."
    ]
    assert wal_bytes(store_path) == good
    assert state(s, ["a", "b"]) == (1, {"a": "kept", "b": None})


def test_damaged_log_refuses_the_open(store_path, monkeypatch):
    s = open_store(store_path)
    s.add("a", "first")
    first_len = len(wal_bytes(store_path))
    s.add("b", "second")
    s.add("c", "third")
    del s
    log = bytearray(wal_bytes(store_path))
    log[first_len + 20] ^= 0x04  # inside the second record's payload
    write_wal(store_path, bytes(log))
    with pytest.raises(OSError) as e:
        open_store(store_path)
    assert type(e.value) is OSError
    gap = " " * 30
    assert str(e.value) == (
        f"Tarnwick wal.bin is corrupt at byte {first_len} (v2 WAL record CRC mismatch (silent "
        f"corruption)). This is a complete record that{gap}failed verification, not an "
        f"interrupted append, so records after it cannot be{gap}recovered either. The WAL has "
        f"NOT been modified. Set TARNWICK_ALLOW_WAL_SKIP=1{gap}to open with everything from "
        "that byte on DISCARDED."
    )
    assert wal_bytes(store_path) == bytes(log)
    # A read-only open refuses the same way and changes nothing either.
    with pytest.raises(OSError, match="corrupt at byte"):
        open_store(store_path, open_readonly_wal=True)
    monkeypatch.setenv("TARNWICK_ALLOW_WAL_SKIP", "1")
    s = open_store(store_path)
    assert state(s, ["a", "b", "c"]) == (1, {"a": "first", "b": None, "c": None})
    assert wal_bytes(store_path) == bytes(log[:first_len])


def test_record_beyond_lowered_limit_refuses_the_open(store_path, monkeypatch):
    s = open_store(store_path)
    s.add("a", "x" * 100)
    s.add("b", "small")
    del s
    monkeypatch.setenv("TARNWICK_MAX_CONTENT_BYTES", "50")
    # The first record follows the log-start record.
    with pytest.raises(OSError, match=r"^Tarnwick wal.bin record at byte 32 is committed but could "
                                      r"not be applied \(document content is 100 bytes, exceeds the "
                                      r"50-byte limit\)\. {42}The WAL has NOT been modified"):
        open_store(store_path)
    monkeypatch.setenv("TARNWICK_ALLOW_WAL_SKIP", "1")
    with pytest.warns(tarnwick.TarnwickWarning, match="THIS DISCARDS AN ACKNOWLEDGED WRITE."):
        s = open_store(store_path)
    assert state(s, ["a", "b"]) == (1, {"a": None, "b": "small"})


def test_readonly_handle_follows_a_writer(store_path):
    w = open_store(store_path)
    w.add("a", "alpha", metadata='{"kind": "x"}')
    w.add("b", "beta")
    r = open_store(store_path, open_readonly_wal=True)
    assert state(r, ["a", "b", "c"]) == (2, {"a": "alpha", "b": "beta", "c": None})
    assert r.exists('{"kind": "x"}')
    assert w.refresh_readonly() is False  # a read-write handle has nothing to follow
    assert r.refresh_readonly() is True  # nothing new is still current
    w.add("c", "gamma", metadata='{"kind": "y"}')
    w.delete("a")
    # The next read takes in both acknowledged writes, with no refresh.
    assert state(r, ["a", "b", "c"]) == (2, {"a": None, "b": "beta", "c": "gamma"})
    assert r.refresh_readonly() is True
    assert state(r, ["a", "b", "c"]) == (2, {"a": None, "b": "beta", "c": "gamma"})
    assert r.exists('{"kind": "y"}') and not r.exists('{"kind": "x"}')
    assert r.refresh_readonly() is True
    assert r.count() == 2


def test_readonly_handle_sees_a_torn_tail_completed(store_path):
    w = open_store(store_path)
    w.add("a", "alpha")
    del w
    full = group(enc_add("b", "beta"))
    write_wal(store_path, wal_bytes(store_path) + full[:10])
    r = open_store(store_path, open_readonly_wal=True)
    assert r.count() == 1
    assert wal_bytes(store_path).endswith(full[:10])  # a reader never cuts the log
    # The writer appends the record but not yet its commit: still unseen.
    with open(wal_path(store_path), "ab") as f:
        f.write(full[10:-COMMIT_BYTES])
    assert r.refresh_readonly() is True
    assert r.get_content("b") is None
    # Its commit follows: the reader picks the record up.
    with open(wal_path(store_path), "ab") as f:
        f.write(full[-COMMIT_BYTES:])
    assert r.refresh_readonly() is True
    assert r.get_content("b") == "beta"


@pytest.mark.parametrize("marker", ["snapshot.bin", "checkpoint.pending", "vacuum.journal"])
def test_refresh_after_a_peer_checkpoint_or_vacuum_is_false(store_path, marker):
    w = open_store(store_path)
    w.add("a", "alpha")
    r = open_store(store_path, open_readonly_wal=True)
    w.add("b", "beta")
    with open(os.path.join(store_path, marker), "wb") as f:
        f.write(b"x")
    assert r.refresh_readonly() is False
    assert r.count() == 1 and r.get_content("b") is None  # nothing of the new generation applied


def test_readonly_open_during_a_vacuum_is_transient(store_path):
    w = open_store(store_path)
    w.add("a", "alpha")
    with open(os.path.join(store_path, "vacuum.journal"), "wb") as f:
        f.write(b"{}")
    # The write lock held, as a vacuum holds it while it commits.
    fd = os.open(os.path.join(store_path, ".proc_lock"), os.O_RDWR)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        with pytest.raises(tarnwick.TransientStateError):
            open_store(store_path, open_readonly_wal=True)
    finally:
        os.close(fd)
    # Nobody holds it: the vacuum's writer is gone, and only a writable open
    # can recover.
    with pytest.raises(tarnwick.RecoveryRequiredError):
        open_store(store_path, open_readonly_wal=True)


def test_refresh_readonly_signature():
    assert tarnwick.Tarnwick.refresh_readonly.__text_signature__ == "($self)"


def test_a_log_of_another_store_is_refused(tmp_path, monkeypatch, tw_warnings):
    paths = {}
    for name in ("mine", "other"):
        paths[name] = str(tmp_path / name)
        s = open_store(paths[name])
        s.add(f"{name}-checkpointed", "in the snapshot")
        s.persist()  # gives the store its identity
        s.add(f"{name}-logged", "only in the log")
        del s
    mine, other = paths["mine"], paths["other"]
    assert wal_bytes(other)[:LOG_START_BYTES] == record(enc_log_start(store_identity(other)))
    foreign = wal_bytes(other)
    write_wal(mine, foreign)
    for kw in ({}, {"open_readonly_wal": True}):
        with pytest.raises(OSError, match=r"^Tarnwick wal.bin belongs to another store \(it "
                                          r"begins with store identity [0-9a-f]{32} but store.id "
                                          r"holds [0-9a-f]{32}\)\. Refusing to open.*"
                                          r"TARNWICK_ALLOW_WAL_SKIP=1 to open with wal.bin "
                                          r"DISCARDED\.$"):
            open_store(mine, **kw)
    assert wal_bytes(mine) == foreign
    # The store's own log back in place opens as before.
    monkeypatch.setenv("TARNWICK_ALLOW_WAL_SKIP", "1")
    tw_warnings.take()
    s = open_store(mine)
    assert "wal.bin belongs to another store" in tw_warnings.take()
    ids = ["mine-checkpointed", "mine-logged", "other-checkpointed", "other-logged"]
    assert state(s, ids) == (1, {"mine-checkpointed": "in the snapshot", "mine-logged": None,
                                 "other-checkpointed": None, "other-logged": None})
    assert wal_bytes(mine) == b""


def test_an_uncommitted_group_is_cut_at_open_and_unseen_by_readers(store_path, tw_warnings):
    s = open_store(store_path)
    s.add("a", "alpha")
    del s
    committed = wal_bytes(store_path)
    # A batch whose records all reached the file but not its commit record.
    pending = record(enc_add("b", "beta")) + record(enc_add("c", "gamma"))
    write_wal(store_path, committed + pending)
    r = open_store(store_path, open_readonly_wal=True)
    assert state(r, ["a", "b", "c"]) == (1, {"a": "alpha", "b": None, "c": None})
    tw_warnings.take()
    s = open_store(store_path)
    assert state(s, ["a", "b", "c"]) == (1, {"a": "alpha", "b": None, "c": None})
    assert (f"Warning: Tarnwick wal.bin is corrupt or truncated near byte {len(committed)} (2 "
            "record(s) after the last commit record: a write interrupted before it committed). "
            "Truncating to the last valid entry.") in tw_warnings.take()
    assert wal_bytes(store_path) == committed


def test_a_log_without_log_start_replays_and_grows_as_before(store_path):
    # A log written before groups existed: every record counts as it is read.
    open_store(store_path).persist()
    legacy = add_record("a", "alpha") + add_record("b", "beta")
    write_wal(store_path, legacy)
    s = open_store(store_path)
    s.add("c", "gamma")
    s.add_batch(["d", "e"], ["delta", "epsilon"])
    del s
    # Appended in the log's own format, without commit records.
    assert wal_bytes(store_path) == legacy + add_record("c", "gamma") + add_record(
        "d", "delta") + add_record("e", "epsilon")
    assert open_store(store_path).count() == 5
    # A checkpoint empties the log; the next write starts a grouped one.
    s = open_store(store_path)
    s.persist()
    s.add("f", "phi")
    assert wal_bytes(store_path) == record(enc_log_start(store_identity(store_path))) + group(
        enc_add("f", "phi"))
