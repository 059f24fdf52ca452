"""storage_signature and storage_generation: the file statistics against
os.stat, and the `.version` parsing rules over a table of file contents."""
import errno
import os

import pytest

import tarnwick

I128_MAX = 2**127 - 1


def open_store(path):
    return tarnwick.Tarnwick(path, wal_sync_interval_ms=0)


def wal_tuple(path):
    st = os.stat(path)
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


def snapshot_tuple(path):
    st = os.stat(path)
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def test_signature_matches_stat_and_follows_the_log(store_path):
    db = open_store(store_path)
    wal = os.path.join(store_path, "wal.bin")
    snap = os.path.join(store_path, "snapshot.bin")
    assert db.storage_signature() == (wal_tuple(wal), None)
    before = db.storage_signature()[0]
    db.add("a", "hello")
    after = db.storage_signature()[0]
    assert after == wal_tuple(wal)
    assert after[2] > before[2]  # the log grew
    assert after[:2] == before[:2]  # same file
    # A snapshot file is reported by its four statistics; times before the
    # epoch come out as negative nanoseconds.
    with open(snap, "wb") as f:
        f.write(b"x" * 10)
    os.utime(snap, ns=(-1_500_000_000_123_456_789, -1_500_000_000_123_456_789))
    sig = db.storage_signature()
    assert sig == (wal_tuple(wal), snapshot_tuple(snap))
    assert sig[1][2] == 10 and sig[1][3] == -1_500_000_000_123_456_789
    assert db.storage_generation() == (0, sig)
    # A missing file, also behind a dangling symbolic link, is None.
    os.remove(snap)
    os.symlink(os.path.join(store_path, "nowhere"), snap)
    assert db.storage_signature() == (wal_tuple(wal), None)


def test_signature_reports_real_failures(store_path):
    db = open_store(store_path)
    snap = os.path.join(store_path, "snapshot.bin")
    os.symlink(snap, snap)  # a loop: stat fails with ELOOP
    for method in (db.storage_signature, db.storage_generation):
        with pytest.raises(OSError, match=r"\(os error \d+\)$") as e:
            method()
        # Plain OSError (no subclass has ELOOP), with the system's facts.
        assert type(e.value).__name__ == "OSError"
        assert e.value.errno == errno.ELOOP
        assert len(e.value.args) == 1


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads files whatever their mode")
def test_unreadable_version_is_a_permission_error(store_path):
    db = open_store(store_path)
    version = os.path.join(store_path, ".version")
    with open(version, "w") as f:
        f.write("5")
    os.chmod(version, 0)
    with pytest.raises(PermissionError):
        db.storage_generation()


@pytest.mark.parametrize(
    "content,expected",
    [
        (None, 0),
        (b"", 0),
        (b" \t\r\n", 0),
        (b" 42\n", 42),
        (b"abc", 0),
        (b"0042", 42),
        (b"+7", 7),
        (b"-7", -7),
        (b"-0", 0),
        (b"+", 0),
        (b"-", 0),
        (b"+-1", 0),
        (b"--1", 0),
        (b"1 2", 0),
        (b"4.0", 0),
        (b"0x10", 0),
        (b"1_000", 0),
        ("\u3000\u2028 12\u00a0\u0085".encode(), 12),  # Unicode white space
        ("\u200b12".encode(), 0),  # a zero-width space is not white space
        ("\u0661\u0662".encode(), 0),  # digits, but not ASCII ones
        (str(I128_MAX).encode(), I128_MAX),
        (str(I128_MAX + 1).encode(), 0),
        (b"-" + str(2**127).encode(), -(2**127)),
        (b"-" + str(2**127 + 1).encode(), 0),
        (b"9" * 200, 0),
        (b"+000" + str(2**64).encode(), 2**64),
    ],
)
def test_version_parsing(store_path, content, expected):
    db = open_store(store_path)
    if content is not None:
        with open(os.path.join(store_path, ".version"), "wb") as f:
            f.write(content)
    version, sig = db.storage_generation()
    assert version == expected
    assert sig == db.storage_signature()


@pytest.mark.parametrize("kind", ["invalid utf-8", "directory"])
def test_unreadable_version_raises_oserror(store_path, kind):
    db = open_store(store_path)
    version = os.path.join(store_path, ".version")
    if kind == "directory":
        os.mkdir(version)
        message, cls = r"\(os error \d+\)$", "IsADirectoryError"
    else:
        with open(version, "wb") as f:
            f.write(b"12\xff")
        message, cls = "^stream did not contain valid UTF-8$", "OSError"
    with pytest.raises(OSError, match=message) as e:
        db.storage_generation()
    assert type(e.value).__name__ == cls


def test_signatures_and_docstrings(store_path):
    db = open_store(store_path)
    assert db.storage_signature.__text_signature__ == "($self)"
    assert db.storage_generation.__text_signature__ == "($self)"
    assert db.storage_generation.__doc__ == (
        "Combine the `.version` read with the WAL/snapshot witness in one native\n"
        "boundary crossing. The Python facade holds the collection lock while\n"
        "comparing this result, so a conforming peer cannot change it mid-sample."
    )
    doc = db.storage_signature.__doc__
    assert len(doc.splitlines()) == 3 and "`.version`" in doc
    with pytest.raises(TypeError):
        db.storage_signature(1)
