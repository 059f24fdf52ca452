"""The open's refusals, escapes and warnings, from a table of damaged stores
built here, each checked against the exact text; a read-only open never
creates, truncates or extends a file; files that are not plain files (a FIFO)
are refused instead of blocking the open."""
import fcntl
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
import warnings

import pytest

import tarnwick

DASH = "\u2014"

UNREADABLE = (
    "Tarnwick snapshot.bin exists but could not be read ({}). Refusing to open: the WAL holds "
    "only the changes made SINCE this checkpoint, so rebuilding from it would silently drop every "
    "earlier commit. Restore snapshot.bin from a backup, or set TARNWICK_ALLOW_SNAPSHOT_SALVAGE=1 "
    "to open from the WAL alone and accept that loss.")
MISMATCH = (
    "Tarnwick snapshot.bin does not match the data files ({}). Refusing to open: discarding the "
    "checkpoint would rebuild the store from the WAL suffix and drop every commit before it. "
    "Restore the data directory from a backup, or set TARNWICK_ALLOW_SNAPSHOT_SALVAGE=1 to open "
    "from the WAL alone and accept that loss.")
LOSS = ("TARNWICK_ALLOW_SNAPSHOT_SALVAGE is set, so it is being IGNORED and the store rebuilt "
        f"from wal.bin alone {DASH} everything committed before the last checkpoint IS LOST.\n")
SALVAGE_LOAD = "Warning: Tarnwick snapshot.bin is corrupt or incompatible ({}). " + LOSS
SALVAGE_VALIDATION = "Warning: Tarnwick snapshot.bin failed storage validation ({}). " + LOSS
FATAL = (
    f"Tarnwick FATAL: refusing to open {DASH} on-disk integrity verification FAILED "
    "({} issue(s)): {}. The committed source data does not match its checksums "
    "(hardware/storage corruption). Restore from a backup or replica.")
MANIFEST_DAMAGED = (
    f"Tarnwick: refusing to open {DASH} integrity.bin itself is damaged: {{}}. The manifest is "
    "written atomically, so a crash never leaves it torn; something corrupted it. The DATA may "
    "well be fine, but with the manifest unreadable nothing can confirm that, and treating it as "
    "merely absent would silently turn off the corruption check for every other file. To open "
    f"anyway, DELETE integrity.bin {DASH} this accepts the store UNVERIFIED and the next persist() "
    "writes a fresh manifest over whatever state it finds, so verify the data first if you can.")
MANIFEST_BEHIND = (
    f"Tarnwick: refusing to open {DASH} integrity.bin does not describe the files next to it "
    "({} issue(s)): {}. Every append-only source blob still matches its checksum and snapshot.bin "
    "decoded and agrees with the data files, so this is most likely a checkpoint that was "
    "interrupted after the new snapshot was published but before the manifest was rewritten "
    "(a window closed in 2.2.24), leaving a manifest one generation behind. If this store was "
    "interrupted mid-persist, DELETE integrity.bin and reopen: that drops only at-rest "
    "verification until the next persist() regenerates it, and costs no data. If instead you "
    f"have reason to suspect the storage, restore from a backup {DASH} and do NOT set "
    "TARNWICK_ALLOW_SNAPSHOT_SALVAGE, which discards the checkpoint this store still has.")
REPAIRED = (
    "Tarnwick Warning: derived offset table(s) [{}] did not match the integrity manifest "
    f"(typically concurrent multi-process access {DASH} note that avoiding write LOSS across "
    "processes still requires thread_safe=True). They were rebuilt from the verified source "
    "blobs and the store opened normally.\n")
CHECKPOINT_PUBLISHING = ("Tarnwick: a checkpoint is publishing; retry the read-only open after "
                         "publication or writer recovery.")
VACUUM_COMMITTING = ("Tarnwick: a vacuum is committing on this store; a read-only handle cannot"
                     + " " * 18 + "open a coherent view right now. Retry.")
INTERRUPTED = ("Tarnwick: the store at {} holds an interrupted {} ({} is present and no process "
               "holds the store's write lock), which a read-only open cannot recover. Open the "
               "store once without open_readonly_wal (the writable open finishes or undoes the "
               "{}), then retry the read-only open.")
NOT_REGULAR = ("{} in {} is not a regular file (a FIFO); refusing to open: every store file must "
               "be a plain file. Remove it or restore the file from a backup.")
CLAMPED = ("Warning: Tarnwick snapshot.bin referenced file lengths beyond the on-disk bytes after "
           "recovery. Clamping tracked lengths: {}.\n")
TORN_TAIL = ("Warning: Tarnwick wal.bin is corrupt or truncated near byte {} ({}). Truncating to "
             "the last valid entry.\n")

ESCAPES = ("TARNWICK_ALLOW_SNAPSHOT_SALVAGE", "TARNWICK_ALLOW_INTEGRITY_REPAIR")


def pattern(template, *groups):
    """`template` with each {} replaced by the regex in `groups` (default .+)."""
    parts = template.split("{}")
    out = re.escape(parts[0])
    for i, part in enumerate(parts[1:]):
        out += "(?:" + (groups[i] if i < len(groups) else ".+") + ")" + re.escape(part)
    return out


def doc(i):
    return f"doc{i}", f"body tok{i} shared words", f"title {i}", json.dumps({"n": i % 5})


def build_store(path, checkpointed=6, logged=3):
    """`checkpointed` documents in snapshot.bin, then `logged` more in wal.bin only.
    Returns (all ids, ids in the log only)."""
    h = tarnwick.Tarnwick(path, wal_sync_interval_ms=0, auto_persist_wal=False)
    for i in range(checkpointed):
        h.add(*doc(i))
    h.persist()
    for i in range(checkpointed, checkpointed + logged):
        h.add(*doc(i))
    del h
    ids = [f"doc{i}" for i in range(checkpointed + logged)]
    return ids, ids[checkpointed:]


def check_holds(h, ids):
    """The handle answers exactly like a store holding the documents `ids`."""
    assert h.count() == len(ids)
    for doc_id in ids:
        i = int(doc_id[3:])
        assert h.get_content(doc_id) == doc(i)[1]
        assert [r[0] for r in h.search_bm25(f"tok{i}", limit=5)] == [doc_id]
    assert sorted(r[0] for r in h.search_bm25("shared", limit=100)) == sorted(ids)


def p(d, name):
    return os.path.join(d, name)


def truncate_half(d, name):
    os.truncate(p(d, name), os.path.getsize(p(d, name)) // 2)


def flip(path, pos):
    with open(path, "r+b") as f:
        f.seek(pos)
        b = f.read(1)
        f.seek(pos)
        f.write(bytes([b[0] ^ 0x21]))


def rename_a_term(d):
    """snapshot.bin still decodes, with other bytes than its witness vouches for."""
    data = open(p(d, "snapshot.bin"), "rb").read()
    assert b"shared" in data
    open(p(d, "snapshot.bin"), "wb").write(data.replace(b"shared", b"sharex", 1))


def unpublished_checkpoint(d):
    """checkpoint.pending naming a snapshot that never replaced snapshot.bin."""
    other = d + "-other"
    build_store(other, checkpointed=2, logged=0)
    shutil.copy(p(other, "snapshot.bin"), p(d, "checkpoint.pending"))


def drop_sidecars(d):
    for name in ("snapshot.witness", "store.id", "integrity.bin"):
        os.remove(p(d, name))


def manifest_one_behind(d):
    """integrity.bin of the previous checkpoint beside the next one's snapshot,
    without a witness (which would catch the snapshot digest first)."""
    h = tarnwick.Tarnwick(d, wal_sync_interval_ms=0, auto_persist_wal=False)
    old = open(p(d, "integrity.bin"), "rb").read()
    h.add("late", "late tokLate")
    h.persist()
    del h
    open(p(d, "integrity.bin"), "wb").write(old)
    os.remove(p(d, "snapshot.witness"))
    os.remove(p(d, "store.id"))


# Each case: how the store is damaged, the open's mode and environment, and
# either the exception with its text (template and regexes of its {} parts)
# or what the opened store holds ("all", "log": the log's documents alone)
# with the warning it printed.
CASES = [
    # A snapshot that cannot be read: refused, or salvaged from the log.
    dict(id="truncated-snapshot", logged=3, damage=lambda d: truncate_half(d, "snapshot.bin"),
         raises=OSError, text=(UNREADABLE, "snapshot.bin length differs from snapshot.witness")),
    dict(id="truncated-snapshot-salvage", logged=3,
         damage=lambda d: truncate_half(d, "snapshot.bin"),
         env={"TARNWICK_ALLOW_SNAPSHOT_SALVAGE": "1"}, holds="log",
         warning=(SALVAGE_LOAD, "snapshot.bin length differs from snapshot.witness"),
         gone=("snapshot.witness", "store.id", "integrity.bin")),
    dict(id="truncated-snapshot-readonly-salvage", readonly=True, logged=3,
         damage=lambda d: truncate_half(d, "snapshot.bin"),
         env={"TARNWICK_ALLOW_SNAPSHOT_SALVAGE": "1"},
         raises=OSError, text=(UNREADABLE, "snapshot.bin length differs from snapshot.witness")),
    dict(id="undecodable-snapshot-no-sidecars", logged=3,
         damage=lambda d: (drop_sidecars(d), truncate_half(d, "snapshot.bin")),
         raises=OSError, text=(UNREADABLE,)),
    dict(id="undecodable-snapshot-no-sidecars-salvage", logged=3,
         damage=lambda d: (drop_sidecars(d), truncate_half(d, "snapshot.bin")),
         env={"TARNWICK_ALLOW_SNAPSHOT_SALVAGE": "1"}, holds="log", warning=(SALVAGE_LOAD,)),
    # The witness vouches for other bytes than snapshot.bin holds.
    dict(id="witness-digest-mismatch", logged=2, damage=rename_a_term,
         raises=OSError, text=(UNREADABLE, "snapshot.bin digest differs from snapshot.witness")),
    dict(id="witness-digest-mismatch-salvage", logged=2,
         damage=rename_a_term,
         env={"TARNWICK_ALLOW_SNAPSHOT_SALVAGE": "1"}, holds="log",
         warning=(SALVAGE_LOAD, "snapshot.bin digest differs from snapshot.witness")),
    dict(id="witness-of-another-store", logged=0,
         damage=lambda d: open(p(d, "store.id"), "r+b").write(
             b"TWSTORE1" + b"\x01" * 16 + (__import__("zlib").crc32(
                 b"TWSTORE1" + b"\x01" * 16)).to_bytes(4, "little")),
         raises=OSError, text=(UNREADABLE, "snapshot.witness belongs to another store")),
    dict(id="snapshot-gone-witness-left", logged=2,
         damage=lambda d: os.remove(p(d, "snapshot.bin")), raises=OSError, text=(UNREADABLE,)),
    # The snapshot points past the data files: tracked blob lengths are
    # clamped, anything else refused or salvaged.
    dict(id="titles-clamped", logged=0,
         damage=lambda d: (os.remove(p(d, "integrity.bin")), os.truncate(p(d, "titles.bin"), 0)),
         holds="all", warning=(CLAMPED, r"titles.bin \d+->0")),
    dict(id="snapshot-beyond-docs", logged=2, damage=lambda d: os.truncate(p(d, "docs.bin"), 10),
         raises=OSError,
         text=(MISMATCH, r"snapshot next_doc_offset \d+ exceeds docs.bin length 10")),
    dict(id="snapshot-beyond-docs-salvage", logged=2,
         damage=lambda d: os.truncate(p(d, "docs.bin"), 10),
         env={"TARNWICK_ALLOW_SNAPSHOT_SALVAGE": "1"}, holds="log",
         warning=(SALVAGE_VALIDATION, r"snapshot next_doc_offset \d+ exceeds docs.bin length 10"),
         gone=("integrity.bin",)),
    dict(id="snapshot-beyond-docs-readonly", readonly=True, logged=2,
         damage=lambda d: os.truncate(p(d, "docs.bin"), 10), raises=OSError,
         text=(MISMATCH, r"snapshot next_doc_offset \d+ exceeds docs.bin length 10")),
    # The integrity manifest disagrees with the files.
    dict(id="manifest-docs-flipped", logged=0, damage=lambda d: flip(p(d, "docs.bin"), 5),
         env={"TARNWICK_ALLOW_INTEGRITY_REPAIR": "1", "TARNWICK_ALLOW_SNAPSHOT_SALVAGE": "1"},
         raises=OSError, text=(FATAL, "1", r"docs.bin: expected len=\d+ crc=[0-9a-f]{8}, "
                                            r"got len=\d+ crc=[0-9a-f]{8}")),
    dict(id="manifest-offsets-repaired", logged=0, damage=lambda d: flip(p(d, "ids_offsets.bin"), 3),
         holds="all", warning=(REPAIRED, re.escape("ids_offsets.bin")), verifies=True),
    dict(id="manifest-offsets-no-repair", logged=0,
         damage=lambda d: flip(p(d, "ids_offsets.bin"), 3),
         env={"TARNWICK_ALLOW_INTEGRITY_REPAIR": "0"},
         raises=OSError, text=(FATAL, "1", r"ids_offsets.bin: expected .*")),
    dict(id="manifest-offsets-skipped-with-log", logged=2,
         damage=lambda d: flip(p(d, "ids_offsets.bin"), 8 * 9 + 3), holds="all"),
    dict(id="manifest-damaged", logged=0,
         damage=lambda d: os.truncate(p(d, "integrity.bin"), 20),
         env={"TARNWICK_ALLOW_INTEGRITY_REPAIR": "1"}, raises=OSError,
         text=(MANIFEST_DAMAGED, re.escape(
             "integrity.bin is present (20 bytes) but is not a self-consistent manifest "
             "(bad magic, bad self-CRC, or truncated)"))),
    dict(id="manifest-deleted", logged=1, damage=lambda d: os.remove(p(d, "integrity.bin")),
         holds="all"),
    dict(id="manifest-one-checkpoint-behind", logged=0, damage=manifest_one_behind,
         raises=OSError, text=(MANIFEST_BEHIND, r"\d+", r"snapshot.bin: expected .*")),
    # Files a read-only open cannot do without.
    dict(id="missing-ids-readonly", readonly=True, logged=1,
         damage=lambda d: os.remove(p(d, "ids.bin")), raises=FileNotFoundError,
         text=(r"{}", r".*No such file or directory.*")),
    # Left by a writer that is gone (no process holds the write lock): only a
    # writable open can recover it, and the read-only open says so.
    dict(id="checkpoint-pending-readonly", readonly=True, logged=1,
         damage=lambda d: shutil.copy(p(d, "snapshot.bin"), p(d, "checkpoint.pending")),
         raises=tarnwick.RecoveryRequiredError,
         text=(INTERRUPTED, r".*", "checkpoint", "checkpoint.pending", "checkpoint")),
    # A writer holds the write lock, as one does while it publishes: retry.
    dict(id="checkpoint-pending-readonly-writer-active", readonly=True, logged=1, locked=True,
         damage=lambda d: shutil.copy(p(d, "snapshot.bin"), p(d, "checkpoint.pending")),
         raises=tarnwick.TransientStateError, text=(CHECKPOINT_PUBLISHING,)),
    # Not snapshot.bin, so never published: removed unread.
    dict(id="checkpoint-pending-garbage", logged=1,
         damage=lambda d: open(p(d, "checkpoint.pending"), "wb").write(b"garbage" * 10),
         holds="all", gone=("checkpoint.pending",)),
    dict(id="checkpoint-pending-rolled-back", logged=2,
         damage=unpublished_checkpoint,
         holds="all", gone=("checkpoint.pending",)),
    dict(id="vacuum-journal-readonly", readonly=True, logged=1,
         damage=lambda d: open(p(d, "vacuum.journal"), "wb").write(b"garbage"),
         raises=tarnwick.RecoveryRequiredError,
         text=(INTERRUPTED, r".*", "vacuum", "vacuum.journal", "vacuum")),
    dict(id="vacuum-journal-readonly-writer-active", readonly=True, logged=1, locked=True,
         damage=lambda d: open(p(d, "vacuum.journal"), "wb").write(b"garbage"),
         raises=tarnwick.TransientStateError, text=(VACUUM_COMMITTING,)),
    # A torn log tail: cut by a writable open, left alone by a read-only one.
    dict(id="torn-log-tail", logged=2,
         damage=lambda d: open(p(d, "wal.bin"), "ab").write(b"TWR2\x40\x00"), holds="all",
         warning=(TORN_TAIL, r"\d+", r"truncated v2 WAL record header")),
    dict(id="torn-log-tail-readonly", readonly=True, logged=2,
         damage=lambda d: open(p(d, "wal.bin"), "ab").write(b"TWR2\x40\x00"), holds="all"),
    dict(id="clean-readonly", readonly=True, logged=2, damage=lambda d: None, holds="all"),
]


def tree_state(d):
    """Every file of the directory with its size, modification time and digest."""
    out = {}
    for name in sorted(os.listdir(d)):
        st = os.stat(p(d, name))
        with open(p(d, name), "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        out[name] = (st.st_size, st.st_mtime_ns, digest)
    return out


@pytest.mark.parametrize("case", CASES, ids=[c["id"] for c in CASES])
def test_damaged_store_table(tmp_path, monkeypatch, capfd, case):
    d = str(tmp_path / "store")
    ids, log_ids = build_store(d, logged=case["logged"])
    case["damage"](d)
    for name in ESCAPES:
        monkeypatch.delenv(name, raising=False)
    for name, value in case.get("env", {}).items():
        monkeypatch.setenv(name, value)
    readonly = case.get("readonly", False)
    before = tree_state(d)
    capfd.readouterr()

    def open_it():
        return tarnwick.Tarnwick(d, wal_sync_interval_ms=0, open_readonly_wal=readonly)

    if "raises" in case:
        lock_fd = None
        if case.get("locked"):
            lock_fd = os.open(p(d, ".proc_lock"), os.O_RDWR)
            fcntl.flock(lock_fd, fcntl.LOCK_EX)
        try:
            with pytest.raises(case["raises"]) as e:
                open_it()
        finally:
            if lock_fd is not None:
                os.close(lock_fd)
        # That class, not a more special one (an OS error's class is the
        # module's twin of the built-in one, which keeps the engine's text).
        assert isinstance(e.value, case["raises"])
        assert type(e.value).__name__ == case["raises"].__name__, type(e.value)
        assert re.fullmatch(pattern(*case["text"]), str(e.value), re.S), str(e.value)
    else:
        with warnings.catch_warnings(record=True) as warned:
            warnings.simplefilter("always")
            h = open_it()
        expect = ids if case["holds"] == "all" else log_ids
        check_holds(h, expect)
        assert all(w.category is tarnwick.TarnwickWarning for w in warned), warned
        err = "".join(f"{w.message}\n" for w in warned)
        if "warning" in case:
            assert re.search(pattern(*case["warning"]), err), err
        else:
            assert "Warning" not in err, err
        assert "Warning" not in capfd.readouterr().err  # none bypassed the filters
        for name in case.get("gone", ()):
            assert not os.path.exists(p(d, name)), name
        if case.get("verifies"):
            report = h.verify_integrity()
            assert report["ok"] and report["verified"], report
        del h
    if readonly:
        # Nothing created, truncated, extended or rewritten.
        assert tree_state(d) == before


def test_salvaged_store_reopens_without_the_escape(tmp_path, monkeypatch):
    """After a salvage the snapshot's witness is gone; the store's writes since
    then survive a reopen that no longer sets the variable, once persisted."""
    d = str(tmp_path / "store")
    _, log_ids = build_store(d, logged=2)
    truncate_half(d, "snapshot.bin")
    monkeypatch.setenv("TARNWICK_ALLOW_SNAPSHOT_SALVAGE", "1")
    h = tarnwick.Tarnwick(d, wal_sync_interval_ms=0)
    h.add(*doc(50))
    h.persist()
    del h
    monkeypatch.delenv("TARNWICK_ALLOW_SNAPSHOT_SALVAGE")
    h = tarnwick.Tarnwick(d, wal_sync_interval_ms=0)
    check_holds(h, log_ids + ["doc50"])
    assert h.verify_integrity()["ok"]


@pytest.mark.parametrize("damage", [rename_a_term, lambda d: os.truncate(p(d, "docs.bin"), 10)],
                         ids=["witness-mismatch", "snapshot-beyond-docs"])
def test_a_discarded_snapshot_stays_discarded(tmp_path, monkeypatch, damage):
    """A salvage sets the discarded snapshot aside: a later open without the
    escape must not load it again (and bring back what the warning called
    lost, over files that no longer match it), even before any checkpoint."""
    d = str(tmp_path / "store")
    _, log_ids = build_store(d, logged=2)
    damage(d)
    monkeypatch.setenv("TARNWICK_ALLOW_SNAPSHOT_SALVAGE", "1")
    h = tarnwick.Tarnwick(d, wal_sync_interval_ms=0, auto_persist_wal=False)
    check_holds(h, log_ids)
    del h
    monkeypatch.delenv("TARNWICK_ALLOW_SNAPSHOT_SALVAGE")
    assert not os.path.exists(p(d, "snapshot.bin"))
    assert os.path.exists(p(d, "snapshot.bin.salvaged"))
    for mode in ({}, {"open_readonly_wal": True}):
        h = tarnwick.Tarnwick(d, **mode)
        check_holds(h, log_ids)
        del h


def test_empty_directory_open_creates_the_store_files(tmp_path):
    d = str(tmp_path / "a" / "b")
    h = tarnwick.Tarnwick(d, wal_sync_interval_ms=0)
    assert h.count() == 0
    assert h.verify_integrity()["verified"] is False
    names = set(os.listdir(d))
    assert {"docs.bin", "ids.bin", "ids_offsets.bin", "titles.bin", "titles_offsets.bin",
            "metadata.bin", "meta_offsets.bin", "wal.bin"} <= names
    for t in ("ids_offsets.bin", "titles_offsets.bin", "meta_offsets.bin"):
        assert os.path.getsize(p(d, t)) == 800000


def test_readonly_open_of_a_fresh_directory_creates_nothing(tmp_path):
    d = str(tmp_path / "never")
    os.makedirs(d)
    with pytest.raises(FileNotFoundError):
        tarnwick.Tarnwick(d, open_readonly_wal=True)
    assert os.listdir(d) == []


# ---- files that are not plain files -----------------------------------------

CHILD_OPEN = """
import sys, tarnwick
try:
    tarnwick.Tarnwick(sys.argv[1], open_readonly_wal=sys.argv[2] == "ro", wal_sync_interval_ms=0)
except OSError as e:
    print(type(e).__name__ + ": " + str(e))
else:
    print("opened")
"""


@pytest.mark.parametrize("name,mode", [("wal.bin", "rw"), ("wal.bin", "ro"), ("docs.bin", "ro"),
                                       ("docs.bin", "rw"), ("snapshot.bin", "rw"),
                                       (".proc_lock", "ro"), ("integrity.bin", "rw")])
def test_fifo_in_place_of_a_store_file_is_refused(tmp_path, name, mode):
    d = str(tmp_path / "store")
    build_store(d, logged=1)
    os.remove(p(d, name))
    os.mkfifo(p(d, name))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(x for x in sys.path if x))
    # A child, so that a blocking open fails the test instead of hanging it.
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD_OPEN), d, mode], env=env,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "OSError: " + NOT_REGULAR.format(name, d)
