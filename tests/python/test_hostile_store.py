"""A store directory is hostile input. Links planted under store-file and
temporary names never lead a read or a write out of the directory; damage to
the offset tables is found (and repaired or refused) whatever the log holds,
and a checkpoint never seals it; a read-only open tells a publication in
progress from one whose writer died; a junk checkpoint.pending does not make
a store unopenable."""
import fcntl
import hashlib
import json
import os
import random
import shutil

import pytest

import tarnwick

ESCAPES = ("TARNWICK_ALLOW_SNAPSHOT_SALVAGE", "TARNWICK_ALLOW_INTEGRITY_REPAIR",
           "TARNWICK_PERSIST_FAIL_STAGE", "TARNWICK_VACUUM_FAIL_STAGE")

VICTIM_BYTES = b"USER DATA outside the store\n"


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in ESCAPES:
        monkeypatch.delenv(name, raising=False)


def p(d, name):
    return os.path.join(d, name)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def open_store(d, **kw):
    return tarnwick.Tarnwick(d, wal_sync_interval_ms=0, auto_persist_wal=False, **kw)


class Model:
    """The documents a store must hold: id -> (content, title, metadata)."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.docs = {}
        self.n = 0

    def add(self, h, count):
        for _ in range(count):
            i = self.n
            self.n += 1
            words = " ".join(self.rng.choice(["alpha", "beta", "gamma", "delta"])
                             for _ in range(self.rng.randint(1, 6)))
            title = "t" * self.rng.randint(0, 9) + str(i)
            meta = json.dumps({"n": i, "pad": "x" * self.rng.randint(0, 30)})
            doc_id = f"id{i}-" + "k" * self.rng.randint(0, 12)
            content = f"{words} tok{i}"
            h.add(doc_id, content, title=title, metadata=meta)
            self.docs[doc_id] = (content, title, meta)

    def delete_some(self, h, count):
        for doc_id in self.rng.sample(sorted(self.docs), count):
            h.delete(doc_id)
            del self.docs[doc_id]

    def check(self, h):
        rows = h.retrieve_items("{}")
        got = {r[0]: (r[1], r[2], json.loads(r[3])) for r in rows}
        want = {k: (c, t, json.loads(m)) for k, (c, t, m) in self.docs.items()}
        assert got == want
        assert h.count() == len(self.docs)
        for doc_id, (content, _, _) in self.docs.items():
            assert h.get_content(doc_id) == content


def build(d, seed, checkpointed=40, logged=10):
    model = Model(seed)
    h = open_store(d)
    model.add(h, checkpointed)
    h.persist()
    model.add(h, logged)
    return h, model


# ---------------------------------------------------------------------------
# Symbolic links

STORE_FILES = ["wal.bin", "docs.bin", "ids.bin", "ids_offsets.bin", "titles.bin",
               "titles_offsets.bin", "metadata.bin", "meta_offsets.bin", "snapshot.bin",
               "snapshot.witness", "store.id", "integrity.bin", ".proc_lock"]


@pytest.mark.parametrize("readonly", [False, True], ids=["writable", "readonly"])
@pytest.mark.parametrize("name", STORE_FILES)
def test_store_file_replaced_by_a_link_is_refused(tmp_path, name, readonly):
    """The real file moves out of the store and a link to it takes its name:
    the open refuses, naming the file, and the file outside is untouched."""
    d = str(tmp_path / "store")
    h, _ = build(d, seed=1)
    del h
    victim = str(tmp_path / ("victim-" + name))
    shutil.move(p(d, name), victim)
    os.symlink(victim, p(d, name))
    before = digest(victim), os.path.getsize(victim)
    with pytest.raises(OSError) as e:
        open_store(d, open_readonly_wal=readonly)
    assert name in str(e.value), str(e.value)
    assert "symbolic link" in str(e.value), str(e.value)
    assert (digest(victim), os.path.getsize(victim)) == before
    assert os.path.islink(p(d, name))


def plant(d, names, outside):
    """A link to a victim file outside the store under each name; returns them."""
    victims = {}
    for name in names:
        victim = os.path.join(outside, "victim-" + name)
        with open(victim, "wb") as f:
            f.write(VICTIM_BYTES)
        os.symlink(victim, p(d, name))
        victims[name] = victim
    return victims


PERSIST_TEMPS = ["integrity.bin.tmp", "snapshot.witness.tmp", "snapshot.bin.tmp", "store.id.tmp"]
VACUUM_TEMPS = ["docs.bin.vac", "ids.bin.vac", "ids_offsets.bin.vac", "titles.bin.vac",
                "titles_offsets.bin.vac", "metadata.bin.vac", "meta_offsets.bin.vac",
                "snapshot.bin.vac", "snapshot.bin.tmp", "vacuum.tmp", "vacuum.intent.tmp",
                "vacuum_dummy.tmp", "integrity.bin.tmp", "snapshot.witness.tmp"]


@pytest.mark.parametrize("op,name", [("persist", n) for n in PERSIST_TEMPS] +
                         [("vacuum", n) for n in VACUUM_TEMPS])
def test_link_at_a_temporary_name_is_replaced_not_followed(tmp_path, op, name):
    """A link planted while the store is open, where a checkpoint or vacuum
    writes a temporary: the operation succeeds, the file outside keeps its
    bytes, and the store holds its documents after a reopen."""
    d = str(tmp_path / "store")
    outside = str(tmp_path / "outside")
    os.mkdir(outside)
    model = Model(2)
    h = open_store(d)
    model.add(h, 20)
    if name != "store.id.tmp":  # written only by the first checkpoint
        h.persist()
    if op == "vacuum":
        model.delete_some(h, 5)
    victims = plant(d, [name], outside)
    assert getattr(h, op)() in (None, True)
    for victim in victims.values():
        with open(victim, "rb") as f:
            assert f.read() == VICTIM_BYTES, name
    assert not os.path.islink(p(d, name))
    model.check(h)
    del h
    h = open_store(d)
    model.check(h)
    assert h.verify_integrity()["ok"]


def test_store_directory_reached_through_a_link(tmp_path):
    """Only the files are held to be plain: the directory may be a link."""
    real = str(tmp_path / "real")
    os.mkdir(real)
    link = str(tmp_path / "link")
    os.symlink(real, link)
    model = Model(3)
    h = open_store(link)
    model.add(h, 15)
    h.persist()
    model.delete_some(h, 4)
    assert h.vacuum()
    model.add(h, 3)
    del h
    h = open_store(link)
    model.check(h)
    assert h.verify_integrity()["ok"]
    del h
    model.check(open_store(link, open_readonly_wal=True))


# ---------------------------------------------------------------------------
# Offset tables

TABLES = ["ids_offsets.bin", "titles_offsets.bin", "meta_offsets.bin"]


def flip_live_slot(d, table, rng, live):
    """Flips one bit of a slot some live document uses."""
    slot = rng.randrange(live)
    pos = slot * 8 + rng.randrange(3)
    with open(p(d, table), "r+b") as f:
        f.seek(pos)
        b = f.read(1)
        f.seek(pos)
        f.write(bytes([b[0] ^ (1 << rng.randrange(8))]))


def truncate_table(d, table, rng, live):
    os.truncate(p(d, table), rng.randrange(live) * 8)


@pytest.mark.parametrize("damage", [flip_live_slot, truncate_table], ids=["flip", "truncate"])
@pytest.mark.parametrize("table", TABLES)
@pytest.mark.parametrize("logged", [0, 10], ids=["empty-log", "log"])
def test_damaged_offset_table_is_found_at_open(tmp_path, monkeypatch, tw_warnings, table,
                                               damage, logged):
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    d = str(tmp_path / "store")
    h, model = build(d, seed, checkpointed=40, logged=logged)
    del h
    damage(d, table, rng, 40)
    tw_warnings.take()

    monkeypatch.setenv("TARNWICK_ALLOW_INTEGRITY_REPAIR", "0")
    with pytest.raises(OSError) as e:
        open_store(d)
    assert table in str(e.value), (seed, str(e.value))

    monkeypatch.delenv("TARNWICK_ALLOW_INTEGRITY_REPAIR")
    h = open_store(d)
    err = tw_warnings.take()
    assert "derived offset table(s) [" in err and table in err, (seed, err)
    model.check(h)
    report = h.verify_integrity()
    assert report["ok"], (seed, report)
    del h
    # The repair was checkpointed: the next open is quiet.
    h = open_store(d)
    assert "Warning" not in tw_warnings.take()
    model.check(h)


@pytest.mark.parametrize("table", TABLES)
def test_damage_while_open_is_reported_and_never_sealed(tmp_path, monkeypatch, tw_warnings,
                                                       table):
    """Damage that appears under an open handle with a non-empty log:
    verify_integrity reports it, persist refuses without the repair escape
    (and the store still refuses to open: nothing was sealed), and repairs it
    with the escape."""
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    d = str(tmp_path / "store")
    h, model = build(d, seed, checkpointed=30, logged=8)
    flip_live_slot(d, table, rng, 30)
    report = h.verify_integrity()
    assert not report["ok"], (seed, report)
    assert any(e.startswith(table + ": ") for e in report["errors"]), (seed, report)

    monkeypatch.setenv("TARNWICK_ALLOW_INTEGRITY_REPAIR", "0")
    with pytest.raises(OSError) as e:
        h.persist()
    assert table in str(e.value) and "seal" in str(e.value), (seed, str(e.value))
    del h
    with pytest.raises(OSError):
        open_store(d)

    monkeypatch.delenv("TARNWICK_ALLOW_INTEGRITY_REPAIR")
    h = open_store(d)
    model.check(h)
    flip_live_slot(d, table, rng, 30)
    model.add(h, 2)
    tw_warnings.take()
    h.persist()
    assert table in tw_warnings.take()
    model.check(h)
    assert h.verify_integrity()["ok"]
    del h
    h = open_store(d)
    assert "Warning" not in tw_warnings.take()
    model.check(h)


# ---------------------------------------------------------------------------
# Read-only opens after an interrupted publication

def hold_write_lock(d):
    """Takes the store's write lock as a writer in the middle of a
    publication holds it; returns the descriptor that holds it."""
    fd = os.open(p(d, ".proc_lock"), os.O_RDWR)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd


def interrupted_checkpoint(d, model, monkeypatch):
    h = open_store(d)
    model.add(h, 3)
    monkeypatch.setenv("TARNWICK_PERSIST_FAIL_STAGE", "snapshot-replaced")
    with pytest.raises(OSError):
        h.persist()
    monkeypatch.delenv("TARNWICK_PERSIST_FAIL_STAGE")
    return h


def interrupted_vacuum(d, model, monkeypatch):
    h = open_store(d)
    model.delete_some(h, 3)
    monkeypatch.setenv("TARNWICK_VACUUM_FAIL_STAGE", "post-intent-write")
    with pytest.raises(tarnwick.RecoveryRequiredError):
        h.vacuum()
    monkeypatch.delenv("TARNWICK_VACUUM_FAIL_STAGE")
    return h


@pytest.mark.parametrize("interrupt,leftover", [(interrupted_checkpoint, "checkpoint.pending"),
                                                (interrupted_vacuum, "vacuum.journal")],
                         ids=["checkpoint", "vacuum"])
def test_readonly_open_tells_a_dead_publisher_from_a_live_one(tmp_path, monkeypatch, interrupt,
                                                              leftover):
    d = str(tmp_path / "store")
    h, model = build(d, seed=5, checkpointed=12, logged=2)
    del h
    poisoned = interrupt(d, model, monkeypatch)  # its writer failed and let the lock go
    assert os.path.exists(p(d, leftover))

    # No process holds the write lock: retrying cannot help.
    for _ in range(3):
        with pytest.raises(tarnwick.RecoveryRequiredError) as e:
            open_store(d, open_readonly_wal=True)
        text = str(e.value)
        assert d in text and leftover in text and "open_readonly_wal" in text, text

    # A writer holds it, as one does while it publishes: retry.
    fd = hold_write_lock(d)
    try:
        with pytest.raises(tarnwick.TransientStateError):
            open_store(d, open_readonly_wal=True)
    finally:
        os.close(fd)

    # A writable open recovers the store; read-only opens work again.
    del poisoned
    recovering = open_store(d)
    del recovering
    assert not os.path.exists(p(d, leftover))
    model.check(open_store(d, open_readonly_wal=True))


# ---------------------------------------------------------------------------
# A junk checkpoint.pending

JUNK = {
    "garbage": lambda d: b"garbage" * 10,
    "empty": lambda d: b"",
    "torn-snapshot": lambda d: open(p(d, "snapshot.bin"), "rb").read()[:-7],
    "random": lambda d: random.Random(9).randbytes(4096),
}


@pytest.mark.parametrize("junk", sorted(JUNK))
def test_junk_checkpoint_pending_is_rolled_back(tmp_path, tw_warnings, junk):
    """A checkpoint.pending that is not snapshot.bin never became the
    committed state: the open removes it and keeps every document."""
    d = str(tmp_path / "store")
    h, model = build(d, seed=6, checkpointed=10, logged=4)
    del h
    with open(p(d, "checkpoint.pending"), "wb") as f:
        f.write(JUNK[junk](d))
    h = open_store(d)
    assert not os.path.exists(p(d, "checkpoint.pending"))
    model.check(h)
    assert h.verify_integrity()["ok"]


def test_junk_pending_equal_to_junk_snapshot_names_the_store_and_the_escape(tmp_path,
                                                                          monkeypatch):
    """checkpoint.pending identical to an unreadable snapshot.bin: neither
    direction is safe alone. The refusal names the store and the escape; the
    escape rebuilds the store from its log."""
    d = str(tmp_path / "store")
    h, model = build(d, seed=7, checkpointed=10, logged=4)
    logged = dict(list(model.docs.items())[10:])
    del h
    torn = open(p(d, "snapshot.bin"), "rb").read()[:-9]
    for name in ("snapshot.bin", "checkpoint.pending"):
        with open(p(d, name), "wb") as f:
            f.write(torn)
    with pytest.raises(OSError) as e:
        open_store(d)
    text = str(e.value)
    assert d in text and "TARNWICK_ALLOW_SNAPSHOT_SALVAGE=1" in text, text
    assert os.path.exists(p(d, "checkpoint.pending"))

    monkeypatch.setenv("TARNWICK_ALLOW_SNAPSHOT_SALVAGE", "1")
    h = open_store(d)
    model.docs = logged
    model.check(h)
    assert not os.path.exists(p(d, "checkpoint.pending"))
